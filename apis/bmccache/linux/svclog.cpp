#include "svclog.h"

#include <syslog.h>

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
