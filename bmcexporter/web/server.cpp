/*
 * Runs the exporter from its parsed command line to its end, in the order Prepare, Serve,
 * WaitForStop, Stop. Prepare does what may need root and then drops it; Serve opens the sockets,
 * adds the routes and starts the server; WaitForStop blocks until a signal or a replaced request
 * pipe; Stop cancels the work in flight and ends the server. The scrape options are completed in
 * Prepare with the cancel descriptor and, under --user, the held pipe, and Serve hands them to the
 * collector.
 */
#include "server.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include "httpserver.h"
#include "listen.h"
#include "scrape.h"

namespace bmcexport {

namespace {

// How often the held request pipe is compared with the path.
constexpr long kPipeCheckMs = 1000;

// Every connection held takes a descriptor: the soft limit (1024 under
// systemd) would come long before the hard one.
void RaiseDescriptorLimit() {
    rlimit lim{};
    // A failure here or below is let pass: the server then runs with the limit it has.
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

ServerSetup::ServerSetup() = default;

ServerSetup::~ServerSetup() {
    // The server goes first, since its work was given the number of hCancel_, and a closed number
    // may soon belong to another file.
    server_.reset();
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
    // Has to be set before Serve builds the collector from scrape_.
    scrape_.cancelFd = hCancel_;
    RaiseDescriptorLimit();
    if (!cl.webConfigFile.empty()) {
        // Read before the drop below, with the rights the process started with.
        if (!LoadWebConfig(cl.webConfigFile, &config_, pWhy)) return false;
        if (config_.fTls) {
            tls_ = TlsContext::Make(config_, pWhy);
            if (!tls_) return false;
        }
        if (!config_.users.empty()) auth_ = std::make_shared<BasicAuth>(config_.users);
    }
    // Without --user the IDs stay as they are, and no pipe is held open or watched.
    if (cl.user.empty()) return true;

    User user;
    if (!LookUpUser(cl.user, &user, pWhy)) return false;
    // A process that is not root may name only the user it already is, by both its real and its
    // effective ID.
    if (geteuid() != 0 && (geteuid() != user.uid || getuid() != user.uid)) {
        *pWhy = "--user " + cl.user + ": only root can become another user";
        return false;
    }
    // Opened while the process still has its first rights; an open descriptor outlasts the change
    // of user.
    if (!pipe_.Open(scrape_.requestPipe, pWhy)) return false;
    fPipeHeld_ = true;
    scrape_.requestFd = pipe_.fd();
    // Nothing to drop here, but leftovers such as supplementary groups or capabilities still make
    // it fail.
    if (geteuid() != 0) return HoldsNothingOfRoot(pWhy);
    // Serve passes this on, so that a refused port below 1024 is explained by the drop.
    fDroppedRoot_ = true;
    return DropPrivileges(user, pWhy);
}

bool ServerSetup::Serve(std::string* pWhy) {
    std::vector<Listener> listeners;
    // Started by the socket unit, the service's command line is the same:
    // the sockets passed are what it serves, unless addresses are given.
    const bool fSystemd = cl_.fSystemdSocket || (!cl_.fListenGiven && SystemdPassedSockets());
    const bool fOpened = fSystemd ? SystemdListeners(&listeners, pWhy)
                                  : OpenListeners(cl_.listenAddresses, fDroppedRoot_, &listeners, pWhy);
    if (!fOpened) return false;
    std::vector<std::string> where;
    where.reserve(listeners.size());
    // Copied now, because the listeners are moved into Start before the addresses are printed.
    for (const Listener& l : listeners) where.push_back(l.where());

    collectable_ = std::make_shared<ScrapeCollectable>(scrape_);
    server_ = std::make_unique<HttpServer>(cl_.limits, tls_ ? tls_->get() : nullptr, auth_);
    const std::string page = LandingPage(cl_.telemetryPath);
    // The page is built once and captured by value, and the answer is given directly on the loop.
    server_->router().Add("GET", "/", [page](const HttpRequest&, const Respond& respond) {
        HttpResponse r;
        r.contentType = "text/html; charset=utf-8";
        r.body = page;
        respond(std::move(r));
    });
    // The handler captures this shared pointer and not the ServerSetup, so it keeps the collector
    // alive by itself.
    std::shared_ptr<ScrapeCollectable> collectable = collectable_;
    // On a worker, since collecting may wait for a BMC and would hold up every connection if it
    // ran on the loop.
    server_->router().Add("GET", cl_.telemetryPath, server_->InPool([collectable](const HttpRequest&) {
        HttpResponse r;
        r.contentType = "text/plain; version=0.0.4; charset=utf-8";
        r.body = RenderText(collectable->Collect());
        return r;
    }));
    if (!server_->Start(std::move(listeners), pWhy)) return false;
    // Printed only once Start has succeeded, so a line here means the address is served.
    const char* scheme = tls_ ? "https://" : "http://";
    for (const std::string& w : where)
        std::fprintf(stderr, "bmcexporter: serving %s on %s%s\n", cl_.telemetryPath.c_str(), scheme, w.c_str());
    if (auth_ && !tls_)
        std::fprintf(stderr,
                     "bmcexporter: warning: basic auth without TLS: passwords cross the network in clear text "
                     "(give tls_server_config in %s)\n",
                     cl_.webConfigFile.c_str());
    return true;
}

// Returns 0 for a stop signal and 1 when the request pipe has changed. The signals must already be
// blocked, or they would be delivered in the usual way instead of being waited for.
int ServerSetup::WaitForStop(const sigset_t& stopSignals) {
    for (;;) {
        // Splits milliseconds into seconds and nanoseconds: 1000 gives 1 s and 0 ns.
        const timespec wait{kPipeCheckMs / 1000, (kPipeCheckMs % 1000) * 1000000};
        const int sig = fPipeHeld_ ? sigtimedwait(&stopSignals, nullptr, &wait) : sigwaitinfo(&stopSignals, nullptr);
        // A timeout or an interruption returns -1 and falls through to the pipe check, then waits
        // again.
        if (sig > 0) return 0;
        std::string why;
        if (fPipeHeld_ && pipe_.Changed(&why)) {
            std::fprintf(stderr, "bmcexporter: %s\n", why.c_str());
            return 1;
        }
    }
}

void ServerSetup::Stop() {
    const std::uint64_t one = 1;
    // Cancel comes before the server's Stop, which needs the work in the pool to end soon. An
    // eventfd stays readable until someone reads it, so work that looks at it later notices as
    // well.
    if (hCancel_ >= 0 && write(hCancel_, &one, sizeof(one)) < 0) {
        // Full only after 2^64 - 1 cancels: nothing to do.
    }
    // After the reset server_ is null, so a second call skips this and the destructor finds
    // nothing left to stop.
    if (server_) server_->Stop();
    server_.reset();
}

}  // namespace bmcexport
