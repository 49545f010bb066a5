// bmcexporter's /ipmi path, the real program against private ipmi_sims: a
// module file in ipmi_exporter's format, refusals with their reasons, the
// file read again on POST /-/reload and on SIGHUP (a bad one keeping the
// modules in force), a real Prometheus scraping twenty simulated BMCs
// through one exporter with ipmi_exporter's relabelling, and BMCs that
// never answer costing the others nothing.
//
// Runs inside the sandbox, where /tmp and /var/dozadive are the test's own.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "log_lines.h"
#include "peer_fixture.h"
#include "sim_fixture.h"
#include "udp_relay.h"
#include "vantix_test_paths.h"

namespace {

constexpr const char* kLog = "/tmp/bmcexporter.log";
constexpr const char* kModules = "/tmp/remote.yml";

// A module for each sim, named sim0, sim1, ...
std::string ModulesFor(const std::vector<std::unique_ptr<bb::Sim>>& sims, const std::string& extra = "") {
    std::string text = "modules:\n";
    for (size_t i = 0; i < sims.size(); ++i) {
        text += "  sim" + std::to_string(i) +
                ":\n    user: " + bb::Lines(bb::ReadFile(sims[i]->dir() + "/user")).at(0) +
                "\n    pass: " + bb::ReadFile(sims[i]->dir() + "/password") +
                "\n    driver: LAN_2_0\n    privilege: admin\n    workaround_flags: [opensesspriv]\n"
                "    collectors: [ipmi, bmc, chassis]\n";
    }
    return text + extra;
}

void WriteModules(const std::string& text) {
    std::ofstream(std::string(kModules) + ".new") << text;
    chmod((std::string(kModules) + ".new").c_str(), 0600);
    rename((std::string(kModules) + ".new").c_str(), kModules);
}

class RemoteHttp : public ::testing::Test {
protected:
    void Start(int nSims, const std::string& extraModules = "", const testsupport::SimOptions& options = {}) {
        for (int i = 0; i < nSims; ++i) sims.push_back(std::make_unique<bb::Sim>(options));
        WriteModules(ModulesFor(sims, extraModules));
        StartExporter({"--remote.allow=127.0.0.0/8"});
    }
    // The exporter alone (again), on the module file as it stands.
    void StartExporter(const std::vector<std::string>& args) {
        exporter.reset();
        port = peer::FreePort();
        unlink(kLog);
        std::vector<std::string> argv = {BMCEXPORTER_BIN, "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                         std::string("--config.file=") + kModules};
        argv.insert(argv.end(), args.begin(), args.end());
        exporter = std::make_unique<peer::Child>(argv, std::vector<std::string>{}, kLog);
        ASSERT_TRUE(bb::WaitFor([] { return bb::ReadFile(kLog).find(" msg=\"serving ") != std::string::npos; }, 10000))
            << bb::ReadFile(kLog);
    }
    std::string Target(size_t i) const { return "127.0.0.1:" + sims[i]->port(); }
    peer::HttpAnswer Ipmi(const std::string& query) { return peer::Get(port, "/ipmi?" + query, 20000); }

    std::vector<std::unique_ptr<bb::Sim>> sims;
    int port = 0;
    std::unique_ptr<peer::Child> exporter;
};

// A BMC that has stopped answering: the sim behind a relay that passes
// nothing to it.
std::unique_ptr<UdpRelay> SilentRelayTo(const bb::Sim& sim) {
    auto relay = std::make_unique<UdpRelay>(std::stoi(sim.port()), 0);
    RelayFaults silence;
    silence.silence = true;
    relay->SetFaults(RelayDirection::kToBmc, silence);
    return relay;
}

double Value(const std::vector<peer::Sample>& all, const std::string& name,
             const std::map<std::string, std::string>& labels = {}) {
    const auto found = peer::Select(all, name, labels);
    return found.size() == 1 ? found[0].value : -1;
}

TEST_F(RemoteHttp, ModulesRefusalsAndReloads) {
    Start(1);
    const peer::HttpAnswer a = Ipmi("target=" + Target(0) + "&module=sim0");
    ASSERT_EQ(a.status, 200) << a.body;
    const auto samples = peer::Parse(a.body);
    EXPECT_EQ(Value(samples, "ipmi_up", {{"collector", "ipmi"}}), 1);
    EXPECT_EQ(Value(samples, "ipmi_up", {{"collector", "bmc"}}), 1);
    EXPECT_EQ(peer::PromtoolCheck(a.body), "");

    struct Case {
        std::string query;
        int status;
        std::string says;
    } cases[] = {
        {"module=sim0", 400, "the target parameter is missing"},
        {"target=" + Target(0) + "&module=fans", 400, "unknown module \"fans\"; the modules are sim0"},
        {"target=10.9.9.9&module=sim0", 403, "is not one that --remote.allow allows"},
        {"target=a%20b&module=sim0", 400, "is neither an address nor a host name"},
        {"target=http://" + Target(0) + "&module=sim0", 400,
         "a target is host[:port], without a scheme: give target=" + Target(0)},
        {"target=" + std::string(300, 'b') + "&module=sim0", 400,
         "the host name is 300 characters long; a DNS name has at most 253"},
        {"target=10.1.2.300&module=sim0", 400, "\"10.1.2.300\" is not a valid IPv4 address: 300 is over 255"},
        {"target=bmc%00%1b%5B2J%0D%0A&module=sim0", 400, "\"bmc\\x00\\x1B[2J\\x0D\\x0A\" is neither"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const peer::HttpAnswer r = Ipmi(c.query);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find(kModules), std::string::npos) << "the module file's path: " << r.body;
    }

    // A broken file keeps the modules in force, and says why in the log
    // alone: a client learns neither the path nor what is in the file.
    const std::string reload =
        "curl -s -w ' %{http_code}' -X POST http://127.0.0.1:" + std::to_string(port) + "/-/reload";
    const std::string sim0 = ModulesFor(sims).substr(std::string("modules:\n").size());
    const struct {
        std::string modules;
        std::string logged;
    } broken[] = {
        {"modules:\n  sim0:\n    privilege: root\n", "module sim0: privilege"},
        {"modules:\n" + sim0 + "  sim0:\n    collectors: [bmc]\n", "modules: sim0 is on line 2 and again on line 9"},
        {"modules:\n  sim0:\n    pass: x\n    pass_file: /etc/hostname\n",
         "module sim0: pass (line 3) and pass_file (line 4)"},
        {"modules:\n  sim0:\n    user: \"monitor\n    pass: x\n", "line 3: the quote opened here is never closed"},
        {"modules:\n  sim0:\n\tuser: monitor\n", "line 3: a tab indents this line"},
    };
    for (const auto& b : broken) {
        SCOPED_TRACE(b.logged);
        WriteModules(b.modules);
        const std::string answer = bb::Shell(reload);
        EXPECT_EQ(answer.substr(answer.size() - 4), " 500") << answer;
        EXPECT_EQ(answer.find(kModules), std::string::npos) << answer;
        EXPECT_TRUE(bb::WaitFor(
            [&] {
                return bb::ReadFile(kLog).find(std::string("kept the modules in force: ") + kModules + ": " +
                                               b.logged) != std::string::npos;
            },
            5000))
            << bb::ReadFile(kLog);
        EXPECT_EQ(Ipmi("target=" + Target(0) + "&module=sim0").status, 200);
    }

    // A good one on POST, and again on SIGHUP.
    WriteModules(ModulesFor(sims, "  second:\n    collectors: [bmc]\n"));
    EXPECT_EQ(bb::Shell(reload), "read the module file again: 2 modules\n 200");
    EXPECT_NE(Ipmi("target=" + Target(0) + "&module=second").body.find("ipmi_up{collector=\"bmc\"}"),
              std::string::npos);
    WriteModules(ModulesFor(sims, "  third:\n    collectors: [chassis]\n"));
    ASSERT_EQ(kill(exporter->pid(), SIGHUP), 0);
    // Its second "read ... again", after the POST's.
    ASSERT_TRUE(bb::WaitFor(
        [] {
            const std::string log = bb::ReadFile(kLog);
            return log.find("read /tmp/remote.yml again") != log.rfind("read /tmp/remote.yml again");
        },
        10000))
        << bb::ReadFile(kLog);
    EXPECT_EQ(Ipmi("target=" + Target(0) + "&module=third").status, 200);
    EXPECT_EQ(bb::ReadFile(kLog).find(bb::ReadFile(sims[0]->dir() + "/password")), std::string::npos)
        << "no password in the log";
}

// One BMC through two modules, one with a wrong password, scraped in turn
// as two Prometheus jobs would: the refusal is one record that names the
// target and the module, told once, and the other module's success does
// not undo it at each scrape.
TEST_F(RemoteHttp, EachModuleOfATargetIsLoggedApartOncePerCause) {
    Start(1);
    WriteModules(ModulesFor(sims, "  wrongpass:\n    user: " + bb::Lines(bb::ReadFile(sims[0]->dir() + "/user")).at(0) +
                                      "\n    pass: not-the-password\n    driver: LAN_2_0\n    privilege: admin\n"
                                      "    workaround_flags: [opensesspriv]\n    collectors: [ipmi, bmc]\n"));
    ASSERT_EQ(bb::Shell("curl -s -o /dev/null -w '%{http_code}' -X POST http://127.0.0.1:" + std::to_string(port) +
                        "/-/reload"),
              "200");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(
            Value(peer::Parse(Ipmi("target=" + Target(0) + "&module=sim0").body), "ipmi_up", {{"collector", "ipmi"}}),
            1);
        EXPECT_EQ(Value(peer::Parse(Ipmi("target=" + Target(0) + "&module=wrongpass").body), "ipmi_up",
                        {{"collector", "ipmi"}}),
                  0);
    }
    const std::string log = bb::ReadFile(kLog);
    std::vector<logtest::Record> records;
    std::string why;
    ASSERT_TRUE(logtest::ParseLogfmtLines(log, &records, &why)) << why;
    std::vector<logtest::Record> aboutTarget;
    for (const logtest::Record& r : records)
        if (logtest::Has(r, "target")) aboutTarget.push_back(r);
    ASSERT_EQ(aboutTarget.size(), 1u) << log;
    EXPECT_EQ(logtest::Field(aboutTarget[0], "level"), "error");
    EXPECT_EQ(logtest::Field(aboutTarget[0], "target"), Target(0));
    EXPECT_EQ(logtest::Field(aboutTarget[0], "module"), "wrongpass");
    EXPECT_FALSE(logtest::Field(aboutTarget[0], "msg").empty());
    EXPECT_EQ(log.find("not-the-password"), std::string::npos) << "no password in the log";
    EXPECT_EQ(log.find(bb::ReadFile(sims[0]->dir() + "/password")), std::string::npos) << "no password in the log";
}

// IPv6 all the way to the BMC, a sim on [::]:623: a literal in brackets
// with its port, a bare one on IPMI's own port, and a name that resolves
// to IPv6 alone (the sandbox's hosts file), through --remote.allow, which
// checks the address and asks the BMC there, and without it, where the
// library resolves the name.
TEST_F(RemoteHttp, Ipv6TargetsReachTheBmc) {
    testsupport::SimOptions v6;
    v6.fIpv6 = true;
    v6.port = 623;
    Start(1, "", v6);
    for (const char* allow : {"--remote.allow=::1", ""}) {
        SCOPED_TRACE(allow);
        StartExporter(*allow != '\0' ? std::vector<std::string>{allow} : std::vector<std::string>{});
        for (const char* target : {"%5B::1%5D:623", "[::1]", "::1", "bmc6.test", "bmc6.test:623"}) {
            SCOPED_TRACE(target);
            const peer::HttpAnswer a = Ipmi(std::string("target=") + target + "&module=sim0");
            ASSERT_EQ(a.status, 200) << a.body;
            const auto samples = peer::Parse(a.body);
            EXPECT_EQ(Value(samples, "ipmi_up", {{"collector", "ipmi"}}), 1) << bb::ReadFile(kLog);
            EXPECT_EQ(Value(samples, "ipmi_temperature_celsius", {{"name", "CPU Temp"}}), 45);
        }
    }
    EXPECT_EQ(Ipmi("target=127.0.0.1&module=sim0").status, 200) << "no list: every target";
}

// A scrape in flight against a BMC that answers nothing: a stop ends the
// program at once, not at the scrape's 30 s deadline.
TEST_F(RemoteHttp, AStopDuringAScrapeOfASilentBmcEndsItWithinASecond) {
    Start(1, "  silent:\n    user: nobody\n    pass: nothing\n    timeout: 30000\n    collectors: [ipmi]\n");
    const std::unique_ptr<UdpRelay> relay = SilentRelayTo(*sims[0]);
    peer::HttpAnswer answer;
    std::thread scrape([&] { answer = Ipmi("target=127.0.0.1:" + std::to_string(relay->port()) + "&module=silent"); });
    const bool fAsked = relay->WaitForRequests(1, std::chrono::seconds(10));
    const auto t0 = std::chrono::steady_clock::now();
    const int status = exporter->Stop();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    scrape.join();
    ASSERT_TRUE(fAsked) << "the scrape sent nothing to the BMC";
    EXPECT_LT(seconds, 1.0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n"
                                                               << bb::ReadFile(kLog);
}

// A BMC that answers nothing, scraped with a header and a module timeout:
// the scrape ends by the shorter of the two (the header less its margin),
// opening included, and says ipmi_up 0 in a 200.
TEST_F(RemoteHttp, ADeadBmcsScrapeEndsByItsDeadline) {
    struct Case {
        const char* module;
        int timeoutMs;
        double deadlineSeconds;
    } cases[] = {
        {"short", 500, 0.5},
        {"ten", 10000, 0.9},
        {"long", 30000, 0.9},
    };
    std::string modules;
    for (const Case& c : cases)
        modules += std::string("  ") + c.module +
                   ":\n    user: nobody\n    pass: nothing\n    timeout: " + std::to_string(c.timeoutMs) +
                   "\n    collectors: [ipmi, bmc]\n";
    Start(1, modules);
    const std::unique_ptr<UdpRelay> relay = SilentRelayTo(*sims[0]);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        const std::string body = "/tmp/dead.body";
        const std::string seconds =
            bb::Shell("curl -s -o " + body +
                      " -w '%{http_code} %{time_total}' -H 'X-Prometheus-Scrape-Timeout-Seconds: 1' "
                      "'http://127.0.0.1:" +
                      std::to_string(port) + "/ipmi?target=127.0.0.1:" + std::to_string(relay->port()) +
                      "&module=" + c.module + "'");
        EXPECT_EQ(seconds.substr(0, 4), "200 ");
        const double taken = std::strtod(seconds.c_str() + 4, nullptr);
        // What a loaded machine may add to the exporter's own few
        // milliseconds past the deadline.
        EXPECT_LT(taken, c.deadlineSeconds + 0.5);
        EXPECT_EQ(Value(peer::Parse(bb::ReadFile(body)), "ipmi_up", {{"collector", "ipmi"}}), 0);
    }
    EXPECT_GT(relay->Requests(), 0) << "the scrapes tried the BMC";
}

// Behind a real Prometheus with its default 10 s scrape timeout, a module
// without a timeout of its own: a dead BMC is ipmi_up 0 in a scrape that
// succeeded, not a scrape that Prometheus gave up on.
TEST_F(RemoteHttp, BehindPrometheusADeadBmcIsIpmiUpZeroNotAFailedScrape) {
    Start(1, "  dead:\n    user: nobody\n    pass: nothing\n    collectors: [ipmi]\n");
    const std::unique_ptr<UdpRelay> relay = SilentRelayTo(*sims[0]);
    char tmpl[] = "/tmp/prometheus.XXXXXX";
    peer::Prometheus prometheus(mkdtemp(tmpl),
                                "global:\n  scrape_interval: 10s\nscrape_configs:\n  - job_name: ipmi\n"
                                "    metrics_path: /ipmi\n    params: {module: [dead]}\n    static_configs:\n"
                                "      - targets: ['127.0.0.1:" +
                                    std::to_string(relay->port()) + "']\n" + peer::RelabelToExporter(port));
    const int promPort = prometheus.port();
    // The value of a query's one result, or "" before there is one.
    const auto one = [&](const std::string& query) {
        const std::string answer = peer::Get(promPort, "/api/v1/query?query=" + query, 2000).body;
        std::smatch m;
        return std::regex_search(answer, m, std::regex(R"re("value":\[[0-9.e+]+,"([^"]*)"\])re")) ? m[1].str()
                                                                                                  : std::string();
    };
    std::string up, ipmiUp;
    ASSERT_TRUE(bb::WaitFor(
        [&] {
            up = one("up%7Bjob%3D%22ipmi%22%7D");
            ipmiUp = one("ipmi_up%7Bcollector%3D%22ipmi%22%7D");
            return !up.empty() && !ipmiUp.empty();
        },
        60000))
        << "up " << up << ", ipmi_up " << ipmiUp << "\n"
        << prometheus.Log();
    EXPECT_EQ(up, "1") << "Prometheus had the scrape within its timeout";
    EXPECT_EQ(ipmiUp, "0");
    prometheus.Stop();
}

TEST_F(RemoteHttp, PrometheusScrapesTwentyBmcsThroughOneExporter) {
    constexpr int kBmcs = 20;
    Start(kBmcs);
    // Each BMC's CPU Temp a value of its own.
    for (int i = 0; i < kBmcs; ++i)
        sims[static_cast<size_t>(i)]->Console("sensor_set_value 0x20 0x00 0x01 " + std::to_string(20 + i) + " 0x00");
    char tmpl[] = "/tmp/prometheus.XXXXXX";
    std::string config =
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n  - job_name: ipmi\n"
        "    metrics_path: /ipmi\n    static_configs:\n";
    for (int i = 0; i < kBmcs; ++i)
        config += "      - targets: ['" + Target(static_cast<size_t>(i)) + "']\n        labels: {__param_module: sim" +
                  std::to_string(i) + "}\n";
    peer::Prometheus prometheus(mkdtemp(tmpl), config + peer::RelabelToExporter(port));
    const int promPort = prometheus.port();
    const std::string query = "/api/v1/query?query=ipmi_temperature_celsius%7Bname%3D%22CPU%20Temp%22%7D";
    std::map<std::string, std::string> byInstance;
    const std::regex resultRe(R"re("instance":"([^"]*)"[^}]*\},"value":\[[0-9.e+]+,"([^"]*)"\])re");
    ASSERT_TRUE(bb::WaitFor(
        [&] {
            const std::string body = peer::Get(promPort, query, 2000).body;
            byInstance.clear();
            for (auto it = std::sregex_iterator(body.begin(), body.end(), resultRe); it != std::sregex_iterator(); ++it)
                byInstance[(*it)[1].str()] = (*it)[2].str();
            return byInstance.size() == kBmcs;
        },
        60000))
        << byInstance.size() << " instances\n"
        << prometheus.Log();
    std::set<std::string> values;
    for (int i = 0; i < kBmcs; ++i) {
        const std::string instance = Target(static_cast<size_t>(i));
        ASSERT_EQ(byInstance.count(instance), 1u) << instance;
        const auto direct = peer::Parse(Ipmi("target=" + instance + "&module=sim" + std::to_string(i)).body);
        EXPECT_DOUBLE_EQ(std::strtod(byInstance[instance].c_str(), nullptr),
                         Value(direct, "ipmi_temperature_celsius", {{"name", "CPU Temp"}}))
            << instance;
        values.insert(byInstance[instance]);
    }
    EXPECT_EQ(values.size(), static_cast<size_t>(kBmcs)) << "each BMC its own value, under its own instance";
    prometheus.Stop();
}

// BMCs that never answer (a port that takes datagrams and says nothing,
// not even an ICMP refusal) hold a scrape each for its whole deadline, and
// more of them than a small fixed pool of scrape threads: the healthy
// targets' scrapes, asked while every silent one is in flight, are all
// whole and answered while those still wait.
TEST_F(RemoteHttp, FourteenSilentBmcsOfTwentyCostTheOthersNothing) {
    constexpr int kHealthy = 6, kSilent = 14;
    Start(kHealthy, "  silent:\n    user: nobody\n    pass: nothing\n    timeout: 8000\n    collectors: [ipmi]\n");
    std::vector<int> silent;
    for (int i = 0; i < kSilent; ++i) {
        const int h = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(h, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        silent.push_back(h);
    }
    auto portOf = [](int h) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(h, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    };
    // Twice: the healthy targets' sessions opened beside the silent ones,
    // then warm.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<int> silentAnswered{0};
        std::vector<std::thread> waiting;
        waiting.reserve(silent.size());
        for (int h : silent)
            waiting.emplace_back([&, h] {
                Ipmi("target=127.0.0.1:" + std::to_string(portOf(h)) + "&module=silent");
                ++silentAnswered;
            });
        // Every silent scrape in flight: each of their BMCs has been asked.
        for (int h : silent) {
            pollfd p{h, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 10000), 1) << "a silent BMC was never asked";
            char b[512];
            while (recv(h, b, sizeof b, MSG_DONTWAIT) > 0) {}
        }
        std::vector<peer::HttpAnswer> answers(kHealthy);
        std::vector<std::thread> healthy;
        healthy.reserve(kHealthy);
        for (int i = 0; i < kHealthy; ++i)
            healthy.emplace_back([&, i] {
                answers[static_cast<size_t>(i)] =
                    Ipmi("target=" + Target(static_cast<size_t>(i)) + "&module=sim" + std::to_string(i));
            });
        for (std::thread& t : healthy) t.join();
        EXPECT_EQ(silentAnswered.load(), 0) << "the healthy targets waited for the silent ones";
        for (int i = 0; i < kHealthy; ++i) {
            const auto samples = peer::Parse(answers[static_cast<size_t>(i)].body);
            ASSERT_EQ(answers[static_cast<size_t>(i)].status, 200) << i;
            for (const char* c : {"ipmi", "bmc", "chassis"})
                EXPECT_EQ(Value(samples, "ipmi_up", {{"collector", c}}), 1) << "target " << i << ", " << c;
            EXPECT_LT(Value(samples, "ipmi_scrape_duration_seconds"), 20) << "within the module's deadline";
        }
        for (std::thread& t : waiting) t.join();
    }
    for (int h : silent) close(h);
}

}  // namespace
