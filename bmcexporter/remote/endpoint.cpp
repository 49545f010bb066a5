#include "endpoint.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <netdb.h>
#include <sys/socket.h>

namespace bmcexport {

namespace {

RemoteAnswer Refuse(int status, const std::string& why) {
    RemoteAnswer a;
    a.status = status;
    a.contentType = "text/plain; charset=utf-8";
    a.body = why + "\n";
    return a;
}

}  // namespace

RemoteAnswer NoModuleFile() {
    return Refuse(400, "remote targets need a module file: start bmcexporter with --config.file FILE");
}

std::vector<IpAddress> ResolveHost(const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    std::vector<IpAddress> out;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
    for (const addrinfo* p = list; p != nullptr; p = p->ai_next) {
        IpAddress a;
        if (p->ai_family == AF_INET) {
            std::memcpy(a.ab, &reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr, 4);
        } else if (p->ai_family == AF_INET6) {
            a.fV6 = true;
            std::memcpy(a.ab, &reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        out.push_back(a);
    }
    freeaddrinfo(list);
    return out;
}

RemoteEndpoint::RemoteEndpoint(SessionPool* pool, TargetAllowList allow, Resolver resolve, const Logger* log)
    : pool_(pool), allow_(std::move(allow)), resolve_(std::move(resolve)), log_(log != nullptr ? log : &ProcessLog()) {}

void RemoteEndpoint::SetModules(const std::shared_ptr<const ModuleFile>& modules) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        modules_ = modules;
    }
    if (modules != nullptr) pool_->Retain(modules->modules);
}

std::shared_ptr<const ModuleFile> RemoteEndpoint::Modules() const {
    std::lock_guard<std::mutex> hold(lock_);
    return modules_;
}

namespace {

// What makes two causes the same for the log: their kind where its words
// vary from scrape to scrape (the step of a handshake that went unanswered,
// how long the scrape took), the words themselves where they say which
// refusal it was.
std::string CauseKey(const ScrapeReport& report) {
    switch (report.cause) {
    case Cause::kNone: return "";
    case Cause::kSilent: return "silent";
    case Cause::kNoSlot: return "no slot";
    case Cause::kUnfinished: return "unfinished";
    case Cause::kBusy: return "busy";
    case Cause::kRefused:
    case Cause::kFailed: break;
    }
    return "words: " + report.why;
}

}  // namespace

void RemoteEndpoint::Log(const Target& target, const std::string& module, const ScrapeReport& report) {
    // Two modules of one target fail or succeed apart (another user, another
    // password): each has its own last cause, so that neither undoes the
    // other's line.
    const LogFields fields = {{"target", target.Text()}, {"module", module}};
    std::lock_guard<std::mutex> hold(lock_);
    for (const std::string& note : report.notes) log_->Warn(note, fields);
    const std::string key = CauseKey(report);
    const auto at = std::make_pair(target.Text(), module);
    // A target that answers and has nothing to undo is not kept.
    if (key.empty() && logged_.count(at) == 0) return;
    Logged& logged = logged_[at];
    std::string& last = logged.cause;
    // A turn lost to the target's earlier scrape is mostly the shadow of
    // that scrape's own outcome, which comes a moment later (two scrapers
    // at once on a BMC that stopped answering): said only when it comes
    // twice running.
    const bool fFirstBusy = report.cause == Cause::kBusy && !logged.fBusyOnce && last != key;
    logged.fBusyOnce = report.cause == Cause::kBusy;
    if (fFirstBusy) return;
    if (last == key) {
        if (key.empty()) logged_.erase(at);
        return;
    }
    last = key;
    if (key.empty()) {
        log_->Info("the target answers again", fields);
        logged_.erase(at);
    } else {
        log_->Error(report.why, fields);
    }
}

RemoteAnswer RemoteEndpoint::Answer(const std::map<std::string, std::string>& params, const std::string& header,
                                    std::chrono::steady_clock::time_point arrived) {
    const auto now = std::chrono::steady_clock::now();
    if (arrived == std::chrono::steady_clock::time_point{} || arrived > now) arrived = now;
    const std::shared_ptr<const ModuleFile> modules = Modules();
    if (modules == nullptr) return NoModuleFile();
    const auto targetParam = params.find("target");
    Target target;
    std::string why;
    if (!ParseTarget(targetParam != params.end() ? targetParam->second : "", &target, &why)) return Refuse(400, why);
    const auto moduleParam = params.find("module");
    const std::string moduleName =
        moduleParam != params.end() && !moduleParam->second.empty() ? moduleParam->second : "default";
    const auto module = modules->modules.find(moduleName);
    if (module == modules->modules.end()) {
        std::string known;
        for (const auto& m : modules->modules) known += (known.empty() ? "" : ", ") + m.first;
        // Named without the file: where it lives is nothing a client needs.
        return Refuse(400, "unknown module " + Quoted(moduleName) +
                               (known.empty() ? "; the module file defines none" : "; the modules are " + known));
    }
    // A name is connected to at the address that was checked, so that a
    // second look-up cannot lead elsewhere.
    Target connect = target;
    if (!allow_.Empty()) {
        IpAddress literal;
        std::vector<IpAddress> addresses;
        if (!ParseAddress(target.host, &literal)) addresses = resolve_(target.host);
        if (!allow_.Allows(target, addresses))
            return Refuse(403, "target " + target.Text() + " is not one that --remote.allow allows");
        if (!addresses.empty()) connect.host = AddressText(addresses.front());
    }
    const int deadlineMs = ScrapeDeadlineMs(module->second.timeoutMs, header);
    if (deadlineMs <= 0)
        return Refuse(400, "X-Prometheus-Scrape-Timeout-Seconds " + Quoted(header) + " leaves no time for a scrape");
    // From the request's arrival: the time it waited for a thread and the
    // name's look-up are the scrape's too.
    const auto waited = std::chrono::steady_clock::now() - arrived;
    const int waitedMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    ScrapeReport report;
    const ScrapeResult r = pool_->Scrape(connect, module->second, std::max(deadlineMs - waitedMs, 0), report,
                                         std::chrono::duration<double>(waited).count());
    Log(target, moduleName, report);
    if (log_->Enabled(LogLevel::kDebug)) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - arrived).count();
        char sz[32];
        std::snprintf(sz, sizeof(sz), "%.3f", seconds);
        log_->Debug(
            "scraped the target",
            {{"target", target.Text()}, {"module", moduleName}, {"up", r.fUp ? "1" : "0"}, {"duration_seconds", sz}});
    }
    RemoteAnswer a;
    a.body = RenderText(r.families);
    return a;
}

}  // namespace bmcexport
