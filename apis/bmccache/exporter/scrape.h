// scrape: one pass over the bmccache service, as Prometheus metric families.
//
//   bmcexport::Scraper scraper(options);
//   std::vector<prometheus::MetricFamily> families = scraper.Scrape();
//   std::string text = bmcexport::RenderText(families);
//
// Each Scrape asks the service afresh (controller information, then each
// sensor's record and reading, package by package until the service says
// there is no such sensor); nothing is kept between scrapes. It always
// returns the meta metrics: ipmi_up is 0 when the service did not answer
// (and then nothing else but ipmi_up and ipmi_scrape_duration_seconds comes
// back), and also when the BMC did not answer the service (the sensors are
// then there, with NaN). A scrape never takes much longer than
// options.scrapeTimeoutMs: every question is bounded by what is left of it,
// and questions that no longer fit are not asked. After a transport
// failure on a controller (it did not answer the service) the scrape asks
// none of that controller's remaining readings:
// the service would spend its whole controller timeout on each. Their
// series export NaN. Behind a failed BMC no satellite answers either, so a
// transport failure on the first package ends the readings of all.
//
// Questions are pipelined: a sensor's record and reading go out together,
// and once a controller has answered in this scrape the next reading is
// queued before the last one is in, so that the service never waits for
// the exporter between two questions. A controller that fails mid-scrape
// therefore costs at most one more wait.
//
// Scrape may be called from several threads at once.
#ifndef VANTIX_BMCCACHE_EXPORTER_SCRAPE_H
#define VANTIX_BMCCACHE_EXPORTER_SCRAPE_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "bmcclient.h"

namespace bmcexport {

struct Options {
    std::string requestPipe = bmcclient::kRequestPipe;
    int requestTimeoutMs = 5000;   // one question to the service
    int scrapeTimeoutMs = 8000;    // the whole scrape, below Prometheus's 10 s
    std::string tmpBase = "/tmp";  // where clients make their reply FIFOs
    int requestFd = -1;            // the request pipe opened earlier, shared; -1: by path
    int cancelFd = -1;             // once readable, questions in flight end at once
};

// One question to the service, waiting at most timeoutMs.
using AskFn = std::function<bmcclient::Result(const RequestBlock&, ResponseBlock*, int timeoutMs)>;

class SensorMapper;

class Scraper {
public:
    explicit Scraper(Options options);
    // For tests: questions go to ask instead of the service.
    Scraper(Options options, AskFn ask);
    ~Scraper();
    Scraper(const Scraper&) = delete;
    Scraper& operator=(const Scraper&) = delete;

    std::vector<prometheus::MetricFamily> Scrape();

    // Why the service was last found not running: the errno of opening its
    // request pipe (ENOENT: no pipe, ENXIO: nobody serving it, EACCES: not
    // this user's), 0 when the last scrape reached it.
    int LastServiceErrno() const { return lastServiceErrno_.load(); }

    // One question in flight at a time: a pooled client, or the test's ask.
    class Link;

private:
    class ClientLink;
    std::unique_ptr<Link> MakeLink();
    void ReleaseClient(std::unique_ptr<bmcclient::Client> client);

    Options options_;
    AskFn ask_;
    std::mutex mapperLock_;
    std::unique_ptr<SensorMapper> mapper_;
    // Idle clients, each with its reply FIFO already made.
    std::mutex poolLock_;
    std::vector<std::unique_ptr<bmcclient::Client>> pool_;
    std::atomic<int> lastServiceErrno_{0};
};

// The Prometheus text exposition of families.
std::string RenderText(const std::vector<prometheus::MetricFamily>& families);

// Asks its Scraper at each scrape of the HTTP endpoint.
// Says on standard error when the service stops being reachable, with the
// reason, and when it is back: once per change, not per scrape.
class ScrapeCollectable : public prometheus::Collectable {
public:
    explicit ScrapeCollectable(Options options) : pipe_(options.requestPipe), scraper_(std::move(options)) {}
    std::vector<prometheus::MetricFamily> Collect() const override;

private:
    std::string pipe_;
    mutable Scraper scraper_;
    mutable std::atomic<int> reported_{0};
};

}  // namespace bmcexport

#endif
