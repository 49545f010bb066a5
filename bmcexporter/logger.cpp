#include "logger.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include <unistd.h>

namespace bmcexport {

namespace {

constexpr const char* kLevelNames[] = {"debug", "info", "warn", "error"};

// The length of the valid UTF-8 sequence at s[i], or 0 when the byte there
// does not start one (overlong forms, surrogates and code points past
// U+10FFFF included, which JSON parsers refuse).
std::size_t Utf8Length(const std::string& s, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = at(i);
    if (b < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + n > s.size() || at(i + 1) < lo || at(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    return n;
}

void AppendEscape(std::string* out, unsigned char c) {
    char sz[8];
    std::snprintf(sz, sizeof(sz), "\\u%04x", c);
    *out += sz;
}

// s between double quotes, escaped as both formats read it: quote,
// backslash, line breaks and the other control characters; invalid
// UTF-8 as U+FFFD.
void AppendQuoted(std::string* out, const std::string& s) {
    *out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = Utf8Length(s, i);
        if (n == 0) {
            *out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (n > 1) {
            out->append(s, i, n);
        } else if (c == '"' || c == '\\') {
            *out += '\\';
            *out += static_cast<char>(c);
        } else if (c == '\n') {
            *out += "\\n";
        } else if (c == '\r') {
            *out += "\\r";
        } else if (c == '\t') {
            *out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            AppendEscape(out, c);
        } else {
            *out += static_cast<char>(c);
        }
        i += n;
    }
    *out += '"';
}

// logfmt writes a value bare unless a parser would split or misread it:
// empty, or with a space, a control character, '=', '"', or invalid UTF-8.
bool NeedsQuotes(const std::string& s) {
    if (s.empty()) return true;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = Utf8Length(s, i);
        if (n == 0) return true;
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (n == 1 && (c <= ' ' || c == '=' || c == '"' || c == 0x7F)) return true;
        i += n;
    }
    return false;
}

void AppendLogfmt(std::string* out, const std::string& key, const std::string& value) {
    if (!out->empty()) *out += ' ';
    *out += key;
    *out += '=';
    if (NeedsQuotes(value))
        AppendQuoted(out, value);
    else
        *out += value;
}

void AppendJson(std::string* out, const std::string& key, const std::string& value) {
    *out += out->size() > 1 ? "," : "";
    AppendQuoted(out, key);
    *out += ':';
    AppendQuoted(out, value);
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

void WriteToStandardError(const std::string& line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        // Nowhere to say that the log itself failed.
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::int64_t SystemClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

bool ParseLogLevel(const std::string& word, LogLevel* out) {
    // In any case, as ipmi_exporter 1.10 takes it (1.6.1 took lower case).
    std::string lower = word;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (int i = 0; i < 4; ++i)
        if (lower == kLevelNames[i]) {
            *out = static_cast<LogLevel>(i);
            return true;
        }
    return false;
}

bool ParseLogFormat(const std::string& word, LogFormat* out) {
    if (word == "logfmt")
        *out = LogFormat::kLogfmt;
    else if (word == "json")
        *out = LogFormat::kJson;
    else
        return false;
    return true;
}

const char* LogLevelName(LogLevel level) { return kLevelNames[static_cast<int>(level)]; }

std::string LogTimestamp(std::int64_t msSinceEpoch) {
    const std::int64_t days = FloorDiv(msSinceEpoch, 86400000);
    const std::int64_t msOfDay = msSinceEpoch - days * 86400000;
    // Days to a civil date (Howard Hinnant's days_from_civil, inverted):
    // eras of 400 years, then the year of the era from March on.
    const std::int64_t z = days + 719468;
    const std::int64_t era = FloorDiv(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char sz[128];  // room for any int64_t year, which the compiler checks
    std::snprintf(sz, sizeof(sz),
                  "%04" PRId64 "-%02" PRId64 "-%02" PRId64 "T%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%03" PRId64 "Z",
                  year, month, day, msOfDay / 3600000, msOfDay / 60000 % 60, msOfDay / 1000 % 60, msOfDay % 1000);
    return sz;
}

std::string FormatLogLine(LogFormat format, std::int64_t msSinceEpoch, LogLevel level, const std::string& msg,
                          const LogFields& fields) {
    std::string line;
    const auto append = format == LogFormat::kJson ? AppendJson : AppendLogfmt;
    if (format == LogFormat::kJson) line = "{";
    append(&line, "ts", LogTimestamp(msSinceEpoch));
    append(&line, "level", LogLevelName(level));
    append(&line, "msg", msg);
    for (const auto& field : fields) append(&line, field.first, field.second);
    if (format == LogFormat::kJson) line += "}";
    return line + "\n";
}

Logger::Logger(Sink sink, Clock clock) : sink_(std::move(sink)), clock_(std::move(clock)) {
    if (!sink_) sink_ = WriteToStandardError;
    if (!clock_) clock_ = SystemClockMs;
}

void Logger::Configure(LogLevel minimum, LogFormat format) {
    minimum_.store(static_cast<int>(minimum));
    format_.store(static_cast<int>(format));
}

bool Logger::Enabled(LogLevel level) const { return static_cast<int>(level) >= minimum_.load(); }

void Logger::Write(LogLevel level, const std::string& msg, const LogFields& fields) const {
    if (!Enabled(level)) return;
    const std::string line = FormatLogLine(static_cast<LogFormat>(format_.load()), clock_(), level, msg, fields);
    std::lock_guard<std::mutex> hold(writeLock_);
    sink_(line);
}

Logger& ProcessLog() {
    // Never destroyed: threads that outlive main's return may still log.
    static Logger* const log = new Logger();
    return *log;
}

}  // namespace bmcexport
