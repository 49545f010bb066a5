#include "target.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <arpa/inet.h>

namespace bmcexport {

namespace {

constexpr std::size_t kMaxHostName = 253;

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// A DNS name as resolvers take it: labels of letters, digits, '-' and '_'
// (some BMCs' names carry one), none empty, no label over 63.
bool IsHostName(const std::string& s) {
    if (s.empty() || s.size() > kMaxHostName) return false;
    std::size_t label = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        if (std::isalnum(c) == 0 && c != '-' && c != '_') return false;
        if (++label > 63) return false;
    }
    return label != 0 || s.size() > 1;  // a final dot is a fully qualified name
}

bool ParsePort(const std::string& s, std::uint16_t* out) {
    if (s.empty() || s.size() > 5) return false;
    unsigned n = 0;
    for (char c : s) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n < 1 || n > 65535) return false;
    *out = static_cast<std::uint16_t>(n);
    return true;
}

}  // namespace

std::string Target::Text() const {
    const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return h + ":" + std::to_string(port);
}

bool ParseAddress(const std::string& text, IpAddress* out) {
    IpAddress a;
    if (inet_pton(AF_INET, text.c_str(), a.ab) == 1) {
        *out = a;
        return true;
    }
    a.fV6 = true;
    if (inet_pton(AF_INET6, text.c_str(), a.ab) == 1) {
        *out = a;
        return true;
    }
    return false;
}

std::string AddressText(const IpAddress& a) {
    char sz[INET6_ADDRSTRLEN] = {};
    inet_ntop(a.fV6 ? AF_INET6 : AF_INET, a.ab, sz, sizeof(sz));
    return sz;
}

bool ParseTarget(const std::string& text, Target* out, std::string* pWhy) {
    Target t;
    std::string host = text, port;
    if (text.empty()) {
        *pWhy = "the target parameter is missing or empty: give target=HOST or target=HOST:PORT";
        return false;
    }
    if (text[0] == '[') {
        const std::string::size_type close = text.find(']');
        if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
            *pWhy = "target \"" + text + "\": an IPv6 address in brackets is [ADDRESS] or [ADDRESS]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) port = text.substr(close + 2);
        IpAddress a;
        if (!ParseAddress(host, &a) || !a.fV6) {
            *pWhy = "target \"" + text + "\": \"" + host + "\" in brackets is not an IPv6 address";
            return false;
        }
        if (close + 1 < text.size() && !ParsePort(port, &t.port)) {
            *pWhy = "target \"" + text + "\": the port must be a number from 1 to 65535";
            return false;
        }
        t.host = host;
        *out = t;
        return true;
    }
    IpAddress a;
    const std::string::size_type colon = text.rfind(':');
    if (colon != std::string::npos && text.find(':') != colon) {
        // More than one colon: a bare IPv6 address, which has no port.
        if (!ParseAddress(text, &a)) {
            *pWhy = "target \"" + text + "\" is not an IPv6 address; write one with a port as [ADDRESS]:PORT";
            return false;
        }
        t.host = text;
        *out = t;
        return true;
    }
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (!ParsePort(port, &t.port)) {
            *pWhy = "target \"" + text + "\": the port must be a number from 1 to 65535";
            return false;
        }
    }
    if (!ParseAddress(host, &a) && !IsHostName(host)) {
        *pWhy = "target \"" + text + "\": \"" + host +
                "\" is neither an address nor a host name (letters, digits, '-', '.' and '_')";
        return false;
    }
    t.host = host;
    *out = t;
    return true;
}

bool TargetAllowList::Add(const std::string& rule, std::string* pWhy) {
    const std::string::size_type slash = rule.find('/');
    Network n;
    if (ParseAddress(rule.substr(0, slash), &n.base)) {
        const unsigned maxBits = n.base.fV6 ? 128 : 32;
        n.bits = maxBits;
        if (slash != std::string::npos) {
            const std::string bits = rule.substr(slash + 1);
            unsigned b = 0;
            bool fOk = !bits.empty() && bits.size() <= 3;
            for (char c : bits) {
                fOk = fOk && std::isdigit(static_cast<unsigned char>(c)) != 0;
                if (fOk) b = b * 10 + static_cast<unsigned>(c - '0');
            }
            if (!fOk || b > maxBits) {
                *pWhy = "--remote.allow " + rule + ": the prefix length must be 0 to " + std::to_string(maxBits);
                return false;
            }
            n.bits = b;
        }
        addresses_.push_back(n);
        return true;
    }
    if (slash == std::string::npos && rule.compare(0, 2, "*.") == 0 && IsHostName(rule.substr(2))) {
        domains_.push_back(Lower(rule.substr(1)));
        return true;
    }
    if (slash == std::string::npos && IsHostName(rule)) {
        names_.push_back(Lower(rule));
        return true;
    }
    *pWhy = "--remote.allow " + rule +
            ": not an address, a network (10.1.0.0/16), a host name or a domain (*.bmc.example.com)";
    return false;
}

bool TargetAllowList::Inside(const IpAddress& a) const {
    for (const Network& n : addresses_) {
        if (n.base.fV6 != a.fV6) continue;
        unsigned bits = n.bits, i = 0;
        bool fSame = true;
        for (; bits >= 8 && fSame; bits -= 8, ++i) fSame = n.base.ab[i] == a.ab[i];
        if (fSame && bits > 0) {
            const std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - bits));
            fSame = (n.base.ab[i] & mask) == (a.ab[i] & mask);
        }
        if (fSame) return true;
    }
    return false;
}

bool TargetAllowList::Allows(const Target& target, const std::vector<IpAddress>& addresses) const {
    if (Empty()) return true;
    IpAddress literal;
    if (ParseAddress(target.host, &literal)) return Inside(literal);
    const std::string name = Lower(target.host);
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) return true;
    for (const std::string& d : domains_)
        if (name.size() > d.size() && name.compare(name.size() - d.size(), d.size(), d) == 0) return true;
    if (addresses.empty()) return false;
    return std::all_of(addresses.begin(), addresses.end(), [this](const IpAddress& a) { return Inside(a); });
}

}  // namespace bmcexport
