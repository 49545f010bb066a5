// Command line of bmcexporter, in the Prometheus exporters' spelling
// (--web.listen-address=ADDR or --web.listen-address ADDR).
#ifndef VANTIX_BMCCACHE_EXPORTER_OPTIONS_H
#define VANTIX_BMCCACHE_EXPORTER_OPTIONS_H

#include <string>
#include <vector>

#include "scrape.h"

namespace bmcexport {

// All interfaces; 9290 is ipmi_exporter's, so both can run.
constexpr const char* kDefaultListenAddress = ":9291";
constexpr const char* kDefaultTelemetryPath = "/metrics";

struct CommandLine {
    std::string listenAddress = kDefaultListenAddress;
    std::string telemetryPath = kDefaultTelemetryPath;
    std::string webConfigFile;  // --web.config.file: TLS and basic auth; "" for plain HTTP
    std::string user;           // --user: drop root for this user once the request pipe is open
    Options scrape;
    std::string textfile;  // --textfile: one scrape to this file ("-": standard output), no server
    bool fHelp = false;
    bool fVersion = false;
};

// False with the reason in *pWhy on a usage error.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine* out, std::string* pWhy);

// "5s", "250ms", "1.5s", "1m" in milliseconds; false for anything else.
bool ParseDurationMs(const std::string& text, int* pMs);

// The listen address in civetweb's form: ":9291" -> "0.0.0.0:9291",
// "[::1]:9291" and "127.0.0.1:9291" as they are. False if there is no port.
bool CivetListenAddress(const std::string& address, std::string* out);

extern const char kUsage[];

// The lines of the usage text that the registered collectors make.
std::string CollectorUsage();

}  // namespace bmcexport

#endif
