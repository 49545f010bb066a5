/*
 * Turns text a client sent into values the endpoint can use: a query string into decoded
 * parameters, a timeout header into a millisecond budget, and raw bytes into a printable
 * quotation. The functions share no state and report bad input through their results, not by
 * throwing errors of their own.
 */
#include "query.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace bmcexport {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A '%' needs two hex digits after it: "%3A" becomes ':', while "%4" at the end or "%zz" passes
// through unchanged.
std::string Unescape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

// Pairs are split before decoding, so an escaped '&' or '=' (%26, %3D) stays inside its name or
// value.
std::map<std::string, std::string> ParseQueryString(const std::string& query) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        if (!pair.empty()) {
            const std::size_t eq = pair.find('=');
            // emplace leaves an existing name alone, which makes the first one win; a name without
            // '=' gets an empty value.
            out.emplace(Unescape(pair.substr(0, eq)), eq == std::string::npos ? "" : Unescape(pair.substr(eq + 1)));
        }
        start = end + 1;
    }
    return out;
}

int ScrapeDeadlineMs(std::uint32_t moduleTimeoutMs, const std::string& header) {
    int ms = static_cast<int>(std::min<std::uint32_t>(moduleTimeoutMs, 0x7FFFFFFF));
    if (header.empty()) return ms;
    char* end = nullptr;
    const double seconds = std::strtod(header.c_str(), &end);
    // Trailing text, infinity, zero and negative numbers give 0 as well.
    if (end == header.c_str() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0) return 0;
    // In whole milliseconds before any sum: i386's x87 arithmetic would
    // otherwise land a hair under an exact result and round it down.
    const long long total = std::llround(std::min(seconds, 1e6) * 1000.0);
    // "10" gives 10000 - 1000 = 9000 ms; "0.3" gives 300 - 50 = 250 ms; "0.04" would go negative
    // and becomes 0.
    const long long margin = std::max(total / 10, 50LL);
    const long long left = std::max(total - margin, 0LL);
    return left < ms ? static_cast<int>(left) : ms;
}

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    // The limit counts input bytes, so the escaped output can be longer.
    for (std::size_t i = 0; i < text.size() && i < kShownBytes; ++i) {
        // Unsigned, so that bytes from 0x80 up compare as greater than 0x7E and print as two hex
        // digits.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c > 0x7E) {
            char sz[8];
            std::snprintf(sz, sizeof(sz), "\\x%02X", static_cast<unsigned>(c));
            out += sz;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > kShownBytes) out += "...";
    return out + "\"";
}

}  // namespace bmcexport
