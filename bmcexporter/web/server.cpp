#include "server.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <netdb.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <prometheus/exposer.h>

namespace bmcexport {

namespace {

// How often the held request pipe is compared with the path.
constexpr long kPipeCheckMs = 1000;

}  // namespace

ServerSetup::ServerSetup() = default;

ServerSetup::~ServerSetup() {
    if (hCancel_ >= 0) close(hCancel_);
}

bool ServerSetup::Prepare(const CommandLine& cl, std::string* pWhy) {
    cl_ = cl;
    scrape_ = cl.scrape;
    hCancel_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (hCancel_ < 0) {
        *pWhy = std::string("cannot make an eventfd: ") + std::strerror(errno);
        return false;
    }
    scrape_.cancelFd = hCancel_;
    if (!cl.webConfigFile.empty()) {
        if (!LoadWebConfig(cl.webConfigFile, &config_, pWhy)) return false;
        if (config_.fTls) {
            tls_ = TlsContext::Make(config_, pWhy);
            if (!tls_) return false;
            tls_->Install(&callbacks_);
        }
        if (!config_.users.empty()) auth_ = std::make_shared<BasicAuth>(config_.users);
    }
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
    if (geteuid() == 0) return DropPrivileges(user, pWhy);
    return HoldsNothingOfRoot(pWhy);
}

std::vector<std::string> ServerSetup::CivetOptions(const std::string& civetAddress, size_t nThreads) const {
    std::vector<std::string> options = {"listening_ports", civetAddress + (tls_ ? "s" : ""), "num_threads",
                                        std::to_string(nThreads)};
    if (!cl_.webConfigFile.empty()) {
        options.emplace_back("enable_keep_alive");
        options.emplace_back("yes");
        // civetweb writes the headers and the body apart: on a kept
        // connection Nagle's algorithm would hold the body back until the
        // client's delayed acknowledgement, some 40 ms.
        options.emplace_back("tcp_nodelay");
        options.emplace_back("1");
    }
    return options;
}

void ServerSetup::Protect(prometheus::Exposer* exposer, const std::string& path) {
    if (!auth_) return;
    std::shared_ptr<BasicAuth> auth = auth_;
    exposer->RegisterAuth(
        [auth](const std::string& user, const std::string& password) { return auth->Check(user, password); },
        "bmcexporter", path);
}

int ServerSetup::WaitForStop(const sigset_t& stopSignals) {
    for (;;) {
        const timespec wait{kPipeCheckMs / 1000, (kPipeCheckMs % 1000) * 1000000};
        const int sig = fPipeHeld_ ? sigtimedwait(&stopSignals, nullptr, &wait) : sigwaitinfo(&stopSignals, nullptr);
        if (sig > 0) return 0;
        std::string why;
        if (fPipeHeld_ && pipe_.Changed(&why)) {
            std::fprintf(stderr, "bmcexporter: %s\n", why.c_str());
            return 1;
        }
    }
}

namespace {

// Connects to host:port and hangs up at once; the wildcard addresses by
// their loopback.
void Knock(std::string host, int port) {
    if (host == "0.0.0.0") host = "127.0.0.1";
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "::") host = "::1";
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int h = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (h < 0) continue;
        const bool fConnected = connect(h, a->ai_addr, a->ai_addrlen) == 0;
        close(h);
        if (fConnected) break;
    }
    freeaddrinfo(found);
}

}  // namespace

void ServerSetup::Stop(std::unique_ptr<prometheus::Exposer>* exposer, const std::string& civetAddress) {
    const std::uint64_t one = 1;
    if (hCancel_ >= 0 && write(hCancel_, &one, sizeof(one)) < 0) {
        // Full only after 2^64 - 1 cancels: nothing to do.
    }
    if (!*exposer) return;
    const std::vector<int> ports = (*exposer)->GetListeningPorts();
    const std::string host = civetAddress.substr(0, civetAddress.rfind(':'));
    std::atomic<bool> fStopped{false};
    std::thread stopper([&] {
        exposer->reset();
        fStopped = true;
    });
    // Until the stop has begun a knock is an ordinary connection that ends
    // at once; after that it wakes the listening thread.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (fStopped) break;
        for (int port : ports) Knock(host, port);
    }
    stopper.join();
}

}  // namespace bmcexport
