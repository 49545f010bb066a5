// One request and its answer over the session's socket, as FreeIPMI paces
// it: sent, waited for the retransmission timeout, sent again (the caller
// builds each try anew, with new sequence numbers), the wait growing by the
// retransmission timeout every two tries, all within the bound. Every
// datagram that arrives meanwhile is put to the caller, who takes it as the
// answer or drops it; nothing else ends the wait early but the bound's end
// and its cancel descriptor.
//
// The retransmission timeout is the BMC's own pace where the session has
// seen it (RoundTrip): a few times its round trip, so that a datagram lost
// on the way costs a few round trips rather than the settings' timeout, and
// a deadline of seconds holds the many tries that a lossy wire needs.
#ifndef VANTIX_CTLBUS_LANEXCHANGE_H
#define VANTIX_CTLBUS_LANEXCHANGE_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include "lanlink.h"

namespace ctlbus {
namespace lan {

// The round trip of a BMC's answers as a session has measured them, and
// the retransmission timeout they give: the smoothed round trip plus four
// times its variation (TCP's rule, RFC 6298), no less than
// kMinRetransmitMs, no more than the settings' timeout, which also stands
// until the first answer. Each try of a request carries its own sequence
// number, so that every answer says which try it answers and a sample is
// never taken from the wrong one.
constexpr std::uint32_t kMinRetransmitMs = 50;

class RoundTrip {
public:
    void Sample(Clock::duration rtt);
    // The wait before a request is sent again, at most ceilingMs.
    std::uint32_t RetransmitMs(std::uint32_t ceilingMs) const;
    // The smoothed round trip; zero before the first sample.
    Clock::duration Smoothed() const;

private:
    bool fSampled_ = false;
    std::int64_t srttUs_ = 0;
    std::int64_t rttvarUs_ = 0;
};

struct Pace {
    std::uint32_t retransmitMs = 500;
    // Tries before giving up short of the bound (0: until the bound).
    unsigned maxTries = 0;
    // Give up on the first ICMP port unreachable, where another address
    // of the BMC may answer instead; otherwise such reports are ignored
    // (some BMCs share a port with a host that refuses it).
    bool fStopOnRefused = false;
    // Sent once and not waited for at all (Close Session of a session
    // the BMC no longer answers).
    bool fSendOnly = false;
    // Where each answer's round trip goes (null: nowhere).
    RoundTrip* pRoundTrip = nullptr;
};

enum class Verdict {
    kDrop,      // not the answer: keep waiting
    kProgress,  // a first part of the answer (Send Message's): wait afresh
    kTake,      // the answer
    kGone,      // the BMC answered that it knows no such session
};

enum class Outcome {
    kTaken,
    kTimedOut,    // the bound's end came
    kTriesSpent,  // Pace::maxTries went unanswered
    kCancelled,
    kRefused,  // Pace::fStopOnRefused and the BMC's port refused a datagram
    kGone,     // the judge found the BMC answering outside the session
    kFailed,   // a packet could not be built, or the wait failed
};

// A judge's verdict on one datagram, and the try it answers where the judge
// can tell (-1: the last one sent), for its round trip.
struct Judged {
    Judged(Verdict v, int answered = -1) : verdict(v), attempt(answered) {}
    Verdict verdict;
    int attempt;
};

// Builds try number `attempt` (0 first) into pb (cap bytes); its length, or
// 0 when it cannot be built.
using BuildTry = std::function<std::size_t(unsigned attempt, std::uint8_t* pb, std::size_t cap)>;
// Judges one datagram received from the BMC.
using Judge = std::function<Judged(const std::uint8_t* pb, std::size_t cb)>;

// The wait before try `attempt` is given up: the retransmission timeout,
// times one more every two tries.
std::chrono::milliseconds TryWait(std::uint32_t retransmitMs, unsigned attempt);

Outcome Exchange(Link& link, const Bound& bound, const Pace& pace, const BuildTry& build, const Judge& judge);

}  // namespace lan
}  // namespace ctlbus

#endif
