// logger: bmcexporter's log, one line a record on standard error (which
// systemd hands to the journal), in the Prometheus exporters' two formats
// (--log.format): logfmt,
//
//   ts=2027-01-04T15:54:29.046Z level=info msg="serving /metrics on http://127.0.0.1:9291"
//
// or JSON, one object a line with the same keys. Every record has ts (UTC,
// RFC 3339 with milliseconds), level (debug, info, warn, error) and msg, then
// its fields in the order given (a remote target's target and module).
// Records below the level configured (--log.level, info by default) are
// dropped before they are formatted.
//
//   bmcexport::ProcessLog().Configure(cl.logLevel, cl.logFormat);   // once, at start
//   bmcexport::ProcessLog().Warn("sentence", {{"target", "10.1.2.3:623"}, {"module", "default"}});
//   if (log.Enabled(bmcexport::LogLevel::kDebug)) log.Debug(...);     // when the record costs to make
//
// Any thread may write; each record is one write(2) of a whole line, so
// that lines of several threads never interleave. Invalid UTF-8 in a message
// or field is written as U+FFFD, and a line break as an escape: a record is
// always one line that a logfmt or JSON parser reads back as written.
#ifndef VANTIX_BMCEXPORTER_LOGGER_H
#define VANTIX_BMCEXPORTER_LOGGER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace bmcexport {

enum class LogLevel { kDebug, kInfo, kWarn, kError };
enum class LogFormat { kLogfmt, kJson };

// The words of --log.level (in any case) and --log.format; false for any
// other.
bool ParseLogLevel(const std::string& word, LogLevel* out);
bool ParseLogFormat(const std::string& word, LogFormat* out);
const char* LogLevelName(LogLevel level);

// A record's fields after ts, level and msg: key and value. Keys are
// plain words of the program's own; values are anything.
using LogFields = std::vector<std::pair<std::string, std::string>>;

// ms since the Unix epoch as RFC 3339 in UTC with milliseconds
// ("2027-01-04T15:54:29.046Z"), by the proleptic Gregorian calendar, also
// past 2038 where time_t is 32 bits.
std::string LogTimestamp(std::int64_t msSinceEpoch);

// One record as its line, '\n' included.
std::string FormatLogLine(LogFormat format, std::int64_t msSinceEpoch, LogLevel level, const std::string& msg,
                          const LogFields& fields);

class Logger {
public:
    // Receives each whole line; the default writes it to standard error.
    using Sink = std::function<void(const std::string& line)>;
    // ms since the Unix epoch; the default reads the system clock.
    using Clock = std::function<std::int64_t()>;

    // info and logfmt until Configure says otherwise.
    explicit Logger(Sink sink = nullptr, Clock clock = nullptr);

    void Configure(LogLevel minimum, LogFormat format);
    bool Enabled(LogLevel level) const;

    void Write(LogLevel level, const std::string& msg, const LogFields& fields = {}) const;
    void Debug(const std::string& msg, const LogFields& fields = {}) const { Write(LogLevel::kDebug, msg, fields); }
    void Info(const std::string& msg, const LogFields& fields = {}) const { Write(LogLevel::kInfo, msg, fields); }
    void Warn(const std::string& msg, const LogFields& fields = {}) const { Write(LogLevel::kWarn, msg, fields); }
    void Error(const std::string& msg, const LogFields& fields = {}) const { Write(LogLevel::kError, msg, fields); }

private:
    Sink sink_;
    Clock clock_;
    std::atomic<int> minimum_{static_cast<int>(LogLevel::kInfo)};
    std::atomic<int> format_{static_cast<int>(LogFormat::kLogfmt)};
    mutable std::mutex writeLock_;  // one line at a time into the sink
};

// The process's log, on standard error. Usable before Configure (also from
// static initialisers) and never destroyed, so that a thread still running
// at exit can write to it.
Logger& ProcessLog();

}  // namespace bmcexport

#endif
