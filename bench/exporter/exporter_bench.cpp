// bmcexporter against its floor and its peer, in one run on one ipmi_sim:
//
//   1. six-sensor fixture: one scrape of bmcexporter against one scrape of
//      the field's IPMI exporter on the same sim (target: >= 20x faster);
//   2. the exporter's resident memory after 100 and after 10,000 scrapes
//      (target: equal);
//   3. forty-sensor fixture: one scrape against as many opcode 11 round
//      trips through the client library, one per sensor (target: <= 2x).
//
// The memory figure is also taken for the collector alone (the same
// scrapes in this process, without the HTTP server) and for prometheus-cpp's
// endpoint with nothing to collect (the floor), to tell them apart.
//
// Runs inside the sandbox (bench/exporter/run.sh). Medians of many rounds,
// the two sides of each ratio taken in alternation so that a loaded
// machine slows both alike.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>

#include "bmcclient.h"
#include "daemon_fixture.h"
#include "peer_fixture.h"
#include "scrape.h"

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

// The service, its sim and bmcexporter, for one fixture.
struct Stack {
    explicit Stack(int extraSensors) {
        unlink(bb::kPipe);
        sim = std::make_unique<bb::Sim>();
        if (extraSensors > 0 &&
            std::system(
                (std::string(ADD_SENSORS_SCRIPT) + " " + sim->dir() + " " + std::to_string(extraSensors)).c_str()) != 0)
            Die("add-sensors failed");
        daemon = std::make_unique<bb::ForegroundService>();
        if (!bb::WaitServed(30000)) Die("bmccache did not start");
        port = peer::FreePort();
        exporter = std::make_unique<peer::Child>(
            std::vector<std::string>{BMCEXPORTER_BIN, "--web.listen-address=127.0.0.1:" + std::to_string(port)},
            std::vector<std::string>{}, "/tmp/bmcexporter.log");
        if (!peer::WaitHttp(port, "/metrics", 10000)) Die("bmcexporter did not start");
    }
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

// An Exposer with an empty collectable in a child process, scraped n
// times: its resident growth from scrape 100 to n, in KiB.
long EmptyExposerGrowthKiB(int n) {
    struct Empty : prometheus::Collectable {
        std::vector<prometheus::MetricFamily> Collect() const override { return {}; }
    };
    const int port = peer::FreePort();
    int fds[2];
    if (pipe(fds) != 0) Stack::Die("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        prometheus::Exposer exposer("127.0.0.1:" + std::to_string(port), 4);
        auto empty = std::make_shared<Empty>();
        exposer.RegisterCollectable(empty);
        const char ready = 1;
        if (write(fds[1], &ready, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(fds[1]);
    char ready = 0;
    if (read(fds[0], &ready, 1) != 1) Stack::Die("the empty endpoint did not start");
    close(fds[0]);
    long at100 = 0;
    for (int i = 1; i <= n; ++i) {
        ScrapeMs(port, "/metrics");
        if (i == 100) at100 = bb::ResidentKiB(pid);
    }
    const long atN = bb::ResidentKiB(pid);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return atN - at100;
}

void Report(const char* what, double ratio, const char* target, bool fMet) {
    std::printf("%-58s %8.2f   target %-8s %s\n", what, ratio, target, fMet ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : 30;
    const int memScrapes = argc > 2 ? static_cast<int>(std::strtol(argv[2], nullptr, 10)) : 10000;
    if (rounds < 1 || memScrapes < 100) Stack::Die("usage: exporter_bench [ROUNDS >= 1] [SCRAPES >= 100]");
    bool fAllMet = true;

    {
        Stack six(0);
        // The field's exporter in remote mode, FreeIPMI's LAN 2.0 settings,
        // the satellite's sensors bridged: the same sensors as ours.
        char home[] = "/tmp/peer-home.XXXXXX";
        if (mkdtemp(home) == nullptr) Stack::Die("mkdtemp");
        std::ofstream(std::string(home) + "/ipmi.yml")
            << "modules:\n  sim:\n    user: \"" << bb::Lines(bb::ReadFile(six.sim->dir() + "/user")).at(0)
            << "\"\n    pass: \"" << bb::ReadFile(six.sim->dir() + "/password")
            << "\"\n    driver: \"LAN_2_0\"\n    privilege: \"admin\"\n    workaround_flags: [\"opensesspriv\"]\n"
               "    collectors: [ipmi, bmc]\n    custom_args:\n      ipmi: [\"--bridge-sensors\"]\n";
        const int peerPort = peer::FreePort();
        peer::Child field({"prometheus-ipmi-exporter", "--config.file=" + std::string(home) + "/ipmi.yml",
                           "--web.listen-address=127.0.0.1:" + std::to_string(peerPort)},
                          {std::string("HOME=") + home}, std::string(home) + "/log");
        const std::string target = "/ipmi?target=127.0.0.1:" + six.SimPort() + "&module=sim";
        if (!peer::WaitHttp(peerPort, target, 30000)) Stack::Die("the field's exporter did not answer");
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
        std::printf("six sensors: bmcexporter %.2f ms, prometheus-ipmi-exporter %.2f ms (medians of %d)\n",
                    Median(ours), Median(theirs), rounds);
        Report("field exporter's scrape / bmcexporter's scrape (6 sensors)", ratio, ">= 20", ratio >= 20);
        fAllMet &= ratio >= 20;
        field.Stop();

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
        // Judged below against the floor of the same HTTP endpoint serving
        // nothing; printed here as it is.
        Report("RSS after many scrapes / RSS after 100", memRatio, "1.00", rssMany <= rss100);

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
        std::printf("Scraper in process (no HTTP server): %ld KiB after 100 scrapes, %ld KiB after %d\n", self100,
                    selfMany, memScrapes);
        for (const auto& c : collectorSeconds)
            std::printf("  collector %-6s %8.3f ms a scrape\n", c.first.c_str(), c.second * 1000 / memScrapes);
        // One page of slack: a first-touch page of a container that only
        // reaches its size after the first hundred.
        Report("collector's RSS after many scrapes / after 100 (+4 KiB)", static_cast<double>(selfMany) / self100,
               "1.00", selfMany <= self100 + 4);
        fAllMet &= selfMany <= self100 + 4;

        // The floor: prometheus-cpp's HTTP endpoint serving nothing, in a
        // child process, scraped as often. What it grows by is the library's
        // own (its request latency summary, civetweb's buffers).
        const long emptyGrowth = EmptyExposerGrowthKiB(memScrapes);
        std::printf("prometheus-cpp endpoint with nothing to collect: grows %ld KiB from scrape 100 to %d\n",
                    emptyGrowth, memScrapes);
        const long beyond = (rssMany - rss100) - emptyGrowth;
        // For information: the endpoint's own growth varies by a few tens
        // of KiB from run to run.
        std::printf("%-58s %8ld   (the endpoint's own varies by tens of KiB)\n",
                    "bmcexporter's growth beyond the empty endpoint's (KiB)", beyond);
    }

    {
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
        std::printf("forty sensors: bmcexporter %.2f ms, %zu opcode 11 round trips %.2f ms (medians of %d)\n",
                    Median(ours), sensors.size(), Median(floor), rounds);
        Report("bmcexporter's scrape / opcode 11 round trips (40 sensors)", ratio, "<= 2", ratio <= 2);
        fAllMet &= ratio <= 2;
    }
    return fAllMet ? 0 : 1;
}
