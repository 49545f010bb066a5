// scrape: one pass over the bmccache service, as Prometheus metric families.
//
//   bmcexport::Scraper scraper(options);
//   bmcexport::ScrapeResult result = scraper.Scrape();
//   std::string text = bmcexport::RenderText(result.families);
//
// Each Scrape runs the enabled collectors (collector.h) one after another,
// each asking the service afresh; nothing is kept between scrapes but
// where the event log was read to (sel-events, selreader.h). It
// always adds the meta metrics: ipmi_up{collector="NAME"} for each enabled
// collector, 0 when its part failed, and ipmi_scrape_duration_seconds.
// When the service did not answer (or went away mid-scrape) nothing else
// comes back and every ipmi_up is 0; when the BMC did not answer the
// service every ipmi_up is 0 too, and the sensors are there with NaN.
//
// A scrape never takes much longer than options.scrapeTimeoutMs: every
// question is bounded by what is left of it, and questions that no longer
// fit are not asked.
//
// Scrape may be called from several threads at once.
#ifndef VANTIX_BMCCACHE_EXPORTER_SCRAPE_H
#define VANTIX_BMCCACHE_EXPORTER_SCRAPE_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "bmcclient.h"
#include "bmcexplain.h"
#include "collector.h"

namespace bmcexport {

struct Options {
    std::string requestPipe = bmcclient::kRequestPipe;
    int requestTimeoutMs = 5000;   // one question to the service
    int scrapeTimeoutMs = 8000;    // the whole scrape, below Prometheus's 10 s
    std::string tmpBase = "/tmp";  // where clients make their reply FIFOs
    int requestFd = -1;            // the request pipe opened earlier, shared; -1: by path
    int cancelFd = -1;             // once readable, questions in flight end at once
    // --collector.NAME (true) and --no-collector.NAME (false); a collector
    // not named here is on as it registered itself.
    std::map<std::string, bool> collectors;
    SensorExclusions exclude;  // sensors the ipmi collector leaves out
};

// How one collector fared in a scrape.
struct CollectorRun {
    std::string name;
    bool fUp = false;  // what its ipmi_up says
    double seconds = 0;
};

struct ScrapeResult {
    std::vector<prometheus::MetricFamily> families;
    bool fUp = false;  // every enabled collector's ipmi_up is 1
    std::vector<CollectorRun> runs;
    // Why not, as far as the scrape can tell: the service was gone (with
    // the errno of opening its pipe), the scrape's own bound ran out, the
    // BMC failed the service, or the last question had no answer.
    bool fServiceGone = false;
    int serviceErrno = 0;
    bool fBoundSpent = false;
    bool fBmcFailed = false;
    bmcclient::Result lastFailure = bmcclient::Result::kOk;
    int lastErrno = 0;
};

// Why a scrape that is not up is not, in words (bmcexplain.h), for the log
// and for --textfile's standard error.
bmcclient::Failure ExplainDown(const ScrapeResult& result, const Options& options);

class Scraper {
public:
    explicit Scraper(Options options);
    // For tests: links from links instead of clients of the service, and
    // the bound kept by clock.
    Scraper(Options options, LinkFactory links, bmcclient::SteadyClock clock = nullptr);
    ~Scraper();
    Scraper(const Scraper&) = delete;
    Scraper& operator=(const Scraper&) = delete;

    ScrapeResult Scrape();
    // Bounded by timeoutMs instead of options.scrapeTimeoutMs: a remote
    // target's, the shorter of its module's and Prometheus's.
    ScrapeResult Scrape(int timeoutMs);

    // The names of the collectors that each scrape runs, in order.
    std::vector<std::string> Enabled() const;

    // Why the service was last found not running: the errno of opening its
    // request pipe (ENOENT: no pipe, ENXIO: nobody serving it, EACCES: not
    // this user's), 0 when the last scrape reached it.
    int LastServiceErrno() const { return lastServiceErrno_.load(); }

private:
    class PooledLink;
    std::unique_ptr<bmcclient::Link> MakeLink();
    void ReleaseClient(std::unique_ptr<bmcclient::Client> client);

    Options options_;
    LinkFactory links_;
    bmcclient::SteadyClock clock_;
    std::vector<std::pair<std::string, std::unique_ptr<Collector>>> collectors_;
    // Idle clients, each with its reply FIFO already made.
    std::mutex poolLock_;
    std::vector<std::unique_ptr<bmcclient::Client>> pool_;
    std::atomic<int> lastServiceErrno_{0};
};

// The answer of a scrape that could ask nothing: ipmi_up 0 for each
// collector and the scrape's duration, 0.
ScrapeResult UnaskedScrape(const std::vector<std::string>& collectors);

// The Prometheus text exposition of families.
std::string RenderText(const std::vector<prometheus::MetricFamily>& families);

// Asks its Scraper at each scrape of the HTTP endpoint.
// Says on standard error when the service stops being reachable, with the
// reason, and when it is back: once per change, not per scrape.
// Tells on standard error, once each time it changes, why scrapes are not
// whole (ExplainDown), and when they are again.
class ScrapeCollectable : public prometheus::Collectable {
public:
    explicit ScrapeCollectable(Options options) : options_(options), scraper_(std::move(options)) {}
    std::vector<prometheus::MetricFamily> Collect() const override;

private:
    Options options_;
    mutable Scraper scraper_;
    mutable std::mutex reportLock_;
    mutable std::string reported_;  // the name of the cause last told; "" while whole
};

}  // namespace bmcexport

#endif
