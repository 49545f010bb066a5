// How far past its deadline a remote scrape of a dead BMC ends: the real
// bmcexporter, BMCs that answer nothing (an ipmi_sim behind relays that
// pass nothing to it), scraped over kept-alive connections as Prometheus
// scrapes, for each way the deadline is set (the module's timeout alone,
// or Prometheus's header shorter than it). The end is taken at the client,
// from the request's first byte to the answer's last, so that everything
// of ours is in it. Target: every scrape ends at most 50 ms past its
// deadline.
//
//   deadline_bench [SCRAPES]     (default 100 for each case)
//
// Runs inside the sandbox (bench/bmcexporter/run-deadline.sh).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "http_client.h"
#include "udp_relay.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchweb::Connection;
using benchweb::Die;

struct Case {
    const char* module;
    int timeoutMs;
    const char* header;  // X-Prometheus-Scrape-Timeout-Seconds, or "" for none
    int deadlineMs;      // the shorter of the timeout and the header less its tenth
};

const Case kCases[] = {
    {"half", 500, "", 500},
    {"header", 30000, "1", 900},
    {"four", 4000, "", 4000},
    {"prometheus", 20000, "4", 3600},
};

// Scrapes side by side, each on its own dead BMC: as many as the exporter
// runs at once by default, so that none waits for a turn.
constexpr int kSideBySide = 8;

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    const int scrapes = argc > 1 ? std::max(kSideBySide, static_cast<int>(std::strtol(argv[1], nullptr, 10))) : 100;
    bb::Sim sim("vantix.emu");
    std::vector<std::unique_ptr<UdpRelay>> dead;
    RelayFaults silence;
    silence.silence = true;
    for (int i = 0; i < kSideBySide; ++i) {
        dead.push_back(std::make_unique<UdpRelay>(std::stoi(sim.port()), 0));
        dead.back()->SetFaults(RelayDirection::kToBmc, silence);
    }
    std::string modules = "modules:\n";
    for (const Case& c : kCases)
        modules += std::string("  ") + c.module +
                   ":\n    user: nobody\n    pass: nothing\n    timeout: " + std::to_string(c.timeoutMs) +
                   "\n    collectors: [ipmi, bmc, chassis, dcmi, sel]\n";
    const std::string file = "/tmp/deadline-modules.yml";
    std::ofstream(file) << modules;
    chmod(file.c_str(), 0600);
    benchweb::Exporter ours({"--config.file=" + file, "--remote.allow=127.0.0.0/8"}, "/tmp/deadline-bench.log");

    bool fMissed = false;
    std::printf("%-12s %10s %8s %12s %12s   %s\n", "deadline", "set by", "scrapes", "p99 past ms", "max past ms",
                "target max <= 50 ms");
    for (const Case& c : kCases) {
        std::vector<std::vector<double>> past(kSideBySide);
        std::vector<std::thread> threads;
        threads.reserve(kSideBySide);
        for (int t = 0; t < kSideBySide; ++t)
            threads.emplace_back([&, t] {
                Connection conn(ours.port, nullptr);
                const std::string more =
                    *c.header != '\0' ? std::string("X-Prometheus-Scrape-Timeout-Seconds: ") + c.header + "\r\n" : "";
                const std::string path =
                    "/ipmi?target=127.0.0.1:" + std::to_string(dead[t]->port()) + "&module=" + c.module;
                for (int i = t; i < scrapes; i += kSideBySide) {
                    const auto t0 = Clock::now();
                    conn.Get(more, path);
                    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                    past[static_cast<std::size_t>(t)].push_back(ms - c.deadlineMs);
                }
            });
        for (std::thread& t : threads) t.join();
        std::vector<double> all;
        for (const auto& v : past) all.insert(all.end(), v.begin(), v.end());
        const double worst = *std::max_element(all.begin(), all.end());
        const bool fMet = worst <= 50;
        fMissed |= !fMet;
        std::printf("%-12s %10s %8zu %12.1f %12.1f   %s\n", (std::to_string(c.deadlineMs) + " ms").c_str(),
                    *c.header != '\0' ? "header" : "timeout", all.size(), Percentile(all, 0.99), worst,
                    fMet ? "met" : "MISSED");
    }
    long sent = 0;
    for (const auto& r : dead) sent += r->Requests();
    if (sent == 0) Die("no scrape tried its BMC");
    return fMissed ? 1 : 0;
}
