/*
 * Parses the targets a remote scrape names and decides which may be asked. ParseTarget splits the
 * text into host and port, taking a bracketed address, a bare IPv6 address and a name in turn,
 * with ParseAddress for literals and HostNameProblem for names. TargetAllowList::Add sorts each
 * rule by the same two tests into networks, names or domain suffixes, which Allows compares with
 * the target and with the addresses its caller passes in; nothing here looks a name up. Results
 * are written only on success, and a refusal leaves its reason in pWhy.
 */
#include "target.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include <arpa/inet.h>

#include "query.h"

namespace bmcexport {

namespace {

constexpr std::size_t kMaxHostName = 253, kMaxLabel = 63;

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool IsDigits(const std::string& s) {
    // all_of holds for an empty range, so emptiness is refused apart: the blank part of "10..1"
    // must not count as a number, nor reach stoi, which throws on it.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Numbers and dots alone are an address gone wrong, never a name (no
// top-level domain is digits), which a resolver would otherwise read as
// inet_aton does: "10.1.2" as 10.1.0.2, "010.1.2.3" in octal. Why s is
// not a valid address, or "" when it is no such thing.
std::string BadAddress(const std::string& s) {
    std::string rest = s;
    // One final dot is set aside, so that "10.1.2.3." still splits into four numbers and is
    // refused as an address; otherwise its blank last part would let it pass as a name.
    if (rest.size() > 1 && rest.back() == '.') rest.pop_back();
    std::vector<std::string> numbers;
    for (std::size_t start = 0;;) {
        const std::size_t dot = rest.find('.', start);
        numbers.push_back(rest.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (!std::all_of(numbers.begin(), numbers.end(), IsDigits)) return "";
    IpAddress a;
    if (ParseAddress(s, &a)) return "";
    for (const std::string& n : numbers)
        if (n.size() > 3 || std::stoi(n) > 255)
            return Quoted(s) + " is not a valid IPv4 address: " + n + " is over 255";
    return Quoted(s) +
           " is not a valid IPv4 address, which is four numbers from 0 to 255 without leading zeros, as 10.1.2.3";
}

// Why s, which is no address, is no DNS name either, as resolvers take
// one: labels of letters, digits, '-' and '_' (some BMCs' names carry
// one), none empty, none over 63, 253 in all; "" when it is one.
std::string HostNameProblem(const std::string& s) {
    if (s.empty()) return "the host is empty";
    if (s.size() > kMaxHostName)
        return "the host name is " + std::to_string(s.size()) + " characters long; a DNS name has at most " +
               std::to_string(kMaxHostName);
    // Must come before the label checks: "10.1.2" is made of valid labels and would pass as a
    // name.
    std::string bad = BadAddress(s);
    if (!bad.empty()) return bad;
    std::size_t label = 0, start = 0;
    // The loop goes one step past the last character, so the end closes a label just as a dot does
    // and the last label's length is checked too.
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            // A final dot is a fully qualified name's.
            if (label == 0 && (i != s.size() || s.size() == 1))
                return Quoted(s) + " is not a host name: it has an empty label (a dot at its start, or two)";
            if (label > kMaxLabel)
                return "the host name's label " + Quoted(s.substr(start, label)) + " is " + std::to_string(label) +
                       " characters long; a label (between dots) has at most " + std::to_string(kMaxLabel);
            label = 0;
            start = i + 1;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (std::isalnum(c) == 0 && c != '-' && c != '_')
            return Quoted(s) + " is neither an address nor a host name (letters, digits, '-', '.' and '_')";
        ++label;
    }
    return "";
}

bool IsHostName(const std::string& s) { return HostNameProblem(s).empty(); }

bool ParsePort(const std::string& s, std::uint16_t* out) {
    // Five digits at most keep n below 100000, so it cannot wrap before the range check. An empty
    // port, as in "bmc1:", fails here.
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
    // IPv4 fills the first four bytes of ab and leaves the other twelve zero. inet_pton takes only
    // the full dotted form, so "10.1.2" fails both tries.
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
    // Filled step by step and copied to out only on success; its port stays kIpmiPort unless the
    // text gives one.
    Target t;
    std::string host = text, port;
    if (text.empty()) {
        *pWhy = "the target parameter is missing or empty: give target=HOST or target=HOST:PORT";
        return false;
    }
    const std::string shown = "target " + Quoted(text);
    // A URL where Prometheus's host[:port] belongs: its scheme's colon
    // would read as an IPv6 address's.
    const std::string::size_type scheme = text.find("://");
    if (scheme != std::string::npos) {
        const std::string rest = text.substr(scheme + 3);
        const std::string hostPort = rest.substr(0, rest.find_first_of("/?#"));
        Target bare;
        std::string why;
        *pWhy = shown + ": a target is host[:port], without a scheme";
        // Parses what follows the scheme only to see whether it is worth suggesting: bmc1:623/x
        // after a scheme leads to "give target=bmc1:623". hostPort is cut at its first slash, so
        // it holds no "://" and the recursion ends with this one call.
        if (ParseTarget(hostPort, &bare, &why)) *pWhy += ": give target=" + hostPort;
        return false;
    }
    if (text[0] == '[') {
        const std::string::size_type close = text.find(']');
        if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
            *pWhy = shown + ": an IPv6 address in brackets is [ADDRESS] or [ADDRESS]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) port = text.substr(close + 2);
        IpAddress a;
        if (!ParseAddress(host, &a) || !a.fV6) {
            *pWhy = shown + ": " + Quoted(host) + " in brackets is not an IPv6 address";
            return false;
        }
        // The port is parsed whenever a colon follows the bracket, even with nothing after it:
        // "[fd00::5]" keeps the default port, "[fd00::5]:" is an error.
        if (close + 1 < text.size() && !ParsePort(port, &t.port)) {
            *pWhy = shown + ": the port must be a number from 1 to 65535";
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
            *pWhy = shown + " is not an IPv6 address; write one with a port as [ADDRESS]:PORT";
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
            *pWhy = shown + ": the port must be a number from 1 to 65535";
            return false;
        }
    }
    if (!ParseAddress(host, &a)) {
        const std::string problem = HostNameProblem(host);
        if (!problem.empty()) {
            *pWhy = shown + ": " + problem;
            return false;
        }
    }
    t.host = host;
    *out = t;
    return true;
}

bool TargetAllowList::Add(const std::string& rule, std::string* pWhy) {
    // A list where one rule belongs: its first network would read on into
    // the rest as a prefix length.
    if (rule.find_first_of(", ") != std::string::npos) {
        std::string flags;
        for (std::size_t start = 0; start < rule.size();) {
            const std::size_t end = std::min(rule.find_first_of(", ", start), rule.size());
            if (end > start)
                flags += (flags.empty() ? "" : " ") + std::string("--remote.allow=") + rule.substr(start, end - start);
            start = end + 1;
        }
        *pWhy = "--remote.allow " + rule + ": one rule per flag; repeat the flag: " + flags;
        return false;
    }
    const std::string::size_type slash = rule.find('/');
    Network n;
    if (ParseAddress(rule.substr(0, slash), &n.base)) {
        const unsigned maxBits = n.base.fV6 ? 128 : 32;
        n.bits = maxBits;
        if (slash != std::string::npos) {
            const std::string bits = rule.substr(slash + 1);
            unsigned b = 0;
            // Three digits at most keep b under 1000, so it cannot overflow. A slash with nothing
            // after it is refused, not read as 0, which would match the whole family.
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
        // Kept with its leading dot, so that the suffix test in Allows can match only at a label's
        // border.
        domains_.push_back(Lower(rule.substr(1)));
        return true;
    }
    if (slash == std::string::npos && IsHostName(rule)) {
        names_.push_back(Lower(rule));
        return true;
    }
    // An address gone wrong, said as that rather than as no name.
    const std::string bad = BadAddress(rule.substr(0, slash));
    if (!bad.empty()) {
        *pWhy = "--remote.allow " + rule + ": " + bad;
        return false;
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
        // After a full /128 match i is 16, one past the end of ab, so with no bits left the byte
        // must not be read.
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
    // An address is judged by the networks alone; the addresses argument plays no part.
    if (ParseAddress(target.host, &literal)) return Inside(literal);
    const std::string name = Lower(target.host);
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) return true;
    // ".bmc.example.com" admits "a.bmc.example.com" but neither "bmc.example.com", which is
    // shorter, nor "my-bmc.example.com", where a '-' stands in the dot's place.
    for (const std::string& d : domains_)
        if (name.size() > d.size() && name.compare(name.size() - d.size(), d.size(), d) == 0) return true;
    // all_of is true for an empty list, so without this a name that resolved to nothing would be
    // allowed. Below, one address outside the networks is enough to refuse.
    if (addresses.empty()) return false;
    return std::all_of(addresses.begin(), addresses.end(), [this](const IpAddress& a) { return Inside(a); });
}

}  // namespace bmcexport
