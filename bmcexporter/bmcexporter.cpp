// bmcexporter: the controllers' sensors for Prometheus, from bmccache.
//
// Serves the text exposition at the telemetry path; every scrape asks the
// service afresh (scrape.h). Runs in the foreground until SIGTERM or SIGINT;
// its log goes to standard error, which systemd hands to the journal, in
// the format and from the level its command line asks (logger.h). With
// --textfile FILE it writes one scrape to FILE instead and exits
// (textfile.h). A command line it cannot read is told plainly, with the
// usage, before any log is configured.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "exporter.h"
#include "logger.h"
#include "manpage.h"
#include "options.h"
#include "selfmetrics.h"
#include "textfile.h"

namespace {

// One warning for all of ipmi_exporter's flags that mean nothing here, each
// named once.
void WarnOfIgnoredFlags(const std::vector<std::string>& given) {
    std::string flags;
    for (const std::string& f : given)
        if ((" " + flags + " ").find(" " + f + " ") == std::string::npos) flags += (flags.empty() ? "" : " ") + f;
    if (flags.empty()) return;
    bmcexport::ProcessLog().Warn(
        "ipmi_exporter's flags that choose how it reaches a BMC (FreeIPMI's programs, its Go-native IPMI) are "
        "ignored: this exporter asks bmccache, or a remote BMC through its own library",
        {{"flags", flags}});
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bmcexport::CommandLine cl;
    std::string why;
    if (!bmcexport::ParseCommandLine(args, &cl, &why)) {
        std::fprintf(stderr, "bmcexporter: %s\n%s", why.c_str(), bmcexport::UsageText().c_str());
        return 2;
    }
    if (cl.fHelp) {
        std::fputs(bmcexport::UsageText().c_str(), stdout);
        return 0;
    }
    if (cl.fHelpMan) {
        std::fputs(bmcexport::ManualPage(), stdout);
        return 0;
    }
    if (cl.fVersion) {
        std::printf("bmcexporter %s\n", bmcexport::BuildVersion());
        return 0;
    }
    bmcexport::Logger& log = bmcexport::ProcessLog();
    log.Configure(cl.logLevel, cl.logFormat);
    WarnOfIgnoredFlags(cl.ignoredFlags);
    // Once, for node_exporter's textfile collector: no server.
    if (!cl.textfile.empty()) return bmcexport::RunTextfile(cl.scrape, cl.textfile);
    // Each scrape has a thread, hundreds at once at a start or with BMCs
    // that do not answer, and glibc would give each of the first 8 per core
    // an arena of its own, each keeping what its scrapes freed: a third of
    // the memory of 3,000 warm targets. A scrape's allocations are few
    // beside its waits, so four arenas see no contention to speak of. A
    // MALLOC_ARENA_MAX of the environment has its way.
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 4);
    log.Info("starting bmcexporter",
             {{"version", bmcexport::BuildVersion()}, {"revision", bmcexport::BuildRevision()}});
    // Blocked before the server's threads start, so that they inherit the
    // mask and only sigwait below sees the signals; SIGPIPE from a scraper
    // that hung up must not end the process.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // SIGHUP reads the module file again, as ipmi_exporter's does.
    sigaddset(&stopSignals, SIGHUP);
    sigset_t blocked = stopSignals;
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    // Root's part (the web configuration's files, the request pipe), then
    // the drop, before any thread starts or a byte comes in.
    bmcexport::Exporter exporter;
    if (!exporter.Prepare(cl, &why) || !exporter.Serve(&why)) {
        log.Error(why);
        return 1;
    }
    const int status = exporter.WaitForStop(stopSignals);
    exporter.Stop();
    return status;
}
