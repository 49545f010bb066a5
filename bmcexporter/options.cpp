#include "options.h"

#include "collectors/fru.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace bmcexport {

const char kUsage[] =
    "usage: bmcexporter [OPTION...]\n"
    "Serves the controllers' sensors, as the bmccache service reads them, to Prometheus.\n"
    "\n"
    "options:\n"
    "  --web.listen-address=ADDR   address to listen on (default :9291, all interfaces)\n"
    "  --web.telemetry-path=PATH   path of the metrics (default /metrics)\n"
    "  --bmccache.timeout=DUR      wait at most DUR for each answer of the service (default 5s)\n"
    "  --scrape.timeout=DUR        end every scrape within DUR (default 8s)\n"
    "  --textfile=FILE             write one scrape to FILE, replacing it whole, and exit\n"
    "                              (- for standard output), for node_exporter's textfile\n"
    "                              collector: 0 written, 1 not written, 3 written with ipmi_up 0\n"
    "  --web.config.file=FILE      TLS and basic authentication, in the Prometheus exporters' format\n"
    "  --collector.fru.refresh-interval=DUR\n"
    "                              read the FRU devices again after DUR (default 60m)\n"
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

bool CivetListenAddress(const std::string& address, std::string* out) {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon + 1 >= address.size()) return false;
    const std::string port = address.substr(colon + 1);
    for (char c : port)
        if (c < '0' || c > '9') return false;
    const long n = std::strtol(port.c_str(), nullptr, 10);
    if (n < 1 || n > 65535) return false;
    const std::string host = address.substr(0, colon);
    *out = (host.empty() ? std::string("0.0.0.0") : host) + ":" + port;
    return true;
}

namespace {

// One option's value into *cl; false, with the reason, for a bad value.
bool TakeValue(const std::string& name, const std::string& value, CommandLine* cl, std::string* pWhy) {
    if (name == "--web.listen-address") {
        std::string civet;
        if (!CivetListenAddress(value, &civet)) {
            *pWhy = "--web.listen-address needs HOST:PORT or :PORT, not " + value;
            return false;
        }
        cl->listenAddress = value;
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
    } else if (name == "--web.config.file" || name == "--user") {
        if (value.empty()) {
            *pWhy = name + " needs a value";
            return false;
        }
        (name == "--user" ? cl->user : cl->webConfigFile) = value;
    } else {
        int ms = 0;
        if (!ParseDurationMs(value, &ms)) {
            *pWhy = name;
            *pWhy += " needs a duration such as 5s or 250ms, not ";
            *pWhy += value;
            return false;
        }
        if (name == "--collector.fru.refresh-interval") {
            SetFruRefreshInterval(ms);
        } else {
            (name == "--bmccache.timeout" ? cl->scrape.requestTimeoutMs : cl->scrape.scrapeTimeoutMs) = ms;
        }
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
                            name == "--web.config.file" || name == "--user" || fSetting;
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
    *out = cl;
    return true;
}

}  // namespace bmcexport
