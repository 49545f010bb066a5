// The life of remote sessions as a fleet's network treats an exporter,
// through the real program, each target a relay of its own in front of
// ipmi_sim (each datagram held 2.5 ms each way):
//   1. loss: whole scrapes, scrape times and how far each ends past its
//      deadline (X-Prometheus-Scrape-Timeout-Seconds: 4, a deadline of
//      3.6 s) with 1%, 5% and 20% of the datagrams lost each way, and over
//      a silent wire; warm targets scraped again and again (1.1 s apart, so
//      that each scrape's first question probes its session, as at longer
//      intervals) and cold ones (a target's first scrape: the session's open
//      and the records' first read); ipmi_exporter through the same wires;
//   2. sessions opened per target per hour at intervals of 5, 15, 60 and
//      120 s and module timeouts of 1, 4 and 20 s, counted at each target's
//      relay (its Open Session requests), in real time against ipmi_sim,
//      which drops a session idle for 30 s; ipmi_exporter's beside; and what
//      the keepalives cost on the wire against a session reopened for each
//      scrape that follows a drop.
//
//   life_bench [MINUTES [SCRAPES [COLD [PARTS]]]]   (defaults 6, 150, 25 and loss,opens)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "daemon_fixture.h"
#include "peer_fixture.h"
#include "udp_relay.h"
#include "vantix_test_paths.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& why) {
    std::fprintf(stderr, "life_bench: %s\n", why.c_str());
    std::exit(1);
}

constexpr int kWireDelayUs = 2500;
constexpr double kDeadlineMs = 3600;  // X-Prometheus-Scrape-Timeout-Seconds: 4, less a tenth

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(std::ceil(p * v.size())) - (p > 0 ? 1 : 0));
    return v[i];
}

struct Credentials {
    std::string user, password;
};

Credentials Of(const bb::Sim& sim) {
    return {FirstLine(bb::ReadFile(sim.dir() + "/user")), bb::ReadFile(sim.dir() + "/password")};
}

// Ours: the real program with a module file.
struct Ours {
    Ours(const std::string& dir, const std::string& modules) : log(dir + "/bmcexporter.log") {
        const std::string path = dir + "/remote.yml";
        std::ofstream(path) << modules;
        chmod(path.c_str(), 0600);
        port = peer::FreePort();
        child = std::make_unique<peer::Child>(
            std::vector<std::string>{BMCEXPORTER_BIN, "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                     "--config.file=" + path, "--remote.allow=127.0.0.0/8"},
            std::vector<std::string>{}, log);
        if (!bb::WaitFor([&] { return bb::ReadFile(log).find(" msg=\"serving ") != std::string::npos; }, 10000))
            Die("bmcexporter did not start: " + bb::ReadFile(log));
    }
    std::string log;
    int port = 0;
    std::unique_ptr<peer::Child> child;
};

// ipmi_exporter in remote mode.
struct Theirs {
    Theirs(const std::string& dir, const std::string& modules) : home(dir + "/peer") {
        mkdir(home.c_str(), 0700);
        std::ofstream(home + "/ipmi.yml") << modules;
        port = peer::FreePort();
        child = std::make_unique<peer::Child>(
            std::vector<std::string>{"prometheus-ipmi-exporter", "--config.file=" + home + "/ipmi.yml",
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port)},
            std::vector<std::string>{"HOME=" + home}, home + "/log");
    }
    std::string home;
    int port = 0;
    std::unique_ptr<peer::Child> child;
};

std::string OurModule(const std::string& name, const Credentials& c, int timeoutMs) {
    return "  " + name + ":\n    user: " + c.user + "\n    pass: " + c.password +
           "\n    driver: LAN_2_0\n    privilege: admin\n    workaround_flags: [opensesspriv]\n    timeout: " +
           std::to_string(timeoutMs) + "\n    collectors: [ipmi, bmc, chassis]\n";
}

std::string TheirModule(const std::string& name, const Credentials& c, int timeoutMs) {
    return "  " + name + ":\n    user: \"" + c.user + "\"\n    pass: \"" + c.password +
           "\"\n    driver: \"LAN_2_0\"\n    privilege: \"admin\"\n    workaround_flags: [\"opensesspriv\"]\n"
           "    timeout: " +
           std::to_string(timeoutMs) + "\n    collectors: [ipmi, bmc, chassis]\n";
}

struct Scraped {
    double ms = 0;
    bool fWhole = false;
    std::string notUp;  // the collectors whose ipmi_up was not 1, or the HTTP status
};

Scraped ScrapeOnce(int port, const std::string& path, const std::string& timeoutHeader, int waitMs = 60000) {
    const peer::HttpAnswer a = peer::Get(port, path, waitMs, {"X-Prometheus-Scrape-Timeout-Seconds: " + timeoutHeader});
    Scraped s;
    s.ms = a.seconds * 1000;
    const std::vector<peer::Sample> up = peer::Select(peer::Parse(a.body), "ipmi_up");
    s.fWhole = a.status == 200 && !up.empty() &&
               std::all_of(up.begin(), up.end(), [](const peer::Sample& x) { return x.value == 1; });
    if (a.status != 200) s.notUp = "HTTP " + std::to_string(a.status);
    for (const peer::Sample& x : up)
        if (x.value != 1) s.notUp += " " + (x.labels.count("collector") != 0 ? x.labels.at("collector") : x.name);
    return s;
}

std::string Path(int relayPort, const std::string& module) {
    return "/ipmi?target=127.0.0.1:" + std::to_string(relayPort) + "&module=" + module;
}

RelayFaults LossOf(double fraction, std::uint32_t seed) {
    RelayFaults f;
    f.silence = fraction >= 1;
    f.dropFraction = fraction < 1 ? fraction : 0;
    f.seed = seed;
    return f;
}

std::unique_ptr<UdpRelay> LossyRelay(const bb::Sim& sim, double fraction, std::uint32_t seed) {
    auto relay = std::make_unique<UdpRelay>(std::stoi(sim.port()), kWireDelayUs);
    relay->SetFaults(RelayDirection::kToBmc, LossOf(fraction, seed));
    relay->SetFaults(RelayDirection::kFromBmc, LossOf(fraction, seed + 7919));
    return relay;
}

struct Figures {
    int whole = 0;
    std::vector<double> ms;
    std::vector<double> past;   // how far each scrape ended past the deadline, 0 when it did not
    std::string firstNotWhole;  // what the first scrape that was not whole lacked, and when it ended
    void Add(const Scraped& s) {
        if (!s.fWhole && firstNotWhole.empty()) {
            char sz[160];
            std::snprintf(sz, sizeof sz, "scrape %zu (%.0f ms):%s", ms.size(), s.ms, s.notUp.c_str());
            firstNotWhole = sz;
        }
        whole += s.fWhole;
        ms.push_back(s.ms);
        past.push_back(std::max(0.0, s.ms - kDeadlineMs));
    }
};

void PrintRow(const char* who, const char* what, const Figures& f) {
    std::printf(
        "  %-14s %-6s whole %5.1f%% of %3zu   p50 %6.0f ms  p99 %6.0f ms  max %6.0f ms   past the deadline: "
        "p99 %5.1f ms, max %5.1f ms\n",
        who, what, f.ms.empty() ? 0.0 : 100.0 * f.whole / static_cast<double>(f.ms.size()), f.ms.size(),
        Percentile(f.ms, 0.5), Percentile(f.ms, 0.99), Percentile(f.ms, 1.0), Percentile(f.past, 0.99),
        Percentile(f.past, 1.0));
    if (!f.firstNotWhole.empty()) std::printf("  %-21s first not whole: %s\n", "", f.firstNotWhole.c_str());
}

// Part 1. True when a figure misses its target.
bool Loss(const std::string& dir, int scrapes, int cold, bool fTheirs) {
    const double levels[] = {0.01, 0.05, 0.20, 1.0};
    constexpr std::size_t n = sizeof levels / sizeof levels[0];
    // ipmi_exporter's BMCs apart from ours: two readers of one BMC's
    // records at once cancel each other's reservations, which is no fault
    // of the wire's.
    std::vector<std::unique_ptr<bb::Sim>> sims, theirSims;
    std::string ours = "modules:\n", theirs = "modules:\n";
    for (std::size_t i = 0; i < n; ++i) {
        sims.push_back(std::make_unique<bb::Sim>("vantix.emu"));
        ours += OurModule("m" + std::to_string(i), Of(*sims[i]), 20000);
        if (!fTheirs) continue;
        theirSims.push_back(std::make_unique<bb::Sim>("vantix.emu"));
        theirs += TheirModule("m" + std::to_string(i), Of(*theirSims[i]), 3600);
    }
    Ours exporter(dir, ours);
    Theirs peer(dir, theirs);
    if (fTheirs && !peer::WaitHttp(peer.port, "/metrics", 30000)) Die("ipmi_exporter did not answer");
    std::vector<Figures> warm(n), coldFigures(n), theirsFigures(n);
    std::vector<std::thread> threads;
    std::mutex lock;
    for (std::size_t i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            const std::string module = "m" + std::to_string(i);
            const auto relay = LossyRelay(*sims[i], levels[i], static_cast<std::uint32_t>(i + 1));
            std::vector<std::unique_ptr<UdpRelay>> colds;
            const Clock::time_point t0 = Clock::now();
            for (int s = 0; s < scrapes; ++s) {
                std::this_thread::sleep_until(t0 + std::chrono::milliseconds(1100) * s);
                const Scraped w = ScrapeOnce(exporter.port, Path(relay->port(), module), "4");
                Scraped c;
                const bool fCold = s < cold && levels[i] < 1;
                if (fCold) {
                    colds.push_back(LossyRelay(*sims[i], levels[i], static_cast<std::uint32_t>(100 * i + s + 11)));
                    c = ScrapeOnce(exporter.port, Path(colds.back()->port(), module), "4");
                }
                std::lock_guard<std::mutex> hold(lock);
                warm[i].Add(w);
                if (fCold) coldFigures[i].Add(c);
            }
        });
        // ipmi_exporter, one scrape at a time: each of its collectors a
        // FreeIPMI process with a session of its own.
        if (!fTheirs) continue;
        threads.emplace_back([&, i] {
            const auto relay = LossyRelay(*theirSims[i], levels[i], static_cast<std::uint32_t>(i + 31));
            const int theirScrapes = std::max(10, scrapes / 8);
            for (int s = 0; s < theirScrapes; ++s) {
                const Scraped t = ScrapeOnce(peer.port, Path(relay->port(), "m" + std::to_string(i)), "4", 30000);
                std::lock_guard<std::mutex> hold(lock);
                theirsFigures[i].Add(t);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    std::printf(
        "\n1. Scrapes over a lossy wire (deadline %.0f ms; \"past\" is how far a scrape ended past it, as its "
        "client saw it):\n",
        kDeadlineMs);
    bool fMissed = false;
    double worstPast = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char title[48];
        if (levels[i] < 1)
            std::snprintf(title, sizeof title, "%.0f%% lost each way", levels[i] * 100);
        else
            std::snprintf(title, sizeof title, "silent");
        std::printf(" %s\n", title);
        PrintRow("bmcexporter", "warm", warm[i]);
        if (!coldFigures[i].ms.empty()) PrintRow("bmcexporter", "cold", coldFigures[i]);
        if (fTheirs) PrintRow("ipmi_exporter", "", theirsFigures[i]);
        worstPast = std::max({worstPast, Percentile(warm[i].past, 1.0), Percentile(coldFigures[i].past, 1.0)});
        // Every warm scrape whole at 1% and 5%; at 20%, what a session's
        // occasional new open (at the settings' 500 ms a handshake try)
        // leaves: nearly all.
        const double warmWhole = warm[i].ms.empty() ? 0 : static_cast<double>(warm[i].whole) / warm[i].ms.size();
        if (levels[i] <= 0.05 && warmWhole < 1) fMissed = true;
        if (levels[i] > 0.05 && levels[i] < 1 && warmWhole < 0.97) fMissed = true;
    }
    std::printf("  %-62s %8.1f   target %-8s %s\n", "longest a scrape of ours ended past its deadline (ms)", worstPast,
                "<= 50", worstPast <= 50 ? "met" : "MISSED");
    return fMissed || worstPast > 50;
}

// Part 2. True when a figure misses its target.
bool Opens(const std::string& dir, int minutes) {
    const int intervals[] = {5, 15, 60, 120};
    const int timeouts[] = {1000, 4000, 20000};
    // Twelve targets on one sim: one reservation of its records for all,
    // since each BMC would have its own, and twelve would cancel each
    // other's as they read.
    testsupport::SimOptions shared;
    shared.fModule = true;
    shared.values = {"sdr_shared_reservation=1"};
    bb::Sim sim(shared);
    const Credentials c = Of(sim);
    std::string ours = "modules:\n";
    for (int t : timeouts) ours += OurModule("t" + std::to_string(t), c, t);
    mkdir((dir + "/opens").c_str(), 0700);
    Ours exporter(dir + "/opens", ours);
    struct Config {
        int interval = 0, timeoutMs = 0;
        std::unique_ptr<UdpRelay> relay;
        long opens = 0, scrapes = 0, whole = 0;
        long inScrapes = 0;         // datagrams to the BMC during the scrapes after the first
        long total = 0;             // and in all after the first scrape
        std::string firstNotWhole;  // what the first scrape that was not whole lacked
    };
    std::vector<Config> configs;
    for (int i : intervals)
        for (int t : timeouts) {
            Config k;
            k.interval = i;
            k.timeoutMs = t;
            k.relay = std::make_unique<UdpRelay>(std::stoi(sim.port()), kWireDelayUs);
            configs.push_back(std::move(k));
        }
    const auto runFor = std::chrono::minutes(minutes);
    std::vector<std::thread> threads;
    threads.reserve(configs.size());
    const Clock::time_point t0 = Clock::now();
    for (Config& k : configs) {
        threads.emplace_back([&] {
            // Prometheus's scrape timeout: its default, 10 s, below the
            // interval; at 5 s, 4.
            const std::string header = k.interval > 5 ? "10" : "4";
            const std::string path = Path(k.relay->port(), "t" + std::to_string(k.timeoutMs));
            long afterFirst = 0, opensAfterFirst = 0;
            for (int s = 0;; ++s) {
                const Clock::time_point due = t0 + std::chrono::seconds(k.interval) * s;
                if (due - t0 > runFor) break;
                std::this_thread::sleep_until(due);
                const long before = k.relay->Requests();
                const Scraped x = ScrapeOnce(exporter.port, path, header);
                if (s == 0) {
                    afterFirst = k.relay->Requests();
                    opensAfterFirst = k.relay->Opens();
                } else {
                    k.inScrapes += k.relay->Requests() - before;
                }
                ++k.scrapes;
                k.whole += x.fWhole;
                if (!x.fWhole && k.firstNotWhole.empty())
                    k.firstNotWhole = "scrape " + std::to_string(s) + ":" + x.notUp;
            }
            k.total = k.relay->Requests() - afterFirst;
            k.opens = k.relay->Opens() - opensAfterFirst;
        });
    }
    for (std::thread& t : threads) t.join();
    const double hours = std::chrono::duration<double>(Clock::now() - t0).count() / 3600;

    // ipmi_exporter's: its sessions a scrape, whatever the interval.
    double theirsPerScrape = 0;
    {
        Theirs peer(dir, "modules:\n" + TheirModule("p", c, 4000));
        UdpRelay relay(std::stoi(sim.port()), kWireDelayUs);
        if (!peer::WaitHttp(peer.port, Path(relay.port(), "p"), 30000)) Die("ipmi_exporter did not answer");
        const long before = relay.Opens();
        for (int i = 0; i < 3; ++i) ScrapeOnce(peer.port, Path(relay.port(), "p"), "4", 30000);
        theirsPerScrape = static_cast<double>(relay.Opens() - before) / 3;
    }
    // What an open costs on the wire: the handshake's five requests (Get
    // Channel Authentication Capabilities, Open Session, RAKP 1 and 3, Set
    // Session Privilege Level) and Get Session Info after it.
    constexpr double kOpenRequests = 6;

    std::printf(
        "\n2. Sessions opened per target per hour after the first, counted at the relay, over %.1f minutes in "
        "real time (ipmi_sim drops a session idle for 30 s):\n",
        hours * 60);
    std::printf("  %-9s %-8s %7s %7s %13s %14s %15s %14s %15s\n", "interval", "timeout", "scrapes", "whole",
                "opens/hour", "keepalives/h", "to BMC/hour", "reopen: opens", "reopen: to BMC");
    bool fMissed = false;
    double worst = 0;
    for (const Config& k : configs) {
        const double perHour = static_cast<double>(k.opens) / hours;
        const double scrapesPerHour = 3600.0 / k.interval;
        const double perScrape =
            k.scrapes > 1 ? static_cast<double>(k.inScrapes) / static_cast<double>(k.scrapes - 1) : 0;
        const double keepalives = static_cast<double>(k.total - k.inScrapes) / hours;
        // Without keepalives, a session idle past the sim's 30 s is gone at
        // every scrape: a new one each, with its handshake.
        const bool fDropped = k.interval > 30;
        const double reopens = fDropped ? scrapesPerHour : 0;
        std::printf("  %5d s   %5d ms %7ld %6.0f%% %13.1f %14.0f %15.0f %14.0f %15.0f\n", k.interval, k.timeoutMs,
                    k.scrapes, 100.0 * static_cast<double>(k.whole) / static_cast<double>(k.scrapes), perHour,
                    keepalives, static_cast<double>(k.total) / hours, reopens,
                    scrapesPerHour * perScrape + reopens * kOpenRequests);
        worst = std::max(worst, perHour);
        if (k.whole != k.scrapes) fMissed = true;
        if (!k.firstNotWhole.empty()) std::printf("            not whole first at %s\n", k.firstNotWhole.c_str());
    }
    std::printf(
        "  ipmi_exporter: %.1f sessions a scrape, so %.0f, %.0f, %.0f and %.0f opens an hour at 5, 15, 60 "
        "and 120 s, whatever the timeout\n",
        theirsPerScrape, theirsPerScrape * 720, theirsPerScrape * 240, theirsPerScrape * 60, theirsPerScrape * 30);
    std::printf("  %-62s %8.2f   target %-8s %s\n", "most opens per target per hour after the first, any interval",
                worst, "<= 1", worst <= 1 ? "met" : "MISSED");
    return fMissed || worst > 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each part as it ends, also into a file
    const auto number = [&](int i, int fallback, int least) {
        return argc > i ? std::max(least, static_cast<int>(std::strtol(argv[i], nullptr, 10))) : fallback;
    };
    const int minutes = number(1, 6, 1), scrapes = number(2, 150, 10), cold = number(3, 25, 0);
    char tmpl[] = "/tmp/life-bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Die("mkdtemp");
    const std::string dir = tmpl;
    const std::string parts = argc > 4 ? argv[4] : "loss,opens";
    bool fMissed = false;
    if (parts.find("loss") != std::string::npos)
        fMissed = Loss(dir, scrapes, cold, parts.find("ours-only") == std::string::npos);
    if (parts.find("opens") != std::string::npos) fMissed = Opens(dir, minutes) || fMissed;
    return fMissed ? 1 : 0;
}
