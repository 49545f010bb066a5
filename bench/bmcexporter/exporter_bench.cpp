// bmcexporter against its floor and its peer, in one run on one ipmi_sim:
//
//   1. six-sensor fixture: one scrape of bmcexporter against one scrape of
//      ipmi_exporter on the same sim (target: >= 20x faster);
//   2. the exporter's resident memory after 100 and after 10,000 scrapes
//      (target: equal);
//   3. forty-sensor fixture: one scrape against as many opcode 11 round
//      trips through the client library, one per sensor, and the other
//      default collectors' four questions (target: <= 2x);
//   4. modern fixture, every collector that both exporters have (ipmi, bmc,
//      chassis, dcmi, sel): one scrape of each on the loopback (target:
//      >= 7x), and through a UDP relay that holds every datagram 2.5 ms each
//      way, as the wire to a real BMC (target: >= 2.5x), with the datagrams
//      towards the BMC that each scrape costs; ours must be the floor, the
//      datagrams of asking each of those things once through the client
//      library;
//   5. the modern fixture with a 500-entry event log, sel and sel-events
//      alone, through the relay: once the log is read, a scrape costs what
//      one Get SEL Info costs.
//
// The six-sensor and modern fixtures run with the test peer's module
// (DCMI, chassis faults, watchdog), and both exporters with the same
// collectors.
//
// The memory figure is also taken for the collector alone (the same
// scrapes in this process, without the HTTP server), to tell the two apart.
//
// Runs inside the sandbox (bench/bmcexporter/run.sh). Medians of many rounds,
// the two sides of each ratio taken in alternation so that a loaded
// machine slows both alike.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "bmcclient.h"
#include "bmcwalk.h"
#include "daemon_fixture.h"
#include "http_client.h"
#include "peer_fixture.h"
#include "scrape.h"
#include "udp_relay.h"
#include "vantix_test_paths.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double ScrapeMs(int port, const std::string& path) {
    peer::HttpAnswer a = peer::Get(port, path, 30000);
    if (a.status != 200) {
        std::fprintf(stderr, "exporter_bench: scrape of :%d%s failed\n", port, path.c_str());
        std::exit(1);
    }
    return a.seconds * 1000;
}

// The collectors that both exporters have, as ipmi_exporter's configuration
// names them; ours has them all on by default.
constexpr const char* kSharedCollectors = "[ipmi, bmc, chassis, dcmi, sel]";

// The service, its sim and bmcexporter, for one fixture.
struct Stack {
    explicit Stack(int extraSensors, const char* emu = "vantix.emu",
                   const std::vector<std::string>& exporterArgs = {}) {
        unlink(bb::kPipe);
        sim = std::make_unique<bb::Sim>(emu, bb::Sim::kModule);
        if (extraSensors > 0 &&
            std::system(
                (std::string(ADD_SENSORS_SCRIPT) + " " + sim->dir() + " " + std::to_string(extraSensors)).c_str()) != 0)
            Die("add-sensors failed");
        StartService();
        port = peer::FreePort();
        std::vector<std::string> argv{BMCEXPORTER_BIN, "--web.listen-address=127.0.0.1:" + std::to_string(port)};
        argv.insert(argv.end(), exporterArgs.begin(), exporterArgs.end());
        unlink(kLog);
        exporter = std::make_unique<peer::Child>(argv, std::vector<std::string>{}, kLog);
        // Its word that it serves, rather than a first scrape.
        if (!bb::WaitFor([] { return bb::ReadFile(kLog).find(" msg=\"serving ") != std::string::npos; }, 10000))
            Die("bmcexporter did not start");
    }
    void StartService() {
        daemon.reset();
        daemon = std::make_unique<bb::ForegroundService>();
        if (!bb::WaitServed(30000)) Die("bmccache did not start");
    }
    // The service again, its session to the BMC through 127.0.0.1:relayPort.
    void ServeThrough(int relayPort) {
        daemon.reset();
        sim->InstallSettingsWith("port", "port = " + std::to_string(relayPort));
        StartService();
    }
    static constexpr const char* kLog = "/tmp/bmcexporter.log";
    static void Die(const char* why) {
        std::fprintf(stderr, "exporter_bench: %s\n", why);
        std::exit(1);
    }
    std::string SimPort() const { return bb::Lines(bb::ReadFile(sim->dir() + "/port")).at(0); }

    std::unique_ptr<bb::Sim> sim;
    std::unique_ptr<bb::ForegroundService> daemon;
    int port = 0;
    std::unique_ptr<peer::Child> exporter;
};

// ipmi_exporter in remote mode, FreeIPMI's LAN 2.0 settings, the
// satellites' sensors bridged, the collectors both have: what ours serves.
// Datagrams towards the BMC and milliseconds of one scrape of port/path.
struct Cost {
    double ms = 0;
    long datagrams = 0;
};
Cost ScrapeThrough(const UdpRelay& relay, int port, const std::string& path) {
    const long before = relay.Requests();
    Cost c;
    c.ms = ScrapeMs(port, path);
    c.datagrams = relay.Requests() - before;
    return c;
}

// The floor of a scrape through the relay: the datagrams of asking the
// service, through the client library, each sensor's reading and each
// other collector's one question, every one once.
long FloorDatagrams(const UdpRelay& relay, bool fSensors, const std::vector<Index>& controllerOps) {
    bmcclient::Client client;
    bmcclient::ClientLink link(&client);
    bmcclient::Dialog dialog(5000);
    ResponseBlock info{};
    if (client.Query(bmcclient::MakeRequest(OP_GET_IPMI_INFO), &info) != bmcclient::Result::kOk)
        Stack::Die("no service for the floor");
    // Which sensors there are, before the count: opcode 2 asks the
    // package's controller.
    std::vector<std::pair<Index, Index>> sensors;
    for (Index p = 0; fSensors && p < info.data.IpmiData.nPackages; ++p) {
        ResponseBlock pkg{};
        client.Query(bmcclient::MakeRequest(OP_GET_PACKAGE_INFO, p), &pkg);
        for (Index i = 0; i < pkg.data.PkgData.nSensors; ++i) sensors.emplace_back(p, i);
    }
    const long before = relay.Requests();
    for (const auto& ps : sensors) {
        ResponseBlock rsp{};
        client.Query(bmcclient::MakeRequest(OP_GET_SENSOR_READING, ps.first, ps.second), &rsp);
    }
    for (Index op : controllerOps) {
        ResponseBlock rsp{};
        dialog.Ask(&link, op, 0, 0, &rsp);
    }
    return relay.Requests() - before;
}

void Report(const char* what, double ratio, const char* target, bool fMet) {
    std::printf("%-58s %8.2f   target %-8s %s\n", what, ratio, target, fMet ? "met" : "MISSED");
}

// The six-sensor fixture against ipmi_exporter, then the exporter's
// memory over many scrapes.
bool SixSensors(int rounds, int memScrapes) {
    bool met = true;
    Stack six(0);
    benchweb::IpmiExporter peer(six.sim->dir(), kSharedCollectors);
    const int peerPort = peer.port;
    const std::string target = peer.Target(six.SimPort());
    // Both warm: its SDR cache made, our clients' reply FIFOs made.
    for (int i = 0; i < 3; ++i) {
        ScrapeMs(peerPort, target);
        ScrapeMs(six.port, "/metrics");
    }
    std::vector<double> ours, theirs;
    for (int i = 0; i < rounds; ++i) {
        theirs.push_back(ScrapeMs(peerPort, target));
        ours.push_back(ScrapeMs(six.port, "/metrics"));
    }
    const double ratio = Median(theirs) / Median(ours);
    std::printf("six sensors: bmcexporter %.2f ms, prometheus-ipmi-exporter %.2f ms (medians of %d)\n", Median(ours),
                Median(theirs), rounds);
    Report("ipmi_exporter's scrape / bmcexporter's scrape (6 sensors)", ratio, ">= 20", ratio >= 20);
    met &= ratio >= 20;
    peer.Stop();

    for (int i = 3 + rounds; i < 100; ++i) ScrapeMs(six.port, "/metrics");
    const long rss100 = bb::ResidentKiB(six.exporter->pid());
    for (int i = 100; i < memScrapes; ++i) {
        ScrapeMs(six.port, "/metrics");
        if ((i + 1) % (memScrapes / 5) == 0)
            std::printf("  resident after %d scrapes: %ld KiB\n", i + 1, bb::ResidentKiB(six.exporter->pid()));
    }
    const long rssMany = bb::ResidentKiB(six.exporter->pid());
    std::printf("bmcexporter resident memory: %ld KiB after 100 scrapes, %ld KiB after %d\n", rss100, rssMany,
                memScrapes);
    const double memRatio = static_cast<double>(rssMany) / static_cast<double>(rss100);
    Report("RSS after many scrapes / RSS after 100", memRatio, "1.00", rssMany <= rss100);
    met &= rssMany <= rss100;

    // The same scrapes without the HTTP server, in this process: what
    // the collector itself keeps.
    bmcexport::Scraper scraper{bmcexport::Options{}};
    long self100 = 0;
    std::map<std::string, double> collectorSeconds;  // as the scrape times each
    for (int i = 1; i <= memScrapes; ++i) {
        const bmcexport::ScrapeResult result = scraper.Scrape();
        bmcexport::RenderText(result.families);
        for (const bmcexport::CollectorRun& run : result.runs) collectorSeconds[run.name] += run.seconds;
        if (i == 100) self100 = bb::ResidentKiB(getpid());
    }
    const long selfMany = bb::ResidentKiB(getpid());
    std::printf("Scraper in process (no HTTP server): %ld KiB after 100 scrapes, %ld KiB after %d\n", self100, selfMany,
                memScrapes);
    for (const auto& c : collectorSeconds)
        std::printf("  collector %-6s %8.3f ms a scrape\n", c.first.c_str(), c.second * 1000 / memScrapes);
    // One page of slack: a first-touch page of a container that only
    // reaches its size after the first hundred.
    Report("collector's RSS after many scrapes / after 100 (+4 KiB)", static_cast<double>(selfMany) / self100, "1.00",
           selfMany <= self100 + 4);
    met &= selfMany <= self100 + 4;

    return met;
}

// The forty-sensor fixture against its questions one by one.
bool FortySensors(int rounds) {
    bool met = true;
    Stack forty(34);
    bmcclient::Client client;
    ResponseBlock info{};
    if (client.Query(bmcclient::MakeRequest(OP_GET_IPMI_INFO), &info) != bmcclient::Result::kOk ||
        info.data.IpmiData.nSensors != 40)
        Stack::Die("the forty-sensor fixture did not come up");
    // Package and index of each sensor.
    std::vector<std::pair<Index, Index>> sensors;
    for (Index p = 0; p < info.data.IpmiData.nPackages; ++p) {
        ResponseBlock pkg{};
        client.Query(bmcclient::MakeRequest(OP_GET_PACKAGE_INFO, p), &pkg);
        for (Index s = 0; s < pkg.data.PkgData.nSensors; ++s) sensors.emplace_back(p, s);
    }
    auto readAll = [&] {
        const auto start = Clock::now();
        for (const auto& ps : sensors) {
            ResponseBlock rsp{};
            if (client.Query(bmcclient::MakeRequest(OP_GET_SENSOR_READING, ps.first, ps.second), &rsp) !=
                bmcclient::Result::kOk)
                Stack::Die("a reading failed");
        }
        // And the one question of each other collector on by default.
        for (Index op : {OP_GET_DEVICE_INFO, OP_GET_CHASSIS_STATUS, OP_GET_POWER_READING, OP_GET_SEL_INFO}) {
            ResponseBlock rsp{};
            if (client.Query(bmcclient::MakeRequest(op), &rsp) != bmcclient::Result::kOk)
                Stack::Die("a question of the BMC failed");
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    for (int i = 0; i < 3; ++i) {
        readAll();
        ScrapeMs(forty.port, "/metrics");
    }
    std::vector<double> ours, floor;
    for (int i = 0; i < rounds; ++i) {
        floor.push_back(readAll());
        ours.push_back(ScrapeMs(forty.port, "/metrics"));
    }
    const double ratio = Median(ours) / Median(floor);
    std::printf(
        "forty sensors: bmcexporter %.2f ms, %zu opcode 11 round trips and 4 other questions %.2f ms "
        "(medians of %d)\n",
        Median(ours), sensors.size(), Median(floor), rounds);
    Report("bmcexporter's scrape / its questions one by one (40 sensors)", ratio, "<= 2", ratio <= 2);
    met &= ratio <= 2;
    return met;
}

// The modern fixture with every shared collector, on the loopback and
// through the relay, with the datagrams each scrape costs.
bool ModernFixture(int rounds) {
    bool met = true;
    Stack modern(0, "modern.emu");
    benchweb::IpmiExporter peer(modern.sim->dir(), kSharedCollectors);
    const std::string direct = peer.Target(modern.SimPort());
    for (int i = 0; i < 3; ++i) {
        ScrapeMs(peer.port, direct);
        ScrapeMs(modern.port, "/metrics");
    }
    std::vector<double> ours, theirs;
    for (int i = 0; i < rounds; ++i) {
        theirs.push_back(ScrapeMs(peer.port, direct));
        ours.push_back(ScrapeMs(modern.port, "/metrics"));
    }
    double ratio = Median(theirs) / Median(ours);
    std::printf("modern fixture, collectors %s, loopback: bmcexporter %.2f ms, prometheus-ipmi-exporter %.2f ms\n",
                kSharedCollectors, Median(ours), Median(theirs));
    Report("ipmi_exporter's scrape / bmcexporter's (modern, loopback)", ratio, ">= 7", ratio >= 7);
    met &= ratio >= 7;

    // Both through the relay: 2.5 ms each way, 5 ms a command.
    UdpRelay relay(std::stoi(modern.SimPort()), 2500);
    modern.ServeThrough(relay.port());
    const std::string relayed = peer.Target(std::to_string(relay.port()));
    for (int i = 0; i < 2; ++i) {
        ScrapeMs(peer.port, relayed);
        ScrapeMs(modern.port, "/metrics");
    }
    const int relayRounds = std::min(rounds, 10);
    std::vector<double> oursMs, theirsMs, oursDatagrams, theirsDatagrams;
    for (int i = 0; i < relayRounds; ++i) {
        const Cost t = ScrapeThrough(relay, peer.port, relayed);
        const Cost o = ScrapeThrough(relay, modern.port, "/metrics");
        theirsMs.push_back(t.ms);
        theirsDatagrams.push_back(static_cast<double>(t.datagrams));
        oursMs.push_back(o.ms);
        oursDatagrams.push_back(static_cast<double>(o.datagrams));
    }
    const long floor =
        FloorDatagrams(relay, true, {OP_GET_DEVICE_INFO, OP_GET_CHASSIS_STATUS, OP_GET_POWER_READING, OP_GET_SEL_INFO});
    ratio = Median(theirsMs) / Median(oursMs);
    std::printf(
        "modern fixture through a relay of 2.5 ms each way: bmcexporter %.1f ms and %.0f datagrams to the "
        "BMC a scrape, prometheus-ipmi-exporter %.1f ms and %.0f (medians of %d)\n",
        Median(oursMs), Median(oursDatagrams), Median(theirsMs), Median(theirsDatagrams), relayRounds);
    Report("ipmi_exporter's scrape / bmcexporter's (modern, 5 ms a command)", ratio, ">= 2.5", ratio >= 2.5);
    met &= ratio >= 2.5;
    const double most = *std::max_element(oursDatagrams.begin(), oursDatagrams.end());
    std::printf("%-58s %8.0f   floor %ld: each of the readings and the 4 other questions once\n",
                "bmcexporter's datagrams to the BMC a scrape (the most)", most, floor);
    Report("bmcexporter's datagrams a scrape / the floor", most / static_cast<double>(floor), "1.00",
           most <= static_cast<double>(floor));
    met &= most <= static_cast<double>(floor);
    peer.Stop();
    return met;
}

// A 500-entry event log that does not change: one Get SEL Info a scrape.
bool UnchangedEventLog(int rounds) {
    bool met = true;
    Stack sel(0, "sel.emu",
              {"--collector.sel-events", "--no-collector.ipmi", "--no-collector.bmc", "--no-collector.chassis",
               "--no-collector.dcmi"});
    UdpRelay relay(std::stoi(sel.SimPort()), 2500);
    sel.ServeThrough(relay.port());
    const Cost first = ScrapeThrough(relay, sel.port, "/metrics");
    std::vector<double> later;
    double most = 0;
    for (int i = 0; i < std::min(rounds, 10); ++i) {
        const Cost c = ScrapeThrough(relay, sel.port, "/metrics");
        later.push_back(c.ms);
        most = std::max(most, static_cast<double>(c.datagrams));
    }
    const long floor = FloorDatagrams(relay, false, {OP_GET_SEL_INFO});
    std::printf(
        "500-entry event log, sel and sel-events, 5 ms a command: first scrape %.0f ms and %ld datagrams, "
        "then %.1f ms and at most %.0f (one Get SEL Info: %ld)\n",
        first.ms, first.datagrams, Median(later), most, floor);
    Report("datagrams of a scrape of the unchanged log / one SEL Info", most / static_cast<double>(floor), "1.00",
           most <= static_cast<double>(floor));
    met &= most <= static_cast<double>(floor);
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : 30;
    const int memScrapes = argc > 2 ? static_cast<int>(std::strtol(argv[2], nullptr, 10)) : 10000;
    if (rounds < 1 || memScrapes < 100) Stack::Die("usage: exporter_bench [ROUNDS >= 1] [SCRAPES >= 100]");
    // Each part is judged alone, and all of them run.
    bool fAllMet = SixSensors(rounds, memScrapes);
    fAllMet &= FortySensors(rounds);
    fAllMet &= ModernFixture(rounds);
    fAllMet &= UnchangedEventLog(rounds);

    return fAllMet ? 0 : 1;
}
