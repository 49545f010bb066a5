// The same module file gives the same series as ipmi_exporter (Debian's
// prometheus-ipmi-exporter), on one private ipmi_sim, locally (through the
// real bmccache) and remotely (/ipmi of the same bmcexporter): every series
// of ipmi_exporter's is ours with the same name, the same label set and the
// same value, and every series of ours that it has not is one of the
// departures below, listed by name. Runs inside the sandbox.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "peer_fixture.h"
#include "vantix_test_paths.h"

namespace {

using peer::Sample;

// What this exporter gives beyond ipmi_exporter 1.6.1: series of its own,
// and those of ipmi_exporter's later releases, by name. None of them is a
// name that ipmi_exporter 1.6.1 has.
const std::set<std::string> kOursOnly = {
    // Discrete sensors' asserted states, bit n for state n.
    "ipmi_sensor_asserted_states",
    // The chassis faults and last power event beyond the power state.
    "ipmi_chassis_power_overload_state",
    "ipmi_chassis_power_interlock_state",
    "ipmi_chassis_power_fault_state",
    "ipmi_chassis_power_control_fault_state",
    "ipmi_chassis_intrusion_state",
    "ipmi_chassis_front_panel_lockout_state",
    "ipmi_chassis_last_power_event_state",
    // ipmi_exporter 1.7's drive and cooling faults.
    "ipmi_chassis_drive_fault_state",
    "ipmi_chassis_cooling_fault_state",
    // DCMI's statistics beside the current power.
    "ipmi_dcmi_power_consumption_minimum_watts",
    "ipmi_dcmi_power_consumption_maximum_watts",
    "ipmi_dcmi_power_consumption_average_watts",
    "ipmi_dcmi_power_statistics_period_seconds",
    "ipmi_dcmi_power_measurement_active",
    // The event log's last addition.
    "ipmi_sel_last_addition_timestamp_seconds",
};

// At /metrics alone, beside the scrape's series: the exporter's own, as
// ipmi_exporter's /metrics has its process collector's (the same names,
// each process's own figures) and 1.10 its build info. Never at /ipmi,
// where ipmi_exporter serves the target's series alone.
const std::set<std::string> kOursOnlyAtMetrics = {
    "process_cpu_seconds_total",
    "process_open_fds",
    "process_max_fds",
    "process_virtual_memory_bytes",
    "process_resident_memory_bytes",
    "process_start_time_seconds",
    "bmcexporter_build_info",
};

// A fresh directory under /tmp (the sandbox's own).
std::string TempDir(const std::string& stem) {
    std::string path = "/tmp/" + stem + ".XXXXXX";
    if (mkdtemp(&path[0]) == nullptr) throw std::runtime_error("mkdtemp");
    return path;
}

std::string Key(const Sample& s) {
    std::string key = s.name + "{";
    for (const auto& l : s.labels) key += l.first + "=\"" + l.second + "\",";
    return key + "}";
}

bool SameValue(const Sample& a, const Sample& b) {
    if (std::isnan(a.value) || std::isnan(b.value)) return std::isnan(a.value) && std::isnan(b.value);
    return std::fabs(a.value - b.value) <= 1e-9 * std::max(1.0, std::fabs(a.value));
}

// Each way the two expositions differ, one line each: a series of theirs
// that ours lacks or gives another value, and one of ours that is no
// departure (nor one of alsoOurs). The scrape's duration is a measurement:
// its presence counts.
std::string Differences(const std::vector<Sample>& theirs, const std::vector<Sample>& ours,
                        const std::set<std::string>& alsoOurs = {}) {
    std::map<std::string, const Sample*> mine;
    for (const Sample& s : ours) mine[Key(s)] = &s;
    std::string out;
    std::set<std::string> matched;
    for (const Sample& t : theirs) {
        const auto it = mine.find(Key(t));
        if (it == mine.end()) {
            out += "theirs alone: " + Key(t) + " " + t.text + "\n";
            continue;
        }
        matched.insert(it->first);
        if (t.name != "ipmi_scrape_duration_seconds" && !SameValue(t, *it->second))
            out += "another value: " + Key(t) + " " + t.text + " here " + it->second->text + "\n";
    }
    for (const Sample& s : ours)
        if (!matched.count(Key(s)) && !kOursOnly.count(s.name) && !alsoOurs.count(s.name))
            out += "ours alone: " + Key(s) + " " + s.text + "\n";
    return out;
}

// The modules both exporters read from one file: ipmi_exporter's keys
// alone. "bridged" reads the satellites' sensors too, "bmc" the BMC's.
std::string ModuleFile(const bb::Sim& sim) {
    const std::string common = "    user: \"" + bb::Lines(bb::ReadFile(sim.dir() + "/user")).at(0) +
                               "\"\n    pass: \"" + bb::ReadFile(sim.dir() + "/password") +
                               "\"\n    driver: \"LAN_2_0\"\n    privilege: \"admin\"\n"
                               "    workaround_flags: [\"opensesspriv\"]\n"
                               "    collectors: [ipmi, bmc, chassis, dcmi, sel]\n";
    return "modules:\n  bridged:\n" + common + "    custom_args:\n      ipmi: [\"--bridge-sensors\"]\n  bmc:\n" +
           common;
}

struct Fixture {
    const char* emu;
    bb::Sim::Extras extras;
    std::vector<std::string> values;  // the test module's values, where it is loaded
    // What may differ, as Differences says it: departures that follow a
    // later release of ipmi_exporter than 1.6.1 in a series 1.6.1 has.
    const char* departs;
};

class SideBySide : public ::testing::Test {
protected:
    void Start(const Fixture& fixture) {
        unlink(bb::kPipe);
        sim = std::make_unique<bb::Sim>(fixture.emu, fixture.extras);
        if (!fixture.values.empty()) sim->Set(fixture.values);
        daemon = std::make_unique<bb::ForegroundService>();
        ASSERT_TRUE(bb::WaitServed(30000)) << "the daemon did not come up against the sim";
        dir = TempDir("parity");
        modules = dir + "/ipmi.yml";
        std::ofstream(modules) << ModuleFile(*sim);
        chmod(modules.c_str(), 0600);
        target = "127.0.0.1:" + sim->port();
    }

    // One of our exporters, with these arguments; its port.
    int StartOurs(const std::vector<std::string>& args) {
        const int port = peer::FreePort();
        std::vector<std::string> argv{BMCEXPORTER_BIN, "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                      "--config.file=" + modules};
        argv.insert(argv.end(), args.begin(), args.end());
        ours.push_back(std::make_unique<peer::Child>(argv, std::vector<std::string>{},
                                                     dir + "/ours" + std::to_string(ours.size()) + ".log"));
        EXPECT_TRUE(peer::WaitHttp(port, "/", 10000));
        return port;
    }

    std::vector<Sample> Scrape(int port, const std::string& path) {
        const peer::HttpAnswer a = peer::Get(port, path);
        EXPECT_EQ(a.status, 200) << path << ": " << a.body;
        EXPECT_EQ(peer::PromtoolCheck(a.body), "") << path;
        return peer::Parse(a.body);
    }

    // ipmi_exporter's scrape of module on the sim.
    std::vector<Sample> Theirs(const std::string& module) {
        const int port = peer::FreePort();
        const std::string home = TempDir("ipmi-exporter-home");
        peer::Child theirs({"prometheus-ipmi-exporter", "--config.file=" + modules,
                            "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                           {"HOME=" + home}, home + "/log");
        const std::string path = "/ipmi?target=" + target + "&module=" + module;
        EXPECT_TRUE(peer::WaitHttp(port, path, 20000)) << bb::ReadFile(home + "/log");
        return Scrape(port, path);
    }

    std::unique_ptr<bb::Sim> sim;
    std::unique_ptr<bb::ForegroundService> daemon;
    std::vector<std::unique_ptr<peer::Child>> ours;
    std::string dir, modules, target;
};

class Parity : public SideBySide, public ::testing::WithParamInterface<Fixture> {
protected:
    void SetUp() override { Start(GetParam()); }
};

TEST_P(Parity, EverySeriesOfIpmiExporterIsOursAndOursAreItsOrDepartures) {
    struct Case {
        const char* module;
        std::vector<std::string> localArgs;
    } cases[] = {
        // The service's inventory holds every controller: locally the
        // satellites' sensors are read unless told not to.
        {"bridged", {}},
        {"bmc", {"--no-collector.ipmi.bridge-sensors"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        const std::vector<Sample> theirs = Theirs(c.module);
        ASSERT_FALSE(theirs.empty());
        const int local = StartOurs(c.localArgs);
        const std::string departs = GetParam().departs;
        EXPECT_EQ(Differences(theirs, Scrape(local, "/ipmi?target=" + target + "&module=" + c.module)), departs)
            << "remote";
        EXPECT_EQ(Differences(theirs, Scrape(local, "/metrics"), kOursOnlyAtMetrics), departs) << "local";
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Parity,
                         ::testing::Values(
                             // Six sensors, one FRU, a satellite.
                             Fixture{"vantix.emu", bb::Sim::kModule, {}, ""},
                             // Today's records, three owners; and beside them a
                             // sensor that never answers, one below a lower
                             // critical threshold.
                             Fixture{"parity.emu", bb::Sim::kModule, {}, ""},
                             // A 500-entry event log.
                             Fixture{"sel.emu", bb::Sim::kModule, {}, ""},
                             // A BMC without DCMI, and one that is not measuring:
                             // ipmi_exporter 1.7 on gives no power then, 1.6.1
                             // the number that carries no meaning.
                             Fixture{"vantix.emu", bb::Sim::kPlain, {}, ""},
                             Fixture{"vantix.emu",
                                     bb::Sim::kModule,
                                     {"dcmi_active=0"},
                                     "theirs alone: ipmi_dcmi_power_consumption_watts{} 220\n"}),
                         [](const ::testing::TestParamInfo<Fixture>& info) {
                             std::string name = info.param.emu;
                             name = name.substr(0, name.find('.'));
                             if (info.param.extras == bb::Sim::kPlain) name += "_plain";
                             if (!info.param.values.empty()) name += "_not_measuring";
                             return name;
                         });

// The parity fixture under a site's rules (see Alerts below).
INSTANTIATE_TEST_SUITE_P(UnderSiteRules, Parity, ::testing::Values(Fixture{"parity.emu", bb::Sim::kModule, {}, ""}),
                         [](const ::testing::TestParamInfo<Fixture>&) { return std::string("parity"); });

namespace alerts {

const char kRulesPath[] = "/etc/freeipmi/freeipmi_interpret_sensor.conf";

// An alert as promtool's test expects it: its labels, the rule's included.
using Labels = std::map<std::string, std::string>;
struct Expected {
    const char* alert;
    std::vector<Labels> firing;
};

std::string YamlQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

std::string SeriesText(const Sample& s, const Labels& target) {
    Labels all = s.labels;
    all.insert(target.begin(), target.end());
    std::string text = s.name + "{";
    for (const auto& l : all) {
        text += l.first + "=\"";
        for (char c : l.second) text += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
        text += "\",";
    }
    return text + "}";
}

// promtool's unit test of the operator's rules on one scrape, every
// sample held for ten minutes as one target's; "" when every alert fires
// as expected at the fifth minute, else promtool's account.
std::string RulesTest(const std::string& dir, const std::vector<Sample>& scrape,
                      const std::vector<Expected>& expected) {
    const Labels target = {{"instance", "bmc1"}, {"job", "ipmi"}};
    std::string yaml = std::string("rule_files: [") + YamlQuoted(OPERATOR_RULES) +
                       "]\nevaluation_interval: 1m\ntests:\n- interval: 1m\n  input_series:\n";
    for (const Sample& s : scrape) {
        // Written out, as promtool expands no NaN.
        std::string values = s.text;
        for (int minute = 1; minute <= 10; ++minute) values += " " + s.text;
        yaml += "  - series: " + YamlQuoted(SeriesText(s, target)) + "\n    values: " + YamlQuoted(values) + "\n";
    }
    yaml += "  alert_rule_test:\n";
    for (const Expected& e : expected) {
        yaml += "  - eval_time: 5m\n    alertname: " + std::string(e.alert) +
                "\n    exp_alerts:" + (e.firing.empty() ? " []\n" : "\n");
        for (Labels labels : e.firing) {
            labels.insert(target.begin(), target.end());
            yaml += "    - exp_labels:\n";
            for (const auto& l : labels) yaml += "        " + l.first + ": " + YamlQuoted(l.second) + "\n";
        }
    }
    const std::string path = dir + "/rules-test.yml";
    std::ofstream(path) << yaml;
    const bb::Ran ran = bb::ShellRun("promtool test rules " + path);
    return ran.exit == 0 ? "" : ran.out + ran.err;
}

// A BMC without DCMI, one fan below its lower critical threshold, a
// temperature above its upper non-critical one (nominal by FreeIPMI's
// rules), a sensor that never answers and an OEM sensor's state.
class Alerts : public SideBySide {
protected:
    void SetUp() override { Start(Fixture{"parity.emu", bb::Sim::kPlain, {}, ""}); }

    void ExpectOnEither(const std::vector<Expected>& expected) {
        const int ours = StartOurs({"--no-collector.ipmi.bridge-sensors"});
        EXPECT_EQ(RulesTest(dir, Theirs("bmc"), expected), "") << "ipmi_exporter";
        EXPECT_EQ(RulesTest(dir, Scrape(ours, "/ipmi?target=" + target + "&module=bmc"), expected), "") << "remote";
        EXPECT_EQ(RulesTest(dir, Scrape(ours, "/metrics"), expected), "") << "local";
    }
};

// An OEM discrete sensor in a state FreeIPMI does not call nominal.
const Labels kBoardHealth = {{"id", "8"}, {"name", "Board Health"}, {"type", "OEM Reserved"}, {"severity", "warning"}};

TEST_F(Alerts, TheSameAlertsFireOnEitherExportersScrape) {
    ExpectOnEither({
        {"TemperatureNotOk", {}},
        {"FanCritical", {{{"id", "15"}, {"name", "Low Fan"}, {"severity", "critical"}}}},
        {"VoltageCritical", {}},
        {"PowerSupplyDown", {}},
        {"SensorNotOk", {kBoardHealth}},
        {"IpmiCollectorDown", {{{"collector", "dcmi"}, {"severity", "critical"}}}},
        {"IpmiScrapeSlow", {}},
    });
}

// A site's rules (site-interpret.conf at FreeIPMI's path, which only the
// sandbox of this case shows) make the temperature past its non-critical
// threshold a warning for both.
TEST_F(Alerts, UnderSiteRulesTheSameAlertsFireToo) {
    ASSERT_NE(bb::ReadFile(kRulesPath).find("Upper_Non_Critical_Threshold   Warning"), std::string::npos)
        << "runs where the sandbox puts the site's rules at " << kRulesPath;
    ExpectOnEither({
        {"TemperatureNotOk", {{{"id", "4"}, {"name", "CPU Temp"}, {"severity", "critical"}}}},
        {"FanCritical", {{{"id", "15"}, {"name", "Low Fan"}, {"severity", "critical"}}}},
        {"SensorNotOk", {kBoardHealth}},
    });
}

}  // namespace alerts

}  // namespace
