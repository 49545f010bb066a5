// The two LAN drivers behind one face: what differs between an IPMI 1.5
// LAN session and a LAN 2.0 (RMCP+) one is its handshake and how each of
// its messages is wrapped and checked. Everything else (requests, bridging,
// retransmission, the probe of an idle session, Close Session) is the
// session's, in lansession.cpp.
//
// Workarounds are FreeIPMI's IPMI_WORKAROUND_FLAGS_OUTOFBAND_* (LAN 1.5)
// and _2_0_* (LAN 2.0) flags, with FreeIPMI's meaning for each; the file of
// each driver says where each one acts.
#ifndef VANTIX_CTLBUS_LANDRIVER_H
#define VANTIX_CTLBUS_LANDRIVER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ctlbus.h"
#include "lanexchange.h"
#include "lanpacket.h"

namespace ctlbus {
namespace lan {

// The requester sequence number a session's handshake and its requests
// share, so that no two requests of one socket's life carry the same one
// in a row.
struct RequestCounter {
    std::uint8_t rqSeq = 0;
    std::uint8_t Next() { return rqSeq = NextRqSeq(rqSeq); }
};

class Driver {
public:
    virtual ~Driver();

    // The handshake over link (connected) up to an active session: 0, or
    // SYSMGMT_ERR_CONNECT (refused: *pWhy says why, never the password),
    // SYSMGMT_ERR_TIMEOUT, SYSMGMT_ERR_CANCELLED, SYSMGMT_ERR_TRANSPORT.
    // Set Session Privilege Level follows as the session's first request.
    // With fStopOnRefused the first request gives up on an ICMP port
    // unreachable (SYSMGMT_ERR_TRANSPORT, *pfRefused set), so that the
    // next address of the BMC can be tried.
    virtual std::uint32_t Handshake(Link& link, const Bound& bound, RequestCounter& counter, bool fStopOnRefused,
                                    bool* pfRefused, std::string* pWhy) = 0;

    // One packet of the active session carrying `out`, with the session's
    // next sequence number; its length, or 0 when it cannot be built.
    virtual std::size_t Wrap(const Outgoing& out, std::uint8_t* pb, std::size_t cap) = 0;

    // Whether a datagram is a message of this session that passes its
    // checks (session ID, checksum, authentication code or integrity,
    // sequence-number window; each as the workarounds allow); *pIn then
    // holds it. A datagram that passes moves the window: the same one again
    // fails.
    virtual bool Unwrap(const std::uint8_t* pb, std::size_t cb, Incoming* pIn) = 0;

    // Whether a datagram that Unwrap() refused is an answer outside any
    // session (session ID 0, unsigned, checksums good) carrying a failure:
    // how a BMC that dropped the session, or restarted, may answer one of
    // its requests. *pIn then holds it.
    virtual bool IsOutsideSession(const std::uint8_t* pb, std::size_t cb, Incoming* pIn) = 0;

    // The BMC's ID of the active session, as Close Session names it.
    virtual std::uint32_t BmcSessionId() const = 0;

    // The session sequence number that the next Wrap() gives its message,
    // and a new one for it (a session whose tries ran ahead of the BMC's
    // window while it was silent goes back into it).
    virtual std::uint32_t NextSequence() const = 0;
    virtual void SetNextSequence(std::uint32_t seq) = 0;

    // Forgets the session: its keys wiped, its IDs and numbers cleared.
    virtual void Forget() = 0;
};

// Each driver paces its handshake by the session's round trip (roundTrip,
// the session's, outlives the driver) and adds its answers to it.
std::unique_ptr<Driver> MakeLan15Driver(const Settings& settings, RoundTrip& roundTrip);
std::unique_ptr<Driver> MakeLan20Driver(const Settings& settings, RoundTrip& roundTrip);

// The pace of a session's requests: the retransmission timeout that its
// round trip gives, the settings' at most, every answer's round trip
// taken. The handshake keeps the settings' timeout (fOwnPace false) past
// its first question: each try of Open Session or Get Session Challenge
// makes the BMC hold a session of its own for a while, so a try sent early
// on a slow answer would cost it a slot; RAKP's unanswered tries start
// over at Open Session; and a wrong LAN 1.5 password shows only as
// silence, which must not be asked for faster.
Pace PaceOf(const Settings& settings, RoundTrip& roundTrip, bool fOwnPace = true);

// Both drivers start with Get Channel Authentication Capabilities in an
// IPMI 1.5 packet outside any session. The request for `privilege`, with
// the IPMI 2.0 extended data when fV20; *pAnswer (a
// tmpl_cmd_get_channel_authentication_capabilities_rs object) is filled.
std::uint32_t AskAuthenticationCapabilities(Link& link, const Bound& bound, const Pace& pace, RequestCounter& counter,
                                            std::uint8_t privilege, bool fV20, bool fNoChecksumCheck, Fiid* pAnswer,
                                            bool* pfRefused, std::string* pWhy);

// An answer outside any session, as FreeIPMI takes one: session ID 0 (a
// BMC that puts another there is heard only with a failure), checksums
// good unless fNoChecksumCheck, for the try's requester sequence number,
// network function (application) and command; *pIn then holds it, with
// at least the completion code.
bool IsSessionlessAnswer(const std::uint8_t* pb, std::size_t cb, std::uint8_t rqSeq, std::uint8_t cmd,
                         bool fNoChecksumCheck, Incoming* pIn);

// An IPMI 1.5 LAN packet: the session header (authentication type,
// sequence number, session ID, and the authentication code made with the
// 16-byte password where the type needs one) around out's LAN message.
std::size_t WrapLan15(std::uint8_t authType, std::uint32_t seq, std::uint32_t sessionId,
                      const std::uint8_t* pbPassword16, const Outgoing& out, std::uint8_t* pb, std::size_t cap);

// An IPMI 1.5 LAN packet read: its session header's fields, its LAN
// message, and whether the message's checksums hold. False for anything
// that is no IPMI 1.5 LAN message.
struct Lan15Header {
    std::uint8_t authType = 0;
    std::uint32_t seq = 0;
    std::uint32_t sessionId = 0;
    bool fChecksumsGood = false;
};
bool UnwrapLan15(const std::uint8_t* pb, std::size_t cb, Lan15Header* pHdr, Incoming* pIn);

// Words for what a failed step met, and its code.
std::string TimeoutWords(const char* pszStep, const Bound& bound);
std::string CompletionWords(const char* pszStep, std::uint8_t cc);
std::uint32_t OutcomeCode(Outcome outcome, const char* pszStep, const Bound& bound, std::string* pWhy);
std::string PrivilegeName(std::uint8_t privilege);

}  // namespace lan
}  // namespace ctlbus

#endif
