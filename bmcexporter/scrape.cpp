#include "scrape.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <prometheus/text_serializer.h>

namespace bmcexport {

namespace {

constexpr size_t kMaxIdleClients = 16;
constexpr const char* kFirstCollector = "ipmi";

// The scrape's own series, after every collector has run.
void AddMetaMetrics(Families* families, std::vector<CollectorRun> runs, double seconds) {
    // By name, as ipmi_exporter lists them, whatever order they ran in.
    std::sort(runs.begin(), runs.end(), [](const CollectorRun& a, const CollectorRun& b) { return a.name < b.name; });
    for (const CollectorRun& run : runs)
        families->Add("ipmi_up", "'1' if a scrape of the IPMI device was successful, '0' otherwise.", run.fUp ? 1 : 0,
                      {{"collector", run.name}});
    families->Add("ipmi_scrape_duration_seconds", "Returns how long the scrape took to complete in seconds.", seconds,
                  {});
}

}  // namespace

// Clients of the service, each with its reply FIFO already made, kept
// between scrapes; a link holds one for its scrape and gives it back.
class Scraper::ClientPool {
public:
    explicit ClientPool(const Options& options) : options_(options) {}

    std::unique_ptr<bmcclient::Link> MakeLink() {
        std::unique_ptr<bmcclient::Client> client;
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (!idle_.empty()) {
                client = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        if (!client) {
            client =
                std::make_unique<bmcclient::Client>(options_.requestPipe, options_.requestTimeoutMs, options_.tmpBase);
            client->UseRequestDescriptor(options_.requestFd);
            client->SetCancelDescriptor(options_.cancelFd);
        }
        return std::make_unique<PooledLink>(*this, std::move(client));
    }

private:
    class PooledLink final : public bmcclient::Link {
    public:
        PooledLink(ClientPool& owner, std::unique_ptr<bmcclient::Client> client)
            : owner_(owner), client_(std::move(client)) {}
        ~PooledLink() override { owner_.Release(std::move(client_)); }
        PooledLink(const PooledLink&) = delete;
        PooledLink& operator=(const PooledLink&) = delete;
        bmcclient::Result Send(const RequestBlock& rq, int timeoutMs) override {
            client_->SetTimeout(timeoutMs);
            return client_->Send(rq);
        }
        bmcclient::Result Wait(ResponseBlock* rsp) override { return client_->Wait(rsp); }
        int LastErrno() const override { return client_->LastErrno(); }

    private:
        ClientPool& owner_;
        std::unique_ptr<bmcclient::Client> client_;
    };

    void Release(std::unique_ptr<bmcclient::Client> client) {
        std::lock_guard<std::mutex> lock(lock_);
        if (idle_.size() < kMaxIdleClients) idle_.push_back(std::move(client));
    }

    const Options& options_;
    std::mutex lock_;
    std::vector<std::unique_ptr<bmcclient::Client>> idle_;
};

SourceMaker PipeSources(bmcclient::LinkFactory links, int requestTimeoutMs, bmcclient::SteadyClock clock) {
    return [links = std::move(links), requestTimeoutMs, clock = std::move(clock)](int boundMs) {
        return std::make_unique<bmcclient::PipeSource>(links, requestTimeoutMs, boundMs, clock);
    };
}

Scraper::Scraper(Options options) : Scraper(std::move(options), nullptr) {}

Scraper::Scraper(Options options, SourceMaker sources, bmcclient::SteadyClock clock)
    : options_(std::move(options)), sources_(std::move(sources)), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
    if (!sources_) {
        clients_ = std::make_unique<ClientPool>(options_);
        sources_ = PipeSources([pool = clients_.get()] { return pool->MakeLink(); }, options_.requestTimeoutMs, clock_);
    }
    for (const auto& entry : Collectors()) {
        const auto it = options_.collectors.find(entry.first);
        const bool fOn = it != options_.collectors.end() ? it->second : entry.second.fDefault;
        if (fOn) collectors_.emplace_back(entry.first, entry.second.make(options_.collect));
    }
    // The sensor walk first: it names every sensor even when the BMC does
    // not answer, and it finds that out at the cost of one wait, after which
    // the other collectors ask nothing of it. Behind another collector's
    // wait on a dead BMC the scrape's bound would cut the walk short.
    std::stable_partition(collectors_.begin(), collectors_.end(),
                          [](const auto& c) { return c.first == kFirstCollector; });
}

Scraper::~Scraper() = default;

ScrapeResult Scraper::Scrape() { return Scrape(options_.scrapeTimeoutMs); }

ScrapeResult Scraper::Scrape(int timeoutMs, double secondsBefore) {
    const auto start = clock_();
    auto secondsSince = [this](std::chrono::steady_clock::time_point t0) {
        return std::chrono::duration<double>(clock_() - t0).count();
    };
    Families families;
    ScrapeResult result;
    bmcclient::SourceHealth health;
    {
        const std::unique_ptr<bmcclient::Source> source = sources_(timeoutMs);
        ScrapeContext ctx(source.get(), &families, &options_.collect);
        for (const auto& c : collectors_) {
            const auto t0 = clock_();
            CollectorRun run;
            run.name = c.first;
            run.fUp = c.second->Update(ctx);
            run.seconds = secondsSince(t0);
            result.runs.push_back(std::move(run));
        }
        health = source->Health();
        result.fUp = !health.fGone && !ctx.IsBmcFailed();
        result.fBmcFailed = ctx.IsBmcFailed();
        for (CollectorRun& run : result.runs) run.fUp = run.fUp && result.fUp;
        for (const CollectorRun& run : result.runs) result.fUp = result.fUp && run.fUp;
        // The source, and with it the service's links, goes back here,
        // before the text is made.
    }
    // The service went away mid-scrape: only the meta metrics are sure.
    if (health.fGone) families.Clear();
    result.fServiceGone = health.fGone;
    result.serviceErrno = health.goneErrno;
    result.fBoundSpent = health.fBoundSpent;
    result.lastFailure = health.lastFailure;
    result.lastErrno = health.lastErrno;
    AddMetaMetrics(&families, result.runs, secondsBefore + secondsSince(start));
    result.families = families.Take();
    return result;
}

ScrapeResult UnaskedScrape(const std::vector<std::string>& collectors, double seconds) {
    ScrapeResult result;
    for (const std::string& name : collectors) result.runs.push_back({name, false, 0});
    Families families;
    AddMetaMetrics(&families, result.runs, seconds);
    result.families = families.Take();
    return result;
}

namespace {

// "1 ms", "8 s".
std::string Duration(int ms) { return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"; }

}  // namespace

bmcclient::Failure ExplainDown(const ScrapeResult& result, const Options& options) {
    const bmcclient::TimeoutHint hint{"--bmccache.timeout", "5s"};
    if (result.fServiceGone)
        return bmcclient::ExplainNoAnswer(options.requestPipe, bmcclient::Result::kNoService, result.serviceErrno,
                                          options.requestTimeoutMs, hint);
    // Checked before the BMC: a question cut short by the bound says
    // nothing about the BMC, however it ended.
    if (result.fBoundSpent)
        return {"SCRAPE_TIMEOUT", "the scrape's own time limit (--scrape.timeout, " +
                                      Duration(options.scrapeTimeoutMs) +
                                      ") ran out before every question was answered, which blames neither the service "
                                      "nor its BMC; give the scrape more time (default 8s, below Prometheus's "
                                      "scrape_timeout)"};
    if (result.fBmcFailed)
        return {"BMC_FAILED", "the service at " + options.requestPipe +
                                  " answers, but its BMC did not answer it; the sensors are exported with NaN. Check "
                                  "that the BMC is powered and reachable (bmcquery sensors names the failure)"};
    if (result.lastFailure != bmcclient::Result::kOk)
        return bmcclient::ExplainNoAnswer(options.requestPipe, result.lastFailure, result.lastErrno,
                                          options.requestTimeoutMs, hint);
    return {"COLLECTOR_FAILED", "a collector failed although the service and its BMC answered; its ipmi_up names it"};
}

std::string RenderText(const std::vector<prometheus::MetricFamily>& families) {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    // prometheus-cpp 1.0 writes a NaN as "Nan"; the text format, and every
    // exporter in Go, write "NaN". A value is the last word of its line,
    // after a blank, and no label value holds a raw line end, so the word
    // can be told apart from the label texts.
    std::string text = out.str();
    for (std::size_t at = text.find(" Nan\n"); at != std::string::npos; at = text.find(" Nan\n", at + 5))
        text.replace(at + 2, 2, "aN");
    return text;
}

}  // namespace bmcexport
