// The exporter's log read back as a log collector reads it: logfmt by a
// strict parser of the grammar the Prometheus exporters write (Debian has
// no logfmt parser outside Go's sources), JSON by python3's json module.
// A record is its keys and values in the order written; anything that is
// not a record, line by line, is a failure with the line.
//
//   std::vector<logtest::Record> all;
//   ASSERT_TRUE(logtest::ParseLogfmtLines(text, &all, &why)) << why;
//   ASSERT_TRUE(logtest::ParseJsonLines(text, &all, &why)) << why;
//   logtest::Field(all[0], "msg")
#ifndef VANTIX_TESTS_BMCEXPORTER_LOG_LINES_H
#define VANTIX_TESTS_BMCEXPORTER_LOG_LINES_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace logtest {

using Record = std::vector<std::pair<std::string, std::string>>;

// The value of key, "" when the record has none.
inline std::string Field(const Record& r, const std::string& key) {
    for (const auto& kv : r)
        if (kv.first == key) return kv.second;
    return "";
}

inline bool Has(const Record& r, const std::string& key) {
    for (const auto& kv : r)
        if (kv.first == key) return true;
    return false;
}

namespace detail {

inline bool Fail(std::string* pWhy, const std::string& why, const std::string& line) {
    *pWhy = why + " in: " + line;
    return false;
}

inline void AppendUtf8(std::string* out, unsigned cp) {
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xC0 | (cp >> 6));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out += static_cast<char>(0xE0 | (cp >> 12));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A key, or a bare value: no space or control character, '=' or '"'.
inline bool IsBare(unsigned char c) { return c > ' ' && c != '=' && c != '"' && c != 0x7F; }

}  // namespace detail

// One logfmt line, without its '\n': key=value pairs apart by one space,
// each key once, a value bare or in double quotes with the escapes of a
// quote, a backslash, n, r, t and uXXXX (a surrogate refused).
inline bool ParseLogfmt(const std::string& line, Record* out, std::string* pWhy) {
    using detail::Fail;
    Record r;
    std::set<std::string> keys;
    std::size_t i = 0;
    while (i < line.size()) {
        if (!r.empty()) {
            if (line[i] != ' ') return Fail(pWhy, "no space between pairs", line);
            ++i;
        }
        const std::size_t keyStart = i;
        while (i < line.size() && detail::IsBare(static_cast<unsigned char>(line[i]))) ++i;
        if (i == keyStart) return Fail(pWhy, "an empty key", line);
        const std::string key = line.substr(keyStart, i - keyStart);
        if (!keys.insert(key).second) return Fail(pWhy, "the key " + key + " twice", line);
        if (i >= line.size() || line[i] != '=') return Fail(pWhy, "no '=' after " + key, line);
        ++i;
        std::string value;
        if (i < line.size() && line[i] == '"') {
            for (++i;; ++i) {
                if (i >= line.size()) return Fail(pWhy, "an unclosed quote", line);
                const unsigned char c = static_cast<unsigned char>(line[i]);
                if (c == '"') break;
                if (c < 0x20) return Fail(pWhy, "a raw control character in quotes", line);
                if (c != '\\') {
                    value += static_cast<char>(c);
                    continue;
                }
                if (++i >= line.size()) return Fail(pWhy, "a lone backslash", line);
                switch (line[i]) {
                case '"': value += '"'; break;
                case '\\': value += '\\'; break;
                case 'n': value += '\n'; break;
                case 'r': value += '\r'; break;
                case 't': value += '\t'; break;
                case 'u': {
                    if (i + 4 >= line.size()) return Fail(pWhy, "a short \\u", line);
                    char* end = nullptr;
                    const std::string hex = line.substr(i + 1, 4);
                    const unsigned long cp = std::strtoul(hex.c_str(), &end, 16);
                    if (*end != '\0' || (cp >= 0xD800 && cp <= 0xDFFF)) return Fail(pWhy, "a bad \\u", line);
                    detail::AppendUtf8(&value, static_cast<unsigned>(cp));
                    i += 4;
                    break;
                }
                default: return Fail(pWhy, "an unknown escape", line);
                }
            }
            ++i;
        } else {
            const std::size_t valueStart = i;
            while (i < line.size() && detail::IsBare(static_cast<unsigned char>(line[i]))) ++i;
            if (i < line.size() && line[i] != ' ') return Fail(pWhy, "a bare value with a quote or '='", line);
            value = line.substr(valueStart, i - valueStart);
        }
        r.emplace_back(key, value);
    }
    if (r.empty()) return Fail(pWhy, "an empty line", line);
    *out = std::move(r);
    return true;
}

// Every line of text (each ended by '\n') as one logfmt record.
inline bool ParseLogfmtLines(const std::string& text, std::vector<Record>* out, std::string* pWhy) {
    out->clear();
    if (!text.empty() && text.back() != '\n') return detail::Fail(pWhy, "no '\\n' at the end", text);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        Record r;
        if (!ParseLogfmt(text.substr(at, nl - at), &r, pWhy)) return false;
        out->push_back(std::move(r));
        at = nl + 1;
    }
    return true;
}

// Every line of text (each ended by '\n') as one JSON object of string
// values, by python3's json module: no duplicate key, no NaN, valid UTF-8.
// The script hands each key and value back in hexadecimal, which needs no
// parser here.
inline bool ParseJsonLines(const std::string& text, std::vector<Record>* out, std::string* pWhy) {
    static const char* const kScript = R"py(
import json, sys

class Obj(list):
    pass

def pairs(p):
    keys = [k for k, _ in p]
    if len(set(keys)) != len(keys):
        raise ValueError("a key twice")
    return Obj(p)

def constant(c):
    raise ValueError("not JSON: " + c)

data = open(sys.argv[1], "rb").read()
if data and not data.endswith(b"\n"):
    sys.exit("no newline at the end")
for line in data.split(b"\n")[:-1]:
    rec = json.loads(line.decode("utf-8", errors="strict"), object_pairs_hook=pairs, parse_constant=constant)
    if not isinstance(rec, Obj):
        sys.exit("not an object: %r" % line)
    for k, v in rec:
        if not isinstance(v, str):
            sys.exit("not a string: %r" % line)
    print(" ".join(k.encode().hex() + ":" + v.encode().hex() for k, v in rec))
)py";
    char dir[] = "/tmp/logjson.XXXXXX";
    if (mkdtemp(dir) == nullptr) return detail::Fail(pWhy, "mkdtemp failed", "");
    const std::string script = std::string(dir) + "/parse.py", input = std::string(dir) + "/log";
    std::ofstream(script) << kScript;
    std::ofstream(input, std::ios::binary) << text;
    std::string printed;
    int status = -1;
    if (FILE* p = popen(("python3 " + script + " " + input + " 2>&1").c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) printed.append(buf, n);
        status = pclose(p);
    }
    unlink(script.c_str());
    unlink(input.c_str());
    rmdir(dir);
    if (status != 0) return detail::Fail(pWhy, "python3's json refused it: " + printed, text);
    out->clear();
    const auto unhex = [](const std::string& hex) {
        std::string s;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            s += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
        return s;
    };
    std::size_t at = 0;
    while (at < printed.size()) {
        const std::size_t nl = printed.find('\n', at);
        const std::string line = printed.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? printed.size() : nl + 1;
        Record r;
        std::size_t p = 0;
        while (p < line.size()) {
            const std::size_t colon = line.find(':', p), space = line.find(' ', p);
            if (colon == std::string::npos || colon > space) return detail::Fail(pWhy, "python3 said " + printed, text);
            r.emplace_back(
                unhex(line.substr(p, colon - p)),
                unhex(line.substr(colon + 1, space == std::string::npos ? std::string::npos : space - colon - 1)));
            p = space == std::string::npos ? line.size() : space + 1;
        }
        out->push_back(std::move(r));
    }
    return true;
}

}  // namespace logtest

#endif
