// endpoint: the /ipmi path of remote scrapes, as ipmi_exporter takes them
// (/ipmi?target=HOST[:PORT]&module=NAME, module "default" when not given),
// apart from any HTTP server: the front hands it the query's parameters and
// Prometheus's X-Prometheus-Scrape-Timeout-Seconds, and sends what it
// answers.
//
//   RemoteEndpoint remote(pool, allow);
//   remote.SetModules(std::make_shared<const ModuleFile>(file));   // at start and at each reload
//   RemoteAnswer a = remote.Answer(params, header);                   // on a worker, not the event loop
//
// 400 for a missing or malformed target and for an unknown module, 403 for
// a target --remote.allow does not allow, each with the reason as plain
// text, which shows what the client sent only as Quoted (query.h) does and
// names no file of this machine; otherwise 200 with the scrape in the text format, whatever the BMC
// did (ipmi_up says). A scrape's deadline is the shorter of the module's
// timeout and Prometheus's own, less a margin for the answer's way back.
// Why a target's scrape was not whole is logged once per change of cause
// for each target and module (by its kind, so that an outage is one line
// however the words of its scrapes differ), with both as the record's
// fields and never a password; "the target answers again" only after a
// scrape the BMC answered whole; each change of the session's ways (a full
// session table) once; and each scrape is a debug record.
#ifndef VANTIX_BMCEXPORTER_REMOTE_ENDPOINT_H
#define VANTIX_BMCEXPORTER_REMOTE_ENDPOINT_H

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logger.h"
#include "modules.h"
#include "pool.h"
#include "query.h"
#include "target.h"

namespace bmcexport {

struct RemoteAnswer {
    int status = 200;
    std::string contentType = "text/plain; version=0.0.4; charset=utf-8";
    std::string body;
};

// The 400 of /ipmi where no module file was given (--config.file).
RemoteAnswer NoModuleFile();

// A name's addresses (getaddrinfo); empty when it has none.
using Resolver = std::function<std::vector<IpAddress>(const std::string& host)>;
std::vector<IpAddress> ResolveHost(const std::string& host);

class RemoteEndpoint {
public:
    // log: where the causes go; null for the process's log.
    RemoteEndpoint(SessionPool* pool, TargetAllowList allow, Resolver resolve = ResolveHost,
                   const Logger* log = nullptr);

    // The modules in force; the sessions of a module that went, or whose
    // settings changed, are closed.
    void SetModules(const std::shared_ptr<const ModuleFile>& modules);
    std::shared_ptr<const ModuleFile> Modules() const;

    // params: the query's parameters, decoded; scrapeTimeoutHeader: the
    // header's value, "" when Prometheus sent none; arrived: when the
    // request came, which the deadline and the duration count from (its
    // default: now).
    RemoteAnswer Answer(const std::map<std::string, std::string>& params, const std::string& scrapeTimeoutHeader,
                        std::chrono::steady_clock::time_point arrived = {});

private:
    void Log(const Target& target, const std::string& module, const ScrapeReport& report);

    SessionPool* pool_;
    TargetAllowList allow_;
    Resolver resolve_;
    const Logger* log_;
    mutable std::mutex lock_;
    std::shared_ptr<const ModuleFile> modules_;
    // By target and module: the cause last logged (as CauseKey gives it),
    // and whether its last scrape lost its turn.
    struct Logged {
        std::string cause;
        bool fBusyOnce = false;
    };
    std::map<std::pair<std::string, std::string>, Logged> logged_;
};

}  // namespace bmcexport

#endif
