// The service's one outlet for what an operator must learn: a line in the
// system log (facility daemon, ident "bmccache"). The service writes nothing
// on its standard streams, which point at /dev/null.
//
// Lines name the cause (a path, a system error, the library's code and
// name); they never carry a value of the library's settings file.
#ifndef VANTIX_BMCCACHE_SVCLOG_H
#define VANTIX_BMCCACHE_SVCLOG_H

#include <string>

// Writes one line with the syslog priority `priority` (LOG_ERR, LOG_NOTICE).
void LogEvent(int priority, const std::string& line);

// Where lines go instead of syslog (tests of the transport in a process of
// their own); null puts syslog back.
using EventSink = void (*)(int priority, const std::string& line);
void SetEventSink(EventSink sink);

#endif
