// A LAN session of our own on FreeIPMI's packet layer: IPMI 1.5 LAN or
// LAN 2.0 (RMCP+), one socket, no thread, a few KiB.
//
// Calling sequence: construct with the Bus's settings (kept by reference;
// they must outlive the session); Open(); Call() as often as needed, one at
// a time; destroy (Close Session, waited for a retransmission timeout at
// most, within the last limit given).
//
// Every wait of a call ends by the limit's deadline, or by the settings'
// session timeout counted from the call's start when that comes first, and
// at once when the limit's cancel descriptor is readable. A call past its
// deadline fails at once without sending anything. A request is sent again
// at the pace of the BMC's own round trip (RoundTrip, lanexchange.h), and
// an answer to any of its tries is its answer.
//
// The session's life is not the bound's: it stays open until it is closed,
// or until a call finds the BMC has dropped it. A call on a session idle for
// kProbeAfterIdle (the BMC may have dropped it after its own inactivity
// time, or restarted), or on one whose last call heard nothing, is a probe:
// its request goes kProbeTries times at most, within half of its bound,
// before a new session is opened beside it and the request sent again in
// the rest; one that the BMC answers outside the session is given up at
// once. A session the BMC stops answering is kept, in doubt, until a new
// one is open: silence of the wire alone then costs no new session once it
// mends, and the old one is closed (Close Session) only when the BMC hears
// again, so that it does not hold its slot until its idle drop.
//
// Results are 0 or a code of sysmgmt_errors.h; a refused open says why in
// words that name the host and never the password.
#ifndef VANTIX_CTLBUS_LANSESSION_H
#define VANTIX_CTLBUS_LANSESSION_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ctlbus.h"
#include "landriver.h"
#include "lanlink.h"

namespace ctlbus {
namespace lan {

// The probe's tries (of a session idle for kProbeAfterIdle or in doubt):
// enough that a lossy wire seldom loses them all (a try fails 36% of the
// time at 20% loss each way, so about one probe in five hundred), few
// enough that a BMC that forgot the session costs some 600 ms at the
// fastest pace before the new one.
constexpr unsigned kProbeTries = 6;
// How far ahead of the last request the BMC answered a session's requests
// may run: a BMC drops those past a window of its own (ipmi_sim's takes
// some 15 for LAN 1.5 and 30 for LAN 2.0), so the tries of a silent spell
// go back to the number after that request rather than run past it, and
// the session answers again once the wire mends.
constexpr std::uint32_t kSequenceAhead = 8;

class Session {
public:
    explicit Session(const Settings& settings);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens the session (closing one that is open); *pWhy, if given, says
    // why it failed: "LAN 2.0 session to HOST:PORT: cause".
    std::uint32_t Open(const CallLimit& limit, std::string* pWhy);
    // One request, bridged where it names a controller other than the BMC
    // or a channel other than 0; *pResponse gets the answer from its
    // completion code on. Opens the session first when none is open.
    std::uint32_t Call(const Request& request, std::vector<std::uint8_t>* pResponse, const CallLimit& limit);
    // Close Session, answered or not within a retransmission timeout and
    // the limit; the next Call() opens a new one.
    void Close(const CallLimit& limit);

    bool IsOpen() const { return open_.load(); }
    // Since the BMC last answered on the session (steady clock).
    Clock::duration IdleFor() const;
    // What a pool of sessions asks (ctlbus.h's SessionState). Not while a
    // call runs: the Bus's lock keeps them apart.
    SessionState State() const;

private:
    // A session's socket and its driver (keys, IDs, sequence numbers), and
    // the sequence number of the last request the BMC answered on it.
    struct Wire {
        std::unique_ptr<Driver> driver;
        Link link;
        bool fAnswered = false;
        std::uint32_t answeredSequence = 0;
    };

    Bound BoundOf(const CallLimit& limit, Clock::time_point start) const;
    std::unique_ptr<Driver> MakeDriver();
    // A new session on a wire of its own; the one open (if any) is closed
    // only once the new one is, and kept when it fails.
    std::uint32_t OpenWithin(const Bound& bound, std::string* pWhy);
    std::uint32_t Handshake(Wire& wire, const Bound& bound, std::string* pWhy);
    std::uint32_t SetPrivilege(Wire& wire, const Bound& bound, std::string* pWhy);
    // One request and its answer on an open session.
    Outcome Transact(Wire& wire, const Request& request, const Bound& bound, const Pace& pace, Incoming* pAnswer,
                     std::uint8_t* pSendMessageCode);
    // Close Session: waited for one retransmission timeout (within the
    // bound), or only sent.
    void Shut(Wire& wire, const Bound& bound, bool fWait);
    // Forgets the session without a word to the BMC.
    void Drop();
    void Heard();
    void OpenFailed(std::uint32_t err, const std::string& why);

    const Settings& settings_;
    // Declared before the wire, whose driver paces itself by it.
    RoundTrip roundTrip_;
    Wire wire_;
    RequestCounter counter_;
    std::atomic<bool> open_{false};
    std::atomic<bool> answered_{true};        // the last call heard the BMC
    std::atomic<std::int64_t> lastHeard_{0};  // steady clock, nanoseconds
    std::uint32_t opens_ = 0;
    std::uint32_t lastOpenError_ = 0;
    std::string lastOpenWhy_;
};

}  // namespace lan
}  // namespace ctlbus

#endif
