// exporter: bmcexporter's wiring, between its command line and its HTTP
// server (web/): the web configuration (TLS, basic auth), the service's
// request pipe and the drop of root, the local scrapes, the remote targets
// with their module file and session pool, the routes, and a stop within a
// second.
//
//   bmcexport::Exporter exporter;
//   if (!exporter.Prepare(commandLine, &why)) -> exit 1   // before any thread
//   if (!exporter.Serve(&why)) -> exit 1                  // listens, threads start
//   int status = exporter.WaitForStop(stopSignals);       // 0: signalled, 1: pipe lost
//   exporter.Stop();
//
// Prepare runs as root: it reads the web configuration and the files it
// names, opens the service's request pipe when --user is given and then
// takes that user's IDs, and refuses to go on when that user could not
// read the module file or a pass_file, which every reload reads again. The listening sockets are opened afterwards, by
// the unprivileged process (or passed by systemd). Without
// --web.config.file and --user: plain HTTP, the request pipe opened by
// path at every question.
//
// The routes: a landing page at /, the local scrape at the telemetry path,
// the remote scrape at /ipmi (with --config.file), and POST /-/reload. A
// new route is one row of Routes() in exporter.cpp.
#ifndef VANTIX_BMCEXPORTER_EXPORTER_H
#define VANTIX_BMCEXPORTER_EXPORTER_H

#include <signal.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http.h"
#include "local.h"
#include "options.h"
#include "tls.h"
#include "webconfig.h"

namespace bmcexport {

class HttpServer;
class SessionPool;
class RemoteEndpoint;

class Exporter {
public:
    Exporter();
    ~Exporter();
    Exporter(const Exporter&) = delete;
    Exporter& operator=(const Exporter&) = delete;

    bool Prepare(const CommandLine& cl, std::string* pWhy);

    // Opens the sockets and serves the routes. Logs where, and warns once
    // when passwords would cross the network in clear.
    bool Serve(std::string* pWhy);

    // Until SIGTERM or SIGINT (0), or until the held request pipe is made
    // anew (1, said in the log). SIGHUP, where it is in signals,
    // reads the module file again; meanwhile remote sessions idle too long
    // are closed.
    int WaitForStop(const sigset_t& signals);

    // Reads the module file again (SIGHUP, POST /-/reload): true with the
    // new modules in force, or false with why, the old ones kept. Logged
    // either way.
    bool ReloadModules(std::string* pWhy);

    // Every question in flight, local or remote, ends at once, then the
    // server stops: within a second, also mid-scrape.
    void Stop();

private:
    struct Route {
        const char* method;
        std::string path;
        Handler handler;
    };
    // The module file, the allow list and the pool, with --config.file.
    bool PrepareRemote(std::string* pWhy);
    std::vector<Route> Routes();

    CommandLine cl_;
    Options scrape_;
    WebConfig config_;
    std::unique_ptr<TlsContext> tls_;
    std::shared_ptr<BasicAuth> auth_;
    RequestPipe pipe_;
    bool fPipeHeld_ = false;
    bool fDroppedRoot_ = false;
    int hCancel_ = -1;
    std::mutex reloadLock_;  // one reload at a time
    std::shared_ptr<LocalScrapes> local_;
    // Remote targets, with --config.file.
    std::unique_ptr<SessionPool> pool_;
    std::unique_ptr<RemoteEndpoint> remote_;
    std::unique_ptr<HttpServer> server_;
};

}  // namespace bmcexport

#endif
