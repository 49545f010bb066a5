// The retransmission loop every LAN request goes through.
#include "lanexchange.h"

#include <string.h>

#include <algorithm>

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

void RoundTrip::Sample(Clock::duration rtt) {
    const std::int64_t us =
        std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(rtt).count(), 1);
    if (!fSampled_) {
        srttUs_ = us;
        rttvarUs_ = us / 2;
        fSampled_ = true;
        return;
    }
    const std::int64_t error = us > srttUs_ ? us - srttUs_ : srttUs_ - us;
    rttvarUs_ += (error - rttvarUs_) / 4;
    srttUs_ += (us - srttUs_) / 8;
}

std::uint32_t RoundTrip::RetransmitMs(std::uint32_t ceilingMs) const {
    if (!fSampled_) return ceilingMs;
    const std::int64_t ms = (srttUs_ + 4 * rttvarUs_ + 999) / 1000;
    const std::int64_t floor = std::min<std::int64_t>(kMinRetransmitMs, ceilingMs);
    return static_cast<std::uint32_t>(std::min<std::int64_t>(std::max(ms, floor), ceilingMs));
}

Clock::duration RoundTrip::Smoothed() const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(srttUs_));
}

Outcome Exchange(Link& link, const Bound& bound, const Pace& pace, const BuildTry& build, const Judge& judge) {
    Wiped out, in;
    // When each try went, for the round trip of the one answered; a request
    // that needs more tries than this has no round trip worth taking.
    constexpr unsigned kTimedTries = 32;
    Clock::time_point sentAt[kTimedTries];
    for (unsigned attempt = 0;; ++attempt) {
        if (pace.maxTries != 0 && attempt >= pace.maxTries) return Outcome::kTriesSpent;
        if (IsCancelled(bound.cancelFd)) return Outcome::kCancelled;
        if (Clock::now() >= bound.end) return Outcome::kTimedOut;
        const std::size_t cb = build(attempt, out.pb, sizeof out.pb);
        if (cb == 0) return Outcome::kFailed;
        // A datagram the kernel refused (no route) is a try lost like one
        // the network lost: the next try, or the bound, follows.
        link.Send(out.pb, cb);
        if (attempt < kTimedTries) sentAt[attempt] = Clock::now();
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
                const Judged j = judge(in.pb, static_cast<std::size_t>(n));
                if (j.verdict == Verdict::kTake) {
                    const unsigned answered = j.attempt >= 0 ? static_cast<unsigned>(j.attempt) : attempt;
                    if (pace.pRoundTrip != nullptr && answered <= attempt && answered < kTimedTries)
                        pace.pRoundTrip->Sample(Clock::now() - sentAt[answered]);
                    return Outcome::kTaken;
                }
                if (j.verdict == Verdict::kGone) return Outcome::kGone;
                if (j.verdict == Verdict::kProgress) until = Clock::now() + TryWait(pace.retransmitMs, attempt);
            }
        }
    }
}

}  // namespace lan
}  // namespace ctlbus
