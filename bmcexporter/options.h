// Command line of bmcexporter, in the Prometheus exporters' spelling
// (--web.listen-address=ADDR or --web.listen-address ADDR).
#ifndef VANTIX_BMCCACHE_EXPORTER_OPTIONS_H
#define VANTIX_BMCCACHE_EXPORTER_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "logger.h"
#include "scrape.h"
#include "weblimits.h"

namespace bmcexport {

// All interfaces; 9290 is ipmi_exporter's, so both can run.
constexpr const char* kDefaultListenAddress = ":9291";
constexpr const char* kDefaultTelemetryPath = "/metrics";

struct CommandLine {
    std::vector<std::string> listenAddresses = {kDefaultListenAddress};
    bool fListenGiven = false;    // a --web.listen-address replaced the default
    bool fSystemdSocket = false;  // --web.systemd-socket: serve the sockets systemd passes
    std::string telemetryPath = kDefaultTelemetryPath;
    WebLimits limits;
    std::string webConfigFile;  // --web.config.file: TLS and basic auth; "" for plain HTTP
    std::string user;           // --user: drop root for this user once the request pipe is open
    Options scrape;
    std::string textfile;  // --textfile: one scrape to this file ("-": standard output), no server
    // Remote targets at /ipmi: --config.file (the module file), and the
    // targets that may be asked for and the sessions held.
    std::string configFile;
    std::vector<std::string> remoteAllow;      // --remote.allow, repeatable; none: every target
    std::uint32_t remoteMaxSessions = 10000;   // --remote.max-sessions, PoolLimits's own default
    int remoteIdleMs = 600000;                 // --remote.idle-timeout
    LogLevel logLevel = LogLevel::kInfo;       // --log.level
    LogFormat logFormat = LogFormat::kLogfmt;  // --log.format
    // ipmi_exporter's flags that choose how it reaches a BMC (FreeIPMI's
    // programs, its Go-native IPMI): accepted so that its command line
    // starts this exporter, and named in one warning. As given, in order.
    std::vector<std::string> ignoredFlags;
    bool fHelp = false;
    bool fHelpMan = false;  // --help-man: the manual page
    bool fVersion = false;
};

// False with the reason in *pWhy on a usage error.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine* out, std::string* pWhy);

// "5s", "250ms", "1.5s", "1m" in milliseconds; false for anything else.
bool ParseDurationMs(const std::string& text, int* pMs);

// The usage text, made from the table of options and the registered
// collectors.
std::string UsageText();

// The lines of the usage text that the registered collectors make.
std::string CollectorUsage();

}  // namespace bmcexport

#endif
