#include "endpoint.h"

#include <algorithm>
#include <cmath>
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

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Unescape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::map<std::string, std::string> ParseQueryString(const std::string& query) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        if (!pair.empty()) {
            const std::size_t eq = pair.find('=');
            out.emplace(Unescape(pair.substr(0, eq)), eq == std::string::npos ? "" : Unescape(pair.substr(eq + 1)));
        }
        start = end + 1;
    }
    return out;
}

int ScrapeDeadlineMs(std::uint32_t moduleTimeoutMs, const std::string& header) {
    int ms = static_cast<int>(std::min<std::uint32_t>(moduleTimeoutMs, 0x7FFFFFFF));
    if (header.empty()) return ms;
    char* end = nullptr;
    const double seconds = std::strtod(header.c_str(), &end);
    if (end == header.c_str() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0) return 0;
    // In whole milliseconds before any sum: i386's x87 arithmetic would
    // otherwise land a hair under an exact result and round it down.
    const long long total = std::llround(std::min(seconds, 1e6) * 1000.0);
    const long long margin = std::max(total / 10, 50LL);
    const long long left = std::max(total - margin, 0LL);
    return left < ms ? static_cast<int>(left) : ms;
}

RemoteEndpoint::RemoteEndpoint(SessionPool* pool, TargetAllowList allow, Resolver resolve,
                               std::function<void(const std::string&)> log)
    : pool_(pool), allow_(std::move(allow)), resolve_(std::move(resolve)), log_(std::move(log)) {
    if (!log_) log_ = [](const std::string& line) { std::fprintf(stderr, "bmcexporter: %s\n", line.c_str()); };
}

void RemoteEndpoint::SetModules(std::shared_ptr<const ModuleFile> modules) {
    std::lock_guard<std::mutex> hold(lock_);
    modules_ = std::move(modules);
}

std::shared_ptr<const ModuleFile> RemoteEndpoint::Modules() const {
    std::lock_guard<std::mutex> hold(lock_);
    return modules_;
}

void RemoteEndpoint::Log(const Target& target, const std::string& why) {
    std::lock_guard<std::mutex> hold(lock_);
    std::string& last = lastWhy_[target.Text()];
    if (last == why) return;
    last = why;
    if (why.empty()) {
        log_("target " + target.Text() + " answers again");
    } else {
        log_("target " + target.Text() + ": " + why);
    }
}

RemoteAnswer RemoteEndpoint::Answer(const std::map<std::string, std::string>& params, const std::string& header) {
    const std::shared_ptr<const ModuleFile> modules = Modules();
    if (modules == nullptr)
        return Refuse(400, "remote targets need a module file: start bmcexporter with --config.file FILE");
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
        return Refuse(400, "unknown module \"" + moduleName + "\"; " + modules->path + " has " +
                               (known.empty() ? "none" : known));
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
        return Refuse(400, "X-Prometheus-Scrape-Timeout-Seconds \"" + header + "\" leaves no time for a scrape");
    const ScrapeResult r = pool_->Scrape(connect, module->second, deadlineMs, &why);
    Log(target, why);
    RemoteAnswer a;
    a.body = RenderText(r.families);
    return a;
}

}  // namespace bmcexport
