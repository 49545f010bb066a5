// The real bmcexporter reading the real bmccache reading a private ipmi_sim:
// its exposition checked by promtool, scraped by a real Prometheus server
// and compared with ipmitool, and under faults (parity_test.cpp sets it
// beside ipmi_exporter). Runs inside the sandbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>

#include "daemon_fixture.h"
#include "log_lines.h"
#include "peer_fixture.h"
#include "udp_relay.h"
#include "vantix_test_paths.h"

namespace {

using peer::Sample;

constexpr int kScrapeTimeoutMs = 8000;  // bmcexporter's default
constexpr const char* kExporterLog = "/tmp/bmcexporter.log";

// A fresh directory under /tmp (the sandbox's own); the sandbox root
// outlives a run, so fixed names would meet the last run's files.
std::string TempDir(const std::string& stem) {
    std::string path = "/tmp/" + stem + ".XXXXXX";
    if (mkdtemp(&path[0]) == nullptr) throw std::runtime_error("mkdtemp");
    return path;
}

// The exporter's own series, beside the collectors' at /metrics only.
bool IsOwnSeries(const std::string& name) { return name.rfind("process_", 0) == 0 || name == "bmcexporter_build_info"; }

// Each line of a log in logfmt, as "LEVEL: MSG".
std::vector<std::string> LoggedLines(const std::string& log) {
    std::vector<logtest::Record> records;
    std::string why;
    EXPECT_TRUE(logtest::ParseLogfmtLines(log, &records, &why)) << why;
    std::vector<std::string> lines;
    lines.reserve(records.size());
    for (const logtest::Record& r : records)
        lines.push_back(logtest::Field(r, "level") + ": " + logtest::Field(r, "msg"));
    return lines;
}

class Exporter : public ::testing::Test {
protected:
    // Sensors added to the shared fixture's six before the service starts.
    virtual int ExtraSensors() const { return 0; }

    // The shared sim's fixture file.
    virtual const char* Fixture() const { return "vantix.emu"; }
    // With the test peer's module: chassis faults, DCMI and the watchdog.
    virtual bb::Sim::Extras Extras() const { return bb::Sim::kModule; }
    // Collectors beside the default ones.
    virtual std::vector<std::string> ExporterArgs() const { return {}; }

    void SetUp() override {
        unlink(bb::kPipe);
        sim = std::make_unique<bb::Sim>(Fixture(), Extras());
        if (ExtraSensors() > 0) {
            const std::string cmd =
                std::string(ADD_SENSORS_SCRIPT) + " " + sim->dir() + " " + std::to_string(ExtraSensors());
            ASSERT_EQ(std::system(cmd.c_str()), 0);
        }
        BeforeService();
        StartService();
        StartExporter();
    }

    // Between the sim's start and the service's.
    virtual void BeforeService() {}

    void StartExporter(const std::vector<std::string>& more = {}) {
        port = peer::FreePort();
        std::vector<std::string> argv{BMCEXPORTER_BIN, "--web.listen-address=127.0.0.1:" + std::to_string(port)};
        for (const std::string& a : ExporterArgs()) argv.push_back(a);
        for (const std::string& a : more) argv.push_back(a);
        unlink(kExporterLog);
        exporter = std::make_unique<peer::Child>(argv, std::vector<std::string>{}, kExporterLog);
        // Its word that the metrics path is served, not a scrape: that would
        // start what a test means to watch (the first read of the event log).
        ASSERT_TRUE(
            bb::WaitFor([] { return bb::ReadFile(kExporterLog).find(" msg=\"serving ") != std::string::npos; }, 10000))
            << bb::ReadFile(kExporterLog);
    }

    void StartService() {
        daemon = std::make_unique<bb::ForegroundService>();
        ASSERT_TRUE(bb::WaitServed(30000)) << "the daemon did not come up against the sim";
    }

    peer::HttpAnswer Scrape() { return peer::Get(port, "/metrics"); }

    std::vector<Sample> Samples() {
        peer::HttpAnswer a = Scrape();
        EXPECT_EQ(a.status, 200);
        return peer::Parse(a.body);
    }

    static double Value(const std::vector<Sample>& all, const std::string& name,
                        const std::map<std::string, std::string>& labels) {
        std::vector<Sample> found = peer::Select(all, name, labels);
        EXPECT_EQ(found.size(), 1u) << name;
        return found.empty() ? -12345 : found[0].value;
    }

    std::string Ipmitool(const std::string& args) const { return sim->Ipmitool(args); }

    // ipmitool's reading of a sensor by name ("CPU Temp | 45"); it bridges
    // to a satellite's sensors by their record's owner by itself.
    double IpmitoolReading(const std::string& name) const {
        const std::string out = Ipmitool("sensor reading '" + name + "'");
        const size_t bar = out.find('|');
        return bar == std::string::npos ? std::nan("") : std::strtod(out.c_str() + bar + 1, nullptr);
    }

    // Record ID -> name, as FreeIPMI's ipmi-sensors lists them.
    std::map<std::string, std::string> RecordNames() const {
        const std::string dir = sim->dir();
        mkdir((dir + "/cache").c_str(), 0700);
        const std::string out =
            bb::Shell("ipmi-sensors -h 127.0.0.1:" + bb::Lines(bb::ReadFile(dir + "/port")).at(0) + " -u " +
                      bb::Lines(bb::ReadFile(dir + "/user")).at(0) + " -p " + bb::ReadFile(dir + "/password") +
                      " -D LAN_2_0 -W opensesspriv --bridge-sensors --sdr-cache-directory=" + dir +
                      "/cache --comma-separated-output --no-header-output --quiet-cache 2>/dev/null");
        std::map<std::string, std::string> names;
        for (const std::string& line : bb::Lines(out)) {
            const size_t a = line.find(','), b = line.find(',', a + 1);
            if (a != std::string::npos && b != std::string::npos)
                names[line.substr(0, a)] = line.substr(a + 1, b - a - 1);
        }
        return names;
    }

    std::unique_ptr<bb::Sim> sim;
    std::unique_ptr<bb::ForegroundService> daemon;
    int port = 0;
    std::unique_ptr<peer::Child> exporter;
};

// Forty sensors, the satellites' labelled by their controller.
class Exporter40 : public Exporter {
protected:
    int ExtraSensors() const override { return 34; }
    std::vector<std::string> ExporterArgs() const override { return {"--collector.ipmi.controller-label"}; }
};

// Records of today's controllers: nearly all SDR version 51h, three owners.
class ExporterModern : public Exporter {
protected:
    const char* Fixture() const override { return "modern.emu"; }
};

// Modern records and a 500-entry event log; every collector on, the
// event log's with peer::SelRules() as the local rules.
class ExporterSel : public Exporter {
protected:
    void SetUp() override {
        rules = TempDir("selrules") + "/rules.yml";
        std::ofstream(rules) << peer::SelRulesYaml(0);
        Exporter::SetUp();
    }
    const char* Fixture() const override { return "sel.emu"; }
    std::vector<std::string> ExporterArgs() const override {
        return {"--collector.sel-events", "--collector.bmc-watchdog", "--collector.sel-events.rules=" + rules};
    }
    std::string rules;
};

// As ExporterSel, with the service's session to the BMC through a relay
// whose wire a test can cut.
class ExporterSelWire : public ExporterSel {
protected:
    void BeforeService() override {
        relay = std::make_unique<UdpRelay>(std::stoi(sim->port()), 0);
        // The library gives up on a cut wire after 0.7 s: a scrape then
        // ends far inside its 8 s bound.
        sim->InstallSettingsWith("port", "port = " + std::to_string(relay->port()) +
                                             "\nsession_timeout_ms = 700\nretransmission_timeout_ms = 200");
    }
    void TearDown() override {
        exporter.reset();
        daemon.reset();
        relay.reset();
    }
    std::unique_ptr<UdpRelay> relay;
};

// The plain sim: a BMC without DCMI, whose chassis tells its power alone.
class ExporterNoDcmi : public Exporter {
protected:
    bb::Sim::Extras Extras() const override { return bb::Sim::kPlain; }
};

// The sensors of every series, by family: what ipmitool reads for them.
const char* const kValueFamilies[] = {"ipmi_temperature_celsius", "ipmi_voltage_volts", "ipmi_fan_speed_rpm",
                                      "ipmi_current_amperes"};

TEST_F(Exporter, PromtoolAcceptsTheExpositionInEveryState) {
    struct Step {
        const char* what;
        std::vector<std::string> console;
    } steps[] = {
        {"as started", {}},
        // CPU Temp to 85 (above upper non-critical), 12V Rail to 11.04 V
        // (below lower critical), Board Health states 3 and 5 too.
        {"thresholds crossed, states changed",
         {"sensor_set_value 0x20 0x00 0x01 0x55 0x00", "sensor_set_value 0x20 0x00 0x02 0xb8 0x00",
          "sensor_set_bit 0x20 0x00 0x04 0x03 0x01 0x00", "sensor_set_bit 0x20 0x00 0x04 0x05 0x01 0x00"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        for (const std::string& c : step.console) sim->Console(c);
        if (!step.console.empty())
            bb::WaitFor([&] { return Ipmitool("sensor reading 'CPU Temp'").find("85") != std::string::npos; }, 5000);
        peer::HttpAnswer a = Scrape();
        ASSERT_EQ(a.status, 200);
        EXPECT_EQ(peer::PromtoolCheck(a.body), "") << a.body;
    }
    const std::vector<Sample> all = Samples();
    EXPECT_EQ(Value(all, "ipmi_temperature_state", {{"id", "2"}}), 0)
        << "above upper non-critical: nominal by FreeIPMI's rules";
    EXPECT_EQ(Value(all, "ipmi_voltage_state", {{"id", "3"}}), 2) << "below lower critical: critical";
    EXPECT_EQ(Value(all, "ipmi_sensor_asserted_states", {{"id", "5"}}), 0x4205 | 0x0008 | 0x0020);

    // Without the service: only the meta metrics, and still clean.
    daemon.reset();
    peer::HttpAnswer a = Scrape();
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(peer::PromtoolCheck(a.body), "") << a.body;
    EXPECT_EQ(peer::Select(peer::Parse(a.body), "ipmi_temperature_celsius").size(), 0u);
}

// Series names and labels, without the exporter's own and the timing.
std::set<std::string> SeriesKeys(const std::vector<Sample>& all) {
    std::set<std::string> keys;
    for (const Sample& s : all) {
        if (IsOwnSeries(s.name) || s.name == "ipmi_scrape_duration_seconds") continue;
        std::string key = s.name;
        for (const auto& l : s.labels) key += " " + l.first + "=" + l.second;
        keys.insert(key + " " + s.text);
    }
    return keys;
}

TEST_F(Exporter, PromtoolTextfilePrintsAndWritesWhatTheExporterServes) {
    const std::string textfile = std::string(BMCEXPORTER_BIN) + " --textfile ";
    const std::string printed = bb::Shell(textfile + "-");
    EXPECT_EQ(peer::PromtoolCheck(printed), "") << printed;
    EXPECT_EQ(SeriesKeys(peer::Parse(printed)), SeriesKeys(Samples()));
    for (const Sample& s : peer::Parse(printed)) EXPECT_FALSE(IsOwnSeries(s.name)) << "node_exporter has its own";

    const std::string dir = TempDir("textfile");
    const std::string file = dir + "/bmc.prom";
    ASSERT_EQ(std::system((textfile + file).c_str()), 0);
    EXPECT_EQ(SeriesKeys(peer::Parse(bb::ReadFile(file))), SeriesKeys(peer::Parse(printed)));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(bb::Shell("ls -A " + dir), "bmc.prom\n") << "no temporary file left";
    EXPECT_EQ(WEXITSTATUS(std::system((textfile + dir + "/missing/bmc.prom 2>/dev/null").c_str())), 1) << "not written";

    // Without the service the file still says so, and the exit status too.
    daemon.reset();
    const bb::Ran run = bb::ShellRun(textfile + file);
    EXPECT_EQ(run.exit, 3);
    EXPECT_EQ(LoggedLines(run.err),
              std::vector<std::string>{
                  "error: no service at /var/dozadive/pipe.in: nobody serves the request pipe (No such device or "
                  "address), so bmccache is not running; start it (systemctl start bmccache) and wait until it serves "
                  "(ipmi_up 0)"});
    const std::vector<Sample> down = peer::Parse(bb::ReadFile(file));
    EXPECT_EQ(Value(down, "ipmi_up", {{"collector", "ipmi"}}), 0);
    EXPECT_EQ(peer::Select(down, "ipmi_temperature_celsius").size(), 0u);
}

TEST_F(Exporter40, PromtoolAcceptsTheExpositionOfFortySensors) {
    peer::HttpAnswer a = Scrape();
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(peer::PromtoolCheck(a.body), "") << a.body;
    const std::vector<Sample> all = peer::Parse(a.body);
    size_t n = 0;
    for (const Sample& s : all)
        n += s.labels.count("id") && s.name.size() > 6 && s.name.rfind("_state") == s.name.size() - 6;
    EXPECT_EQ(n, 40u) << "one state series per sensor";
    // Every fourth extra sensor is the satellite's.
    EXPECT_EQ(peer::Select(all, "ipmi_current_amperes", {{"controller", "0x30"}}).size(), 8u);
}

TEST_F(ExporterModern, PromtoolAcceptsTheExpositionOfModernRecords) {
    peer::HttpAnswer a = Scrape();
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(peer::PromtoolCheck(a.body), "") << a.body;
    const std::vector<Sample> all = peer::Parse(a.body);
    EXPECT_EQ(Value(all, "ipmi_temperature_celsius", {{"name", "CPU Temp"}}), 85);
    EXPECT_EQ(Value(all, "ipmi_temperature_state", {{"name", "CPU Temp"}}), 0)
        << "above upper non-critical: nominal by FreeIPMI's rules";
    EXPECT_EQ(Value(all, "ipmi_sensor_state", {{"name", "Aux Energy"}}), 2) << "above upper non-recoverable";
    EXPECT_EQ(Value(all, "ipmi_temperature_celsius", {{"name", "Twin v51"}}),
              Value(all, "ipmi_temperature_celsius", {{"name", "Twin v01"}}))
        << "one sensor in both record versions";
}

TEST_F(Exporter, PrometheusServerStoresWhatIpmitoolReads) {
    const std::string dir = TempDir("prometheus");
    peer::Prometheus prometheus(dir,
                                "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                "scrape_configs:\n  - job_name: bmc\n    static_configs:\n"
                                "      - targets: ['127.0.0.1:" +
                                    std::to_string(port) + "']\n");
    const int promPort = prometheus.port();
    // Every series with an id label: all sensors at once.
    const std::string query = "/api/v1/query?query=%7B__name__%3D~%22ipmi_.%2A%22%2Cid%21%3D%22%22%7D";
    std::string body;
    ASSERT_TRUE(bb::WaitFor(
        [&] {
            peer::HttpAnswer a = peer::Get(promPort, "/api/v1/query?query=ipmi_up%7Bcollector%3D%22ipmi%22%7D", 2000);
            if (a.body.find("\"value\":[") == std::string::npos) return false;
            body = peer::Get(promPort, query, 2000).body;
            return true;
        },
        30000))
        << prometheus.Log();

    // {"metric":{...},"value":[TIME,"VALUE"]}
    std::regex resultRe(R"re(\{"metric":\{([^}]*)\},"value":\[[0-9.e+]+,"([^"]*)"\]\})re");
    std::regex labelRe(R"re("([a-z_]+)":"([^"]*)")re");
    std::map<std::string, std::map<std::string, std::string>> byId;  // id -> name -> value
    std::map<std::string, std::string> nameOf;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), resultRe); it != std::sregex_iterator(); ++it) {
        std::map<std::string, std::string> labels;
        const std::string text = (*it)[1].str();
        for (auto l = std::sregex_iterator(text.begin(), text.end(), labelRe); l != std::sregex_iterator(); ++l)
            labels[(*l)[1].str()] = (*l)[2].str();
        byId[labels["id"]][labels["__name__"]] = (*it)[2].str();
        nameOf[labels["id"]] = labels["name"];
    }
    const std::map<std::string, std::string> names = RecordNames();
    struct Case {
        const char* id;
        const char* family;
    } cases[] = {
        {"2", "ipmi_temperature_celsius"},
        {"3", "ipmi_voltage_volts"},
        {"4", "ipmi_fan_speed_rpm"},
        {"10", "ipmi_temperature_celsius"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("record ") + c.id);
        ASSERT_EQ(names.count(c.id), 1u);
        const std::string& name = names.at(c.id);
        EXPECT_EQ(nameOf[c.id], name);
        ASSERT_EQ(byId[c.id].count(c.family), 1u) << body;
        EXPECT_DOUBLE_EQ(std::strtod(byId[c.id][c.family].c_str(), nullptr), IpmitoolReading(name));
        EXPECT_EQ(byId[c.id][std::string(c.family).substr(0, std::string(c.family).rfind('_')) + "_state"], "0");
    }
    prometheus.Stop();
}

TEST_F(Exporter, ServiceStoppedThenBack) {
    ASSERT_EQ(Value(Samples(), "ipmi_up", {{"collector", "ipmi"}}), 1);
    daemon.reset();
    peer::HttpAnswer a = Scrape();
    ASSERT_EQ(a.status, 200);
    EXPECT_LT(a.seconds * 1000, kScrapeTimeoutMs);
    const std::vector<Sample> down = peer::Parse(a.body);
    EXPECT_EQ(Value(down, "ipmi_up", {{"collector", "ipmi"}}), 0);
    for (const Sample& s : down)
        EXPECT_TRUE(s.name == "ipmi_up" || s.name == "ipmi_scrape_duration_seconds" || IsOwnSeries(s.name)) << s.name;

    // The cause is told once, however many scrapes meet it, and so is the
    // end of it.
    Scrape();
    const std::string gone =
        "error: no service at /var/dozadive/pipe.in: nobody serves the request pipe (No such device or "
        "address), so bmccache is not running; start it (systemctl start bmccache) and wait until it serves "
        "(ipmi_up 0)";
    const std::string back = "info: the service at /var/dozadive/pipe.in and its BMC answer again";
    std::vector<std::string> lines = LoggedLines(bb::ReadFile(kExporterLog));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), gone), 1) << bb::ReadFile(kExporterLog);

    StartService();
    EXPECT_EQ(Value(Samples(), "ipmi_up", {{"collector", "ipmi"}}), 1);
    Samples();
    lines = LoggedLines(bb::ReadFile(kExporterLog));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), back), 1) << bb::ReadFile(kExporterLog);
}

// ipmi_exporter's command line, as a unit written for it gives it, its
// flags for FreeIPMI's programs and the Go-native mode included: the
// exporter starts and serves, says once which flags it ignores, and logs
// JSON lines that python3's json reads, at the level asked; /metrics has
// its own series beside the scrape's.
TEST_F(Exporter, LogAndOwnSeriesUnderIpmiExportersCommandLine) {
    const std::string dir = TempDir("ipmi-exporter-args");
    const std::string modules = dir + "/ipmi_remote.yml";
    std::ofstream(modules) << "modules:\n  default:\n    user: " << bb::Lines(bb::ReadFile(sim->dir() + "/user")).at(0)
                           << "\n    pass: " << bb::ReadFile(sim->dir() + "/password") << "\n    collectors: [bmc]\n";
    chmod(modules.c_str(), 0600);
    const int port2 = peer::FreePort();
    const std::string log = dir + "/log";
    peer::Child second(
        {BMCEXPORTER_BIN, "--config.file=" + modules, "--freeipmi.path=/usr/sbin", "--native-ipmi",
         "--web.listen-address=127.0.0.1:" + std::to_string(port2), "--log.level=debug", "--log.format=json"},
        {}, log);
    ASSERT_TRUE(peer::WaitHttp(port2, "/", 10000)) << bb::ReadFile(log);
    const peer::HttpAnswer a = peer::Get(port2, "/metrics");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(peer::PromtoolCheck(a.body), "") << a.body;
    std::vector<logtest::Record> records;
    std::string why;
    ASSERT_TRUE(bb::WaitFor(
        [&] {
            return logtest::ParseJsonLines(bb::ReadFile(log), &records, &why) && records.size() >= 5 &&
                   logtest::Field(records.back(), "msg") == "scraped the service";
        },
        10000))
        << why << bb::ReadFile(log);

    std::vector<std::string> seen;
    const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    for (const logtest::Record& r : records) {
        ASSERT_GE(r.size(), 3u);
        EXPECT_EQ(r[0].first + r[1].first + r[2].first, "tslevelmsg");
        EXPECT_TRUE(std::regex_match(r[0].second, rfc3339)) << r[0].second;
        std::string line = r[1].second + ": " + r[2].second;
        for (std::size_t i = 3; i < r.size(); ++i)
            if (r[i].first != "duration_seconds" && r[i].first != "revision")
                line += " " + r[i].first + "=" + r[i].second;
        seen.push_back(line);
    }
    const std::string version = bb::Lines(bb::Shell(std::string(BMCEXPORTER_BIN) + " --version")).at(0).substr(12);
    const std::string ignored =
        "warn: ipmi_exporter's flags that choose how it reaches a BMC (FreeIPMI's programs, its Go-native IPMI) are "
        "ignored: this exporter asks bmccache, or a remote BMC through its own library flags=--freeipmi.path "
        "--native-ipmi";
    EXPECT_EQ(seen, (std::vector<std::string>{
                        ignored,
                        "info: starting bmcexporter version=" + version,
                        "warn: any target may be asked for at /ipmi; limit them with --remote.allow",
                        "info: serving /metrics on http://127.0.0.1:" + std::to_string(port2),
                        "debug: scraped the service up=1",
                    }));
    const std::string revision = logtest::Field(records.at(1), "revision");
    EXPECT_FALSE(revision.empty());

    const std::vector<Sample> all = peer::Parse(a.body);
    std::set<std::string> own;
    for (const Sample& s : all)
        if (IsOwnSeries(s.name)) own.insert(s.name);
    EXPECT_EQ(own, (std::set<std::string>{"bmcexporter_build_info", "process_cpu_seconds_total", "process_max_fds",
                                          "process_open_fds", "process_resident_memory_bytes",
                                          "process_start_time_seconds", "process_virtual_memory_bytes"}));
    EXPECT_EQ(Value(all, "bmcexporter_build_info", {{"version", version}, {"revision", revision}}), 1);
    EXPECT_EQ(Value(all, "ipmi_up", {{"collector", "ipmi"}}), 1) << "the scrape's series beside them";
    EXPECT_GT(Value(all, "process_open_fds", {}), 3);
    EXPECT_GT(Value(all, "process_start_time_seconds", {}), static_cast<double>(std::time(nullptr)) - 600);
}

// Kingpin's help flags of ipmi_exporter: -h and --help-long are --help,
// --help-man is the manual page as the tree holds it. A command line that
// cannot be read is still said plainly, before any log, with the usage.
TEST(ExporterCommandLine, HelpFlagsAndAnUnreadableCommandLine) {
    const std::string bin = BMCEXPORTER_BIN;
    const std::string usage = bb::Shell(bin + " --help");
    ASSERT_EQ(usage.rfind("usage: bmcexporter [OPTION...]\n", 0), 0u) << usage;
    EXPECT_EQ(bb::Shell(bin + " -h"), usage);
    EXPECT_EQ(bb::Shell(bin + " --help-long"), usage);
    EXPECT_EQ(bb::Shell(bin + " --help-man"), bb::ReadFile(MANUAL_PAGE));
    const bb::Ran refused = bb::ShellRun(bin + " --log.level=verbose");
    EXPECT_EQ(refused.exit, 2);
    EXPECT_EQ(refused.err, "bmcexporter: --log.level is one of debug, info, warn, error, not \"verbose\"\n" + usage);

    // Every option of the usage is in the manual's synopsis, where an
    // operator reading the manual looks first.
    const std::string manual = bb::ReadFile(MANUAL_PAGE);
    const std::size_t from = manual.find(".SH SYNOPSIS"), to = manual.find(".SH DESCRIPTION");
    ASSERT_LT(from, to);
    std::string synopsis;
    for (char c : manual.substr(from, to - from))
        if (c != '\\') synopsis += c;
    const auto escaped = [](const std::string& text) {
        return std::regex_replace(text, std::regex("[.\\[\\]]"), "\\$&");
    };
    const std::regex option("--[a-z0-9][a-z0-9.-]*[a-z0-9]");
    for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option); it != std::sregex_iterator(); ++it) {
        const std::string name = it->str(), rest = name.substr(2);
        // --[no-]NAME stands for both.
        std::string either = escaped(rest) + "|" + escaped("[no-]" + rest);
        if (rest.rfind("no-", 0) == 0) either += "|" + escaped("[no-]" + rest.substr(3));
        EXPECT_TRUE(std::regex_search(synopsis, std::regex("--(" + either + ")(?![a-z0-9-])")))
            << name << " is not in the synopsis";
    }
}

// A BMC that dies under a service whose library gives up on it after
// 0.7 s: a scrape then ends in about one such wait, far inside its 8 s
// bound, which a walk that asked the dead BMC for every reading (six times
// as long, and as much again for new sessions) would come near. As with
// ipmi_exporter, whose tools then fail, no sensor series comes back.
class ExporterDeadBmc : public Exporter {
protected:
    void BeforeService() override {
        sim->InstallSettings("session_timeout_ms = 700\nretransmission_timeout_ms = 200\n");
    }
};

TEST_F(ExporterDeadBmc, IsUpZeroWithinTheBound) {
    ASSERT_EQ(Value(Samples(), "ipmi_temperature_celsius", {{"id", "2"}}), 45);
    bb::Shell(std::string(IPMISIM_SCRIPT) + " stop " + sim->dir() + " 2>&1");
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "first scrape" : "second scrape");
        peer::HttpAnswer a = Scrape();
        ASSERT_EQ(a.status, 200);
        EXPECT_LT(a.seconds * 1000, kScrapeTimeoutMs + 500);
        const std::vector<Sample> all = peer::Parse(a.body);
        EXPECT_EQ(peer::PromtoolCheck(a.body), "");
        for (const Sample& s : all) EXPECT_EQ(s.labels.count("id"), 0u) << s.name << " " << s.labels.at("id");
        EXPECT_EQ(Value(all, "ipmi_up", {{"collector", "ipmi"}}), 0) << "the BMC did not answer";
    }
}

TEST_F(Exporter, HundredConcurrentScrapes) {
    // All of them in flight at once, within the bound given, each on a
    // thread of its own.
    exporter.reset();
    StartExporter({"--web.max-requests=100"});
    Samples();  // the exporter's clients are made
    const int fdsBefore = bb::OpenDescriptors(daemon->pid());
    std::vector<peer::HttpAnswer> answers(100);
    std::vector<std::thread> threads;
    threads.reserve(answers.size());
    for (peer::HttpAnswer& a : answers) threads.emplace_back([&a, this] { a = peer::Get(port, "/metrics", 20000); });
    for (std::thread& t : threads) t.join();
    double slowest = 0;
    for (const peer::HttpAnswer& a : answers) {
        EXPECT_EQ(a.status, 200);
        EXPECT_NE(a.body.find("ipmi_up{collector=\"ipmi\"} 1"), std::string::npos);
        slowest = std::max(slowest, a.seconds);
    }
    EXPECT_LT(slowest * 1000, kScrapeTimeoutMs);
    EXPECT_TRUE(bb::WaitFor([&] { return bb::OpenDescriptors(daemon->pid()) <= fdsBefore; }, 2000))
        << fdsBefore << " before, now:\n"
        << bb::DescriptorTargets(daemon->pid());
}

// A BMC without DCMI: nothing of it, and its collector down, as with
// ipmi_exporter, whose tool then fails.
TEST_F(ExporterNoDcmi, PromtoolAcceptsTheExpositionWithoutDcmi) {
    peer::HttpAnswer a = Scrape();
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(peer::PromtoolCheck(a.body), "") << a.body;
    const std::vector<Sample> all = peer::Parse(a.body);
    for (const Sample& s : all) EXPECT_NE(s.name.rfind("ipmi_dcmi_", 0), 0u) << s.name;
    EXPECT_EQ(Value(all, "ipmi_up", {{"collector", "dcmi"}}), 0);
    EXPECT_EQ(Value(all, "ipmi_up", {{"collector", "chassis"}}), 1) << "the others stand";
    EXPECT_EQ(Value(all, "ipmi_chassis_power_state", {}), 1);
}

// "Name : value" lines of a peer's output.
std::map<std::string, std::string> Fields(const std::string& text) {
    std::map<std::string, std::string> out;
    for (const std::string& line : bb::Lines(text)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto trim = [](std::string t) {
            t.erase(0, t.find_first_not_of(" \t"));
            t.erase(t.find_last_not_of(" \t") + 1);
            return t;
        };
        out[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    return out;
}

TEST_F(ExporterSel, ChassisPowerAndWatchdogAgreeWithIpmitool) {
    struct Step {
        const char* what;
        std::vector<std::string> values;
    } steps[] = {
        {"as started", {}},
        {"faults, power off, power measurement stopped",
         {"power_on=0", "power_overload=1", "power_fault=1", "intrusion=1", "front_panel_lockout=1", "drive_fault=1",
          "cooling_fault=1", "last_power_event=0x11", "dcmi_current=480", "dcmi_active=0", "watchdog_running=0",
          "watchdog_use=3", "watchdog_action=2", "watchdog_present=1234"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (!step.values.empty()) sim->Set(step.values);
        peer::HttpAnswer a = Scrape();
        ASSERT_EQ(a.status, 200);
        EXPECT_EQ(peer::PromtoolCheck(a.body), "") << a.body;
        const std::vector<Sample> all = peer::Parse(a.body);
        const auto chassis = Fields(Ipmitool("chassis status"));
        auto truth = [&](const char* field, const char* yes) { return chassis.at(field) == yes ? 1.0 : 0.0; };
        EXPECT_EQ(Value(all, "ipmi_chassis_power_state", {}), truth("System Power", "on"));
        EXPECT_EQ(Value(all, "ipmi_chassis_power_overload_state", {}), truth("Power Overload", "true"));
        EXPECT_EQ(Value(all, "ipmi_chassis_power_interlock_state", {}), truth("Power Interlock", "active"));
        EXPECT_EQ(Value(all, "ipmi_chassis_power_fault_state", {}), truth("Main Power Fault", "true"));
        EXPECT_EQ(Value(all, "ipmi_chassis_power_control_fault_state", {}), truth("Power Control Fault", "true"));
        EXPECT_EQ(Value(all, "ipmi_chassis_intrusion_state", {}), truth("Chassis Intrusion", "active"));
        EXPECT_EQ(Value(all, "ipmi_chassis_front_panel_lockout_state", {}), truth("Front-Panel Lockout", "active"));
        EXPECT_EQ(Value(all, "ipmi_chassis_drive_fault_state", {}), 1 - truth("Drive Fault", "true"));
        EXPECT_EQ(Value(all, "ipmi_chassis_cooling_fault_state", {}), 1 - truth("Cooling/Fan Fault", "true"));
        const std::string lastEvent = chassis.at("Last Power Event");
        EXPECT_EQ(Value(all, "ipmi_chassis_last_power_event_state", {{"event", "ac_failed"}}),
                  lastEvent.find("ac-failed") != std::string::npos ? 1 : 0);
        EXPECT_EQ(Value(all, "ipmi_chassis_last_power_event_state", {{"event", "ipmi_power_on"}}),
                  lastEvent.find("command") != std::string::npos ? 1 : 0);

        // Power series only while the BMC measures, as ipmi_exporter.
        const auto power = Fields(Ipmitool("dcmi power reading"));
        const bool fMeasuring = power.at("Power reading state is") == "activated";
        EXPECT_EQ(Value(all, "ipmi_dcmi_power_measurement_active", {}), fMeasuring ? 1 : 0);
        if (fMeasuring) {
            EXPECT_EQ(Value(all, "ipmi_dcmi_power_consumption_watts", {}),
                      std::strtod(power.at("Instantaneous power reading").c_str(), nullptr));
            EXPECT_EQ(Value(all, "ipmi_dcmi_power_consumption_average_watts", {}),
                      std::strtod(power.at("Average power reading over sample period").c_str(), nullptr));
        } else {
            EXPECT_EQ(peer::Select(all, "ipmi_dcmi_power_consumption_watts").size(), 0u);
        }

        const auto watchdog = Fields(Ipmitool("mc watchdog get"));
        EXPECT_EQ(Value(all, "ipmi_bmc_watchdog_timer_state", {}),
                  watchdog.at("Watchdog Timer Is") == "Started/Running" ? 1 : 0);
        EXPECT_EQ(Value(all, "ipmi_bmc_watchdog_initial_countdown_seconds", {}),
                  std::strtod(watchdog.at("Initial Countdown").c_str(), nullptr));
        EXPECT_EQ(Value(all, "ipmi_bmc_watchdog_current_countdown_seconds", {}),
                  std::strtod(watchdog.at("Present Countdown").c_str(), nullptr));
        const std::string action = watchdog.at("Watchdog Timer Action");
        EXPECT_EQ(
            Value(all, "ipmi_bmc_watchdog_timeout_action_state", {{"action", action.substr(0, action.find(" ("))}}), 1);
    }
}

// The log as ipmi_exporter counts ipmi-sel's lines of it, by state and by
// rule.
peer::SelTally IpmiSelTally(const bb::Sim& sim) {
    return peer::IpmiSelTally(sim.Freeipmi("ipmi-sel", peer::kIpmiSelArgs));
}

TEST_F(ExporterSel, PromtoolAcceptsEventsCountedAsIpmiExporterCountsIpmiSelsLines) {
    peer::HttpAnswer a = Scrape();
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(peer::PromtoolCheck(a.body), "") << a.body;
    const std::vector<Sample> all = peer::Parse(a.body);
    EXPECT_EQ(Value(all, "ipmi_up", {{"collector", "sel-events"}}), 1);
    EXPECT_EQ(Value(all, "ipmi_sel_logs_count", {}), 500);
    EXPECT_EQ(Value(all, "ipmi_sel_free_space_bytes", {}), 8000);
    const peer::SelTally ours = peer::OurSelTally(all);
    const peer::SelTally want = IpmiSelTally(*sim);
    EXPECT_EQ(ours, want);
    double n = 0;
    for (const auto& s : ours.states) n += s.second;
    EXPECT_EQ(n, 500);
    // Every rule's series: each matches some entries, but "none" and "every".
    EXPECT_EQ(ours.rules.at("none"), std::make_pair(0.0, 0.0));
    EXPECT_EQ(ours.rules.at("every").first, 500);
    for (const auto& r : want.rules) {
        if (r.first != "none") {
            EXPECT_GT(r.second.first, 0) << r.first;
        }
    }
}

// Raw Add SEL Entry: a temperature's upper critical going high, asserted.
void AddCriticalEntry(const bb::Sim& sim) {
    sim.Ipmitool("raw 0x0a 0x44 0x00 0x00 0x02 0 0 0 0 0x20 0x00 0x04 0x01 0x01 0x01 0x59 0x55 0x5a");
}

TEST_F(ExporterSel, AddedAndClearedBetweenScrapesIsNoticedAndCountedOnce) {
    const peer::SelTally before = peer::OurSelTally(Samples());
    ASSERT_EQ(before, IpmiSelTally(*sim));

    AddCriticalEntry(*sim);
    ASSERT_TRUE(bb::WaitFor([&] { return Fields(Ipmitool("sel info")).at("Entries") == "501"; }, 5000));
    std::vector<Sample> all = Samples();
    const peer::SelTally added = peer::OurSelTally(all);
    EXPECT_EQ(added, IpmiSelTally(*sim));
    EXPECT_EQ(added.states.at("Critical"), before.states.at("Critical") + 1);
    for (const char* rule : {"threshold", "celsius", "every"})
        EXPECT_EQ(added.rules.at(rule).first, before.rules.at(rule).first + 1) << rule;
    EXPECT_EQ(added.rules.at("supply"), before.rules.at("supply"));

    Ipmitool("sel clear");
    ASSERT_TRUE(bb::WaitFor([&] { return Fields(Ipmitool("sel info")).at("Entries") == "0"; }, 5000));
    all = Samples();
    EXPECT_EQ(Value(all, "ipmi_sel_logs_count", {}), 0);
    const peer::SelTally cleared = peer::OurSelTally(all);
    EXPECT_TRUE(cleared.states.empty()) << cleared;
    for (const auto& r : cleared.rules) EXPECT_EQ(r.second, std::make_pair(0.0, 0.0)) << r.first;
    EXPECT_EQ(cleared, IpmiSelTally(*sim));

    AddCriticalEntry(*sim);
    AddCriticalEntry(*sim);
    all = Samples();
    EXPECT_EQ(Value(all, "ipmi_sel_logs_count", {}), 2);
    const peer::SelTally again = peer::OurSelTally(all);
    EXPECT_EQ(again, IpmiSelTally(*sim));
    EXPECT_EQ(again.states, (std::map<std::string, double>{{"Critical", 2}}));
    EXPECT_EQ(again.rules.at("threshold").first, 2);
    EXPECT_EQ(Value(all, "ipmi_up", {{"collector", "sel-events"}}), 1);
}

TEST_F(ExporterSel, ConcurrentFirstScrapesCountTheLogOnce) {
    std::vector<peer::HttpAnswer> answers(12);
    std::vector<std::thread> threads;
    threads.reserve(answers.size());
    for (peer::HttpAnswer& a : answers) threads.emplace_back([&a, this] { a = peer::Get(port, "/metrics", 20000); });
    for (std::thread& t : threads) t.join();
    const peer::SelTally want = IpmiSelTally(*sim);
    for (const peer::HttpAnswer& a : answers) {
        ASSERT_EQ(a.status, 200);
        const std::vector<Sample> all = peer::Parse(a.body);
        EXPECT_EQ(Value(all, "ipmi_up", {{"collector", "sel-events"}}), 1);
        EXPECT_EQ(peer::OurSelTally(all), want);
    }
}

TEST_F(ExporterSelWire, BmcThatDiesDuringTheEventLogWalkIsBoundedAndTheWalkGoesOn) {
    // Some 150 commands into the first scrape: the sensors, the other
    // collectors' questions and about 130 entries of the log.
    relay->CutAfter(150);
    peer::HttpAnswer a = Scrape();
    ASSERT_EQ(a.status, 200);
    EXPECT_LT(a.seconds * 1000, kScrapeTimeoutMs + 500);
    EXPECT_EQ(peer::PromtoolCheck(a.body), "") << a.body;
    std::vector<Sample> all = peer::Parse(a.body);
    for (const char* name : {"ipmi", "bmc", "chassis", "dcmi", "sel", "sel-events", "bmc-watchdog"})
        EXPECT_EQ(Value(all, "ipmi_up", {{"collector", name}}), 0) << name;
    EXPECT_EQ(peer::OurSelTally(all), peer::SelTally{}) << "no count of a log half read";

    relay->Mend();
    const long atMend = relay->Requests();
    // The service opens a new session at its next command; the walk goes
    // on where it stopped.
    ASSERT_TRUE(bb::WaitFor(
        [&] {
            all = Samples();
            return !peer::Select(all, "ipmi_up", {{"collector", "sel-events"}}).empty() &&
                   Value(all, "ipmi_up", {{"collector", "sel-events"}}) == 1;
        },
        30000));
    EXPECT_EQ(peer::OurSelTally(all), IpmiSelTally(*sim));
    EXPECT_LT(relay->Requests() - atMend, 500) << "the rest of the log, not all of it again";
}

}  // namespace
