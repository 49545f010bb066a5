// Printable form of a byte string, for failure messages: every byte is
// either itself (printable ASCII but the backslash) or an escape, so that two
// different strings never print alike and a comparison of escaped strings
// fails exactly when the bytes differ.
#ifndef VANTIX_TESTS_ESCAPE_H
#define VANTIX_TESTS_ESCAPE_H

#include <cstdio>
#include <string>

namespace vantix_test {

inline std::string Escape(const std::string& bytes) {
    std::string s;
    for (unsigned char c : bytes) {
        if (c == '\r')
            s += "\\r";
        else if (c == '\n')
            s += "\\n";
        else if (c == '\t')
            s += "\\t";
        else if (c == '\\')
            s += "\\\\";
        else if (c < 0x20 || c > 0x7e) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            s += b;
        } else
            s += static_cast<char>(c);
    }
    return s;
}

}  // namespace vantix_test

#endif
