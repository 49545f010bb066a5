// What an operator sees from bmcquery and bmcexporter on the same server:
// every failure a sentence with its exit status (and under --json an
// object with the status's name), one sensor found by each of its names,
// and one verdict per sensor in both programs on every fixture, with the
// discrete states in FreeIPMI's words. The real programs, the real daemon
// and ipmi_sim, inside the sandbox.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include "daemon_fixture.h"
#include "log_lines.h"
#include "peer_fixture.h"
#include "vantix_test_paths.h"

namespace {

using bb::Ran;
Ran RunShell(const std::string& command) { return bb::ShellRun(command); }

std::string Bmcquery(const std::string& args) { return std::string(BMCQUERY_BIN) + " " + args; }

// bmcexporter's log records as bmcquery writes its failures, one
// "bmcexporter: MSG" line each, so that both are compared in the same
// words; each record must be an error.
std::string AsSentences(const std::string& log) {
    std::vector<logtest::Record> records;
    std::string why, out;
    EXPECT_TRUE(logtest::ParseLogfmtLines(log, &records, &why)) << why;
    for (const logtest::Record& r : records) {
        EXPECT_EQ(logtest::Field(r, "level"), "error") << log;
        out += "bmcexporter: " + logtest::Field(r, "msg") + "\n";
    }
    return out;
}

class Operator : public ::testing::Test {
protected:
    explicit Operator(const char* emu = "vantix.emu") : emu_(emu) {}
    void SetUp() override {
        unlink(bb::kPipe);
        sim = std::make_unique<bb::Sim>(emu_);
        daemon = std::make_unique<bb::ForegroundService>();
        ASSERT_TRUE(bb::WaitServed(30000)) << "the daemon did not come up against the sim";
    }

    std::unique_ptr<bb::Sim> sim;
    std::unique_ptr<bb::ForegroundService> daemon;

private:
    const char* emu_;
};

const char* const kTimeout =
    "the BMC did not answer the service in time (SYSMGMT_ERR_TIMEOUT); check that the BMC is powered and reachable, "
    "then ask again";

// Each failure an operator met, with what the user now sees (the first line
// on standard error; bmcexporter's log record's message) and the exit
// status; bmcquery's under --json as an object with the same sentence on
// standard output as well.
TEST_F(Operator, EveryFailureIsASentenceWithItsExitStatus) {
    struct Case {
        const char* what;
        std::string command;
        int exit;
        std::string message;   // standard error, whole (bmcexporter's: AsSentences)
        const char* jsonName;  // bmcquery's --json status name; null: bmcexporter
    } cases[] = {
        {"a package the server lacks", Bmcquery("package 2"), 1,
         "bmcquery: package 2: there is no such package (ERR_NO_PACKAGE); this server has 2 packages, 0 to 1 "
         "(bmcquery info)\n",
         "ERR_NO_PACKAGE"},
        {"a sensor index past the package's", Bmcquery("reading 0 999"), 1,
         "bmcquery: the reading of package 0 sensor index 999: there is no such sensor (ERR_NO_SENSOR); package 0 "
         "has 5 sensor indexes, 0 to 4 (the IDX column of bmcquery sensors); a sensor is also found by its name or "
         "--id RECORD_ID\n",
         "ERR_NO_SENSOR"},
        {"a sensor of a package the server lacks", Bmcquery("sdr 7 0"), 1,
         "bmcquery: the record of package 7 sensor index 0: there is no such sensor (ERR_NO_SENSOR); there is no "
         "package 7; this server has 2 packages, 0 to 1 (bmcquery info)\n",
         "ERR_NO_SENSOR"},
        {"a name no sensor has", Bmcquery("reading 'Fan 9'"), 1,
         "bmcquery: no sensor is named \"Fan 9\"; this server's sensors have the names \"CPU Temp\", \"12V Rail\", "
         "\"Fan 1\", \"Board Health\", \"Inlet Temp\", \"Sat Temp\" (bmcquery sensors lists them)\n",
         "ERR_NO_SENSOR"},
        {"a record ID no sensor has", Bmcquery("reading --id=99"), 1,
         "bmcquery: no sensor has record ID 99; this server's sensors have the IDs 2, 3, 4, 5, 6, 10 (bmcquery "
         "sensors lists them)\n",
         "ERR_NO_SENSOR"},
        {"a user who may not write the request pipe, while the service runs",
         "setpriv --reuid=nobody --regid=nogroup --clear-groups " + Bmcquery("info"), 3,
         "bmcquery: this user may not write the service's request pipe /var/dozadive/pipe.in (Permission denied; "
         "owned by root, mode 0700), so the service cannot be asked from here though it may well be running; ask as "
         "root or as the pipe's owner\n",
         "PERMISSION_DENIED"},
        {"the exporter's own limit on a healthy service",
         std::string(BMCEXPORTER_BIN) + " --textfile - --scrape.timeout=1ms >/dev/null", 3,
         "bmcexporter: the scrape's own time limit (--scrape.timeout, 1 ms) ran out before every question was "
         "answered, which blames neither the service nor its BMC; give the scrape more time (default 8s, below "
         "Prometheus's scrape_timeout) (ipmi_up 0)\n",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Ran r = RunShell(c.command);
        EXPECT_EQ(r.exit, c.exit);
        EXPECT_EQ(c.jsonName != nullptr ? r.err : AsSentences(r.err), c.message);
        if (c.jsonName == nullptr) continue;
        const Ran json = RunShell(std::regex_replace(c.command, std::regex("(\\S*/bmcquery) "), "$1 --json "));
        EXPECT_EQ(json.exit, c.exit);
        const std::string sentence = c.message.substr(10, c.message.size() - 11);
        EXPECT_EQ(json.out, "{\"status\": \"" + std::string(c.jsonName) + "\", \"error\": \"" +
                                std::regex_replace(sentence, std::regex("\""), "\\\"") + "\"}\n");
    }

    // A BMC that stops answering is blamed, in the same words by both.
    daemon.reset();
    sim->InstallSettings("session_timeout_ms = 600\nretransmission_timeout_ms = 200\n");
    daemon = std::make_unique<bb::ForegroundService>();
    ASSERT_TRUE(bb::WaitServed(30000));
    sim->Kill();
    const Ran reading = RunShell(Bmcquery("reading 'Fan 1'"));
    EXPECT_EQ(reading.exit, 1);
    EXPECT_EQ(reading.err, "bmcquery: the reading of sensor \"Fan 1\": " + std::string(kTimeout) + "\n");
    const Ran scrape = RunShell(std::string(BMCEXPORTER_BIN) + " --textfile - >/dev/null");
    EXPECT_EQ(scrape.exit, 3);
    EXPECT_EQ(AsSentences(scrape.err),
              "bmcexporter: the service at /var/dozadive/pipe.in answers, but its BMC did not answer it; the sensors "
              "are exported with NaN. Check that the BMC is powered and reachable (bmcquery sensors names the "
              "failure) (ipmi_up 0)\n");
}

// The rows of bmcquery --json sensors.
using Row = bb::JsonFields;
std::vector<Row> SensorRows(const std::string& json) { return bb::JsonObjects(json, "package"); }

// A sensor's three numbers lead to it by each way of asking.
TEST_F(Operator, ASensorByItsNameItsRecordIdOrItsPackageAndIndex) {
    const std::vector<Row> rows = SensorRows(bb::Shell(Bmcquery("--json sensors")));
    ASSERT_FALSE(rows.empty());
    const std::vector<peer::Sample> series =
        peer::Parse(bb::Shell(std::string(BMCEXPORTER_BIN) + " --textfile - 2>/dev/null"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.at("name"));
        const std::string expected = "\"name\": \"" + row.at("name") + "\", \"record id\": " + row.at("record id");
        for (const std::string& args : {"reading '" + row.at("name") + "'", "reading --id " + row.at("record id"),
                                        "reading " + row.at("package") + " " + row.at("index")}) {
            SCOPED_TRACE(args);
            const Ran r = RunShell(Bmcquery("--json " + args));
            EXPECT_EQ(r.exit, 0) << r.err;
            EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
        }
        // The exporter's id label is the ID column.
        EXPECT_FALSE(peer::Select(series, "ipmi_up").empty());
        bool fLabelled = false;
        for (const peer::Sample& s : series)
            if (s.labels.count("id") && s.labels.at("id") == row.at("record id") &&
                s.labels.at("name") == row.at("name"))
                fLabelled = true;
        EXPECT_TRUE(fLabelled) << "no series with id=" << row.at("record id");
    }
    // The text table says which column is which.
    const std::string table = bb::Shell(Bmcquery("sensors"));
    EXPECT_EQ(bb::Lines(table).at(0).rfind("PKG IDX ID NUM  NAME", 0), 0u) << table;
    EXPECT_NE(table.find("bmcquery reading takes NAME, --id ID, or PKG IDX."), std::string::npos) << table;
}

// The severity that the exporter's _state series give FreeIPMI's state,
// as bmcquery prints it.
double Severity(const std::string& freeipmiState) {
    if (freeipmiState == "Nominal") return 0;
    if (freeipmiState == "Warning") return 1;
    if (freeipmiState == "Critical") return 2;
    return NAN;  // "N/A"
}

class EveryFixture : public Operator, public ::testing::WithParamInterface<const char*> {
protected:
    EveryFixture() : Operator(GetParam()) {}
};

TEST_P(EveryFixture, BmcqueryAndTheExporterGiveEachSensorOneState) {
    const std::vector<Row> rows = SensorRows(bb::Shell(Bmcquery("--json sensors")));
    ASSERT_FALSE(rows.empty());
    std::map<std::string, double> exported;  // by record ID
    for (const peer::Sample& s : peer::Parse(bb::Shell(std::string(BMCEXPORTER_BIN) + " --textfile - 2>/dev/null"))) {
        const bool fState = s.name.size() > 6 && s.name.compare(s.name.size() - 6, 6, "_state") == 0;
        if (!fState || !s.labels.count("id")) continue;
        EXPECT_EQ(exported.count(s.labels.at("id")), 0u) << "two states for id " << s.labels.at("id");
        exported[s.labels.at("id")] = s.value;
    }
    // A sensor without a reading has no series, as with ipmi_exporter.
    size_t nRead = 0;
    for (const Row& row : rows) nRead += row.at("state") != "ns";
    EXPECT_EQ(exported.size(), nRead) << "one state series a sensor that has a reading";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.at("name") + ": " + row.at("state"));
        if (row.at("state") == "ns") {
            EXPECT_EQ(exported.count(row.at("record id")), 0u);
            continue;
        }
        ASSERT_EQ(exported.count(row.at("record id")), 1u);
        const double ours = Severity(row.at("freeipmi state")), theirs = exported.at(row.at("record id"));
        if (std::isnan(ours)) {
            EXPECT_TRUE(std::isnan(theirs)) << theirs;
        } else {
            EXPECT_EQ(ours, theirs);
        }
    }
}

// Each discrete sensor's states as ipmi-sensors names them, in its Event
// column ('Presence detected' 'Power Supply Failure detected').
TEST_P(EveryFixture, DiscreteStatesInFreeIpmisWords) {
    std::map<std::string, std::string> events;  // by record ID
    for (const std::string& line : bb::Lines(sim->IpmiSensors("--sdr-cache-recreate"))) {
        const std::vector<std::string> cells = bb::Cells(line);
        if (cells.size() == 6 && cells[0] != "ID") events[cells[0]] = cells[5];
    }
    ASSERT_FALSE(events.empty()) << sim->IpmiSensors("");
    for (const Row& row : SensorRows(bb::Shell(Bmcquery("--json sensors")))) {
        if (row.at("kind") != "discrete") continue;
        SCOPED_TRACE(row.at("name"));
        ASSERT_EQ(row.count("states"), 1u) << "named states";
        const std::string names = std::regex_replace(row.at("states"), std::regex("^\\[\"|\"\\]$"), "'");
        ASSERT_EQ(events.count(row.at("record id")), 1u);
        EXPECT_EQ(std::regex_replace(names, std::regex("\", \""), "' '"), events.at(row.at("record id")));
        EXPECT_EQ(row.count("state assertions"), 1u) << "the raw bits beside the names";
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EveryFixture, ::testing::Values("vantix.emu", "modern.emu", "sel.emu", "events.emu"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

}  // namespace
