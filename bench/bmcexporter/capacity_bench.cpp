// Remote capacity: how many BMCs one exporter keeps scraping whole, at
// Prometheus's pace, beside ipmi_exporter's remote mode; what a silent BMC
// costs the others; what a warm target costs in memory and where it goes;
// and whether opening a session costs more with many held.
//
// Thousands of BMCs from a few simulators: ipmi_sim holds at most 63
// sessions a LAN channel, so each sim serves several channels
// (IPMISIM_CHANNELS), each channel at most kPerChannel targets, and a relay
// (fan_relay.h) gives every target a port of its own towards its channel,
// holding each datagram 2.5 ms each way (5 ms a command, as a real BMC's
// wire). Prometheus is a load (scrape_load.h) that scrapes each target once
// an interval at an offset of its own, over kept-alive connections, with
// gzip and its timeout header.
//
//   capacity_bench PHASE...    open memory ours theirs silent (default: all)
//
// Knobs (environment): OURS (targets of bmcexporter's runs, "1000 3000"),
// THEIRS (ipmi_exporter's, "1000 1500"), ROUNDS (measured intervals, 4),
// INTERVAL_S (15), TIMEOUT_S (10), SILENT ("0 4 8 14", of SILENT_OF
// targets, 20), HELD (sessions held for the open's cost, 10000).
#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "fan_relay.h"
#include "maker.h"
#include "peer_fixture.h"
#include "scrape_load.h"
#include "session.h"
#include "sysmgmt.h"
#include "vantix_test_paths.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sessions a sim's channel holds at most is 63; a few spare for a session
// that is being replaced.
constexpr int kPerChannel = 60;
constexpr int kChannelsPerSim = 6;
constexpr int kDelayUs = 2500;
const char* const kCollectors = "[ipmi, bmc, chassis, dcmi, sel]";
constexpr int kCollectorCount = 5;

bool g_fMissed = false;

[[noreturn]] void Die(const std::string& why) {
    std::fprintf(stderr, "capacity_bench: %s\n", why.c_str());
    std::exit(1);
}

int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? static_cast<int>(std::strtol(v, nullptr, 10)) : fallback;
}

std::vector<int> EnvList(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    std::istringstream in(v != nullptr && *v != '\0' ? v : fallback);
    std::vector<int> out;
    for (int n; in >> n;) out.push_back(n);
    return out;
}

void Report(const std::string& what, double value, const char* target, bool fMet) {
    std::printf("  %-66s %10.3f   target %-10s %s\n", what.c_str(), value, target, fMet ? "met" : "MISSED");
    std::fflush(stdout);
    g_fMissed = g_fMissed || !fMet;
}

// The value at quantile q (nearest rank) of v.
double Quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// What the kernel tells of a process.
struct ProcStat {
    double cpuSeconds = 0;       // its own, user and system
    double childCpuSeconds = 0;  // of the children it reaped
    long residentKiB = 0;
    long descriptors = 0;
    long threads = 0;
};

ProcStat StatOf(pid_t pid) {
    ProcStat s;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) return s;
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
    // From field 3 (state) on: utime 14, stime 15, cutime 16, cstime 17,
    // num_threads 20, rss 24.
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    s.cpuSeconds = (std::stod(f.at(11)) + std::stod(f.at(12))) / tick;
    s.childCpuSeconds = (std::stod(f.at(13)) + std::stod(f.at(14))) / tick;
    s.threads = std::stol(f.at(17));
    s.residentKiB = std::stol(f.at(21)) * (sysconf(_SC_PAGESIZE) / 1024);
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d != nullptr) {
        while (const dirent* e = readdir(d)) s.descriptors += e->d_name[0] != '.';
        closedir(d);
    }
    return s;
}

void RaiseDescriptorLimit() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
}

// Simulated BMCs: enough sims for n targets at kPerChannel a channel, and
// the channel each target goes to.
struct Bmcs {
    explicit Bmcs(int n, int perChannel = kPerChannel, int channelsPerSim = kChannelsPerSim) {
        const int channels = (n + perChannel - 1) / perChannel;
        const int nSims = (channels + channelsPerSim - 1) / channelsPerSim;
        // One after another: each start finds its ports free only once the
        // sims before it hold theirs.
        for (int i = 0; i < nSims; ++i) {
            testsupport::SimOptions o;
            o.emu = "vantix.emu";
            o.fModule = true;
            // Each target stands for a BMC of its own: its records' reads
            // must not cancel another's reservation.
            o.values = {"sdr_shared_reservation=1"};
            o.channels = std::min(channelsPerSim, channels - i * channelsPerSim);
            sims.push_back(std::make_unique<bb::Sim>(o));
        }
        std::vector<std::pair<int, int>> slots;  // (sim, port)
        for (std::size_t s = 0; s < sims.size(); ++s)
            for (int port : sims[s]->ports()) slots.emplace_back(static_cast<int>(s), port);
        // Targets dealt to the channels in turn, so that each holds as few
        // as it may.
        for (int i = 0; i < n; ++i) {
            const auto& slot = slots[static_cast<std::size_t>(i) % slots.size()];
            simOf.push_back(slot.first);
            channelPort.push_back(slot.second);
        }
    }
    std::string User(int sim) const { return bb::Lines(bb::ReadFile(sims.at(sim)->dir() + "/user")).at(0); }
    std::string Password(int sim) const { return bb::ReadFile(sims.at(sim)->dir() + "/password"); }
    // A module a sim, named s0, s1, ..., in ipmi_exporter's format (ours
    // reads it too).
    std::string ModuleFile(int timeoutMs) const {
        std::string text = "modules:\n";
        for (std::size_t s = 0; s < sims.size(); ++s)
            text += "  s" + std::to_string(s) + ":\n    user: \"" + User(static_cast<int>(s)) + "\"\n    pass: \"" +
                    Password(static_cast<int>(s)) +
                    "\"\n    driver: \"LAN_2_0\"\n    privilege: \"admin\"\n    timeout: " + std::to_string(timeoutMs) +
                    "\n    workaround_flags: [\"opensesspriv\"]\n    collectors: " + kCollectors + "\n";
        return text;
    }
    std::vector<std::unique_ptr<bb::Sim>> sims;
    std::vector<int> simOf, channelPort;
};

std::string WriteModuleFile(const Bmcs& bmcs, int timeoutMs) {
    std::string path = "/tmp/capacity-modules.yml";
    std::ofstream(path) << bmcs.ModuleFile(timeoutMs);
    chmod(path.c_str(), 0600);
    return path;
}

// One exporter under test, started with the module file.
struct Exporter {
    Exporter(bool fOurs, const std::string& modules) : fOurs(fOurs) {
        port = peer::FreePort();
        const std::string listen = "127.0.0.1:" + std::to_string(port);
        if (fOurs) {
            log = "/tmp/capacity-bmcexporter.log";
            unlink(log.c_str());
            child = std::make_unique<peer::Child>(
                std::vector<std::string>{BMCEXPORTER_BIN, "--web.listen-address=" + listen, "--config.file=" + modules,
                                         "--remote.allow=127.0.0.0/8"},
                std::vector<std::string>{}, log);
        } else {
            char dir[] = "/tmp/peer-home.XXXXXX";
            if (mkdtemp(dir) == nullptr) Die("mkdtemp");
            log = std::string(dir) + "/log";
            child = std::make_unique<peer::Child>(
                std::vector<std::string>{"prometheus-ipmi-exporter", "--config.file=" + modules,
                                         "--web.listen-address=" + listen},
                std::vector<std::string>{std::string("HOME=") + dir}, log);
        }
        if (!peer::WaitHttp(port, "/", 30000)) Die(Name() + " did not start: " + bb::ReadFile(log));
    }
    std::string Name() const { return fOurs ? "bmcexporter" : "ipmi_exporter"; }
    bool fOurs;
    int port = 0;
    std::string log;
    std::unique_ptr<peer::Child> child;
};

std::vector<std::string> PathsOf(const Bmcs& bmcs, const FanRelay& relay) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < relay.Size(); ++i)
        paths.push_back("/ipmi?target=127.0.0.1:" + std::to_string(relay.Port(i)) + "&module=s" +
                        std::to_string(bmcs.simOf[i]));
    return paths;
}

// What one run of an exporter under the load gave.
struct RunFigures {
    int targets = 0;
    long scrapes = 0;
    double wholeFraction = 0;
    double answeredInTime = 0;  // answered before Prometheus's timeout
    long refused = 0;           // 503s
    double p50Ms = 0, p99Ms = 0, maxMs = 0;
    double cores = 0;
    double kibPerTarget = 0, fdsPerTarget = 0;
    long threads = 0;
    // The first interval, from the exporter's start: its 503s, and when
    // every target had had a whole scrape (-1: not all did).
    long warmRefused = 0;
    double warmSeconds = -1;
};

void Wait(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// n targets on ours or theirs: one interval (and what it takes to warm)
// first, then rounds intervals measured.
RunFigures Run(bool fOurs, int n, int rounds, int intervalS, int timeoutS, const std::vector<int>& silent = {}) {
    Bmcs bmcs(n);
    const std::string modules = WriteModuleFile(bmcs, timeoutS * 1000);
    FanRelay relay(bmcs.channelPort, kDelayUs, 2);
    for (int i : silent) relay.Silence(static_cast<std::size_t>(i), true);
    Exporter exporter(fOurs, modules);
    const ProcStat idle = StatOf(exporter.child->pid());
    LoadSettings ls;
    ls.intervalMs = intervalS * 1000;
    ls.timeoutMs = timeoutS * 1000;
    ls.expectedUp = kCollectorCount;
    ScrapeLoad load(exporter.port, PathsOf(bmcs, relay), ls);
    load.Start();
    // Warming: the first interval and one more for the stragglers.
    const double warmS = 2.0 * intervalS;
    Wait(warmS);
    const ProcStat before = StatOf(exporter.child->pid());
    Wait(static_cast<double>(rounds) * intervalS);
    const ProcStat after = StatOf(exporter.child->pid());
    // The scrapes begun in the measured intervals end by their timeout.
    Wait(timeoutS + 1.0);
    load.Stop();
    const std::vector<ScrapeRecord> records = load.Records();
    if (relay.Lost() != 0) std::printf("  (the relay lost %ld datagrams for want of descriptors)\n", relay.Lost());

    RunFigures f;
    f.targets = n;
    std::set<int> silentSet(silent.begin(), silent.end());
    std::vector<double> ms;
    long whole = 0, inTime = 0;
    std::vector<double> firstWhole(static_cast<std::size_t>(n), -1);
    for (const ScrapeRecord& r : records) {
        if (r.startSeconds < warmS && r.status == 503) ++f.warmRefused;
        if (r.fWhole && firstWhole[r.target] < 0) firstWhole[r.target] = r.startSeconds + r.seconds;
        if (r.startSeconds < warmS || r.startSeconds >= warmS + rounds * intervalS) continue;
        if (silentSet.count(static_cast<int>(r.target)) != 0) continue;
        ++f.scrapes;
        whole += r.fWhole;
        inTime += r.status != 0 && r.seconds < timeoutS;
        f.refused += r.status == 503;
        ms.push_back(r.seconds * 1000);
    }
    f.warmSeconds = 0;
    for (std::size_t i = 0; i < firstWhole.size(); ++i) {
        if (silentSet.count(static_cast<int>(i)) != 0) continue;
        if (firstWhole[i] < 0) {
            f.warmSeconds = -1;
            break;
        }
        f.warmSeconds = std::max(f.warmSeconds, firstWhole[i]);
    }
    f.wholeFraction = f.scrapes != 0 ? static_cast<double>(whole) / f.scrapes : 0;
    f.answeredInTime = f.scrapes != 0 ? static_cast<double>(inTime) / f.scrapes : 0;
    f.p50Ms = Quantile(ms, 0.5);
    f.p99Ms = Quantile(ms, 0.99);
    f.maxMs = Quantile(ms, 1.0);
    const double cpu = (after.cpuSeconds - before.cpuSeconds) + (after.childCpuSeconds - before.childCpuSeconds);
    f.cores = cpu / (static_cast<double>(rounds) * intervalS);
    f.kibPerTarget = static_cast<double>(after.residentKiB - idle.residentKiB) / n;
    f.fdsPerTarget = static_cast<double>(after.descriptors - idle.descriptors) / n;
    f.threads = after.threads;
    return f;
}

void PrintHeader() {
    std::printf("  %-13s %7s %8s %8s %5s %8s %8s %8s %6s %8s %7s %7s %6s %6s\n", "exporter", "targets", "scrapes",
                "whole", "503s", "p50 ms", "p99 ms", "max ms", "cores", "KiB/tgt", "fd/tgt", "threads", "warm s",
                "warm503");
}

void Print(const std::string& name, const RunFigures& f) {
    std::printf("  %-13s %7d %8ld %7.2f%% %5ld %8.1f %8.1f %8.1f %6.2f %8.1f %7.2f %7ld %6.1f %6ld\n", name.c_str(),
                f.targets, f.scrapes, 100 * f.wholeFraction, f.refused, f.p50Ms, f.p99Ms, f.maxMs, f.cores,
                f.kibPerTarget, f.fdsPerTarget, f.threads, f.warmSeconds, f.warmRefused);
    std::fflush(stdout);
}

// Capacity of ours and theirs at each size, then their ratios.
void Capacity(bool fOurs, bool fTheirs) {
    const int rounds = EnvInt("ROUNDS", 4), intervalS = EnvInt("INTERVAL_S", 15), timeoutS = EnvInt("TIMEOUT_S", 10);
    std::printf(
        "\ncapacity: %d s interval, %d s timeout, %d intervals measured after two of warming, 5 ms a "
        "command, collectors %s\n",
        intervalS, timeoutS, rounds, kCollectors);
    PrintHeader();
    std::map<int, RunFigures> ours, theirs;
    if (fOurs)
        for (int n : EnvList("OURS", "1000 3000"))
            Print("bmcexporter", ours[n] = Run(true, n, rounds, intervalS, timeoutS));
    if (fTheirs)
        for (int n : EnvList("THEIRS", "1000 1500"))
            Print("ipmi_exporter", theirs[n] = Run(false, n, rounds, intervalS, timeoutS));
    for (const auto& o : ours) {
        const RunFigures& f = o.second;
        const std::string at = " at " + std::to_string(o.first);
        Report("bmcexporter: whole scrapes" + at, f.wholeFraction, ">= 0.999", f.wholeFraction >= 0.999);
        Report("bmcexporter: scrapes answered within the timeout" + at, f.answeredInTime, "1", f.answeredInTime == 1);
        Report("bmcexporter: 503s while warming" + at, static_cast<double>(f.warmRefused), "0", f.warmRefused == 0);
        Report("bmcexporter: seconds until every target was whole once" + at, f.warmSeconds, "<= 2 ivals",
               f.warmSeconds >= 0 && f.warmSeconds <= 2.0 * intervalS);
        Report("bmcexporter: resident KiB per warm target" + at, f.kibPerTarget, "< 100", f.kibPerTarget < 100);
        Report("bmcexporter: descriptors per warm target" + at, f.fdsPerTarget, "<= 1.05", f.fdsPerTarget <= 1.05);
    }
    for (const auto& t : theirs) {
        const auto o = ours.find(t.first);
        if (o == ours.end()) continue;
        const double ratio = t.second.cores / o->second.cores;
        Report("ipmi_exporter's cores / ours at " + std::to_string(t.first), ratio, ">= 10", ratio >= 10);
    }
    // Past what ipmi_exporter keeps whole: ours at the largest size beside
    // theirs at theirs.
    if (!ours.empty() && !theirs.empty()) {
        const RunFigures& big = ours.rbegin()->second;
        const RunFigures& peer = theirs.rbegin()->second;
        std::printf("  ours at %d targets: %.2f%% whole on %.2f cores; ipmi_exporter at %d: %.2f%% on %.2f cores\n",
                    big.targets, 100 * big.wholeFraction, big.cores, peer.targets, 100 * peer.wholeFraction,
                    peer.cores);
        const double perCore = (big.targets / big.cores) / (peer.targets / peer.cores);
        Report("targets a core, ours at " + std::to_string(big.targets) + " / ipmi_exporter's at " +
                   std::to_string(peer.targets),
               perCore, ">= 10", perCore >= 10);
    }
}

// Healthy targets' scrapes with some of 20 BMCs silent.
void Silent() {
    const int rounds = EnvInt("ROUNDS", 4), intervalS = EnvInt("INTERVAL_S", 15), timeoutS = EnvInt("TIMEOUT_S", 10);
    std::printf(
        "\nsilent BMCs: 20 targets, %d s interval, %d s timeout, %d intervals measured; the healthy ones' "
        "scrapes\n",
        intervalS, timeoutS, rounds);
    PrintHeader();
    std::map<int, RunFigures> byCount;
    for (int k : EnvList("SILENT", "0 4 8 14")) {
        std::vector<int> silent(static_cast<std::size_t>(k));
        for (int i = 0; i < k; ++i) silent[static_cast<std::size_t>(i)] = i;
        Print("bmcexporter/" + std::to_string(k),
              byCount[k] = Run(true, EnvInt("SILENT_OF", 20), rounds, intervalS, timeoutS, silent));
    }
    if (byCount.count(0) == 0) return;
    const double floorMs = std::max(byCount[0].p99Ms, 1.0);
    for (const auto& c : byCount) {
        if (c.first == 0) continue;
        const std::string of = " with " + std::to_string(c.first) + " of 20 silent";
        Report("healthy targets' whole scrapes" + of, c.second.wholeFraction, "1", c.second.wholeFraction == 1);
        const double ratio = c.second.p99Ms / floorMs;
        Report("healthy targets' p99 / with none silent" + of, ratio, "<= 1.5", ratio <= 1.5);
    }
}

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Opening a session with few held and with many: the library's open, CPU
// and wall time, medians of many opens each closed at once.
void OpenCost() {
    const int held = EnvInt("HELD", 10000);
    constexpr int kOpens = 300;
    std::printf("\nopening a session with 10 and with %d held (the library's open, %d opens each)\n", held, kOpens);
    RaiseDescriptorLimit();
    RegisterWithAPI();
    // The held ones on their own channels; the measured opens on the last.
    Bmcs bmcs(held + kPerChannel, kPerChannel, 11);
    const int measuredPort = bmcs.channelPort.back();
    auto settingsOf = [&](int i) {
        SysmgmtSettings s;
        s.host = "127.0.0.1";
        s.port = static_cast<std::uint16_t>(bmcs.channelPort[static_cast<std::size_t>(i)]);
        s.user = bmcs.User(bmcs.simOf[static_cast<std::size_t>(i)]);
        s.password = bmcs.Password(bmcs.simOf[static_cast<std::size_t>(i)]);
        SysMgmtParseWorkaroundFlags(SYSMGMT_DRIVER_LAN_2_0, {"opensesspriv"}, &s.workarounds);
        return s;
    };
    int measuredIndex = -1;
    for (std::size_t i = 0; i < bmcs.channelPort.size(); ++i)
        if (bmcs.channelPort[i] == measuredPort) measuredIndex = static_cast<int>(i);
    const SysmgmtSettings measured = settingsOf(measuredIndex);
    auto measure = [&] {
        std::vector<double> cpu, wall;
        for (int i = 0; i < kOpens; ++i) {
            const double c0 = ThreadCpuSeconds();
            const auto t0 = Clock::now();
            SysmgmtError e;
            CIPMSystemExport* p = CreateIPMSystemFor(measured, &e);
            cpu.push_back((ThreadCpuSeconds() - c0) * 1000);
            wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            if (p == nullptr) Die("an open failed: " + e.text);
            DestroyIPMSystem(p);
        }
        return std::make_pair(Quantile(cpu, 0.5), Quantile(wall, 0.5));
    };
    std::vector<CIPMSystemExport*> systems;
    // Held on every channel but the measured one.
    std::vector<int> heldIndex;
    for (std::size_t i = 0; i < bmcs.channelPort.size(); ++i)
        if (bmcs.channelPort[i] != measuredPort) heldIndex.push_back(static_cast<int>(i));
    auto hold = [&](std::size_t count) {
        std::vector<std::future<std::vector<CIPMSystemExport*>>> parts;
        const std::size_t from = systems.size();
        constexpr std::size_t kThreads = 8;
        for (std::size_t t = 0; t < kThreads; ++t)
            parts.push_back(std::async(std::launch::async, [&, t] {
                std::vector<CIPMSystemExport*> mine;
                for (std::size_t i = from + t; i < count; i += kThreads) {
                    SysmgmtError e;
                    CIPMSystemExport* p = CreateIPMSystemFor(settingsOf(heldIndex[i]), &e);
                    if (p == nullptr) Die("a held open failed: " + e.text);
                    mine.push_back(p);
                }
                return mine;
            }));
        for (auto& p : parts)
            for (CIPMSystemExport* s : p.get()) systems.push_back(s);
    };
    hold(10);
    const auto few = measure();
    hold(static_cast<std::size_t>(held));
    const ProcStat self = StatOf(getpid());
    const auto many = measure();
    std::printf(
        "  %zu held: %.3f ms CPU, %.3f ms wall an open; %zu held (%ld descriptors): %.3f ms CPU, %.3f ms "
        "wall\n",
        static_cast<std::size_t>(10), few.first, few.second, systems.size(), self.descriptors, many.first, many.second);
    Report("CPU of an open, " + std::to_string(held) + " held / 10 held", many.first / few.first, "<= 1.25",
           many.first / few.first <= 1.25);
    Report("wall time of an open, " + std::to_string(held) + " held / 10 held", many.second / few.second, "<= 1.25",
           many.second / few.second <= 1.25);
    for (CIPMSystemExport* s : systems) DestroyIPMSystem(s);
    UnRegisterWithAPI();
}

long HeapBytes() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<long>(m.uordblks + m.hblkhd);
}

// Where a warm target's memory goes, in this process: the heap that each
// part of it holds, per target.
void Memory() {
    constexpr int kTargets = 240;
    std::printf("\nwhere a warm target's memory goes (heap in use per target, %d targets, in process)\n", kTargets);
    RegisterWithAPI();
    Bmcs bmcs(kTargets);
    auto moduleOf = [&](std::size_t i) {
        bmcexport::RemoteModule m;
        m.name = "s" + std::to_string(bmcs.simOf[i]);
        m.user = bmcs.User(bmcs.simOf[i]);
        m.password = bmcs.Password(bmcs.simOf[i]);
        m.driver = bmcexport::Driver::kLan20;
        m.privilege = bmcexport::Privilege::kAdmin;
        m.timeoutMs = 10000;
        m.collectors = {"ipmi", "bmc", "chassis", "dcmi", "sel"};
        m.workaroundFlags = {"opensesspriv"};
        return m;
    };
    auto targetOf = [&](std::size_t i) {
        return bmcexport::Target{"127.0.0.1", static_cast<std::uint16_t>(bmcs.channelPort[i])};
    };
    {
        // What the first of anything costs once.
        bmcexport::Session s(targetOf(0), moduleOf(0), bmcexport::MakeRemoteSystem);
        s.Scrape(10000);
    }
    const long h0 = HeapBytes();
    std::vector<std::unique_ptr<bmcexport::Session>> sessions;
    for (std::size_t i = 0; i < kTargets; ++i)
        sessions.push_back(std::make_unique<bmcexport::Session>(targetOf(i), moduleOf(i), bmcexport::MakeRemoteSystem));
    const long h1 = HeapBytes();
    std::vector<CIPMSystemExport*> systems;
    for (std::size_t i = 0; i < kTargets; ++i) {
        std::string why;
        CIPMSystemExport* p = bmcexport::MakeRemoteSystem(targetOf(i), moduleOf(i), {}, &why);
        if (p == nullptr) Die("an open failed: " + why);
        systems.push_back(p);
    }
    const long h2 = HeapBytes();
    for (CIPMSystemExport* p : systems) p->Initialize();
    const long h3 = HeapBytes();
    for (CIPMSystemExport* p : systems) DestroyIPMSystem(p);
    int whole = 0;
    for (auto& s : sessions) whole += s->Scrape(10000).fUp;
    for (auto& s : sessions) whole += s->Scrape(10000).fUp;
    const long h4 = HeapBytes();
    auto kib = [](long bytes) { return static_cast<double>(bytes) / 1024 / kTargets; };
    std::printf("  the session's object, its scraper and collectors: %6.2f KiB\n", kib(h1 - h0));
    std::printf("  the library's system object, its LAN session open: %6.2f KiB\n", kib(h2 - h1));
    std::printf("  its records and packages (Initialize):             %6.2f KiB\n", kib(h3 - h2));
    std::printf("  a warm target in all, after two scrapes:           %6.2f KiB (%d of %d scrapes whole)\n",
                kib(h4 - h0), whole, 2 * kTargets);
    Report("heap KiB per warm target, in process", kib(h4 - h0), "< 100", kib(h4 - h0) < 100);
    sessions.clear();
    UnRegisterWithAPI();
}

}  // namespace

int main(int argc, char** argv) {
    std::set<std::string> phases(argv + 1, argv + argc);
    const auto wants = [&](const char* p) { return phases.empty() || phases.count(p) != 0; };
    RaiseDescriptorLimit();
    if (wants("open")) OpenCost();
    if (wants("memory")) Memory();
    if (wants("ours") || wants("theirs")) Capacity(wants("ours"), wants("theirs"));
    if (wants("silent")) Silent();
    return g_fMissed ? 1 : 0;
}
