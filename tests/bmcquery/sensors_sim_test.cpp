// bmcquery sensors (and fru) through the real daemon and the real library against
// ipmi_sim behind a relay whose wire a test cuts: a BMC gone silent costs
// the table a bounded time and one sentence, not a wait and a sentence for
// every sensor. The library's settings are the sim's own, so each request
// of the service to the BMC has the default bound (session_timeout_ms,
// 4000 ms); before the table skipped a failed controller, the six sensors
// of the fixture cost about 32 s and eight sentences.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "udp_relay.h"
#include "vantix_test_paths.h"

namespace {

// The service's bound of one request to the BMC, as the sim's settings
// leave it.
constexpr int kRequestBoundMs = 4000;

const char kTimeout[] =
    "the BMC did not answer the service in time (SYSMGMT_ERR_TIMEOUT); check that the BMC is powered and "
    "reachable, then ask again";

struct Timed {
    bb::Ran ran;
    double seconds = 0;
};

Timed Bmcquery(const std::string& args) {
    const auto start = std::chrono::steady_clock::now();
    Timed t;
    t.ran = bb::ShellRun(std::string(BMCQUERY_BIN) + " " + args);
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return t;
}

// The STATE cell of each of the table's rows (the lines between the
// heading and the note in parentheses that says what the columns are): the
// word that starts where the heading's own word STATE does.
std::vector<std::string> States(const std::string& table) {
    const std::vector<std::string> lines = bb::Lines(table);
    std::vector<std::string> states;
    if (lines.empty()) return states;
    const std::string heading = " " + lines[0] + " ";
    const size_t at = heading.find(" STATE ");
    if (at == std::string::npos) return states;
    for (size_t i = 1; i < lines.size() && lines[i].rfind('(', 0) != 0; ++i) {
        const std::string cell = lines[i].size() > at ? lines[i].substr(at) : "";
        states.push_back(cell.substr(0, cell.find(' ')));
    }
    return states;
}

class SilentBmc : public ::testing::Test {
protected:
    explicit SilentBmc(const char* emu = "vantix.emu") : emu_(emu) {}
    void SetUp() override {
        unlink(bb::kPipe);
        sim = std::make_unique<bb::Sim>(emu_);
        relay = std::make_unique<UdpRelay>(std::stoi(sim->port()), 0);
        sim->InstallSettingsWith("port", "port = " + std::to_string(relay->port()));
        daemon = std::make_unique<bb::ForegroundService>();
        ASSERT_TRUE(bb::WaitServed(30000)) << "the daemon did not come up through the relay";
    }
    void TearDown() override {
        daemon.reset();
        relay.reset();
        sim.reset();
    }
    void Silence() {
        RelayFaults silence;
        silence.silence = true;
        relay->SetFaults(RelayDirection::kToBmc, silence);
        relay->SetFaults(RelayDirection::kFromBmc, silence);
    }

    std::unique_ptr<bb::Sim> sim;
    std::unique_ptr<UdpRelay> relay;
    std::unique_ptr<bb::ForegroundService> daemon;

private:
    const char* emu_;
};

// Three controllers and ten sensors, for a cut in the middle of the BMC's
// readings with satellites behind it.
class SilentModernBmc : public SilentBmc {
protected:
    SilentModernBmc() : SilentBmc("modern.emu") {}
};

// A BMC with FRU devices of its own.
class SilentFruBmc : public SilentBmc {
protected:
    SilentFruBmc() : SilentBmc("fru.emu") {}
};

// FRU devices not known are a failure, told, not an empty inventory.
TEST_F(SilentFruBmc, FruTellsTheSilenceAndPrintsNoEmptyInventory) {
    // The fixture's devices, two of them spoilt on purpose.
    const Timed answering = Bmcquery("fru");
    ASSERT_NE(answering.ran.out.find("FRU Inventory Device: Spare Board"), std::string::npos) << answering.ran.out;

    Silence();
    const Timed t = Bmcquery("fru");
    EXPECT_EQ(t.ran.exit, 1) << t.ran.err;
    EXPECT_EQ(t.ran.out, "");
    const std::vector<std::string> told = bb::Lines(t.ran.err);
    ASSERT_EQ(told.size(), 1u) << t.ran.err;
    EXPECT_NE(told[0].find(kTimeout), std::string::npos) << t.ran.err;
    EXPECT_LT(t.seconds, 3 * kRequestBoundMs / 1000.0) << "one bound, not one a package";
}

TEST_F(SilentBmc, TableCostsOneRequestBoundAndOneSentence) {
    const Timed answering = Bmcquery("sensors");
    ASSERT_EQ(answering.ran.exit, 0) << answering.ran.err;
    ASSERT_EQ(States(answering.ran.out).size(), 6u) << answering.ran.out;

    Silence();
    const Timed t = Bmcquery("sensors");
    EXPECT_EQ(t.ran.exit, 1) << t.ran.err;
    EXPECT_EQ(t.ran.err, std::string("bmcquery: package 0: ") + kTimeout + "\n")
        << "one sentence for the one cause, not one per sensor";
    const std::vector<std::string> states = States(t.ran.out);
    ASSERT_EQ(states.size(), 6u) << "every sensor still in the table, from the service's records\n" << t.ran.out;
    for (const std::string& state : states) EXPECT_EQ(state, "ns") << t.ran.out;
    // The BMC's count (Get Device ID) meets the silence; nothing more is
    // asked of it, nor of the satellite behind it. Before, each of the
    // eight questions waited the whole bound: about 32 s.
    EXPECT_LT(t.seconds, 3 * kRequestBoundMs / 1000.0) << "a loaded machine's margin, far below eight bounds";

    // The same under --json: one failure, and the sensors not asked said so.
    const Timed json = Bmcquery("--json sensors");
    EXPECT_EQ(json.ran.exit, 1);
    const std::vector<bb::JsonFields> failures = bb::JsonObjects(json.ran.out, "status");
    ASSERT_EQ(failures.size(), 1u) << json.ran.out;
    EXPECT_EQ(failures[0].at("status"), "SYSMGMT_ERR_TIMEOUT");
    const std::vector<bb::JsonFields> sensors = bb::JsonObjects(json.ran.out, "package");
    ASSERT_EQ(sensors.size(), 6u) << json.ran.out;
    for (const bb::JsonFields& s : sensors) {
        EXPECT_EQ(s.at("status"), "NOT_ASKED") << json.ran.out;
        EXPECT_EQ(s.at("state"), "ns") << json.ran.out;
    }
    EXPECT_LT(json.seconds, 3 * kRequestBoundMs / 1000.0);

    // The wire mended, the next table reads every sensor again: nothing of
    // the failure is kept.
    relay->SetFaults(RelayDirection::kToBmc, RelayFaults{});
    relay->SetFaults(RelayDirection::kFromBmc, RelayFaults{});
    const Timed mended = Bmcquery("sensors");
    EXPECT_EQ(mended.ran.exit, 0) << mended.ran.err;
    EXPECT_EQ(mended.ran.err, "");
}

TEST_F(SilentModernBmc, CutInTheMiddleCostsAtMostTwoBoundsAndOneSentence) {
    const Timed answering = Bmcquery("sensors");
    ASSERT_EQ(answering.ran.exit, 0) << answering.ran.err;
    ASSERT_EQ(States(answering.ran.out).size(), 10u) << answering.ran.out;

    // The BMC's count and its first readings pass (one datagram each on
    // the warm session), then the wire is cut: the reading then on its way
    // meets the silence, and so does the next one, already queued at the
    // service.
    relay->CutAfter(4);
    const Timed t = Bmcquery("sensors");
    EXPECT_EQ(t.ran.exit, 1) << t.ran.err;
    const std::vector<std::string> told = bb::Lines(t.ran.err);
    ASSERT_EQ(told.size(), 1u) << "one sentence for the one cause\n" << t.ran.err;
    EXPECT_EQ(told[0].rfind("bmcquery: package 0 sensor ", 0), 0u) << t.ran.err;
    EXPECT_NE(told[0].find(std::string(": reading: ") + kTimeout), std::string::npos) << t.ran.err;
    const std::vector<std::string> states = States(t.ran.out);
    ASSERT_EQ(states.size(), 10u) << t.ran.out;
    EXPECT_NE(states[0], "ns") << "read before the cut\n" << t.ran.out;
    EXPECT_EQ(states.back(), "ns") << "behind the failed BMC\n" << t.ran.out;
    // The reading that failed and the one queued behind it each cost the
    // service its bound. Before, bmcquery gave the queued one up at its own
    // timeout and ended the table there, "no answer from the service"
    // (exit status 3), though the service was only waiting on the BMC.
    EXPECT_LT(t.seconds, 4 * kRequestBoundMs / 1000.0) << "two bounds, and a loaded machine's margin";
}

}  // namespace
