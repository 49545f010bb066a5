// bmcexporter's HTTP front, on the six-sensor fixture:
//
//   1. a scrape (a new connection each, as after a restart of Prometheus)
//      with 1,000 idle and 1,000 slow connections held (one header line a
//      second each), against the same unloaded: median and 99th
//      percentile (target: each within 2x); ipmi_exporter beside it under
//      the same load, for information;
//   2. the exporter's resident size and descriptors with those 2,000 held,
//      the descriptors back to the baseline once they close, and the
//      resident size no larger after a second crowd than after the first;
//   3. resident size after SCRAPES_FOR_MEMORY scrapes over that after
//      1,000 (target: 1.00);
//   4. a kept-alive scrape with every collector off, the server's own cost,
//      and with TLS and basic auth (target: they add at most 0.1 ms), the
//      two taken in alternation so that a loaded machine slows both alike.
//
// Runs inside the sandbox (bench/bmcexporter/run-front.sh).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "collector.h"
#include "daemon_fixture.h"
#include "http_client.h"
#include "peer_fixture.h"
#include "web_fixture.h"

namespace {

using benchweb::Connection;
using benchweb::Die;
using benchweb::Exporter;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

bool Report(const char* what, double value, const char* target, bool fMet) {
    std::printf("%-62s %10.3f   target %-8s %s\n", what, value, target, fMet ? "met" : "MISSED");
    return fMet;
}

int Connect(int port) {
    const int h = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (h < 0 || connect(h, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) Die("connect");
    return h;
}

// Scrapes, each on a new connection, timed.
std::vector<double> FreshScrapes(int port, int n) {
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        Connection(port, nullptr).Get("");
        ms.push_back(Ms(Clock::now() - t0));
    }
    return ms;
}

// The same of ipmi_exporter, whose answers come chunked.
std::vector<double> PeerScrapes(int port, int n, const std::string& target) {
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        const peer::HttpAnswer a = peer::Get(port, target, 30000);
        if (a.status != 200) Die("a scrape of ipmi_exporter failed");
        ms.push_back(a.seconds * 1000);
    }
    return ms;
}

// 1000 idle and 1000 slow connections while fn runs.
template <class Fn>
void UnderLoad(int port, Fn fn) {
    std::vector<int> idle, slow;
    for (int i = 0; i < 1000; ++i) idle.push_back(Connect(port));
    for (int i = 0; i < 1000; ++i) {
        slow.push_back(Connect(port));
        const char start[] = "GET /metrics HTTP/1.1\r\n";
        if (send(slow.back(), start, sizeof(start) - 1, MSG_NOSIGNAL) < 0) Die("send");
    }
    const int hStop = eventfd(0, EFD_CLOEXEC);
    std::thread dripper([&] {
        pollfd p{hStop, POLLIN, 0};
        // One line a second on each: the pace is the attacker's.
        while (poll(&p, 1, 1000) == 0) {
            for (int h : slow) {
                const char line[] = "X-Drip: 1\r\n";
                if (send(h, line, sizeof(line) - 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {}
            }
        }
    });
    fn();
    const uint64_t one = 1;
    if (write(hStop, &one, sizeof(one)) < 0) {}
    dripper.join();
    close(hStop);
    for (int h : idle) close(h);
    for (int h : slow) close(h);
}

// A knob from the environment; fallback when unset.
int EnvInt(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr) return fallback;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (*end != '\0' || v < 0 || v > 100000000) Die(std::string(name) + " must be a whole number");
    return static_cast<int>(v);
}

}  // namespace

int main() {
    const int rounds = EnvInt("ROUNDS", 500);
    const int memScrapes = EnvInt("SCRAPES_FOR_MEMORY", 100000);
    if (rounds < 100 || memScrapes < 2000) Die("ROUNDS >= 100, SCRAPES_FOR_MEMORY >= 2000");
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 16384);
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur < 4096) Die("2,000 connections need the descriptors");
    unlink(bb::kPipe);
    bb::Sim sim;
    bb::ForegroundService daemon;
    if (!bb::WaitServed(30000)) Die("bmccache did not start");
    webfix::Dir dir("front-bench");
    bool fMet = true;

    {
        // All 2,000 held: nothing evicted, nothing timed out.
        Exporter ex({"--web.max-connections=4096", "--web.header-timeout=10m", "--web.idle-timeout=10m"},
                    dir / "loaded.log");
        FreshScrapes(ex.port, 20);  // warm: its clients made
        const long rssBase = bb::ResidentKiB(ex.pid());
        const int fdsBase = bb::OpenDescriptors(ex.pid());
        const std::vector<double> unloaded = FreshScrapes(ex.port, rounds);
        std::vector<double> loaded;
        long rssHeld = 0;
        int fdsHeld = 0;
        UnderLoad(ex.port, [&] {
            bb::WaitFor([&] { return bb::OpenDescriptors(ex.pid()) >= fdsBase + 2000; }, 20000);
            rssHeld = bb::ResidentKiB(ex.pid());
            fdsHeld = bb::OpenDescriptors(ex.pid());
            loaded = FreshScrapes(ex.port, rounds);
        });
        const bool fBack = bb::WaitFor([&] { return bb::OpenDescriptors(ex.pid()) <= fdsBase; }, 20000);
        const long rssAfter = bb::ResidentKiB(ex.pid());
        const double u50 = Percentile(unloaded, 0.5), u99 = Percentile(unloaded, 0.99);
        const double l50 = Percentile(loaded, 0.5), l99 = Percentile(loaded, 0.99);
        std::printf(
            "scrape on a new connection, %d each: unloaded p50 %.3f ms p99 %.3f ms; "
            "1,000 idle + 1,000 slow held: p50 %.3f ms p99 %.3f ms\n",
            rounds, u50, u99, l50, l99);
        fMet &= Report("loaded p50 / unloaded p50", l50 / u50, "<= 2", l50 <= 2 * u50);
        fMet &= Report("loaded p99 / unloaded p99", l99 / u99, "<= 2", l99 <= 2 * u99);
        std::printf(
            "with 2,000 held: resident %ld KiB (baseline %ld), descriptors %d (baseline %d); "
            "after they close: %ld KiB, %d descriptors\n",
            rssHeld, rssBase, fdsHeld, fdsBase, rssAfter, bb::OpenDescriptors(ex.pid()));
        fMet &= Report("descriptors after the 2,000 close / baseline", bb::OpenDescriptors(ex.pid()) * 1.0 / fdsBase,
                       "1.00", fBack);
        // ipmi_exporter beside it, under the same load: for information.
        benchweb::IpmiExporter peer(sim.dir(), "[ipmi, bmc, chassis, dcmi, sel]");
        const std::string target = peer.Target(sim.port());
        const int peerRounds = std::max(20, rounds / 10);
        PeerScrapes(peer.port, 3, target);
        const std::vector<double> peerUnloaded = PeerScrapes(peer.port, peerRounds, target);
        std::vector<double> peerLoaded;
        UnderLoad(peer.port, [&] { peerLoaded = PeerScrapes(peer.port, peerRounds, target); });
        std::printf(
            "prometheus-ipmi-exporter, %d each: unloaded p50 %.3f ms p99 %.3f ms; loaded p50 %.3f ms "
            "p99 %.3f ms (ratios %.2f, %.2f; for information)\n",
            peerRounds, Percentile(peerUnloaded, 0.5), Percentile(peerUnloaded, 0.99), Percentile(peerLoaded, 0.5),
            Percentile(peerLoaded, 0.99), Percentile(peerLoaded, 0.5) / Percentile(peerUnloaded, 0.5),
            Percentile(peerLoaded, 0.99) / Percentile(peerUnloaded, 0.99));
        // What the first crowd left is kept for the next (the reactor keeps
        // each socket's state for reuse, among the freed pages): a second
        // crowd must find it, not add to it.
        std::printf("%-62s %10.3f   (for information)\n", "resident after the 2,000 close / baseline",
                    static_cast<double>(rssAfter) / static_cast<double>(rssBase));
        UnderLoad(ex.port,
                  [&] { bb::WaitFor([&] { return bb::OpenDescriptors(ex.pid()) >= fdsBase + 2000; }, 20000); });
        bb::WaitFor([&] { return bb::OpenDescriptors(ex.pid()) <= fdsBase; }, 20000);
        const long rssAgain = bb::ResidentKiB(ex.pid());
        fMet &= Report("resident after a second 2,000 / after the first (+2%)",
                       static_cast<double>(rssAgain) / static_cast<double>(rssAfter), "1.00",
                       rssAgain <= rssAfter + rssAfter / 50);
    }
    {
        Exporter ex({}, dir / "memory.log");
        Connection c(ex.port, nullptr);
        for (int i = 0; i < 1000; ++i) c.Get("");
        const long rss1k = bb::ResidentKiB(ex.pid());
        for (int i = 1000; i < memScrapes; ++i) c.Get("");
        const long rssMany = bb::ResidentKiB(ex.pid());
        std::printf("resident after 1,000 scrapes %ld KiB, after %d %ld KiB\n", rss1k, memScrapes, rssMany);
        fMet &= Report("resident after many scrapes / after 1,000", static_cast<double>(rssMany) / rss1k, "1.00",
                       rssMany <= rss1k);
    }
    {
        std::vector<std::string> none;
        for (const auto& c : bmcexport::Collectors()) none.push_back("--no-collector." + c.first);
        std::vector<std::string> secureArgs = none;
        secureArgs.push_back(
            "--web.config.file=" +
            dir.Write("secure.yml", webfix::WebYaml(dir, true, "prom", webfix::Bcrypt("s3cret-pass")), 0600));
        webfix::MakePki(dir);
        Exporter plain(none, dir / "plain.log");
        Exporter secure(secureArgs, dir / "secure.log");
        SSL_CTX* tls = benchweb::ClientTls(dir / "ca.crt");
        const std::string auth = benchweb::kAuthHeader;
        Connection p(plain.port, nullptr), s(secure.port, tls);
        for (int i = 0; i < 20; ++i) {
            p.Get("");
            s.Get(auth);
        }
        std::vector<double> plainMs, secureMs;
        for (int i = 0; i < rounds * 4; ++i) {
            const auto t0 = Clock::now();
            p.Get("");
            const auto t1 = Clock::now();
            s.Get(auth);
            plainMs.push_back(Ms(t1 - t0));
            secureMs.push_back(Ms(Clock::now() - t1));
        }
        SSL_CTX_free(tls);
        const double pm = Percentile(plainMs, 0.5), sm = Percentile(secureMs, 0.5);
        std::printf(
            "kept-alive scrape, every collector off (the server's own cost): plain %.3f ms, "
            "TLS and basic auth %.3f ms (medians of %d)\n",
            pm, sm, rounds * 4);
        fMet &= Report("what TLS and basic auth add (ms)", sm - pm, "<= 0.1", sm - pm <= 0.1);
    }
    return fMet ? 0 : 1;
}
