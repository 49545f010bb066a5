#include "svclog.h"

#include <syslog.h>
#include <time.h>

namespace {

EventSink gSink = nullptr;
bool gOpened = false;

}  // namespace

void SetEventSink(EventSink sink) { gSink = sink; }

void LogEvent(int priority, const std::string& line) {
    if (gSink != nullptr) {
        gSink(priority, line);
        return;
    }
    if (!gOpened) {
        // No LOG_CONS: a service that cannot reach the log must not write
        // on the console instead. The socket is opened close-on-exec.
        openlog("bmccache", LOG_PID, LOG_DAEMON);
        gOpened = true;
    }
    syslog(priority, "%s", line.c_str());
}

std::int64_t DropReport::MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void DropReport::Update(Index nDroppedSoFar, const std::string& lastCause) {
    if (nDroppedSoFar != nSeen_) {
        // Unsigned: right across a wrap of the running count too.
        nUntold_ += nDroppedSoFar - nSeen_;
        nSeen_ = nDroppedSoFar;
        lastCause_ = lastCause;
    }
    if (nUntold_ == 0) return;
    const std::int64_t msNow = clock_();
    if (fTold_ && msNow - msTold_ < kIntervalMs) return;
    std::string line;
    if (nUntold_ == 1) {
        line = "dropped a request without an answer: " + lastCause_;
    } else {
        line = "dropped " + std::to_string(nUntold_) + " requests without an answer";
        if (fTold_) line += " in the last " + std::to_string((msNow - msTold_) / 1000) + " s";
        line += "; the last: " + lastCause_;
    }
    LogEvent(LOG_WARNING, line);
    fTold_ = true;
    msTold_ = msNow;
    nUntold_ = 0;
}
