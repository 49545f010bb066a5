// target: the BMC that a remote scrape names (/ipmi?target=HOST[:PORT]),
// and the list of targets that may be named at all (--remote.allow), so
// that the exporter cannot be made to probe a network on anyone's behalf.
//
//   Target t;
//   if (!ParseTarget(query["target"], &t, &why)) -> 400 why
//   TargetAllowList allow;                   // empty: every target
//   allow.Add("10.1.0.0/16", &why); allow.Add("bmc-*.example.com", &why);
//   if (!allow.Allows(t, addresses)) -> 403
#ifndef VANTIX_BMCEXPORTER_REMOTE_TARGET_H
#define VANTIX_BMCEXPORTER_REMOTE_TARGET_H

#include <cstdint>
#include <string>
#include <vector>

#include <netinet/in.h>

namespace bmcexport {

constexpr std::uint16_t kIpmiPort = 623;  // RMCP's

struct Target {
    std::string host;  // a name, or an address (an IPv6 one without brackets)
    std::uint16_t port = kIpmiPort;
    // "host:port" as a label and in messages; IPv6 in brackets.
    std::string Text() const;
};

// HOST, HOST:PORT, IPv6, [IPv6] or [IPv6]:PORT. False with why for an empty
// target, a port that is not 1 to 65535, or a host that is neither an
// address nor a DNS name (letters, digits, '-', '.' and '_'; at most 253
// characters).
bool ParseTarget(const std::string& text, Target* out, std::string* pWhy);

// An IPv4 or IPv6 address, with the family's bits.
struct IpAddress {
    bool fV6 = false;
    std::uint8_t ab[16] = {};
};

// The address written in text (no name look-up); false if it is none.
bool ParseAddress(const std::string& text, IpAddress* out);
// Its text: "10.1.2.3", "fd00::5".
std::string AddressText(const IpAddress& a);

class TargetAllowList {
public:
    // One rule: an address ("10.1.2.3", "fd00::5"), a network in CIDR form
    // ("10.1.0.0/16"), a host name ("bmc1.example.com"), or every name below
    // a domain ("*.bmc.example.com"). False with why for anything else.
    bool Add(const std::string& rule, std::string* pWhy);
    bool Empty() const { return addresses_.empty() && names_.empty() && domains_.empty(); }

    // Whether the target may be asked: every target when the list is
    // empty; else its name is listed (names compared without case), or it
    // is an address inside a listed network, or every address that its
    // name resolved to (addresses) is. An unlisted name that resolved to
    // nothing is not allowed.
    bool Allows(const Target& target, const std::vector<IpAddress>& addresses) const;

private:
    struct Network {
        IpAddress base;
        unsigned bits = 0;
    };
    bool Inside(const IpAddress& a) const;

    std::vector<Network> addresses_;
    std::vector<std::string> names_;    // lower case
    std::vector<std::string> domains_;  // ".bmc.example.com", lower case
};

}  // namespace bmcexport

#endif
