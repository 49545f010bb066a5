// bmcexporter's remote targets as a fleet's network treats an exporter,
// through the real program: private ipmi_sims, each behind a relay that
// holds every datagram 2.5 ms each way and does what bad networks do, all
// scraped at once as Prometheus scrapes (every 5 s, with
// X-Prometheus-Scrape-Timeout-Seconds: 4, so a deadline of 3.6 s). For each
// fault: how each scrape's end stands to its deadline, the sessions it
// opened (Open Session requests at the relay), the sessions the BMC holds
// after (Get Session Info from outside, by ipmitool), the scrapes whole,
// and the lines the log gave the target.
//
// Then the courtesy a BMC is owed: its session table filled to one free
// slot by other clients, our session given back after each scrape so that
// an operator's ipmitool still gets in, a full table said in its own
// words, and the session kept again once there is room; and (long, in real
// time, labelled reliability) a BMC that drops sessions idle for 30 s,
// scraped every 40 s.
//
// Runs inside the sandbox, where /tmp is the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ctlbus.h"
#include "daemon_fixture.h"
#include "log_lines.h"
#include "peer_fixture.h"
#include "session_count.h"
#include "udp_relay.h"
#include "vantix_test_paths.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kLog = "/tmp/bmcexporter.log";
constexpr const char* kModules = "/tmp/remote.yml";
constexpr const char* kScrapeTimeout = "X-Prometheus-Scrape-Timeout-Seconds: 4";
// The deadline that header gives (4 s less a tenth), and what a scrape may
// end past it here: the wake-up of a loaded machine and the answer's way
// back, not the exporter's own slack (bench_bmcexporter_life measures that).
constexpr milliseconds kDeadline{3600};
constexpr milliseconds kMargin{250};
constexpr milliseconds kInterval{5000};
constexpr int kWireDelayUs = 2500;

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// A module per sim, named m0, m1, ..., with the collectors a fleet asks.
std::string ModuleOf(const std::string& name, const bb::Sim& sim) {
    return "  " + name + ":\n    user: " + FirstLine(bb::ReadFile(sim.dir() + "/user")) +
           "\n    pass: " + bb::ReadFile(sim.dir() + "/password") +
           "\n    driver: LAN_2_0\n    privilege: admin\n    workaround_flags: [opensesspriv]\n"
           "    collectors: [ipmi, bmc, chassis]\n";
}

void WriteModules(const std::string& text) {
    std::ofstream(kModules) << text;
    chmod(kModules, 0600);
}

std::unique_ptr<peer::Child> StartExporter(int port) {
    unlink(kLog);
    auto exporter = std::make_unique<peer::Child>(
        std::vector<std::string>{BMCEXPORTER_BIN, "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                 std::string("--config.file=") + kModules, "--remote.allow=127.0.0.0/8"},
        std::vector<std::string>{}, kLog);
    if (!bb::WaitFor([] { return bb::ReadFile(kLog).find(" msg=\"serving ") != std::string::npos; }, 10000))
        return nullptr;
    return exporter;
}

struct Scraped {
    int status = 0;
    milliseconds took{0};
    bool fWhole = false;  // every collector's ipmi_up 1
};

Scraped ScrapeOnce(int port, const std::string& path) {
    const peer::HttpAnswer a = peer::Get(port, path, 10000, {kScrapeTimeout});
    Scraped s;
    s.status = a.status;
    s.took = std::chrono::duration_cast<milliseconds>(std::chrono::duration<double>(a.seconds));
    const std::vector<peer::Sample> up = peer::Select(peer::Parse(a.body), "ipmi_up");
    s.fWhole = a.status == 200 && !up.empty() &&
               std::all_of(up.begin(), up.end(), [](const peer::Sample& x) { return x.value == 1; });
    return s;
}

// The log's records about one target, as "level: msg".
std::vector<std::string> LogLinesOf(const std::string& target) {
    std::vector<logtest::Record> records;
    std::string why;
    if (!logtest::ParseLogfmtLines(bb::ReadFile(kLog), &records, &why)) return {"unreadable log: " + why};
    std::vector<std::string> out;
    for (const logtest::Record& r : records)
        if (logtest::Field(r, "target") == target)
            out.push_back(logtest::Field(r, "level") + ": " + logtest::Field(r, "msg"));
    return out;
}

// The sessions the sim holds as ipmitool sees them, less ipmitool's own.
int SessionsHeld(const bb::Sim& sim) {
    const std::string out = sim.Ipmitool("session info active");
    const std::size_t at = out.find("active sessions");
    if (at == std::string::npos) return -1;
    return std::stoi(out.substr(out.find(':', at) + 1)) - 1;
}

struct FaultCase {
    const char* name;
    RelayFaults faults;   // each direction, each with a seed of its own
    int silentFrom = -1;  // scrapes [silentFrom, silentTo) meet a wire that passes nothing to the BMC
    int silentTo = -1;
    int forgetAt = -1;        // before this scrape the BMC forgets its sessions, silently, as ipmi_sim drops them
    int scrapers = 1;         // Prometheus servers scraping the target at once
    int minWhole;             // whole scrapes of each scraper's kScrapes
    long maxOpens;            // Open Session requests over the run, the first one included
    std::size_t maxLogLines;  // lines the log gives the target
    int maxSessions;          // ours the BMC holds after the run
};

constexpr int kScrapes = 10;

RelayFaults Lost(double fraction) {
    RelayFaults f;
    f.dropFraction = fraction;
    return f;
}
RelayFaults Duplicated(double fraction) {
    RelayFaults f;
    f.duplicateFraction = fraction;
    return f;
}
RelayFaults HeldBack(unsigned every) {
    RelayFaults f;
    f.reorderEvery = every;
    return f;
}

TEST(RemoteFaults, EachFaultOfTheWireWithItsMeasures) {
    const FaultCase cases[] = {
        {"1% lost each way", Lost(0.01), -1, -1, -1, 1, kScrapes, 1, 0, 1},
        {"5% lost each way", Lost(0.05), -1, -1, -1, 1, kScrapes, 1, 0, 1},
        // At 20% each way a try fails 36% of the time: each command's
        // retransmissions fit the deadline many times over, and what may
        // cost a scrape is a session's open, whose handshake keeps the
        // settings' 500 ms a try: the first scrape's (with the records'
        // first read) or, seldom, one after a probe whose six tries were
        // all lost. (The relay counts each try of Open Session.)
        {"20% lost each way", Lost(0.20), -1, -1, -1, 1, kScrapes - 2, 6, 4, 2},
        {"10% duplicated each way", Duplicated(0.10), -1, -1, -1, 1, kScrapes, 1, 0, 1},
        // A datagram held back waits for the next one of its way, which a
        // protocol of one question at a time sends only on a retry: each
        // third datagram is 100 ms late. The first scrape, which opens the
        // session and reads the records (some fifty questions), does not
        // fit its deadline so; each after it does.
        {"every third held back", HeldBack(3), -1, -1, -1, 1, kScrapes - 1, 1, 2, 1},
        // 15 s of silence, within the sim's 30 s: the session outlives it,
        // and one line says the outage, one its end.
        {"silent for three scrapes, then mended", RelayFaults(), 3, 6, -1, 1, kScrapes - 3, 1, 2, 1},
        {"the same under two Prometheus servers", RelayFaults(), 3, 6, -1, 2, kScrapes - 3, 1, 2, 1},
        // The sim still holds the forgotten session: the relay, not the
        // BMC, forgot it, and swallows its Close Session.
        {"a BMC that forgets its sessions", RelayFaults(), -1, -1, 4, 1, kScrapes, 2, 0, 2},
    };
    constexpr std::size_t n = sizeof cases / sizeof cases[0];
    std::vector<std::unique_ptr<bb::Sim>> sims;
    std::vector<std::unique_ptr<UdpRelay>> relays;
    std::string modules = "modules:\n";
    for (std::size_t i = 0; i < n; ++i) {
        sims.push_back(std::make_unique<bb::Sim>("vantix.emu"));
        relays.push_back(std::make_unique<UdpRelay>(std::stoi(sims[i]->port()), kWireDelayUs));
        RelayFaults toBmc = cases[i].faults, fromBmc = cases[i].faults;
        toBmc.seed = static_cast<std::uint32_t>(i + 1);
        fromBmc.seed = static_cast<std::uint32_t>(i + 1001);
        relays[i]->SetFaults(RelayDirection::kToBmc, toBmc);
        relays[i]->SetFaults(RelayDirection::kFromBmc, fromBmc);
        modules += ModuleOf("m" + std::to_string(i), *sims[i]);
    }
    WriteModules(modules);
    const int port = peer::FreePort();
    const std::unique_ptr<peer::Child> exporter = StartExporter(port);
    ASSERT_NE(exporter, nullptr) << bb::ReadFile(kLog);

    std::vector<std::vector<std::vector<Scraped>>> scraped(n);  // by case, scraper, scrape
    std::vector<std::thread> scrapers;
    // The round whose wire the first scraper of each case has set: the
    // others start theirs only on it, so that a round is silent for all.
    std::unique_ptr<std::atomic<int>[]> wired(new std::atomic<int>[n]);
    for (std::size_t i = 0; i < n; ++i) wired[i] = -1;
    const Clock::time_point t0 = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
        scraped[i].resize(static_cast<std::size_t>(cases[i].scrapers));
        const std::string target = "127.0.0.1:" + std::to_string(relays[i]->port());
        const std::string path = "/ipmi?target=" + target + "&module=m" + std::to_string(i);
        for (int k = 0; k < cases[i].scrapers; ++k) {
            scrapers.emplace_back([&, i, k, path] {
                for (int s = 0; s < kScrapes; ++s) {
                    std::this_thread::sleep_until(t0 + kInterval * s);
                    // The first scraper sets the wire for the round.
                    if (k == 0) {
                        const FaultCase& c = cases[i];
                        RelayFaults toBmc = c.faults;
                        toBmc.seed = static_cast<std::uint32_t>(i + 1 + 100 * s);
                        toBmc.silence = s >= c.silentFrom && s < c.silentTo;
                        if (c.silentFrom >= 0) relays[i]->SetFaults(RelayDirection::kToBmc, toBmc);
                        if (s == c.forgetAt) relays[i]->ForgetSessions(false);
                        wired[i] = s;
                    } else {
                        while (wired[i] < s) std::this_thread::yield();
                    }
                    scraped[i][static_cast<std::size_t>(k)].push_back(ScrapeOnce(port, path));
                }
            });
        }
    }
    for (std::thread& t : scrapers) t.join();
    const double minutes = std::chrono::duration<double>(Clock::now() - t0).count() / 60;

    for (std::size_t i = 0; i < n; ++i) {
        const FaultCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string target = "127.0.0.1:" + std::to_string(relays[i]->port());
        for (int k = 0; k < c.scrapers; ++k) {
            int whole = 0;
            milliseconds longest{0};
            for (int s = 0; s < kScrapes; ++s) {
                const Scraped& x = scraped[i][static_cast<std::size_t>(k)][static_cast<std::size_t>(s)];
                EXPECT_EQ(x.status, 200) << "scrape " << s;
                EXPECT_LE(x.took, kDeadline + kMargin) << "scrape " << s << " ended past its deadline";
                longest = std::max(longest, x.took);
                whole += x.fWhole;
                const bool fSilent = s >= c.silentFrom && s < c.silentTo;
                // Silence costs its own scrapes and none after it.
                if (c.silentFrom >= 0) {
                    EXPECT_EQ(x.fWhole, !fSilent) << "scrape " << s;
                }
            }
            EXPECT_GE(whole, c.minWhole) << "scraper " << k;
            RecordProperty(std::string("case") + std::to_string(i) + "_scraper" + std::to_string(k) + "_whole", whole);
            RecordProperty(std::string("case") + std::to_string(i) + "_longest_ms", static_cast<int>(longest.count()));
        }
        const long opens = relays[i]->Opens();
        EXPECT_GE(opens, 1);
        EXPECT_LE(opens, c.maxOpens);
        RecordProperty(std::string("case") + std::to_string(i) + "_opens_per_minute",
                       std::to_string(static_cast<double>(opens) / minutes));
        const std::vector<std::string> lines = LogLinesOf(target);
        std::string all;
        for (const std::string& l : lines) all += l + "\n";
        EXPECT_LE(lines.size(), c.maxLogLines) << all;
        if (c.silentFrom >= 0) {
            ASSERT_EQ(lines.size(), 2u) << all;
            EXPECT_EQ(lines[0].find("answers again"), std::string::npos) << all;
            EXPECT_NE(lines[1].find("answers again"), std::string::npos) << all;
        }
        for (const std::string& l : lines) EXPECT_EQ(l.find("earlier scrape"), std::string::npos) << all;
        const int held = SessionsHeld(*sims[i]);
        EXPECT_GE(held, 1);
        EXPECT_LE(held, c.maxSessions);
        int whole = 0;
        for (const auto& byScraper : scraped[i])
            for (const Scraped& x : byScraper) whole += x.fWhole;
        std::printf("%-40s whole %2d of %2d, open requests %ld (%.2f a minute), log lines %zu, sessions held %d\n",
                    c.name, whole, kScrapes * c.scrapers, opens, static_cast<double>(opens) / minutes, lines.size(),
                    held);
    }
}

// The library's own sessions, as other clients of the BMC hold them.
ctlbus::Settings OtherClient(const bb::Sim& sim) {
    ctlbus::Settings s;
    s.interface = ctlbus::Interface::kLan;
    s.host = "127.0.0.1";
    s.port = static_cast<std::uint16_t>(std::stoi(sim.port()));
    s.user = FirstLine(bb::ReadFile(sim.dir() + "/user"));
    s.password = bb::ReadFile(sim.dir() + "/password");
    std::uint32_t flags = 0;
    if (ctlbus::ParseWorkaroundNames(s.interface, {"opensesspriv"}, &flags) != 0) ADD_FAILURE();
    s.workarounds = flags;
    return s;
}

using testsupport::ActiveSessions;

// One simulated BMC behind a relay that holds each datagram kWireDelayUs,
// and the exporter with a module for it.
struct OneBmc {
    OneBmc() {
        WriteModules("modules:\n" + ModuleOf("m0", sim));
        exporter = StartExporter(port);
    }
    bb::Sim sim{"vantix.emu"};
    UdpRelay relay{std::stoi(sim.port()), kWireDelayUs};
    const int port = peer::FreePort();
    std::unique_ptr<peer::Child> exporter;
    const std::string target = "127.0.0.1:" + std::to_string(relay.port());
    const std::string path = "/ipmi?target=" + target + "&module=m0";
};

TEST(RemoteFaults, AFullSessionTableLeavesRoomForAnOperator) {
    OneBmc one;
    ASSERT_NE(one.exporter, nullptr) << bb::ReadFile(kLog);
    bb::Sim& sim = one.sim;
    UdpRelay& relay = one.relay;
    const int port = one.port;
    const std::string& target = one.target;
    const std::string& path = one.path;
    auto log = [&] {
        std::string all;
        for (const std::string& l : LogLinesOf(target)) all += l + "\n";
        return all;
    };

    // Other clients take all but one of the sim's 63 slots.
    std::vector<std::unique_ptr<ctlbus::Bus>> others;
    for (int i = 0; i < 62; ++i) {
        std::unique_ptr<ctlbus::Bus> bus;
        std::string why;
        ASSERT_EQ(ctlbus::Bus::Open(OtherClient(sim), &bus, &why), 0u) << i << ": " << why;
        others.push_back(std::move(bus));
    }
    ASSERT_EQ(ActiveSessions(*others[0]), 62);

    // Ours takes the last one for its scrapes and gives it back after each:
    // between them the operator gets in.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_TRUE(ScrapeOnce(port, path).fWhole) << log();
        EXPECT_EQ(ActiveSessions(*others[0]), 62) << "ours given back";
        const std::string ipmitool = sim.Ipmitool("mc info");
        EXPECT_NE(ipmitool.find("Device ID"), std::string::npos) << ipmitool;
    }
    std::string lines = log();
    EXPECT_NE(lines.find("the BMC's session table is full with ours (63 of 63 sessions): a session of its own each "
                         "scrape from now on"),
              std::string::npos)
        << lines;
    EXPECT_EQ(LogLinesOf(target).size(), 1u) << "said once\n" << lines;
    EXPECT_EQ(relay.Opens(), 3) << "a session each scrape";

    // Every slot taken by others: the refusal in its words.
    std::unique_ptr<ctlbus::Bus> last;
    ASSERT_EQ(ctlbus::Bus::Open(OtherClient(sim), &last), 0u);
    EXPECT_FALSE(ScrapeOnce(port, path).fWhole);
    lines = log();
    EXPECT_NE(lines.find("insufficient resources"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("internal"), std::string::npos) << lines;

    // Room again: the session is kept between scrapes once more.
    last.reset();
    others.resize(40);
    EXPECT_TRUE(ScrapeOnce(port, path).fWhole) << log();
    const long opens = relay.Opens();
    EXPECT_TRUE(ScrapeOnce(port, path).fWhole) << log();
    EXPECT_EQ(relay.Opens(), opens) << "kept";
    EXPECT_EQ(ActiveSessions(*others[0]), 41);
    lines = log();
    EXPECT_NE(lines.find("the BMC's session table has room again (41 of 63 sessions with ours)"), std::string::npos)
        << lines;
}

// ipmi_sim drops a session idle for 30 s; scraped every 40 s, ours is kept
// alive between scrapes, and each scrape finds it warm. This waits in real
// time: the relay's forgetful mode stands in for the drop in the fault
// table, but only the sim's own clock shows the keepalive working.
TEST(RemoteFaultsLong, ABmcThatDropsIdleSessionsAt30sScrapedEvery40s) {
    OneBmc one;
    ASSERT_NE(one.exporter, nullptr) << bb::ReadFile(kLog);
    bb::Sim& sim = one.sim;
    UdpRelay& relay = one.relay;
    const int port = one.port;
    const std::string& target = one.target;
    const std::string& path = one.path;
    const Clock::time_point t0 = Clock::now();
    constexpr int kRounds = 3;
    for (int s = 0; s < kRounds; ++s) {
        std::this_thread::sleep_until(t0 + std::chrono::seconds(40) * s);
        const Scraped x = ScrapeOnce(port, path);
        EXPECT_TRUE(x.fWhole) << "scrape " << s;
        EXPECT_LE(x.took, kDeadline + kMargin);
    }
    EXPECT_EQ(relay.Opens(), 1) << "one session for every scrape";
    EXPECT_EQ(SessionsHeld(sim), 1);
    // Two keepalives a 40 s interval at most: a command each.
    const long datagrams = relay.Requests();
    RecordProperty("datagrams_to_the_bmc", static_cast<int>(datagrams));
    std::string all;
    for (const std::string& l : LogLinesOf(target)) all += l + "\n";
    EXPECT_EQ(all, "");
}

}  // namespace
