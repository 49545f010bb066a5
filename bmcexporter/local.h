// local: the local host's scrapes, at the telemetry path: the bmccache
// service's Scraper, and a record in the log each time the cause of
// partial scrapes changes (ExplainDown), and when they are whole again:
// once per change, not per scrape (each scrape a debug record); and the
// service's request pipe, held from before root is dropped.
//
//   bmcexport::RequestPipe pipe;
//   if (!pipe.Open(kRequestPipe, &why)) -> exit         // as root
//   options.requestFd = pipe.fd();                      // then drop root
//   bmcexport::LocalScrapes local(options);
//   std::string text = local.Text();                    // from any thread
//   if (pipe.Changed(&why)) -> say why and exit non-zero
//
// The service's request pipe is root's FIFO of mode 0700: only root can
// open it, so it is opened once, before the drop, and that descriptor
// serves every question afterwards. The service keeps the same FIFO across
// its restarts, so the descriptor stays good; a FIFO made anew at the path
// (a new inode) cannot be opened any more, and the process must be started
// again: Changed() says so. A FIFO missing at start is not an error (the
// service may start later); one that appears later counts as changed.
#ifndef VANTIX_BMCEXPORTER_LOCAL_H
#define VANTIX_BMCEXPORTER_LOCAL_H

#include <sys/types.h>

#include <mutex>
#include <string>

#include "scrape.h"

namespace bmcexport {

class RequestPipe {
public:
    RequestPipe() = default;
    ~RequestPipe();
    RequestPipe(const RequestPipe&) = delete;
    RequestPipe& operator=(const RequestPipe&) = delete;

    // Opens path for writing, whether or not a service reads it now. True
    // also when there is no such file yet (then fd() is -1); false with
    // the reason when it is not a FIFO or cannot be opened.
    bool Open(const std::string& path, std::string* pWhy);

    // The held descriptor: write only, non-blocking, close-on-exec; -1 if
    // none.
    int fd() const { return h_; }

    // True, with what happened in *pWhy, when the path no longer names the
    // FIFO held (made anew, or made at all after a start without it). A
    // path removed and not made again is not yet a change.
    bool Changed(std::string* pWhy) const;

private:
    std::string path_;
    int h_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

class LocalScrapes {
public:
    explicit LocalScrapes(Options options) : options_(options), scraper_(std::move(options)) {}

    // One scrape, in the text exposition.
    std::string Text();

private:
    const Options options_;
    Scraper scraper_;
    std::mutex reportLock_;
    std::string reported_;  // the name of the cause last told; "" while whole
};

}  // namespace bmcexport

#endif
