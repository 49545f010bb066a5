#include "exporter.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include "endpoint.h"
#include "httpserver.h"
#include "listen.h"
#include "logger.h"
#include "maker.h"
#include "pool.h"
#include "privsep.h"
#include "selfmetrics.h"
#include "sysmgmt.h"

namespace bmcexport {

namespace {

// How often the held request pipe is compared with the path.
constexpr long kPipeCheckMs = 1000;

// Every connection held takes a descriptor: the soft limit (1024 under
// systemd) would come long before the hard one.
void RaiseDescriptorLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
}

// The collectors a module may name: every registered one.
std::set<std::string> CollectorNames() {
    std::set<std::string> names;
    for (const auto& entry : Collectors()) names.insert(entry.first);
    return names;
}

// The module file read and every module's settings checked; its warnings
// logged.
bool LoadModules(const std::string& path, std::shared_ptr<const ModuleFile>* out, std::string* pWhy) {
    if (!LoadRemoteModules(path, CollectorNames(), out, pWhy)) return false;
    for (const std::string& w : (*out)->warnings) ProcessLog().Warn(w);
    return true;
}

// A reload reads the module file and its pass_files again, as the user
// that the drop made: one it cannot read would fail every reload (500)
// long after a start as root went well. files: each with what the user
// would need to read it (ReadableFix, asked before the drop).
bool ReadableAgain(const User& user, const std::vector<std::pair<std::string, std::string>>& files, std::string* pWhy) {
    for (const auto& file : files) {
        if (access(file.first.c_str(), R_OK) == 0) continue;
        const int err = errno;
        *pWhy = "--user " + user.name + " cannot read " + file.first + " (" + std::strerror(err) +
                "), which every reload (SIGHUP, POST /-/reload) reads again as that user: ";
        *pWhy += file.second.empty() ? "let " + user.name + " read it" : file.second;
        return false;
    }
    return true;
}

HttpResponse FromRemote(const RemoteAnswer& a) {
    HttpResponse r;
    r.status = static_cast<unsigned>(a.status);
    r.contentType = a.contentType;
    r.body = a.body;
    return r;
}

}  // namespace

Exporter::Exporter() = default;

Exporter::~Exporter() {
    server_.reset();
    if (hCancel_ >= 0) close(hCancel_);
}

bool Exporter::Prepare(const CommandLine& cl, std::string* pWhy) {
    cl_ = cl;
    scrape_ = cl.scrape;
    hCancel_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (hCancel_ < 0) {
        *pWhy = std::string("cannot make an eventfd: ") + std::strerror(errno);
        return false;
    }
    scrape_.cancelFd = hCancel_;
    RaiseDescriptorLimit();
    if (!cl.webConfigFile.empty()) {
        if (!LoadWebConfig(cl.webConfigFile, &config_, pWhy)) return false;
        for (const std::string& w : config_.warnings) std::fprintf(stderr, "bmcexporter: warning: %s\n", w.c_str());
        if (config_.fTls) {
            tls_ = TlsContext::Make(config_, pWhy);
            if (!tls_) return false;
        }
        if (!config_.users.empty()) auth_ = std::make_shared<BasicAuth>(config_.users);
    }
    if (!cl.configFile.empty() && !PrepareRemote(pWhy)) return false;
    if (cl.user.empty()) return true;

    User user;
    if (!LookUpUser(cl.user, &user, pWhy)) return false;
    if (geteuid() != 0 && (geteuid() != user.uid || getuid() != user.uid)) {
        *pWhy = "--user " + cl.user + ": only root can become another user";
        return false;
    }
    if (!pipe_.Open(scrape_.requestPipe, pWhy)) return false;
    fPipeHeld_ = true;
    scrape_.requestFd = pipe_.fd();
    if (geteuid() != 0) return HoldsNothingOfRoot(pWhy);
    fDroppedRoot_ = true;
    std::vector<std::pair<std::string, std::string>> rereads;
    if (remote_ != nullptr)
        for (const std::string& file : remote_->Modules()->files) rereads.emplace_back(file, ReadableFix(user, file));
    return DropPrivileges(user, pWhy) && ReadableAgain(user, rereads, pWhy);
}

bool Exporter::PrepareRemote(std::string* pWhy) {
    TargetAllowList allow;
    for (const std::string& rule : cl_.remoteAllow)
        if (!allow.Add(rule, pWhy)) return false;
    std::shared_ptr<const ModuleFile> modules;
    if (!LoadModules(cl_.configFile, &modules, pWhy)) return false;
    if (allow.Empty()) ProcessLog().Warn("any target may be asked for at /ipmi; limit them with --remote.allow");
    RegisterWithAPI();
    PoolLimits limits;
    limits.maxSessions = cl_.remoteMaxSessions;
    limits.idle = std::chrono::milliseconds(cl_.remoteIdleMs);
    pool_ = std::make_unique<SessionPool>(MakeRemoteSystem, limits, nullptr, hCancel_);
    remote_ = std::make_unique<RemoteEndpoint>(pool_.get(), std::move(allow));
    remote_->SetModules(modules);
    return true;
}

bool Exporter::ReloadModules(std::string* pWhy) {
    std::lock_guard<std::mutex> hold(reloadLock_);
    std::shared_ptr<const ModuleFile> modules;
    if (remote_ == nullptr) {
        *pWhy = "no module file to read again: bmcexporter was started without --config.file";
    } else if (LoadModules(cl_.configFile, &modules, pWhy)) {
        remote_->SetModules(modules);
        ProcessLog().Info("read " + cl_.configFile + " again: " + std::to_string(modules->modules.size()) + " modules");
        return true;
    }
    ProcessLog().Error("kept the modules in force: " + *pWhy);
    return false;
}

bool Exporter::Serve(std::string* pWhy) {
    std::vector<Listener> listeners;
    // Started by the socket unit, the service's command line is the same:
    // the sockets passed are what it serves, unless addresses are given.
    const bool fSystemd = cl_.fSystemdSocket || (!cl_.fListenGiven && SystemdPassedSockets());
    const bool fOpened = fSystemd ? SystemdListeners(&listeners, pWhy)
                                  : OpenListeners(cl_.listenAddresses, fDroppedRoot_, &listeners, pWhy);
    if (!fOpened) return false;
    std::vector<std::string> where;
    where.reserve(listeners.size());
    for (const Listener& l : listeners) where.push_back(l.where());

    local_ = std::make_shared<LocalScrapes>(scrape_);
    server_ = std::make_unique<HttpServer>(cl_.limits, tls_ ? tls_->get() : nullptr, auth_);
    server_->SetHeaders(config_.headers);
    for (Route& route : Routes()) server_->router().Add(route.method, route.path, std::move(route.handler));
    if (!server_->Start(std::move(listeners), pWhy)) return false;
    const char* scheme = tls_ ? "https://" : "http://";
    for (const std::string& w : where) ProcessLog().Info("serving " + cl_.telemetryPath + " on " + scheme + w);
    if (auth_ && !tls_)
        ProcessLog().Warn(
            "basic auth without TLS: passwords cross the network in clear text (give "
            "tls_server_config in " +
            cl_.webConfigFile + ")");
    return true;
}

std::vector<Exporter::Route> Exporter::Routes() {
    std::vector<Route> routes;
    const std::string page = LandingPage(cl_.telemetryPath);
    routes.push_back({"GET", "/", [page](const HttpRequest&, const Respond& respond) {
                          HttpResponse r;
                          r.contentType = "text/html; charset=utf-8";
                          r.body = page;
                          respond(std::move(r));
                      }});
    // Scrapes wait on a service or a BMC: on the server's pool, bounded by
    // its limit of requests in flight. The process's own series go beside
    // the local scrape's, as the Prometheus exporters serve theirs.
    std::shared_ptr<LocalScrapes> local = local_;
    routes.push_back({"GET", cl_.telemetryPath, server_->InPool([local](const HttpRequest&) {
                          HttpResponse r;
                          r.contentType = "text/plain; version=0.0.4; charset=utf-8";
                          r.body = local->Text() + RenderText(SelfMetricFamilies());
                          return r;
                      })});
    if (remote_ != nullptr) {
        RemoteEndpoint* remote = remote_.get();
        routes.push_back({"GET", "/ipmi", server_->InPool([remote](const HttpRequest& r) {
                              return FromRemote(remote->Answer(ParseQueryString(r.query), r.scrapeTimeout, r.arrived));
                          })});
    } else {
        routes.push_back(
            {"GET", "/ipmi", [](const HttpRequest&, const Respond& respond) { respond(FromRemote(NoModuleFile())); }});
    }
    // The answer names no file: where the configuration lives, and what
    // is wrong in it, is for the log of this machine, not for any client.
    routes.push_back({"POST", "/-/reload", server_->InPool([this](const HttpRequest&) {
                          std::string why;
                          if (ReloadModules(&why)) {
                              const std::size_t n = remote_->Modules()->modules.size();
                              return TextResponse(200, "read the module file again: " + std::to_string(n) +
                                                           (n == 1 ? " module" : " modules"));
                          }
                          if (remote_ == nullptr) return TextResponse(400, why);
                          return TextResponse(500,
                                              "the module file was not read again: the modules in force are kept; "
                                              "bmcexporter's log says why");
                      })});
    return routes;
}

int Exporter::WaitForStop(const sigset_t& signals) {
    for (;;) {
        const timespec wait{kPipeCheckMs / 1000, (kPipeCheckMs % 1000) * 1000000};
        const bool fTicks = fPipeHeld_ || pool_ != nullptr;
        const int sig = fTicks ? sigtimedwait(&signals, nullptr, &wait) : sigwaitinfo(&signals, nullptr);
        std::string why;
        if (sig == SIGHUP) {
            ReloadModules(&why);
            continue;
        }
        if (sig > 0) return 0;
        // Close Session and the keepalives go out here, off the server's
        // threads.
        if (pool_ != nullptr) {
            pool_->CloseIdle();
            pool_->KeepWarm();
        }
        if (fPipeHeld_ && pipe_.Changed(&why)) {
            ProcessLog().Error(why);
            return 1;
        }
    }
}

void Exporter::Stop() {
    const std::uint64_t one = 1;
    if (hCancel_ >= 0 && write(hCancel_, &one, sizeof(one)) < 0) {
        // Full only after 2^64 - 1 cancels: nothing to do.
    }
    if (server_) server_->Stop();
    server_.reset();
    // Every remote session closed before the process goes.
    remote_.reset();
    if (pool_ != nullptr) {
        pool_.reset();
        UnRegisterWithAPI();
    }
}

}  // namespace bmcexport
