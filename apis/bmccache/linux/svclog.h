// The service's one outlet for what an operator must learn: a line in the
// system log (facility daemon, ident "bmccache"). The service writes nothing
// on its standard streams, which point at /dev/null.
//
// Lines name the cause (a path, a system error, the library's code and
// name); they never carry a value of the library's settings file.
#ifndef VANTIX_BMCCACHE_SVCLOG_H
#define VANTIX_BMCCACHE_SVCLOG_H

#include <cstdint>
#include <string>

#include "svccomn.h"

// Writes one line with the syslog priority `priority` (LOG_ERR, LOG_NOTICE).
void LogEvent(int priority, const std::string& line);

// Where lines go instead of syslog (tests of the transport in a process of
// their own); null puts syslog back.
using EventSink = void (*)(int priority, const std::string& line);
void SetEventSink(EventSink sink);

// Requests the service took and could not answer, told at most once per
// interval (a minute) however many there are: a client that keeps sending
// bad requests must not flood the log. The first one after a quiet
// interval is told at once; those that follow within the interval are
// counted and told, with the last one's cause, in one line at the first
// turn after the interval has passed.
//
//   DropReport report;
//   for (;;) { ServeOneRequest(pipe, state);
//              report.Update(pipe.DroppedRequests(), pipe.LastCause().strText); }
class DropReport {
public:
    // Milliseconds of a clock that never goes back.
    using Clock = std::int64_t (*)();
    static std::int64_t MonotonicMs();
    static constexpr std::int64_t kIntervalMs = 60 * 1000;

    explicit DropReport(Clock clock = MonotonicMs) : clock_(clock) {}

    // After each turn: the transport's running count of dropped requests
    // and the cause of the last one. Writes a line (LOG_WARNING) when some
    // are untold and no line was written in the last interval.
    void Update(Index nDroppedSoFar, const std::string& lastCause);

private:
    Clock clock_;
    Index nSeen_ = 0;    // of the running count, already taken in
    Index nUntold_ = 0;  // taken in, not yet in a line
    std::string lastCause_;
    bool fTold_ = false;  // a line has been written
    std::int64_t msTold_ = 0;
};

#endif
