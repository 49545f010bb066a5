// server: what stands between bmcexporter's command line and its HTTP
// server: the web configuration (TLS, basic auth), the drop of root, and a
// stop within a second.
//
//   bmcexport::ServerSetup setup;
//   if (!setup.Prepare(commandLine, &why)) -> exit 1   // before any thread
//   prometheus::Exposer exposer(setup.CivetOptions(civetAddress, nThreads), setup.Callbacks());
//   setup.Protect(&exposer, path);                    // before RegisterCollectable
//   exposer.RegisterCollectable(std::make_shared<ScrapeCollectable>(setup.ScrapeOptions()), path);
//   int status = setup.WaitForStop(stopSignals);      // 0: signalled, 1: pipe lost
//   setup.Stop(&exposer, civetAddress);               // destroys the exposer
//
// Prepare runs as root: it reads the web configuration and the files it
// names, opens the service's request pipe when --user is given and then
// takes that user's IDs. The listening socket is opened afterwards, by
// the unprivileged process. Without --web.config.file and --user nothing
// changes: plain HTTP, the civetweb options as before, the request pipe
// opened by path at every question.
#ifndef VANTIX_BMCCACHE_EXPORTER_SERVER_H
#define VANTIX_BMCCACHE_EXPORTER_SERVER_H

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include <CivetServer.h>

#include "options.h"
#include "privsep.h"
#include "tls.h"
#include "webconfig.h"

namespace prometheus {
class Exposer;
}

namespace bmcexport {

class ServerSetup {
public:
    ServerSetup();
    ~ServerSetup();
    ServerSetup(const ServerSetup&) = delete;
    ServerSetup& operator=(const ServerSetup&) = delete;

    bool Prepare(const CommandLine& cl, std::string* pWhy);

    // civetweb's options: the port (TLS: "ADDR:PORTs"), the threads, and
    // with a web configuration keep-alive, since Prometheus keeps its
    // connections and a TLS handshake per scrape costs more than the scrape
    // (with TCP_NODELAY, without which a kept connection waits 40 ms).
    std::vector<std::string> CivetOptions(const std::string& civetAddress, size_t nThreads) const;
    const CivetCallbacks* Callbacks() const { return &callbacks_; }

    // Basic authentication on path, when the configuration has users.
    void Protect(prometheus::Exposer* exposer, const std::string& path);

    // The scrape options with the held request pipe and the cancel
    // descriptor filled in.
    Options ScrapeOptions() const { return scrape_; }

    // Until SIGTERM or SIGINT (0), or until the held request pipe is made
    // anew (1, said on standard error).
    int WaitForStop(const sigset_t& stopSignals);

    // Every question in flight to the service ends at once, then the
    // server stops: within a second, also mid-scrape. civetweb's listening
    // thread sees the stop only when its poll of the listening socket
    // returns, which takes up to 2 s when nothing comes in; a connection
    // of our own, closed at once, wakes it.
    void Stop(std::unique_ptr<prometheus::Exposer>* exposer, const std::string& civetAddress);

private:
    CommandLine cl_;
    Options scrape_;
    WebConfig config_;
    std::unique_ptr<TlsContext> tls_;
    std::shared_ptr<BasicAuth> auth_;
    RequestPipe pipe_;
    bool fPipeHeld_ = false;
    int hCancel_ = -1;
    CivetCallbacks callbacks_;
};

}  // namespace bmcexport

#endif
