// Remote targets: bmcexporter's warm sessions against ipmi_exporter's
// remote mode (a fresh FreeIPMI process, and session, per collector and
// scrape), on one simulated BMC with the modern fixture and the collectors
// both have, in one run:
//   - one scrape through a UDP relay that holds each datagram 2.5 ms each
//     way (5 ms a command), with the datagrams each sends to the BMC;
//   - sessions opened (client sockets at the relay) over many scrapes;
//   - CPU a scrape over many scrapes on the loopback: ours in this process,
//     theirs the exporter's with every process it started.
// Ours is the session pool in process, without the HTTP front (whose own
// cost bench_bmcexporter_tls measures).
//
//   - each of many simulated BMCs kept warm: memory and descriptors each.
//
//   remote_bench [SCRAPES [TARGETS]]      (defaults 200 and 100)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "maker.h"
#include "peer_fixture.h"
#include "pool.h"
#include "sysmgmt.h"
#include "udp_relay.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& why) {
    std::fprintf(stderr, "remote_bench: %s\n", why.c_str());
    std::exit(1);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

const std::vector<std::string> kCollectors = {"ipmi", "bmc", "chassis", "dcmi", "sel"};

struct Credentials {
    std::string user, password;
};

Credentials Of(const bb::Sim& sim) {
    return {bb::Lines(bb::ReadFile(sim.dir() + "/user")).at(0), bb::ReadFile(sim.dir() + "/password")};
}

// ipmi_exporter in remote mode with the same settings and collectors.
struct Theirs {
    explicit Theirs(const Credentials& c) {
        char dir[] = "/tmp/peer-home.XXXXXX";
        if (mkdtemp(dir) == nullptr) Die("mkdtemp");
        home = dir;
        std::ofstream(home + "/ipmi.yml")
            << "modules:\n  sim:\n    user: \"" << c.user << "\"\n    pass: \"" << c.password
            << "\"\n    driver: \"LAN_2_0\"\n    privilege: \"admin\"\n"
               "    workaround_flags: [\"opensesspriv\"]\n"
               "    collectors: [ipmi, bmc, chassis, dcmi, sel]\n";
        port = peer::FreePort();
        child = std::make_unique<peer::Child>(
            std::vector<std::string>{"prometheus-ipmi-exporter", "--config.file=" + home + "/ipmi.yml",
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port)},
            std::vector<std::string>{"HOME=" + home}, home + "/log");
    }
    std::string Path(int bmcPort) const { return "/ipmi?target=127.0.0.1:" + std::to_string(bmcPort) + "&module=sim"; }
    double ScrapeMs(int bmcPort) const {
        const peer::HttpAnswer a = peer::Get(port, Path(bmcPort), 60000);
        if (a.status != 200) Die("ipmi_exporter's scrape failed");
        return a.seconds * 1000;
    }
    // CPU seconds of the exporter and of every child it reaped.
    double CpuSeconds() const {
        std::ifstream in("/proc/" + std::to_string(child->pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::vector<std::string> f((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
        // utime, stime, cutime, cstime: fields 14 to 17, from field 3 here.
        double ticks = 0;
        for (int i = 11; i <= 14; ++i) ticks += std::stod(f.at(static_cast<std::size_t>(i)));
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::string home;
    int port = 0;
    std::unique_ptr<peer::Child> child;
};

// Ours: the session pool, counting the sessions it opens.
struct Ours {
    explicit Ours(const Credentials& c) {
        module.name = "sim";
        module.user = c.user;
        module.password = c.password;
        module.driver = bmcexport::Driver::kLan20;
        module.privilege = bmcexport::Privilege::kAdmin;
        module.timeoutMs = 10000;
        module.collectors = kCollectors;
        module.workaroundFlags = {"opensesspriv"};
        pool = std::make_unique<bmcexport::SessionPool>(
            [this](const bmcexport::Target& t, const bmcexport::RemoteModule& m, const bmcexport::CallBound& bound,
                   std::string* pWhy) {
                ++opened;
                return bmcexport::MakeRemoteSystem(t, m, bound, pWhy);
            },
            bmcexport::PoolLimits{});
    }
    double ScrapeMs(int bmcPort) {
        const auto t0 = Clock::now();
        std::string why;
        const bmcexport::ScrapeResult r =
            pool->Scrape({"127.0.0.1", static_cast<std::uint16_t>(bmcPort)}, module, 10000, &why);
        if (!r.fUp) Die("our scrape failed: " + why);
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    static double CpuSeconds() {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    bmcexport::RemoteModule module;
    std::unique_ptr<bmcexport::SessionPool> pool;
    std::atomic<int> opened{0};
};

void Report(const char* what, double value, const char* target, bool fMet) {
    std::printf("%-62s %8.2f   target %-8s %s\n", what, value, target, fMet ? "met" : "MISSED");
}

long ResidentKiB() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long OpenDescriptors() {
    long n = 0;
    for (int h = 0; h < 65536; ++h) n += fcntl(h, F_GETFD) != -1;
    return n;
}

// n simulated BMCs, each a target of its own, scraped in three rounds by one
// pool: every scrape whole, and what each warm target costs in memory and
// descriptors. True when a target is missed.
bool WarmTargets(int n) {
    std::vector<std::unique_ptr<bb::Sim>> sims;
    sims.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) sims.push_back(std::make_unique<bb::Sim>("vantix.emu"));
    Ours ours(Of(*sims[0]));
    const long kib0 = ResidentKiB(), fds0 = OpenDescriptors();
    int whole = 0, asked = 0;
    const auto t0 = Clock::now();
    for (int round = 0; round < 3; ++round)
        for (const auto& sim : sims) {
            ours.module.user = Of(*sim).user;
            ours.module.password = Of(*sim).password;
            ours.module.collectors = {"ipmi", "bmc", "chassis"};
            std::string why;
            const bmcexport::ScrapeResult r = ours.pool->Scrape(
                {"127.0.0.1", static_cast<std::uint16_t>(std::stoi(sim->port()))}, ours.module, 10000, &why);
            ++asked;
            whole += r.fUp;
        }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double kibEach = static_cast<double>(ResidentKiB() - kib0) / n;
    const double fdsEach = static_cast<double>(OpenDescriptors() - fds0) / n;
    std::printf(
        "%d simulated BMCs, 3 rounds: %d of %d scrapes whole in %.1f s; each warm target %.0f KiB and %.2f "
        "descriptors\n",
        n, whole, asked, seconds, kibEach, fdsEach);
    Report("resident KiB per warm target", kibEach, "<= 256", kibEach <= 256);
    Report("descriptors per warm target", fdsEach, "<= 1", fdsEach <= 1.0);
    return whole != asked || kibEach > 256 || fdsEach > 1.0;
}

}  // namespace

int main(int argc, char** argv) {
    const int scrapes = argc > 1 ? std::max(10, static_cast<int>(std::strtol(argv[1], nullptr, 10))) : 200;
    const int targets = argc > 2 ? std::max(2, static_cast<int>(std::strtol(argv[2], nullptr, 10))) : 100;
    RegisterWithAPI();
    bb::Sim sim("modern.emu", bb::Sim::kModule);
    const int simPort = std::stoi(sim.port());
    const Credentials c = Of(sim);
    Theirs theirs(c);
    if (!peer::WaitHttp(theirs.port, theirs.Path(simPort), 30000)) Die("ipmi_exporter did not answer");
    Ours ours(c);
    bool fMissed = false;

    // Through the relay: 5 ms a command.
    {
        UdpRelay relay(simPort, 2500);
        std::vector<double> oursMs, theirsMs, oursDatagrams, theirsDatagrams;
        ours.ScrapeMs(relay.port());  // the session's open, once
        for (int i = 0; i < 10; ++i) {
            long before = relay.Requests();
            theirsMs.push_back(theirs.ScrapeMs(relay.port()));
            theirsDatagrams.push_back(static_cast<double>(relay.Requests() - before));
            before = relay.Requests();
            oursMs.push_back(ours.ScrapeMs(relay.port()));
            oursDatagrams.push_back(static_cast<double>(relay.Requests() - before));
        }
        std::printf(
            "one remote scrape through a relay of 2.5 ms each way (medians of 10): bmcexporter %.1f ms and "
            "%.0f datagrams, ipmi_exporter %.1f ms and %.0f\n",
            Median(oursMs), Median(oursDatagrams), Median(theirsMs), Median(theirsDatagrams));
        const double ratio = Median(theirsMs) / Median(oursMs);
        Report("ipmi_exporter's remote scrape / ours (5 ms a command)", ratio, ">= 2.5", ratio >= 2.5);
        fMissed = fMissed || ratio < 2.5;

        // Sessions: client sockets the relay saw over the scrapes.
        const long oursBefore = relay.Clients();
        const int opened = ours.opened;
        for (int i = 0; i < 20; ++i) ours.ScrapeMs(relay.port());
        const long oursSockets = relay.Clients() - oursBefore;
        const long theirsBefore = relay.Clients();
        for (int i = 0; i < 5; ++i) theirs.ScrapeMs(relay.port());
        const double theirsPerScrape = static_cast<double>(relay.Clients() - theirsBefore) / 5;
        std::printf("sessions: ours %d opened and %ld new sockets over 20 more scrapes; ipmi_exporter %.1f a scrape\n",
                    ours.opened - opened, oursSockets, theirsPerScrape);
        Report("our sessions opened per target over the scrapes", ours.opened, "1", ours.opened == 1);
        fMissed = fMissed || ours.opened != 1;
    }

    // CPU on the loopback.
    {
        const double oursCpu0 = Ours::CpuSeconds();
        for (int i = 0; i < scrapes; ++i) ours.ScrapeMs(simPort);
        const double oursCpu = (Ours::CpuSeconds() - oursCpu0) / scrapes * 1000;
        const int theirScrapes = std::max(10, scrapes / 10);
        const double theirsCpu0 = theirs.CpuSeconds();
        for (int i = 0; i < theirScrapes; ++i) theirs.ScrapeMs(simPort);
        const double theirsCpu = (theirs.CpuSeconds() - theirsCpu0) / theirScrapes * 1000;
        std::printf(
            "CPU a remote scrape on the loopback: bmcexporter %.2f ms (%d scrapes), ipmi_exporter and its "
            "processes %.2f ms (%d scrapes)\n",
            oursCpu, scrapes, theirsCpu, theirScrapes);
        const double share = oursCpu / theirsCpu;
        Report("our CPU a scrape / ipmi_exporter's", share, "<= 0.05", share <= 0.05);
        fMissed = fMissed || share > 0.05;
    }
    fMissed = WarmTargets(targets) || fMissed;
    UnRegisterWithAPI();
    return fMissed ? 1 : 0;
}
