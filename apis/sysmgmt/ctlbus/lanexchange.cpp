// The retransmission loop every LAN request goes through.
#include "lanexchange.h"

#include <string.h>

#include "lanpacket.h"

namespace ctlbus {
namespace lan {

namespace {

// How often the wait grows: FreeIPMI's backoff count.
constexpr unsigned kTriesPerStep = 2;

// Wipes a buffer on every exit: an IPMI 1.5 packet of the straight
// password type carries the password itself, both ways.
struct Wiped {
    std::uint8_t pb[kMaxPacket];
    ~Wiped() { explicit_bzero(pb, sizeof pb); }
};

}  // namespace

std::chrono::milliseconds TryWait(std::uint32_t retransmitMs, unsigned attempt) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(retransmitMs) * (attempt / kTriesPerStep + 1));
}

Outcome Exchange(Link& link, const Bound& bound, const Pace& pace, const BuildTry& build, const Judge& judge) {
    Wiped out, in;
    for (unsigned attempt = 0;; ++attempt) {
        if (pace.maxTries != 0 && attempt >= pace.maxTries) return Outcome::kTriesSpent;
        if (IsCancelled(bound.cancelFd)) return Outcome::kCancelled;
        if (Clock::now() >= bound.end) return Outcome::kTimedOut;
        const std::size_t cb = build(attempt, out.pb, sizeof out.pb);
        if (cb == 0) return Outcome::kFailed;
        // A datagram the kernel refused (no route) is a try lost like one
        // the network lost: the next try, or the bound, follows.
        link.Send(out.pb, cb);
        explicit_bzero(out.pb, cb);
        if (pace.fSendOnly) return Outcome::kTriesSpent;
        Clock::time_point until = Clock::now() + TryWait(pace.retransmitMs, attempt);
        for (;;) {
            const Wake wake = WaitReadable(link.fd(), bound, until);
            if (wake == Wake::kCancelled) return Outcome::kCancelled;
            if (wake == Wake::kFailed) return Outcome::kFailed;
            if (wake == Wake::kTimedOut) {
                if (Clock::now() >= bound.end) return Outcome::kTimedOut;
                break;  // the next try
            }
            for (;;) {
                const int n = link.Receive(in.pb, sizeof in.pb);
                if (n == 0) break;
                if (n < 0) {
                    if (pace.fStopOnRefused) return Outcome::kRefused;
                    continue;
                }
                const Verdict v = judge(in.pb, static_cast<std::size_t>(n));
                if (v == Verdict::kTake) return Outcome::kTaken;
                if (v == Verdict::kGone) return Outcome::kGone;
                if (v == Verdict::kProgress) until = Clock::now() + TryWait(pace.retransmitMs, attempt);
            }
        }
    }
}

}  // namespace lan
}  // namespace ctlbus
