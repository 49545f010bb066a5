#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace bmcexport {

const char kUsage[] =
    "usage: bmcexporter [OPTION...]\n"
    "Serves the controllers' sensors, as the bmccache service reads them, to Prometheus.\n"
    "\n"
    "options:\n"
    "  --web.listen-address=ADDR   address to listen on (default :9291, all interfaces); repeatable\n"
    "  --web.systemd-socket        serve the sockets that systemd passes (bmcexporter.socket)\n"
    "  --web.telemetry-path=PATH   path of the metrics (default /metrics)\n"
    "  --web.max-requests=N        scrapes in flight at once, past it 503 (default 40; 0: no limit)\n"
    "  --web.max-connections=N     connections held at once, past it the longest-idle closes (default 512)\n"
    "  --web.header-timeout=DUR    time for a request's headers, TLS handshake included (default 5s)\n"
    "  --web.idle-timeout=DUR      time a kept-alive connection may wait for its next request (default 5m)\n"
    "  --web.write-timeout=DUR     time for a client to take its answer (default 30s)\n"
    "  --web.max-header-size=BYTES request line and headers at most (default 16384)\n"
    "  --bmccache.timeout=DUR      wait at most DUR for each answer of the service (default 5s)\n"
    "  --scrape.timeout=DUR        end every scrape within DUR (default 8s)\n"
    "  --textfile=FILE             write one scrape to FILE, replacing it whole, and exit\n"
    "                              (- for standard output), for node_exporter's textfile\n"
    "                              collector: 0 written, 1 not written, 3 written with ipmi_up 0\n"
    "  --web.config.file=FILE      TLS and basic authentication, in the Prometheus exporters' format\n"
    "  --collector.fru.refresh-interval=DUR\n"
    "                              read the FRU devices again after DUR (default 60m)\n"
    "  --config.file=FILE          modules of remote targets, scraped at /ipmi?target=HOST&module=NAME,\n"
    "                              in ipmi_exporter's format (SIGHUP or POST /-/reload reads it again)\n"
    "  --remote.allow=RULE         remote targets that may be asked for: an address, a network\n"
    "                              (10.1.0.0/16), a host name or *.domain; repeatable (default: any)\n"
    "  --remote.max-sessions=N     BMC sessions held at once, past it the least recently used closes\n"
    "                              (default 1000)\n"
    "  --remote.idle-timeout=DUR   close a BMC's session unused for DUR (default 10m)\n"
    "  --user=NAME                 open the service's request pipe as root, then run as NAME\n"
    "  --help                      print this text\n"
    "  --version                   print the version\n"
    "\n"
    "DUR is a number with the unit ms, s or m (250ms, 5s).\n"
    "\n"
    "collectors (--collector.NAME turns one on, --no-collector.NAME off):\n";

std::string CollectorUsage() {
    std::string text;
    for (const auto& entry : Collectors())
        text += "  " + entry.first + (entry.second.fDefault ? " (on by default)\n" : " (off by default)\n");
    return text;
}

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
    if (errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(v)) return false;
    const double ms = v * scale;
    if (ms < 1 || ms > 3600000) return false;
    *pMs = static_cast<int>(std::lround(ms));
    return true;
}

bool SplitListenAddress(const std::string& address, std::string* pHost, std::uint16_t* pPort, std::string* pWhy) {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon + 1 >= address.size()) {
        *pWhy = "--web.listen-address needs HOST:PORT or :PORT, not " + address;
        return false;
    }
    const std::string port = address.substr(colon + 1);
    for (char c : port) {
        if (c < '0' || c > '9') {
            *pWhy = "--web.listen-address " + address;
            *pWhy += ": the port " + port + " is not a number";
            return false;
        }
    }
    const long n = port.size() > 6 ? 0 : std::strtol(port.c_str(), nullptr, 10);
    if (n < 1 || n > 65535) {
        *pWhy = "--web.listen-address " + address + ": the port " + port + " is outside 1-65535";
        return false;
    }
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string::npos ||
        (host.find(':') != std::string::npos && address.front() != '[')) {
        *pWhy = "--web.listen-address " + address + ": an IPv6 address goes in brackets, as [::1]:9291";
        return false;
    }
    *pHost = host;
    *pPort = static_cast<std::uint16_t>(n);
    return true;
}

namespace {

// One option's value into *cl; false, with the reason, for a bad value.
bool TakeValue(const std::string& name, const std::string& value, CommandLine* cl, std::string* pWhy) {
    if (name == "--web.listen-address") {
        std::string host;
        std::uint16_t port = 0;
        if (!SplitListenAddress(value, &host, &port, pWhy)) return false;
        if (!cl->fListenGiven) cl->listenAddresses.clear();
        cl->fListenGiven = true;
        cl->listenAddresses.push_back(value);
    } else if (name == "--web.max-requests" || name == "--web.max-connections" || name == "--web.max-header-size" ||
               name == "--remote.max-sessions") {
        // A count; a header limit below a request line is of no use.
        const std::uint32_t floor = name == "--web.max-requests" ? 0 : name == "--web.max-header-size" ? 256 : 1;
        char* end = nullptr;
        errno = 0;
        const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
        if (value.empty() || value[0] == '-' || *end != '\0' || errno != 0 || n < floor || n > 1000000) {
            *pWhy = name + " needs a whole number from " + std::to_string(floor) + " to 1000000, not " + value;
            return false;
        }
        const auto v = static_cast<std::uint32_t>(n);
        if (name == "--web.max-requests") cl->limits.maxRequests = v;
        if (name == "--web.max-connections") cl->limits.maxConnections = v;
        if (name == "--web.max-header-size") cl->limits.maxHeaderBytes = v;
        if (name == "--remote.max-sessions") cl->remoteMaxSessions = v;
    } else if (name == "--textfile") {
        if (value.empty()) {
            *pWhy = "--textfile needs a file name, or - for standard output";
            return false;
        }
        cl->textfile = value;
    } else if (name == "--web.telemetry-path") {
        if (value.empty() || value[0] != '/') {
            *pWhy = "--web.telemetry-path must begin with /";
            return false;
        }
        cl->telemetryPath = value;
    } else if (name == "--web.config.file" || name == "--user" || name == "--config.file" || name == "--remote.allow") {
        if (value.empty()) {
            *pWhy = name + " needs a value";
            return false;
        }
        if (name == "--remote.allow") {
            cl->remoteAllow.push_back(value);
        } else {
            (name == "--user" ? cl->user : name == "--config.file" ? cl->configFile : cl->webConfigFile) = value;
        }
    } else {
        int ms = 0;
        if (!ParseDurationMs(value, &ms)) {
            *pWhy = name;
            *pWhy += " needs a duration such as 5s or 250ms, not ";
            *pWhy += value;
            return false;
        }
        if (name == "--bmccache.timeout") cl->scrape.requestTimeoutMs = ms;
        if (name == "--scrape.timeout") cl->scrape.scrapeTimeoutMs = ms;
        if (name == "--web.header-timeout") cl->limits.headerTimeoutMs = ms;
        if (name == "--web.idle-timeout") cl->limits.idleTimeoutMs = ms;
        if (name == "--web.write-timeout") cl->limits.writeTimeoutMs = ms;
        if (name == "--collector.fru.refresh-interval") cl->scrape.collect.fruRefreshMs = ms;
        if (name == "--remote.idle-timeout") cl->remoteIdleMs = ms;
    }
    return true;
}

}  // namespace

bool ParseCommandLine(const std::vector<std::string>& args, CommandLine* out, std::string* pWhy) {
    CommandLine cl;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            cl.fHelp = true;
            continue;
        }
        if (arg == "--version") {
            cl.fVersion = true;
            continue;
        }
        if (arg == "--web.systemd-socket") {
            cl.fSystemdSocket = true;
            continue;
        }
        std::string name = arg, value;
        bool fValue = false;
        const size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            fValue = true;
        }
        // --collector.NAME and --no-collector.NAME for each registered one.
        const bool fSetting = name == "--collector.fru.refresh-interval";
        const bool fOn = !fSetting && arg.rfind("--collector.", 0) == 0, fOff = arg.rfind("--no-collector.", 0) == 0;
        if (fOn || fOff) {
            const std::string collector = arg.substr(fOn ? sizeof("--collector.") - 1 : sizeof("--no-collector.") - 1);
            if (Collectors().count(collector) == 0) {
                *pWhy = "unknown collector " + collector;
                *pWhy += " in " + arg;
                return false;
            }
            cl.scrape.collectors[collector] = fOn;
            continue;
        }
        const bool fKnown = name == "--web.listen-address" || name == "--web.telemetry-path" ||
                            name == "--bmccache.timeout" || name == "--scrape.timeout" || name == "--textfile" ||
                            name == "--web.config.file" || name == "--user" || name == "--web.max-requests" ||
                            name == "--web.max-connections" || name == "--web.max-header-size" ||
                            name == "--web.header-timeout" || name == "--web.idle-timeout" ||
                            name == "--web.write-timeout" || name == "--config.file" || name == "--remote.allow" ||
                            name == "--remote.max-sessions" || name == "--remote.idle-timeout" || fSetting;
        if (!fKnown) {
            *pWhy = "unknown option " + arg;
            return false;
        }
        if (!fValue) {
            if (i + 1 >= args.size()) {
                *pWhy = name + " needs a value";
                return false;
            }
            value = args[++i];
        }
        if (!TakeValue(name, value, &cl, pWhy)) return false;
    }
    if (cl.fSystemdSocket && cl.fListenGiven) {
        *pWhy = "--web.systemd-socket serves the sockets systemd passes: give no --web.listen-address with it";
        return false;
    }
    *out = cl;
    return true;
}

}  // namespace bmcexport
