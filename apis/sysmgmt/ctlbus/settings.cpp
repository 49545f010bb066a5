// The library's settings file: parsing and the checks that keep a password
// file private.
#include <arpa/inet.h>
#include <fcntl.h>
#include <freeipmi/freeipmi.h>
#include <net/if.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "ctlbus.h"

namespace ctlbus {

namespace {

// ParseSettings itself sets no size limit; LoadSettings applies this one twice, to the reported
// size and to the bytes really read.
constexpr std::size_t kMaxSettingsFile = 64 * 1024;

// '\r' counts as a blank, so a file with CRLF line ends parses like any other. For " lan\r" b is 1
// and e is 3, which gives the three characters "lan".
std::string Trim(const std::string& s) {
    const char* blanks = " \t\r";
    std::size_t b = s.find_first_not_of(blanks);
    // An all-blank string has to leave here, since b would be npos and substr would throw.
    if (b == std::string::npos) return "";
    std::size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

// Whole-string unsigned decimal (or 0x hex) in [lo, hi].
bool ParseNumber(const std::string& s, std::uint32_t lo, std::uint32_t hi, std::uint32_t* pValue) {
    // Ten characters hold the largest 32-bit value in either form, 4294967295 or 0xffffffff. A
    // leading zero does not mean octal: "010" is ten.
    if (s.empty() || s.size() > 10) return false;
    int base = 10;
    std::size_t i = 0;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        i = 2;
    }
    std::uint64_t v = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        // Checking after every digit keeps v at or below hi before the next multiplication, so the
        // 64-bit value cannot overflow. With hi 65535, "65536" passes 6553 and is refused at its
        // last digit.
        if (v > hi) return false;
    }
    // The lower bound can only be tested on the whole number: with lo 500, "4000" passes through
    // 4, 40 and 400 on its way. *pValue is written on success only, which lets callers pass a
    // Settings field directly.
    if (v < lo) return false;
    *pValue = static_cast<std::uint32_t>(v);
    return true;
}

// A workaround name and what it sets in each LAN session's flags (0 where
// that session has no such workaround).
struct WorkaroundName {
    const char* pszName;
    std::uint32_t dwLan15;
    std::uint32_t dwLan20;
};

// Every name FreeIPMI 1.6's tools take with -W, each once. The rows with no
// flag steer an in-band driver or the tools' own reading of records,
// configuration and console, not a LAN session.
const WorkaroundName kWorkaroundNames[] = {
    {"authcap", IPMI_WORKAROUND_FLAGS_OUTOFBAND_AUTHENTICATION_CAPABILITIES,
     IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_AUTHENTICATION_CAPABILITIES},
    {"idzero", IPMI_WORKAROUND_FLAGS_OUTOFBAND_ACCEPT_SESSION_ID_ZERO, 0},
    {"forcepermsg", IPMI_WORKAROUND_FLAGS_OUTOFBAND_FORCE_PERMSG_AUTHENTICATION, 0},
    {"unexpectedauth", IPMI_WORKAROUND_FLAGS_OUTOFBAND_CHECK_UNEXPECTED_AUTHCODE, 0},
    {"endianseq", IPMI_WORKAROUND_FLAGS_OUTOFBAND_BIG_ENDIAN_SEQUENCE_NUMBER, 0},
    {"noauthcodecheck", IPMI_WORKAROUND_FLAGS_OUTOFBAND_NO_AUTH_CODE_CHECK, 0},
    {"intel20", 0, IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_INTEL_2_0_SESSION},
    {"supermicro20", 0, IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_SUPERMICRO_2_0_SESSION},
    {"sun20", 0, IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_SUN_2_0_SESSION},
    {"opensesspriv", 0, IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_OPEN_SESSION_PRIVILEGE},
    {"integritycheckvalue", 0, IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_NON_EMPTY_INTEGRITY_CHECK_VALUE},
    {"nochecksumcheck", IPMI_WORKAROUND_FLAGS_OUTOFBAND_NO_CHECKSUM_CHECK,
     IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_NO_CHECKSUM_CHECK},
    {"assumeio", 0, 0},
    {"spinpoll", 0, 0},
    {"assumebmcowner", 0, 0},
    {"assumemaxsdrrecordcount", 0, 0},
    {"discretereading", 0, 0},
    {"guidformat", 0, 0},
    {"ignorescanningdisabled", 0, 0},
    {"skipchecks", 0, 0},
    {"malformedack", 0, 0},
    {"serialalertsdeferred", 0, 0},
    {"slowcommit", 0, 0},
    {"veryslowcommit", 0, 0},
    {"solpacketseq", 0, 0},
    {"solpayloadsize", 0, 0},
    {"solport", 0, 0},
    {"solstatus", 0, 0},
};

const WorkaroundName* FindWorkaround(const std::string& name) {
    for (const WorkaroundName& w : kWorkaroundNames)
        if (name == w.pszName) return &w;
    return nullptr;
}

// The file's key takes the LAN 2.0 session's names, or a number.
bool ParseWorkarounds(const std::string& s, std::uint32_t* pFlags) {
    std::uint32_t flags = 0;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t comma = s.find(',', start);
        std::string item = Trim(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        const WorkaroundName* pName = FindWorkaround(item);
        std::uint32_t v;
        if (pName != nullptr && pName->dwLan20 != 0)
            flags |= pName->dwLan20;
        else if (ParseNumber(item, 0, 0x7f, &v))
            flags |= v;
        else
            return false;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    *pFlags = flags;
    return true;
}

// An IPv4 or IPv6 address literal, the latter without brackets and with an
// optional %zone (an interface's name or number) for a link-local one.
bool IsAddressLiteral(const std::string& s) {
    unsigned char buf[sizeof(in6_addr)];
    if (inet_pton(AF_INET, s.c_str(), buf) == 1) return true;
    std::string address = s;
    const std::size_t percent = s.find('%');
    if (percent != std::string::npos) {
        const std::string zone = s.substr(percent + 1);
        if (zone.empty() || zone.size() >= IF_NAMESIZE) return false;
        for (unsigned char c : zone)
            if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
        address = s.substr(0, percent);
    }
    return inet_pton(AF_INET6, address.c_str(), buf) == 1;
}

// A DNS name: dot-separated labels of 1 to 63 letters, digits, '-' or '_'
// (none starting with '-', which a tool would take for an option), with
// an optional final dot.
bool IsDnsName(const std::string& s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t dot = s.find('.', start);
        if (dot == std::string::npos) dot = s.size();
        const std::size_t length = dot - start;
        if (length == 0 || length > 63 || s[start] == '-') return false;
        for (std::size_t i = start; i < dot; ++i) {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            if (!std::isalnum(c) && c != '-' && c != '_') return false;
        }
        start = dot + 1;
    }
    return !s.empty() && s[0] != '.';
}

// Why a LAN host is refused, or null when it is an address or a name.
const char* HostProblem(const std::string& s) {
    if (s.empty()) return "host is empty";
    if (s.size() > 255) return "host is longer than 255 bytes";
    for (unsigned char c : s)
        if (c <= ' ' || c == 0x7f) return "host holds a blank or control byte";
    if (IsAddressLiteral(s) || IsDnsName(s)) return nullptr;
    return "host is neither an address nor a name";
}

// Empty passes: Bus::Connect hands FreeIPMI a null pointer for an empty user or password. A zero
// byte would cut the string short at c_str().
bool ValidCredential(const std::string& s, std::size_t max) {
    if (s.size() > max) return false;
    for (unsigned char c : s)
        if (c == 0) return false;
    return true;
}

bool ValidCipherSuite(std::uint32_t id) {
    switch (id) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 6:
    case 7:
    case 8:
    case 11:
    case 12:
    case 15:
    case 16:
    case 17: return true;
    default: return false;
    }
}

// One key of the file and how its value goes into Settings; false refuses
// the value.
struct SettingsKey {
    const char* pszName;
    // Each parser here writes its field only once the value has passed. A new key needs a parser
    // and a row in kSettingsKeys; FindKey and ParseSettings then pick it up.
    bool (*parse)(const std::string& value, Settings* pSettings);
};

bool ParseInterface(const std::string& v, Settings* p) {
    if (v == "inband")
        p->interface = Interface::kInband;
    else if (v == "lan")
        p->interface = Interface::kLan;
    else
        return false;
    return true;
}

bool ParseHost(const std::string& v, Settings* p) {
    if (HostProblem(v) != nullptr) return false;
    p->host = v;
    return true;
}

bool ParsePort(const std::string& v, Settings* p) {
    // Parsed into 32 bits first because the field has 16; the upper bound of 65535 makes the cast
    // lossless.
    std::uint32_t n;
    if (!ParseNumber(v, 1, 65535, &n)) return false;
    p->port = static_cast<std::uint16_t>(n);
    return true;
}

bool ParseUser(const std::string& v, Settings* p) {
    if (!ValidCredential(v, 16)) return false;
    p->user = v;
    return true;
}

bool ParsePassword(const std::string& v, Settings* p) {
    if (!ValidCredential(v, 20)) return false;
    p->password = v;
    return true;
}

bool ParsePrivilege(const std::string& v, Settings* p) {
    if (v == "user")
        p->privilege = 2;
    else if (v == "operator")
        p->privilege = 3;
    else if (v == "admin")
        p->privilege = 4;
    else
        return false;
    return true;
}

bool ParseCipherSuite(const std::string& v, Settings* p) {
    std::uint32_t n;
    // The range only bounds the number; ValidCipherSuite then drops the gaps inside it, such as 4,
    // 5 and 9.
    if (!ParseNumber(v, 0, 17, &n) || !ValidCipherSuite(n)) return false;
    p->cipherSuite = static_cast<std::uint8_t>(n);
    return true;
}

bool ParseWorkaroundsKey(const std::string& v, Settings* p) { return ParseWorkarounds(v, &p->workarounds); }

bool ParseSessionTimeout(const std::string& v, Settings* p) { return ParseNumber(v, 500, 60000, &p->sessionTimeoutMs); }

bool ParseRetransmissionTimeout(const std::string& v, Settings* p) {
    return ParseNumber(v, 100, 60000, &p->retransmissionTimeoutMs);
}

// Every key the file may hold, each named once.
const SettingsKey kSettingsKeys[] = {
    {"interface", ParseInterface},
    {"host", ParseHost},
    {"port", ParsePort},
    {"user", ParseUser},
    {"password", ParsePassword},
    {"privilege", ParsePrivilege},
    {"cipher_suite", ParseCipherSuite},
    {"workarounds", ParseWorkaroundsKey},
    {"session_timeout_ms", ParseSessionTimeout},
    {"retransmission_timeout_ms", ParseRetransmissionTimeout},
};

// The match is exact and case-sensitive, so "Host" is an unknown key. The result points into the
// static table and needs no release.
const SettingsKey* FindKey(const std::string& name) {
    for (const SettingsKey& k : kSettingsKeys)
        if (name == k.pszName) return &k;
    return nullptr;
}

// The key and the value of one line of the file, trimmed, the value
// without its quotes; false for a line without "=".
bool SplitLine(const std::string& line, std::string* pKey, std::string* pValue) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    *pKey = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    *pValue = value;
    return true;
}

// The value of the file's password line, or "" without one: what a key
// that is not known must not be echoed with.
std::string PasswordOf(const std::string& text) {
    std::string password, line, key, value;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t nl = text.find('\n', pos);
        line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (SplitLine(line, &key, &value) && key == "password") password = value;
    }
    for (std::string* p : {&line, &key, &value})
        if (!p->empty()) explicit_bzero(&(*p)[0], p->size());
    return password;
}

// An unknown key as the log may show it, for the operator to find the typo:
// quoted, every byte outside printable ASCII (and the quote and backslash)
// as \xNN, so that no control byte reaches a terminal or splits the log
// line, and at most its first kMaxNamedKey bytes. A key that holds the
// file's password, or is held in it, is not named: a password with "=" in
// it, put on a line of its own, reads as a key.
constexpr std::size_t kMaxNamedKey = 32;

std::string NamedKey(const std::string& key, const std::string& text) {
    std::string password = PasswordOf(text);
    const bool fSecret =
        !password.empty() && (key.find(password) != std::string::npos || password.find(key) != std::string::npos);
    if (!password.empty()) explicit_bzero(&password[0], password.size());
    if (fSecret) return "(not named: it overlaps the password)";
    std::string named = "\"";
    for (std::size_t i = 0; i < key.size() && i < kMaxNamedKey; ++i) {
        const unsigned char c = static_cast<unsigned char>(key[i]);
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            char sz[5];
            std::snprintf(sz, sizeof sz, "\\x%02X", static_cast<unsigned>(c));
            named += sz;
        } else {
            named += static_cast<char>(c);
        }
    }
    named += "\"";
    if (key.size() > kMaxNamedKey) named += " (the first " + std::to_string(kMaxNamedKey) + " bytes)";
    return named;
}

}  // namespace

// Runs for every copy, including the local one in ParseSettings. explicit_bzero is used because a
// compiler may drop a plain memset on memory that is about to be freed.
Settings::~Settings() {
    // The password must not linger in freed memory.
    if (!password.empty()) explicit_bzero(&password[0], password.size());
}

std::uint32_t ParseSettings(const std::string& text, Settings* pSettings, std::string* pWhy) {
    if (pSettings == nullptr) return SYSMGMT_ERR_INVALID_ARGUMENT;
    Settings s;
    std::map<std::string, bool> seen;
    std::size_t pos = 0;
    unsigned nLine = 0;
    // Says which rule a line broke; never repeats a value, which may be the
    // password.
    auto refuse = [&](const std::string& what) {
        if (pWhy != nullptr) *pWhy = "line " + std::to_string(nLine) + ": " + what;
        return SYSMGMT_ERR_SETTINGS;
    };
    while (pos < text.size()) {
        ++nLine;
        std::size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        const bool fZeroByte = line.find('\0') != std::string::npos;
        line = Trim(line);
        if (line.empty()) continue;
        std::string key, value;
        if (fZeroByte && (line[0] == '#' || !SplitLine(line, &key, &value))) return refuse("holds a zero byte");
        if (line[0] == '#') continue;
        if (!SplitLine(line, &key, &value)) return refuse("not of the form key = value");
        if (key.empty()) return refuse("no key before the =");
        // An unknown key is named for its typo, escaped and cut short (and
        // not at all where it may be the password); a known one by its
        // name in the table; a value never.
        const SettingsKey* pKey = FindKey(key);
        if (pKey == nullptr) return refuse("unknown key " + NamedKey(key, text));
        if (fZeroByte) return refuse("the value of " + std::string(pKey->pszName) + " holds a zero byte");
        if (seen[key]) return refuse("key " + key + " given twice");
        seen[key] = true;
        if (!pKey->parse(value, &s)) return refuse("bad value for " + key);
    }
    if (s.retransmissionTimeoutMs > s.sessionTimeoutMs) {
        if (pWhy != nullptr) *pWhy = "retransmission_timeout_ms is above session_timeout_ms";
        return SYSMGMT_ERR_SETTINGS;
    }
    if (s.interface == Interface::kLan && s.host.empty()) {
        if (pWhy != nullptr) *pWhy = "interface lan without a host";
        return SYSMGMT_ERR_SETTINGS;
    }
    *pSettings = s;
    return 0;
}

std::uint32_t CheckSettings(const Settings& s, std::string* pWhy) {
    auto refuse = [pWhy](const char* pszWhat) {
        if (pWhy != nullptr) *pWhy = pszWhat;
        return SYSMGMT_ERR_SETTINGS;
    };
    const bool fLan = s.interface != Interface::kInband;
    if (fLan) {
        if (const char* pszProblem = HostProblem(s.host)) return refuse(pszProblem);
    }
    if (s.port == 0) return refuse("port 0");
    if (!ValidCredential(s.user, 16)) return refuse("user is longer than 16 bytes or holds a zero byte");
    // IPMI 1.5 carries 16 bytes of password, RMCP+ 20.
    if (!ValidCredential(s.password, s.interface == Interface::kLan15 ? 16 : 20))
        return refuse(s.interface == Interface::kLan15
                          ? "password is longer than 16 bytes (LAN 1.5) or holds a zero byte"
                          : "password is longer than 20 bytes or holds a zero byte");
    if (s.privilege < 2 || s.privilege > 4) return refuse("privilege is not user, operator or admin");
    if (s.interface == Interface::kLan && !ValidCipherSuite(s.cipherSuite))
        return refuse("cipher suite is not one of 0-3, 6-8, 11, 12, 15-17");
    if (s.interface == Interface::kLan15 && s.authenticationType != IPMI_AUTHENTICATION_TYPE_NONE &&
        s.authenticationType != IPMI_AUTHENTICATION_TYPE_MD2 && s.authenticationType != IPMI_AUTHENTICATION_TYPE_MD5 &&
        s.authenticationType != IPMI_AUTHENTICATION_TYPE_STRAIGHT_PASSWORD_KEY)
        return refuse("authentication type is not none, MD2, MD5 or straight password");
    if (s.sessionTimeoutMs < 500 || s.sessionTimeoutMs > 60000)
        return refuse("session timeout is outside 500-60000 ms");
    if (s.retransmissionTimeoutMs < 100 || s.retransmissionTimeoutMs > s.sessionTimeoutMs)
        return refuse("retransmission timeout is outside 100 ms to the session timeout");
    return 0;
}

std::uint32_t ParseWorkaroundNames(Interface driver, const std::vector<std::string>& names, std::uint32_t* pFlags,
                                   std::vector<std::string>* pIgnored, std::string* pWhy) {
    if (pFlags == nullptr) return SYSMGMT_ERR_INVALID_ARGUMENT;
    if (driver == Interface::kInband) {
        if (pWhy != nullptr) *pWhy = "workaround names are for a LAN session";
        return SYSMGMT_ERR_SETTINGS;
    }
    std::uint32_t flags = 0;
    std::vector<std::string> ignored;
    for (const std::string& name : names) {
        const WorkaroundName* pName = FindWorkaround(name);
        if (pName == nullptr) {
            // A workaround name is no secret; a caller's typo is best named.
            if (pWhy != nullptr) *pWhy = "unknown workaround flag \"" + name + "\"";
            return SYSMGMT_ERR_SETTINGS;
        }
        std::uint32_t flag = driver == Interface::kLan15 ? pName->dwLan15 : pName->dwLan20;
        if (flag == 0) ignored.push_back(name);
        flags |= flag;
    }
    *pFlags = flags;
    if (pIgnored != nullptr) *pIgnored = std::move(ignored);
    return 0;
}

std::uint32_t LoadSettings(const char* pszPath, Settings* pSettings, std::string* pWhy) {
    if (pszPath == nullptr || pSettings == nullptr) return SYSMGMT_ERR_INVALID_ARGUMENT;
    const std::string path = pszPath;
    auto why = [pWhy, &path](const std::string& what) {
        if (pWhy != nullptr) *pWhy = "settings file " + path + ": " + what;
    };
    // O_NONBLOCK: a FIFO put in the file's place must not hang the caller.
    int fd = open(pszPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // A missing file replaces whatever *pSettings held with the defaults, and *pWhy is not
        // written.
        if (errno == ENOENT) {
            *pSettings = Settings();
            return 0;
        }
        // O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a link; links
        // among its directories are still followed.
        why(errno == ELOOP ? std::string("is a symbolic link") : std::string("cannot be opened: ") + strerror(errno));
        return SYSMGMT_ERR_SETTINGS;
    }
    std::string text;
    std::uint32_t err = 0;
    struct stat st;
    char szMode[8];
    // The checks use the open descriptor, not the path, so they describe the same file that is
    // read below even if the name is replaced meanwhile. A directory can be opened read-only and
    // is turned away here.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = SYSMGMT_ERR_SETTINGS;
        why("is not a regular file");
    } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
        err = SYSMGMT_ERR_SETTINGS;
        why("is owned by user " + std::to_string(st.st_uid) + ", neither root nor this user");
    } else if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
        err = SYSMGMT_ERR_SETTINGS;
        // The mask leaves at most four octal digits, which fit szMode with the terminator. Mode
        // 0640 is refused for its group read bit; 0600 passes.
        snprintf(szMode, sizeof szMode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        why(std::string("mode ") + szMode + " lets group or others read or write it; it holds a password");
    } else if (st.st_size > static_cast<off_t>(kMaxSettingsFile)) {
        err = SYSMGMT_ERR_SETTINGS;
        why("is larger than 64 KiB");
    } else {
        char buf[4096];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err = SYSMGMT_ERR_SETTINGS;
                why(std::string("cannot be read: ") + strerror(errno));
                break;
            }
            if (n == 0) break;
            text.append(buf, static_cast<std::size_t>(n));
            // Tested again because the file may grow after fstat. text exceeds the limit by at
            // most one buffer before reading stops.
            if (text.size() > kMaxSettingsFile) {
                err = SYSMGMT_ERR_SETTINGS;
                why("is larger than 64 KiB");
                break;
            }
        }
        // Every way out of the loop is a break, so errors also pass through this wipe.
        explicit_bzero(buf, sizeof buf);
    }
    close(fd);
    // An empty file arrives here with err 0 and parses to the defaults. The line message is
    // collected separately so that why() can put the path in front of it.
    if (err == 0) {
        std::string lineWhy;
        err = ParseSettings(text, pSettings, &lineWhy);
        if (err != 0) why(lineWhy);
    }
    // Must follow ParseSettings, which reads this text.
    if (!text.empty()) explicit_bzero(&text[0], text.size());
    return err;
}

}  // namespace ctlbus
