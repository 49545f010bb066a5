// FreeIPMI's state of each sensor, as bmcquery gives it beside ipmitool's
// threshold word, sensor by sensor against FreeIPMI's own ipmimonitoring
// run as ipmi_exporter runs it, on the simulator's fixtures: with the
// shipped rules, and with a site's rules file that makes the non-critical
// thresholds and a power supply's presence warnings. FreeIPMI's tools are
// pointed at that file; ours reads FreeIPMI's fixed path, so it runs in a
// sandbox within the test's with the file put there. The real daemon and
// library against ipmi_sim, inside the sandbox.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "daemon_fixture.h"
#include "vantix_test_paths.h"

namespace {

const char* const kSiteRules =
    "# This site's rules: the non-critical thresholds and a power supply's presence are warnings.\n"
    "IPMI_Threshold_Sensor_At_Or_Below_Lower_Non_Critical_Threshold   Warning\n"
    "IPMI_Threshold_Sensor_At_Or_Above_Upper_Non_Critical_Threshold   Warning\n"
    "IPMI_Power_Supply_Presence_Detected                              Warning\n";

// What ipmi_exporter's ipmi collector asks of FreeIPMI, with the
// satellites' sensors too.
const char* const kAsIpmiExporter =
    "--quiet-cache --ignore-unrecognized-events --comma-separated-output --no-header-output --sdr-cache-recreate "
    "--output-event-bitmask --output-sensor-state --bridge-sensors";

// The verdicts a fixture's sensor must show: ipmitool's word (for a
// discrete sensor ipmi-sensors' verdict, which follows the rules too) and
// FreeIPMI's state.
struct Verdicts {
    const char* state;
    const char* freeipmi;
};
struct Expected {
    const char* name;
    Verdicts shipped;  // under the shipped rules
    Verdicts site;     // under kSiteRules
};

struct Fixture {
    const char* emu;
    // Simulator commands first, and the raw reading of one sensor (package,
    // index) that says they took effect.
    std::vector<std::string> console;
    const char* sensor;
    const char* raw;
    std::vector<Expected> expected;
};

const Fixture kFixtures[] = {
    {"vantix.emu",
     // 12V Rail to 11.34 V (below lower non-critical), Fan 1 to 700 RPM
     // (below lower critical).
     {"sensor_set_value 0x20 0x00 0x02 0xbd 0x00", "sensor_set_value 0x20 0x00 0x03 0x0e 0x00"},
     "0 2",
     "14",
     {{"CPU Temp", {"ok", "Nominal"}, {"ok", "Nominal"}},
      {"12V Rail", {"nc", "Nominal"}, {"nc", "Warning"}},
      {"Fan 1", {"cr", "Critical"}, {"cr", "Critical"}},
      {"Board Health", {"na", "N/A"}, {"na", "N/A"}}}},
    {"modern.emu",
     {},
     nullptr,
     nullptr,
     {{"CPU Temp", {"nc", "Nominal"}, {"nc", "Warning"}},
      {"Aux Energy", {"nr", "Critical"}, {"nr", "Critical"}},
      {"Fan Duty", {"ok", "Nominal"}, {"ok", "Nominal"}}}},
    {"states.emu",
     {},
     nullptr,
     nullptr,
     {{"PSU 1", {"ok", "Nominal"}, {"nc", "Warning"}},
      {"PSU 2", {"cr", "Critical"}, {"cr", "Critical"}},
      // A state FreeIPMI has no rule for: ipmi-sensors' unknown, passed over
      // as ipmi_exporter asks.
      {"PSU 3", {"na", "Nominal"}, {"na", "Warning"}},
      {"Board Temp", {"nc", "Warning"}, {"nc", "Warning"}}}},
};

void PrintTo(const Fixture& f, std::ostream* os) { *os << f.emu; }

using Row = bb::JsonFields;

std::string Bmcquery(const std::string& rulesFile, const std::string& args) {
    std::string command = std::string(BMCQUERY_BIN) + " " + args;
    if (rulesFile.empty()) return command;
    return std::string(SANDBOX_SCRIPT) + " --within --interpret-rules " + rulesFile + " -- " + command;
}

// A fresh sim of one fixture, the daemon on it, and a site's rules file
// (kSiteRules) in the test's own directory.
class SimWithRules : public ::testing::Test {
protected:
    explicit SimWithRules(const char* emu) : emu_(emu) {}
    void SetUp() override {
        unlink(bb::kPipe);
        sim = std::make_unique<bb::Sim>(emu_);
        daemon = std::make_unique<bb::ForegroundService>();
        ASSERT_TRUE(bb::WaitServed(30000)) << "the daemon did not come up against the sim";
        char sz[] = "/tmp/rules.XXXXXX";
        ASSERT_NE(mkdtemp(sz), nullptr);
        dir_ = sz;
        siteRules = dir_ + "/site.conf";
        std::ofstream(siteRules) << kSiteRules;
    }
    void TearDown() override {
        if (!dir_.empty()) bb::Shell("rm -rf " + dir_);
    }

    // ipmimonitoring's state of each sensor it lists, by record ID.
    std::map<std::string, std::string> Theirs(const std::string& rulesFile) const {
        std::string args = kAsIpmiExporter;
        if (!rulesFile.empty()) args += " --sensor-state-config-file=" + rulesFile;
        std::map<std::string, std::string> states;
        for (const std::string& line : bb::Lines(sim->Freeipmi("ipmimonitoring", args))) {
            const std::vector<std::string> cells = bb::Cells(line, ',');
            if (cells.size() == 7) states[cells[0]] = cells[3];
        }
        return states;
    }

    std::unique_ptr<bb::Sim> sim;
    std::unique_ptr<bb::ForegroundService> daemon;
    std::string siteRules;

private:
    const char* emu_;
    std::string dir_;
};

class StatesSim : public SimWithRules, public ::testing::WithParamInterface<Fixture> {
protected:
    StatesSim() : SimWithRules(GetParam().emu) {}
};

TEST_P(StatesSim, EverySensorAsIpmimonitoringJudgesIt) {
    const Fixture& f = GetParam();
    for (const std::string& c : f.console) sim->Console(c);
    if (f.sensor != nullptr) {
        ASSERT_TRUE(bb::WaitFor(
            [&] {
                return bb::Shell(Bmcquery("", std::string("--json reading ") + f.sensor))
                           .find(std::string("\"raw reading\": ") + f.raw) != std::string::npos;
            },
            10000))
            << "the simulator never took the new readings";
    }
    for (const std::string& rules : {std::string(), siteRules}) {
        SCOPED_TRACE(rules.empty() ? "the shipped rules" : "the site's rules");
        const std::map<std::string, std::string> theirs = Theirs(rules);
        ASSERT_FALSE(theirs.empty()) << "ipmimonitoring listed nothing";
        const bb::Ran table = bb::ShellRun(Bmcquery(rules, "--json sensors"));
        EXPECT_EQ(table.exit, 0);
        EXPECT_EQ(table.err, "");
        const std::vector<Row> rows = bb::JsonObjects(table.out, "package");
        ASSERT_FALSE(rows.empty()) << table.out;
        size_t nTheirs = 0;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.at("name"));
            const std::string& ours = row.at("freeipmi state");
            auto it = theirs.find(row.at("record id"));
            // A sensor it cannot read is one it leaves out.
            if (it == theirs.end()) {
                EXPECT_EQ(ours, "N/A");
            } else {
                EXPECT_EQ(ours, it->second) << "ipmimonitoring's state of record " << it->first;
                ++nTheirs;
            }
            // The sensor asked alone says the same.
            const std::vector<Row> one =
                bb::JsonObjects(bb::Shell(Bmcquery(rules, "--json reading --id " + row.at("record id"))), "status");
            ASSERT_EQ(one.size(), 1u);
            EXPECT_EQ(one[0].at("freeipmi state"), ours);
            EXPECT_EQ(one[0].at("state"), row.at("state"));
        }
        EXPECT_EQ(nTheirs, theirs.size()) << "a sensor ipmimonitoring lists that bmcquery does not";
        for (const Expected& e : f.expected) {
            SCOPED_TRACE(e.name);
            bool fFound = false;
            for (const Row& row : rows) {
                if (row.at("name") != e.name) continue;
                fFound = true;
                const Verdicts& v = rules.empty() ? e.shipped : e.site;
                EXPECT_EQ(row.at("state"), v.state);
                EXPECT_EQ(row.at("freeipmi state"), v.freeipmi);
            }
            EXPECT_TRUE(fFound);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, StatesSim, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<Fixture>& info) {
                             std::string name = info.param.emu;
                             return name.substr(0, name.find('.'));
                         });

// FreeIPMI's tools refuse to run on a rules file their loader refuses;
// bmcquery still answers, says why FreeIPMI's state is missing, and keeps
// ipmitool's word.
class RefusedRulesSim : public SimWithRules {
protected:
    RefusedRulesSim() : SimWithRules("vantix.emu") {}
};

TEST_F(RefusedRulesSim, ARefusedRulesFileIsSaidAndLeavesFreeIpmisStateUnknown) {
    std::ofstream(siteRules) << "IPMI_Threshold_Sensor_No_Such_Threshold Warning\n";
    EXPECT_TRUE(Theirs(siteRules).empty()) << "ipmimonitoring took the file";
    for (const char* args : {"sensors", "--json sensors", "reading 0 0"}) {
        SCOPED_TRACE(args);
        const bb::Ran r = bb::ShellRun(Bmcquery(siteRules, args));
        EXPECT_EQ(r.exit, 0);
        EXPECT_EQ(r.err,
                  "bmcquery: FreeIPMI refused its sensor interpretation rules in "
                  "/etc/freeipmi/freeipmi_interpret_sensor.conf (sensor config file parse error), so FreeIPMI's "
                  "state of every sensor reads N/A; correct the file\n");
    }
    for (const Row& row : bb::JsonObjects(bb::Shell(Bmcquery(siteRules, "--json sensors")), "package")) {
        SCOPED_TRACE(row.at("name"));
        EXPECT_EQ(row.at("freeipmi state"), "N/A");
        EXPECT_NE(row.at("state"), "ns") << "ipmitool's word needs no rules";
    }
}

}  // namespace
