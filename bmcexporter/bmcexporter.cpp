// bmcexporter: the controllers' sensors for Prometheus, from bmccache.
//
// Serves the text exposition at the telemetry path; every scrape asks the
// service afresh (scrape.h). Runs in the foreground until SIGTERM or SIGINT;
// messages go to standard error, which systemd hands to the journal. With
// --textfile FILE it writes one scrape to FILE instead and exits
// (textfile.h).
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <prometheus/exposer.h>

#include "options.h"
#include "scrape.h"
#include "server.h"
#include "textfile.h"

#ifndef VANTIX_VERSION
#define VANTIX_VERSION "unknown"
#endif

namespace {

// Answers are quick; a few threads keep a slow scrape from holding up the
// others' connections.
constexpr std::size_t kHttpThreads = 4;

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bmcexport::CommandLine cl;
    std::string why;
    if (!bmcexport::ParseCommandLine(args, &cl, &why)) {
        std::fprintf(stderr, "bmcexporter: %s\n%s%s", why.c_str(), bmcexport::kUsage,
                     bmcexport::CollectorUsage().c_str());
        return 2;
    }
    if (cl.fHelp) {
        std::fputs(bmcexport::kUsage, stdout);
        std::fputs(bmcexport::CollectorUsage().c_str(), stdout);
        return 0;
    }
    if (cl.fVersion) {
        std::printf("bmcexporter %s\n", VANTIX_VERSION);
        return 0;
    }
    // Once, for node_exporter's textfile collector: no server.
    if (!cl.textfile.empty()) return bmcexport::RunTextfile(cl.scrape, cl.textfile);
    std::string civet;
    bmcexport::CivetListenAddress(cl.listenAddress, &civet);

    // Blocked before the server's threads start, so that they inherit the
    // mask and only sigwait below sees the signals; SIGPIPE from a scraper
    // that hung up must not end the process.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigset_t blocked = stopSignals;
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    // Root's part (the web configuration's files, the request pipe), then
    // the drop, before any thread starts or a byte comes in.
    bmcexport::ServerSetup setup;
    if (!setup.Prepare(cl, &why)) {
        std::fprintf(stderr, "bmcexporter: %s\n", why.c_str());
        return 1;
    }
    auto collectable = std::make_shared<bmcexport::ScrapeCollectable>(setup.ScrapeOptions());
    std::unique_ptr<prometheus::Exposer> exposer;
    try {
        exposer = std::make_unique<prometheus::Exposer>(setup.CivetOptions(civet, kHttpThreads), setup.Callbacks());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bmcexporter: cannot listen on %s: %s\n", cl.listenAddress.c_str(), e.what());
        return 1;
    }
    // Authentication first: no scrape is ever served without it.
    setup.Protect(exposer.get(), cl.telemetryPath);
    exposer->RegisterCollectable(collectable, cl.telemetryPath);
    std::fprintf(stderr, "bmcexporter: serving %s on %s\n", cl.telemetryPath.c_str(), cl.listenAddress.c_str());

    const int status = setup.WaitForStop(stopSignals);
    setup.Stop(&exposer, civet);
    return status;
}
