/*
 * Turns the argument list into a CommandLine and prints the usage text, both from one table of
 * options. ParseCommandLine finds an argument's row, Read converts the value by the row's kind,
 * and the row's take function stores it or says why not. Arguments that match no row are tried as
 * collector switches, whose names come from Collectors(). Results gather in a local CommandLine
 * that reaches the caller only when the whole list is accepted.
 */
#include "options.h"

#include "listen.h"
#include "selrules.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace bmcexport {

// Lists the collectors in the order Collectors() iterates them, one line each; UsageText puts this
// at its end.
std::string CollectorUsage() {
    std::string text;
    for (const auto& entry : Collectors())
        text += "  " + entry.first + (entry.second.fDefault ? " (on by default)\n" : " (off by default)\n");
    return text;
}

// Splits the text at the first character that is neither a digit nor a dot, and takes the rest as
// the unit. "1.5s" splits into "1.5" and "s" and gives 1500. A sign, a bare "5" and a compound
// "1m30s" are refused, the last because its unit would be "m30s". *pMs is written only on success.
bool ParseDurationMs(const std::string& text, int* pMs) {
    size_t iUnit = 0;
    while (iUnit < text.size() && ((text[iUnit] >= '0' && text[iUnit] <= '9') || text[iUnit] == '.')) ++iUnit;
    if (iUnit == 0) return false;
    const std::string number = text.substr(0, iUnit), unit = text.substr(iUnit);
    double scale;
    if (unit == "ms")
        scale = 1;
    else if (unit == "s")
        scale = 1000;
    else if (unit == "m")
        scale = 60000;
    else
        return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(number.c_str(), &end);
    // The scan above lets through more than one dot, or a dot alone. strtod stops at the second
    // dot of "1.2.3" and converts nothing of ".", so in both cases end is not at the terminator
    // and the text is refused.
    if (errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(v)) return false;
    const double ms = v * scale;
    // The range is 1 ms to one hour, tested before rounding: "60m" is 3600000 and passes, "61m" is
    // 3660000 and does not, and "0.5ms" is refused rather than rounded up. Zero is refused too, so
    // no duration option can mean "no limit" by 0. The bound also keeps the cast to int in range.
    if (ms < 1 || ms > 3600000) return false;
    *pMs = static_cast<int>(std::lround(ms));
    return true;
}

namespace {

// How an option's value is read; what a row's take gets of it. kText must
// not be empty; kChecked is text whose rules are its take's own.
enum class Kind { kFlag, kText, kChecked, kDuration, kCount };

struct Value {
    std::string text;         // as given
    int ms = 0;               // kDuration
    // Flags use it as well: ParseCommandLine sets 1 for --NAME and 0 for --no-NAME.
    std::uint32_t count = 0;  // kCount
};

// One option: its name, its value's placeholder (none for a flag, which
// --no-NAME turns off), how the value is read (a count between min and
// max), its lines of the usage text, and where it goes; take says why when
// the value is of no use.
struct Option {
    const char* name;
    const char* metavar;
    Kind kind;
    // Read looks at these for kCount alone, both ends included; rows of other kinds leave them 0.
    std::uint32_t min, max;
    const char* help;  // lines after the first are indented under it
    // A plain function pointer, so a row's lambda can capture nothing and works on cl alone. Many
    // rows use the form (field = value, true): the comma operator assigns, then yields true as the
    // result.
    bool (*take)(CommandLine& cl, const Value& v, std::string* pWhy);
};

// Returns false in every case, so that a caller can set the reason and fail in one return
// statement.
bool Refuse(std::string* pWhy, const std::string& why) {
    *pWhy = why;
    return false;
}

// Every option of the command line, in the order of the usage text. The
// collectors' own (--collector.NAME, --no-collector.NAME) come from their
// registrations.
const Option kOptions[] = {
    {"--web.listen-address", "ADDR", Kind::kChecked, 0, 0,
     "address to listen on (default :9291, all interfaces); repeatable",
     [](CommandLine& cl, const Value& v, std::string* pWhy) {
         // host and port only receive the parts for the syntax check; the address is stored as
         // given.
         std::string host;
         std::uint16_t port = 0;
         if (!SplitListenAddress(v.text, &host, &port, pWhy)) return false;
         // The first address given replaces whatever the list held by default, and later ones are
         // added to it. So ":9100" then ":9200" listens on these two and not on the default as
         // well. The flag also serves the check against --web.systemd-socket at the end of
         // ParseCommandLine.
         if (!cl.fListenGiven) cl.listenAddresses.clear();
         cl.fListenGiven = true;
         cl.listenAddresses.push_back(v.text);
         return true;
     }},
    {"--web.systemd-socket", nullptr, Kind::kFlag, 0, 0, "serve the sockets that systemd passes (bmcexporter.socket)",
     [](CommandLine& cl, const Value& v, std::string*) { return (cl.fSystemdSocket = v.count != 0, true); }},
    {"--web.telemetry-path", "PATH", Kind::kChecked, 0, 0, "path of the metrics (default /metrics)",
     [](CommandLine& cl, const Value& v, std::string* pWhy) {
         // The test for empty text comes first because "--web.telemetry-path=" reaches this point:
         // Read passes kChecked text through unexamined.
         if (v.text.empty() || v.text[0] != '/') return Refuse(pWhy, "--web.telemetry-path must begin with /");
         cl.telemetryPath = v.text;
         return true;
     }},
    {"--web.max-requests", "N", Kind::kCount, 0, 1000000,
     "scrapes in flight at once, each on a thread of its own, past it\n"
     "503 (default 1024; 0: no limit)",
     [](CommandLine& cl, const Value& v, std::string*) { return (cl.limits.maxRequests = v.count, true); }},
    {"--web.max-connections", "N", Kind::kCount, 1, 1000000,
     "connections held at once, past it the longest-idle closes (default 512)",
     [](CommandLine& cl, const Value& v, std::string*) { return (cl.limits.maxConnections = v.count, true); }},
    {"--web.header-timeout", "DUR", Kind::kDuration, 0, 0,
     "time for a request's headers, TLS handshake included (default 5s)",
     [](CommandLine& cl, const Value& v, std::string*) { return (cl.limits.headerTimeoutMs = v.ms, true); }},
    {"--web.idle-timeout", "DUR", Kind::kDuration, 0, 0,
     "time a kept-alive connection may wait for its next request (default 5m)",
     [](CommandLine& cl, const Value& v, std::string*) { return (cl.limits.idleTimeoutMs = v.ms, true); }},
    {"--web.write-timeout", "DUR", Kind::kDuration, 0, 0, "time for a client to take its answer (default 30s)",
     [](CommandLine& cl, const Value& v, std::string*) { return (cl.limits.writeTimeoutMs = v.ms, true); }},
    // A header limit below a request line is of no use.
    {"--web.max-header-size", "BYTES", Kind::kCount, 256, 1000000, "request line and headers at most (default 16384)",
     [](CommandLine& cl, const Value& v, std::string*) { return (cl.limits.maxHeaderBytes = v.count, true); }},
    {"--bmccache.timeout", "DUR", Kind::kDuration, 0, 0, "wait at most DUR for each answer of the service (default 5s)",
     [](CommandLine& cl, const Value& v, std::string*) { return (cl.scrape.requestTimeoutMs = v.ms, true); }},
    {"--scrape.timeout", "DUR", Kind::kDuration, 0, 0, "end every scrape within DUR (default 8s)",
     [](CommandLine& cl, const Value& v, std::string*) { return (cl.scrape.scrapeTimeoutMs = v.ms, true); }},
    {"--textfile", "FILE", Kind::kChecked, 0, 0,
     "write one scrape to FILE, replacing it whole, and exit\n"
     "(- for standard output), for node_exporter's textfile\n"
     "collector: 0 written, 1 not written, 3 written with ipmi_up 0",
     [](CommandLine& cl, const Value& v, std::string* pWhy) {
         if (v.text.empty()) return Refuse(pWhy, "--textfile needs a file name, or - for standard output");
         cl.textfile = v.text;
         return true;
     }},
    {"--web.config.file", "FILE", Kind::kText, 0, 0,
     "TLS and basic authentication, in the Prometheus exporters' format",
     [](CommandLine& cl, const Value& v, std::string*) { return (cl.webConfigFile = v.text, true); }},
    {"--collector.ipmi.bridge-sensors", nullptr, Kind::kFlag, 0, 0,
     "sensors of the controllers behind the BMC too (default on;\n"
     "--no-collector.ipmi.bridge-sensors: the BMC's alone)",
     [](CommandLine& cl, const Value& v, std::string*) {
         return (cl.scrape.collect.fBridgedSensors = v.count != 0, true);
     }},
    {"--collector.ipmi.controller-label", nullptr, Kind::kFlag, 0, 0,
     "a controller label on each sensor series (default off)",
     [](CommandLine& cl, const Value& v, std::string*) {
         return (cl.scrape.collect.fControllerLabel = v.count != 0, true);
     }},
    {"--collector.sel-events.rules", "FILE", Kind::kText, 0, 0,
     "the sel-events collector's rules, a module's sel_events list of\n"
     "name and regex in a file of their own: entries counted by name",
     [](CommandLine& cl, const Value& v, std::string* pWhy) {
         std::string why;
         // The rules file is read while the command line is parsed, so a file that cannot be used
         // makes the parse fail with its reason.
         if (!LoadSelEventRulesFile(v.text, &cl.scrape.collect.selEvents, &why))
             return Refuse(pWhy, "--collector.sel-events.rules: " + why);
         return true;
     }},
    {"--collector.fru.refresh-interval", "DUR", Kind::kDuration, 0, 0,
     "read the FRU devices again after DUR (default 60m)",
     [](CommandLine& cl, const Value& v, std::string*) { return (cl.scrape.collect.fruRefreshMs = v.ms, true); }},
    {"--config.file", "FILE", Kind::kText, 0, 0,
     "modules of remote targets, scraped at /ipmi?target=HOST&module=NAME,\n"
     "in ipmi_exporter's format (SIGHUP or POST /-/reload reads it again)",
     [](CommandLine& cl, const Value& v, std::string*) { return (cl.configFile = v.text, true); }},
    {"--remote.allow", "RULE", Kind::kText, 0, 0,
     "remote targets that may be asked for: an address, a network\n"
     "(10.1.0.0/16), a host name or *.domain; repeatable (default: any)",
     [](CommandLine& cl, const Value& v, std::string*) {
         // Rules gather in the order given, and their syntax is not examined here.
         cl.remoteAllow.push_back(v.text);
         return true;
     }},
    {"--remote.max-sessions", "N", Kind::kCount, 1, 1000000,
     "BMC sessions held at once (default 10000); past it a target is\n"
     "scraped on a session of its own until a held one goes stale",
     [](CommandLine& cl, const Value& v, std::string*) { return (cl.remoteMaxSessions = v.count, true); }},
    {"--remote.idle-timeout", "DUR", Kind::kDuration, 0, 0, "close a BMC's session unused for DUR (default 10m)",
     [](CommandLine& cl, const Value& v, std::string*) { return (cl.remoteIdleMs = v.ms, true); }},
    {"--user", "NAME", Kind::kText, 0, 0, "open the service's request pipe as root, then run as NAME",
     [](CommandLine& cl, const Value& v, std::string*) { return (cl.user = v.text, true); }},
    {"--log.level", "LEVEL", Kind::kChecked, 0, 0,
     "log records of LEVEL and above: debug, info (default),\n"
     "warn, error (in any case)",
     [](CommandLine& cl, const Value& v, std::string* pWhy) {
         if (ParseLogLevel(v.text, &cl.logLevel)) return true;
         return Refuse(pWhy, "--log.level is one of debug, info, warn, error, not \"" + v.text + "\"");
     }},
    {"--log.format", "FORMAT", Kind::kChecked, 0, 0,
     "log records as logfmt (default) or json lines on standard\n"
     "error",
     [](CommandLine& cl, const Value& v, std::string* pWhy) {
         if (ParseLogFormat(v.text, &cl.logFormat)) return true;
         return Refuse(pWhy, "--log.format is logfmt or json, not \"" + v.text + "\"");
     }},
    // ipmi_exporter's own ways to reach a BMC, which this exporter does not
    // have: its command line must still start this one.
    {"--freeipmi.path", "DIR", Kind::kChecked, 0, 0,
     "ipmi_exporter's folder of FreeIPMI's programs, which this\n"
     "exporter does not run: accepted, ignored with a warning",
     [](CommandLine& cl, const Value&, std::string*) {
         cl.ignoredFlags.emplace_back("--freeipmi.path");
         return true;
     }},
    {"--native-ipmi", nullptr, Kind::kFlag, 0, 0,
     "ipmi_exporter's Go-native IPMI: accepted, ignored with a\n"
     "warning (the BMC is asked through bmccache or the library)",
     [](CommandLine& cl, const Value& v, std::string*) {
         // Records the spelling that was meant, so that the warning can name the flag as the user
         // wrote it.
         cl.ignoredFlags.emplace_back(v.count != 0 ? "--native-ipmi" : "--no-native-ipmi");
         return true;
     }},
    {"--help", nullptr, Kind::kFlag, 0, 0, "print this text (also -h and --help-long)",
     [](CommandLine& cl, const Value& v, std::string*) { return (cl.fHelp = v.count != 0, true); }},
    {"--help-man", nullptr, Kind::kFlag, 0, 0, "print the manual page, bmcexporter(8), in roff",
     [](CommandLine& cl, const Value& v, std::string*) { return (cl.fHelpMan = v.count != 0, true); }},
    {"--version", nullptr, Kind::kFlag, 0, 0, "print the version",
     [](CommandLine& cl, const Value& v, std::string*) { return (cl.fVersion = v.count != 0, true); }},
};

// Matches the full name exactly, with no abbreviations. The result points into the static table
// and is not to be freed; nullptr means no such row, which ParseCommandLine does not yet treat as
// an error.
const Option* Find(const std::string& name) {
    // -h and --help-long: ipmi_exporter's, whose long help is its short one.
    if (name == "-h" || name == "--help-long") return Find("--help");
    for (const Option& o : kOptions)
        if (name == o.name) return &o;
    return nullptr;
}

// The value of one option read by its kind; false with the reason.
bool Read(const Option& o, const std::string& text, Value* v, std::string* pWhy) {
    v->text = text;
    switch (o.kind) {
    case Kind::kFlag:
    case Kind::kChecked: return true;
    case Kind::kText:
        if (text.empty()) return Refuse(pWhy, std::string(o.name) + " needs a value");
        return true;
    case Kind::kDuration:
        if (ParseDurationMs(text, &v->ms)) return true;
        return Refuse(pWhy, std::string(o.name) + " needs a duration such as 5s or 250ms, not " + text);
    case Kind::kCount: {
        char* end = nullptr;
        errno = 0;
        const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
        // strtoull accepts a minus sign and wraps the number round, so a leading '-' is tested for
        // itself. Empty text would convert to 0, which --web.max-requests allows, hence its own
        // test. *end catches trailing characters as in "10k", and errno a number too large for the
        // type. After the range test n fits the 32 bits of count.
        if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || n < o.min || n > o.max)
            return Refuse(pWhy, std::string(o.name) + " needs a whole number from " + std::to_string(o.min) + " to " +
                                    std::to_string(o.max) + ", not " + text);
        v->count = static_cast<std::uint32_t>(n);
        return true;
    }
    }
    // Each case above returns, so only a value outside the enumeration would get here.
    return false;
}

// --collector.NAME and --no-collector.NAME of a registered collector; false
// when arg is neither form.
bool CollectorSwitch(const std::string& arg, CommandLine* cl, bool* pfKnown, std::string* pWhy) {
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    const bool fOn = arg.rfind("--collector.", 0) == 0, fOff = arg.rfind("--no-collector.", 0) == 0;
    if (!fOn && !fOff) return false;
    // sizeof counts the literal's terminating NUL, hence the - 1. The name is cut from the whole
    // argument, so "--collector.NAME=1" looks for a collector called "NAME=1" and is refused as
    // unknown.
    const std::string collector = arg.substr(fOn ? sizeof("--collector.") - 1 : sizeof("--no-collector.") - 1);
    *pfKnown = Collectors().count(collector) != 0;
    if (!*pfKnown) {
        *pWhy = "unknown collector " + collector;
        *pWhy += " in " + arg;
        // True says only that the argument had the form of a switch; the caller must look at
        // *pfKnown to tell an accepted one from an error.
        return true;
    }
    // Overwrites an earlier switch of the same collector, so the last one on the command line
    // wins.
    cl->scrape.collectors[collector] = fOn;
    return true;
}

}  // namespace

// Builds the text from the same table the parser uses, so a new row shows up here without further
// work.
std::string UsageText() {
    std::string text =
        "usage: bmcexporter [OPTION...]\n"
        "Serves the controllers' sensors, as the bmccache service reads them, to Prometheus.\n"
        "\n"
        "options:\n";
    constexpr std::size_t kColumn = 30;
    for (const Option& o : kOptions) {
        std::string left = std::string("  ") + o.name + (o.metavar != nullptr ? std::string("=") + o.metavar : "");
        // Pads the option to column 30, where the help starts: "  --version" has 11 characters and
        // gets 19 spaces. One that reaches the column, such as "
        // --collector.ipmi.controller-label" with 35, puts its help on the next line, so that the
        // two never run together.
        left += left.size() < kColumn ? std::string(kColumn - left.size(), ' ') : "\n" + std::string(kColumn, ' ');
        text += left;
        for (const char* p = o.help; *p != '\0'; ++p) {
            text += *p;
            // Indents the help's further lines to the same column, so rows write a bare \n.
            if (*p == '\n') text += std::string(kColumn, ' ');
        }
        text += "\n";
    }
    text +=
        "\n"
        "DUR is a number with the unit ms, s or m (250ms, 5s).\n"
        "\n"
        "collectors (--collector.NAME turns one on, --no-collector.NAME off):\n";
    return text + CollectorUsage();
}

// args must not hold the program's name, since args[0] is parsed as an option. Parsing does not
// stop at --help or --version: a wrong argument after them still fails. On failure *out is left as
// it was.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine* out, std::string* pWhy) {
    CommandLine cl;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Only the first '=' separates, so "--textfile=a=b" names the file "a=b". Without one,
        // substr takes the whole argument as the name.
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const Option* o = Find(name);
        // --no-NAME of a flag turns it off.
        bool fOff = false;
        // "--no-native-ipmi" loses its first 5 characters and is looked up as "--native-ipmi".
        // Only flags can be turned off: for a row that takes a value, o stays null and the
        // argument goes on to the tests below.
        if (o == nullptr && name.rfind("--no-", 0) == 0) {
            const Option* flag = Find("--" + name.substr(5));
            if (flag != nullptr && flag->kind == Kind::kFlag) {
                o = flag;
                fOff = true;
            }
        }
        bool fKnown = false;
        // Tried after the table on purpose: "--collector.ipmi.bridge-sensors" has the same prefix
        // as a switch, and would otherwise be refused as an unknown collector.
        if (o == nullptr && CollectorSwitch(arg, &cl, &fKnown, pWhy)) {
            if (!fKnown) return false;
            continue;
        }
        if (o == nullptr) return Refuse(pWhy, "unknown option " + arg);
        std::string text;
        if (o->kind == Kind::kFlag) {
            if (eq != std::string::npos) return Refuse(pWhy, name + " takes no value");
        } else if (eq != std::string::npos) {
            text = arg.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it looks like, which lets "--textfile -" work;
            // it also means that "--user --help" sets the user to "--help". Advancing i keeps the
            // value from being parsed as an option.
            text = args[++i];
        } else {
            return Refuse(pWhy, name + " needs a value");
        }
        Value v;
        if (!Read(*o, text, &v, pWhy)) return false;
        // Must come before take, which reads the flag's state from count; Read leaves it 0 for
        // flags.
        if (o->kind == Kind::kFlag) v.count = fOff ? 0 : 1;
        if (!o->take(cl, v, pWhy)) return false;
    }
    // Tested after the loop, so the order of the two options does not matter, and a later
    // --no-web.systemd-socket lifts the conflict.
    if (cl.fSystemdSocket && cl.fListenGiven)
        return Refuse(pWhy,
                      "--web.systemd-socket serves the sockets systemd passes: give no --web.listen-address with it");
    *out = cl;
    return true;
}

}  // namespace bmcexport
