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
// deadline fails at once without sending anything.
//
// The session's life is not the bound's: it stays open until it is closed,
// or until a call finds the BMC has dropped it. A call on a session idle for
// kProbeAfterIdle (the BMC may have dropped it after its own inactivity
// time, or restarted) sends its request only twice, within half of its
// bound, before it reopens the session and sends again in the rest; one
// that the BMC answers outside the session reopens it at once. A call that
// heard nothing at all from the BMC gives the session up (Close Session,
// not waited for), and the next call opens a new one.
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

// The probe's tries (of a session idle for kProbeAfterIdle): the request
// and one retransmission.
constexpr unsigned kProbeTries = 2;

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

private:
    Bound BoundOf(const CallLimit& limit, Clock::time_point start) const;
    std::uint32_t OpenWithin(const Bound& bound, std::string* pWhy);
    std::uint32_t SetPrivilege(const Bound& bound, std::string* pWhy);
    // One request and its answer on the open session.
    Outcome Transact(const Request& request, const Bound& bound, const Pace& pace, Incoming* pAnswer,
                     std::uint8_t* pSendMessageCode);
    // Close Session: waited for one retransmission timeout (within the
    // bound), or only sent.
    void Shut(const Bound& bound, bool fWait);
    // Forgets the session without a word to the BMC.
    void Drop();
    void Heard();

    const Settings& settings_;
    std::unique_ptr<Driver> driver_;
    Link link_;
    RequestCounter counter_;
    std::atomic<bool> open_{false};
    std::atomic<std::int64_t> lastHeard_{0};  // steady clock, nanoseconds
};

}  // namespace lan
}  // namespace ctlbus

#endif
