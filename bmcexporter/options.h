// Command line of bmcexporter, in the Prometheus exporters' spelling
// (--web.listen-address=ADDR or --web.listen-address ADDR).
#ifndef VANTIX_BMCCACHE_EXPORTER_OPTIONS_H
#define VANTIX_BMCCACHE_EXPORTER_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "scrape.h"

namespace bmcexport {

// All interfaces; 9290 is ipmi_exporter's, so both can run.
constexpr const char* kDefaultListenAddress = ":9291";
constexpr const char* kDefaultTelemetryPath = "/metrics";

// What one client may hold of the HTTP server, and all of them together.
// The defaults suit Prometheus: it sends its request at once, keeps its
// connection between scrapes (its scrape interval is below a minute or a
// few), and its request is a few hundred bytes.
struct WebLimits {
    int headerTimeoutMs = 5000;            // accept (TLS handshake included) or first byte -> end of headers
    int idleTimeoutMs = 300000;            // a kept-alive connection between requests
    int writeTimeoutMs = 30000;            // one answer to a client that reads it
    std::uint32_t maxHeaderBytes = 16384;  // request line and headers
    std::uint32_t maxConnections = 512;    // past it the longest-idle one is closed
    std::uint32_t maxRequests = 40;        // scrapes in flight; 0: no limit
};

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
    std::vector<std::string> remoteAllow;  // --remote.allow, repeatable; none: every target
    std::uint32_t remoteMaxSessions = 1000;
    int remoteIdleMs = 600000;  // --remote.idle-timeout
    bool fHelp = false;
    bool fVersion = false;
};

// False with the reason in *pWhy on a usage error.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine* out, std::string* pWhy);

// "5s", "250ms", "1.5s", "1m" in milliseconds; false for anything else.
bool ParseDurationMs(const std::string& text, int* pMs);

// HOST:PORT, [V6]:PORT or :PORT into its host ("" for all interfaces,
// brackets removed) and port; false with the reason as a user reads it.
bool SplitListenAddress(const std::string& address, std::string* pHost, std::uint16_t* pPort, std::string* pWhy);

extern const char kUsage[];

// The lines of the usage text that the registered collectors make.
std::string CollectorUsage();

}  // namespace bmcexport

#endif
