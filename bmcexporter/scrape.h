// scrape: one pass over a BMC's answers, as Prometheus metric families.
//
//   bmcexport::Scraper scraper(options);           // the local bmccache service
//   bmcexport::ScrapeResult result = scraper.Scrape();
//   std::string text = bmcexport::RenderText(result.families);
//
// Each Scrape runs the enabled collectors (collector.h) one after another
// on one source (bmcsource.h) made for it: the local service over its
// pipe, or, for a remote target, the library on that target's system
// object (remote/session.h). Nothing is kept between scrapes but what the
// collectors keep (where the event log was read to, the last FRU read). It
// always adds the meta metrics: ipmi_up{collector="NAME"} for each enabled
// collector, 0 when its part failed, and ipmi_scrape_duration_seconds.
// When the service did not answer (or went away mid-scrape) nothing else
// comes back and every ipmi_up is 0; when the BMC did not answer every
// ipmi_up is 0 too, and the sensors are there with NaN.
//
// A scrape never takes much longer than its bound: every question is
// bounded by what is left of it, and questions that no longer fit are not
// asked.
//
// Scrape may be called from several threads at once.
#ifndef VANTIX_BMCCACHE_EXPORTER_SCRAPE_H
#define VANTIX_BMCCACHE_EXPORTER_SCRAPE_H

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <prometheus/metric_family.h>

#include "bmcclient.h"
#include "bmcexplain.h"
#include "bmcsource.h"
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
    CollectorOptions collect;  // what the collectors are made with
};

// Makes the source of one scrape, bounded by boundMs from its making.
using SourceMaker = std::function<std::unique_ptr<bmcclient::Source>(int boundMs)>;

// Sources over the links that links makes, each question bounded by
// requestTimeoutMs: the service's pipe, or a fake service's links.
SourceMaker PipeSources(bmcclient::LinkFactory links, int requestTimeoutMs, bmcclient::SteadyClock clock = nullptr);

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
// of the server and of --textfile.
bmcclient::Failure ExplainDown(const ScrapeResult& result, const Options& options);

class Scraper {
public:
    // Scrapes of the bmccache service over its request pipe, on clients
    // kept between scrapes.
    explicit Scraper(Options options);
    // Scrapes of the sources that sources makes (a remote BMC's, a fake
    // service's), timed by clock.
    Scraper(Options options, SourceMaker sources, bmcclient::SteadyClock clock = nullptr);
    ~Scraper();
    Scraper(const Scraper&) = delete;
    Scraper& operator=(const Scraper&) = delete;

    ScrapeResult Scrape();
    // Bounded by timeoutMs instead of options.scrapeTimeoutMs: a remote
    // target's, the shorter of its module's and Prometheus's. secondsBefore
    // is what the scrape took before it got here (the wait for its turn, the
    // session's opening): ipmi_scrape_duration_seconds counts it too.
    ScrapeResult Scrape(int timeoutMs, double secondsBefore = 0);

private:
    class ClientPool;

    Options options_;
    std::unique_ptr<ClientPool> clients_;  // the service's, when scraping it
    SourceMaker sources_;
    bmcclient::SteadyClock clock_;
    std::vector<std::pair<std::string, std::unique_ptr<Collector>>> collectors_;
};

// The answer of a scrape that could ask nothing: ipmi_up 0 for each
// collector, and the seconds it took to find that out.
ScrapeResult UnaskedScrape(const std::vector<std::string>& collectors, double seconds = 0);

// The Prometheus text exposition of families.
std::string RenderText(const std::vector<prometheus::MetricFamily>& families);

}  // namespace bmcexport

#endif
