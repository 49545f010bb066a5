// Prometheus's scrapes of many targets through one exporter, as its scrape
// loops make them: each target once an interval at an offset of its own
// (spread at random over the interval, as Prometheus spreads them by a hash),
// with its X-Prometheus-Scrape-Timeout-Seconds and Accept-Encoding: gzip,
// over kept-alive connections taken from a pool that opens another when
// every idle one is in use; a scrape that has no answer by its timeout is
// given up and its connection closed, as Prometheus does.
//
//   ScrapeLoad load(exporterPort, paths, {.intervalMs = 15000, .timeoutMs = 10000});
//   load.Start();
//   ... load.Records() ...   // every scrape that ended so far
//   load.Stop();
//
// A scrape is whole when it got 200 and its text says ipmi_up 1 for
// expectedUp collectors and 0 for none. One thread, an epoll loop.
#ifndef VANTIX_BENCH_EXPORTER_SCRAPE_LOAD_H
#define VANTIX_BENCH_EXPORTER_SCRAPE_LOAD_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct LoadSettings {
    int intervalMs = 15000;
    int timeoutMs = 10000;
    int expectedUp = 5;  // collectors of each scrape
    std::uint32_t seed = 1;
    std::size_t maxIdle = 1000;  // kept-alive connections at most, as Prometheus keeps them
};

struct ScrapeRecord {
    std::size_t target = 0;
    double startSeconds = 0;  // since Start()
    double seconds = 0;       // to the whole answer, or to the give-up
    int status = 0;           // 0: no answer (timed out, connection lost)
    bool fWhole = false;
};

class ScrapeLoad {
public:
    ScrapeLoad(int port, std::vector<std::string> paths, const LoadSettings& settings);
    ~ScrapeLoad();
    ScrapeLoad(const ScrapeLoad&) = delete;
    ScrapeLoad& operator=(const ScrapeLoad&) = delete;

    void Start();
    void Stop();
    std::vector<ScrapeRecord> Records() const;
    // Connections opened so far.
    long Connections() const;

private:
    class Loop;
    std::unique_ptr<Loop> loop_;
    std::thread thread_;
};

#endif
