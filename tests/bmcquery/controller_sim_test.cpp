// bmcquery chassis, power, watchdog and sel through the real daemon and the
// real library against ipmi_sim with the test module, compared with what
// ipmitool and FreeIPMI's tools print for the same sim; and the faults a
// client meets there: a BMC without DCMI, a reservation cancelled between
// two entries, a controller that dies during an event log walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "bmcclient.h"
#include "bmcformat.h"
#include "bmcquery_run.h"
#include "bmcsel.h"
#include "daemon_fixture.h"
#include "sysmgmt_errors.h"
#include "vantix_test_paths.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// "Key : value" lines of a peer's output (ipmitool chassis status,
// ipmi-chassis, ipmi-dcmi, ipmitool mc watchdog get, bmcquery's text).
std::map<std::string, std::string> KeyValues(const std::string& text) {
    std::map<std::string, std::string> out;
    const std::regex line("^\\s*([^:]+?)\\s*:\\s*(.*?)\\s*$");
    for (const std::string& l : bb::Lines(text)) {
        std::smatch m;
        if (std::regex_match(l, m, line)) out[m[1]] = m[2];
    }
    return out;
}

// The entries of bmcquery --json sel.
using JsonEntry = bb::JsonFields;
std::vector<JsonEntry> JsonEntries(const std::string& json) { return bb::JsonObjects(json, "id"); }

std::string Bmcquery(const std::string& args) { return bb::Shell(std::string(BMCQUERY_BIN) + " " + args); }

using Ran = bb::Ran;
Ran BmcqueryRun(const std::string& args) { return bb::ShellRun(std::string(BMCQUERY_BIN) + " " + args); }

class ControllerSim : public ::testing::Test {
protected:
    explicit ControllerSim(const char* emu = "sel.emu") : emu_(emu) {}
    void SetUp() override {
        unlink(bb::kPipe);
        sim = std::make_unique<bb::Sim>(emu_, bb::Sim::kModule);
        daemon = std::make_unique<bb::ForegroundService>();
        ASSERT_TRUE(bb::WaitServed(30000)) << "the daemon did not come up against the sim";
    }

    std::unique_ptr<bb::Sim> sim;
    std::unique_ptr<bb::ForegroundService> daemon;

private:
    const char* emu_;
};

TEST_F(ControllerSim, ChassisAgreesWithIpmitoolAndIpmiChassis) {
    // Our field, and the peer that words it as we do: ipmitool for the
    // states, FreeIPMI's ipmi-chassis for the policy and the last event.
    struct Peer {
        const char* ours;
        bool fFreeipmi;
        const char* theirs;
    } peers[] = {
        {"system power", false, "System Power"},
        {"power overload", false, "Power Overload"},
        {"interlock", false, "Power Interlock"},
        {"power fault", false, "Main Power Fault"},
        {"power control fault", false, "Power Control Fault"},
        {"power restore policy", true, "Power restore policy"},
        {"last power event", true, "Last Power Event"},
        {"chassis intrusion", false, "Chassis Intrusion"},
        {"front panel lockout", false, "Front-Panel Lockout"},
        {"drive fault", false, "Drive Fault"},
        {"cooling/fan fault", false, "Cooling/Fan Fault"},
    };
    const std::vector<std::vector<std::string>> states = {
        {},  // the defaults: on, previous, no fault
        {"power_on=0", "power_overload=1", "interlock=1", "power_fault=1", "power_control_fault=1", "intrusion=1",
         "front_panel_lockout=1", "drive_fault=1", "cooling_fault=1", "restore_policy=0", "last_power_event=8"},
        {"restore_policy=2", "last_power_event=1"},
        {"restore_policy=3", "last_power_event=16"},
    };
    // The flags as the JSON that a client reads: the peers' words, true and
    // false as JSON's own.
    const std::string json = Bmcquery("--json chassis");
    EXPECT_NE(json.find("\"system power\": \"on\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"drive fault\": false"), std::string::npos) << json;
    for (const auto& state : states) {
        SCOPED_TRACE(testing::PrintToString(state));
        if (!state.empty()) sim->Set(state);
        const Ran ours = BmcqueryRun("chassis");
        ASSERT_EQ(ours.exit, 0) << ours.err;
        const auto mine = KeyValues(ours.out);
        const auto ipmitool = KeyValues(sim->Ipmitool("chassis status"));
        const auto freeipmi = KeyValues(sim->Freeipmi("ipmi-chassis", "--get-chassis-status"));
        EXPECT_NE(Bmcquery("--json chassis").find("\"drive fault\": " + mine.at("drive fault")), std::string::npos);
        for (const Peer& p : peers) {
            SCOPED_TRACE(p.ours);
            const auto& theirs = p.fFreeipmi ? freeipmi : ipmitool;
            ASSERT_EQ(mine.count(p.ours), 1u) << ours.out;
            ASSERT_EQ(theirs.count(p.theirs), 1u);
            EXPECT_EQ(mine.at(p.ours), theirs.at(p.theirs));
        }
    }
}

TEST_F(ControllerSim, PowerAndWatchdogAgreeWithTheirPeers) {
    {
        SCOPED_TRACE("power: FreeIPMI's ipmi-dcmi, ipmitool's watts");
        const Ran ours = BmcqueryRun("power");
        ASSERT_EQ(ours.exit, 0) << ours.err;
        const auto mine = KeyValues(ours.out);
        const auto dcmi = KeyValues(sim->Freeipmi("ipmi-dcmi", "--get-system-power-statistics"));
        const auto number = [](const std::string& s) { return std::strtol(s.c_str(), nullptr, 10); };
        EXPECT_EQ(number(mine.at("current power")), number(dcmi.at("Current Power")));
        EXPECT_EQ(number(mine.at("minimum power")), number(dcmi.at("Minimum Power over sampling duration")));
        EXPECT_EQ(number(mine.at("maximum power")), number(dcmi.at("Maximum Power over sampling duration")));
        EXPECT_EQ(number(mine.at("average power")), number(dcmi.at("Average Power over sampling duration")));
        EXPECT_EQ(mine.at("time stamp"), dcmi.at("Time Stamp"));
        EXPECT_EQ(mine.at("statistics period"), dcmi.at("Statistics reporting time period"));
        EXPECT_EQ(mine.at("power measurement"), dcmi.at("Power Measurement"));
        EXPECT_NE(sim->Ipmitool("dcmi power reading").find(mine.at("current power").substr(0, 4)), std::string::npos);
    }
    // ipmitool's words for the watchdog, and ours (FreeIPMI's bmc-watchdog's).
    const std::map<std::string, std::string> words = {
        {"Started/Running", "Running"},
        {"Stopped", "Stopped"},
        {"On", "Enabled"},
        {"Off", "Disabled"},
        {"NMI/Diagnostic", "NMI / Diagnostic Interrupt"},
    };
    const auto word = [&](std::string theirs) {
        const size_t code = theirs.find(" (");  // "SMS/OS (0x44)"
        if (code != std::string::npos) theirs.resize(code);
        auto it = words.find(theirs);
        return it != words.end() ? it->second : theirs;
    };
    const std::vector<std::vector<std::string>> states = {
        {},
        {"watchdog_use=3", "watchdog_running=0", "watchdog_dont_log=1", "watchdog_action=3",
         "watchdog_pretimeout_interrupt=2", "watchdog_pretimeout_interval=10", "watchdog_initial=1234",
         "watchdog_present=987"},
    };
    for (const auto& state : states) {
        SCOPED_TRACE(testing::PrintToString(state));
        if (!state.empty()) sim->Set(state);
        const Ran ours = BmcqueryRun("watchdog");
        ASSERT_EQ(ours.exit, 0) << ours.err;
        const auto mine = KeyValues(ours.out);
        const auto ipmitool = KeyValues(sim->Ipmitool("mc watchdog get"));
        // "OS Load" is "OS LOAD" in FreeIPMI's words.
        std::string use = word(ipmitool.at("Watchdog Timer Use"));
        for (char& c : use) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(mine.at("timer use"), use);
        EXPECT_EQ(mine.at("timer"), word(ipmitool.at("Watchdog Timer Is")));
        EXPECT_EQ(mine.at("logging"), word(ipmitool.at("Watchdog Timer Logging")));
        EXPECT_EQ(mine.at("timeout action"), word(ipmitool.at("Watchdog Timer Action")));
        EXPECT_EQ(mine.at("pre-timeout interrupt"), word(ipmitool.at("Pre-timeout interrupt")));
        EXPECT_EQ(mine.at("pre-timeout interval"), ipmitool.at("Pre-timeout interval"));
        // "123.4 sec" and "123.4 seconds".
        EXPECT_EQ(mine.at("initial countdown"), ipmitool.at("Initial Countdown") + "onds");
        EXPECT_EQ(mine.at("present countdown"), ipmitool.at("Present Countdown") + "onds");
    }
}

TEST_F(ControllerSim, WhatTheBmcLacksIsSaidPlainly) {
    const std::string lacks = "not supported by the BMC (SYSMGMT_ERR_NOT_SUPPORTED); this server cannot give it\n";
    struct Case {
        const char* what;
        std::vector<std::string> state;
        const char* command;
        std::string message;
    } cases[] = {
        {"no DCMI at all", {"dcmi=0"}, "power", "bmcquery: DCMI power reading: " + lacks},
        {"DCMI turned off", {"dcmi=1", "dcmi_completion=0xd5"}, "power", "bmcquery: DCMI power reading: " + lacks},
        {"DCMI not licensed", {"dcmi_completion=0xd4"}, "power", "bmcquery: DCMI power reading: " + lacks},
        {"no watchdog",
         {"dcmi_completion=0", "watchdog_completion=0xc1"},
         "watchdog",
         "bmcquery: watchdog timer: " + lacks},
        {"a busy BMC is a failure, not a lack",
         {"chassis_completion=0xc0"},
         "chassis",
         "bmcquery: chassis status: the BMC refused it with completion code C0h (node busy); ask again in a moment\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim->Set(c.state);
        const Ran r = BmcqueryRun(c.command);
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
        // The same sentence in JSON, under the status's name.
        const Ran json = BmcqueryRun(std::string("--json ") + c.command);
        EXPECT_EQ(json.exit, 1);
        EXPECT_EQ(json.err, c.message);
        EXPECT_NE(json.out.find("{\"status\": \""), std::string::npos) << json.out;
        EXPECT_NE(json.out.find("\"error\": \"" + r.err.substr(10, r.err.size() - 11) + "\"}"), std::string::npos)
            << json.out;
    }
}

TEST_F(ControllerSim, SelAgreesWithIpmitoolAndIpmiSel) {
    const Ran ours = BmcqueryRun("--json sel");
    ASSERT_EQ(ours.exit, 0) << ours.err;
    EXPECT_EQ(ours.err, "");
    EXPECT_NE(ours.out.find("\"complete\": true"), std::string::npos);
    const std::vector<JsonEntry> mine = JsonEntries(ours.out);

    std::vector<std::vector<std::string>> ipmitool, freeipmi;
    for (const std::string& line : bb::Lines(sim->Ipmitool("sel elist")))
        if (bb::Cells(line).size() >= 3) ipmitool.push_back(bb::Cells(line));
    for (const std::string& line : bb::Lines(sim->Freeipmi("ipmi-sel", "")))
        if (bb::Cells(line).size() == 6 && bb::Cells(line)[0] != "ID") freeipmi.push_back(bb::Cells(line));
    ASSERT_EQ(mine.size(), 500u);
    ASSERT_EQ(ipmitool.size(), 500u);
    ASSERT_EQ(freeipmi.size(), 500u);
    int nThreshold = 0;
    for (size_t i = 0; i < mine.size(); ++i) {
        const JsonEntry& e = mine[i];
        const std::vector<std::string>& it = ipmitool[i];
        const std::vector<std::string>& fi = freeipmi[i];
        SCOPED_TRACE(testing::Message() << "entry " << i << ": " << e.at("record"));
        EXPECT_EQ(std::stoul(e.at("id")), std::stoul(it[0], nullptr, 16)) << "ipmitool's ID, in hex";
        EXPECT_EQ(e.at("id"), fi[0]);
        // ipmitool's date and time of the same seconds (the log's clock is
        // set at start, so they are calendar ones); an OEM record without a
        // timestamp has none.
        if (e.count("timestamp")) {
            const std::time_t seconds = static_cast<std::time_t>(std::stoul(e.at("timestamp")));
            std::tm tm{};
            gmtime_r(&seconds, &tm);
            char date[16], time[16];
            std::strftime(date, sizeof date, "%m/%d/%y", &tm);
            std::strftime(time, sizeof time, "%H:%M:%S UTC", &tm);
            EXPECT_EQ(it[1], date);
            EXPECT_EQ(it[2], time);
        } else {
            EXPECT_EQ(it[1].rfind("OEM record", 0), 0u) << it[1];
        }
        EXPECT_EQ(e.at("date"), fi[1]);
        EXPECT_EQ(e.at("time"), fi[2]);
        EXPECT_EQ(e.at("name"), fi[3]);
        EXPECT_EQ(e.at("type"), fi[4]);
        // The event word for word, threshold readings converted with the
        // sensor's factors and given with its units.
        EXPECT_EQ(e.at("event"), fi[5]);
        // ipmitool's threshold readings, converted by its own code from the
        // same records, beside ours: "Reading 82 > Threshold 80 degrees C".
        std::smatch ours, its;
        const std::regex reading("Sensor Reading = ([-0-9.]+) .* ; Threshold = ([-0-9.]+) ");
        const std::string& event = e.at("event");
        if (std::regex_search(event, ours, reading)) {
            const std::regex peer("Reading ([-0-9.]+) [<>] Threshold ([-0-9.]+) ");
            ASSERT_TRUE(std::regex_search(it.back(), its, peer)) << it.back();
            EXPECT_DOUBLE_EQ(std::stod(ours[1]), std::stod(its[1])) << event << " against " << it.back();
            EXPECT_DOUBLE_EQ(std::stod(ours[2]), std::stod(its[2])) << event << " against " << it.back();
            ++nThreshold;
        }
        // Asserted or deasserted, as ipmitool tells them.
        if (e.at("direction") != "N/A") {
            EXPECT_NE(
                std::find(it.begin(), it.end(), e.at("direction") == "Assertion Event" ? "Asserted" : "Deasserted"),
                it.end());
        }
    }
    EXPECT_GT(nThreshold, 0) << "no threshold event was compared with ipmitool";

    // The last five, and the text table with them.
    const std::vector<JsonEntry> last = JsonEntries(Bmcquery("--json sel --last 5"));
    ASSERT_EQ(last.size(), 5u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(last[i], mine[495 + i]);
    const std::vector<std::string> table = bb::Lines(Bmcquery("sel --last 5"));
    ASSERT_EQ(table.size(), 6u);
    EXPECT_EQ(table[0].rfind("ID  DATE", 0), 0u) << table[0];
    // The one departure of the table from ipmi-sel's: a DIRECTION column
    // between TYPE and EVENT, and columns padded with spaces where ipmi-sel
    // draws bars. Otherwise each of its cells stands in the row, in order.
    for (size_t i = 0; i < 5; ++i) {
        const std::string& row = table[1 + i];
        size_t at = 0;
        for (const std::string& cell : freeipmi[495 + i]) {
            const size_t found = row.find(cell, at);
            ASSERT_NE(found, std::string::npos) << cell << " in " << row;
            at = found + cell.size();
        }
    }
}

TEST_F(ControllerSim, ACancelledReservationIsRenewedAndADeadControllerEndsTheWalkInTime) {
    bmcclient::Client client(bb::kPipe, 10000);
    bmcclient::ClientLink link(&client);
    bmcclient::Dialog dialog(10000);
    {
        SCOPED_TRACE("another client reserves the log between two entries");
        const auto first = bmcclient::Ask<SelEntryStruct>(&dialog, &link, 0, SYSMGMT_SEL_FIRST_ENTRY);
        ASSERT_TRUE(first.Ok()) << bmcclient::StatusName(first.status);
        // Reserve SEL: the library's reservation is cancelled.
        ASSERT_NE(sim->Ipmitool("raw 0x0a 0x42").find(' '), std::string::npos);
        const auto second = bmcclient::Ask<SelEntryStruct>(&dialog, &link, 0, first.value.wNextRecordId);
        ASSERT_TRUE(second.Ok()) << bmcclient::StatusName(second.status);
        EXPECT_EQ(second.value.abRecord[0], 2) << "the entry asked, read on a new reservation";
    }

    // Short bounds for the library, so that each question to a dead
    // controller fails fast; the daemon reads them at its start.
    daemon.reset();
    sim->InstallSettings("session_timeout_ms = 600\nretransmission_timeout_ms = 200\n");
    daemon = std::make_unique<bb::ForegroundService>();
    ASSERT_TRUE(bb::WaitServed(30000));

    // A link that kills the controller after so many answers.
    struct Killing : bmcclient::Link {
        bmcclient::Link* inner;
        const bb::Sim* sim;
        int nLeft;
        bmcclient::Result Send(const RequestBlock& rq, int ms) override { return inner->Send(rq, ms); }
        bmcclient::Result Wait(ResponseBlock* rsp) override {
            const bmcclient::Result r = inner->Wait(rsp);
            if (--nLeft == 0) sim->Kill();
            return r;
        }
        int LastErrno() const override { return inner->LastErrno(); }
    } killing;
    killing.inner = &link;
    killing.sim = sim.get();
    killing.nLeft = 50;
    const auto t0 = std::chrono::steady_clock::now();
    const bmcclient::SelWalkResult log = bmcclient::WalkSel(&dialog, &killing, 0);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(log.fComplete);
    EXPECT_EQ(log.entries.size(), 50u) << "what was read before it died";
    EXPECT_EQ(log.entries.back().RecordId(), 50);
    EXPECT_EQ(log.outcome, bmcclient::Outcome::kAnswered);
    EXPECT_EQ(log.status, SYSMGMT_ERR_TIMEOUT);
    EXPECT_EQ(log.wAskedId, 51);
    // One question to the dead controller: the library's bound (0.6 s, and
    // as much again for its new session), far inside this.
    EXPECT_LT(took, std::chrono::seconds(10));

    const Ran r = BmcqueryRun("sel --last 5");
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err,
              "bmcquery: event log entry 0xFFFF: the BMC did not answer the service in time (SYSMGMT_ERR_TIMEOUT); "
              "check that the BMC is powered and reachable, then ask again; 0 entries read before it\n");
}

// bmcquery with its standard output on a pipe that the test reads line by
// line, up to a deadline; SIGKILL and reaped when the object goes, unless
// it ended before.
class Running {
public:
    explicit Running(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            std::vector<char*> argv{const_cast<char*>(BMCQUERY_BIN)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(BMCQUERY_BIN, argv.data());
            _exit(127);
        }
        close(fds[1]);
        fd_ = fds[0];
    }
    ~Running() {
        if (fd_ >= 0) close(fd_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    // The next line that contains `part`, read within ms; "" when none
    // came. Lines before it are kept in seen.
    std::string WaitLine(const std::string& part, int ms = 20000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t nl;
            while ((nl = buffer_.find('\n')) != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                seen.push_back(line);
                if (line.find(part) != std::string::npos) return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return "";
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    // Sends sig and waits up to ms for the end; its exit status, or -1.
    int Stop(int sig, int ms = 10000) {
        kill(pid_, sig);
        int status = 0;
        const bool fEnded = bb::WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, ms);
        if (!fEnded) return -1;
        pid_ = -1;
        if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }

    std::vector<std::string> seen;

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
};

// A temperature event of the BMC's sensor 01h as Add SEL Entry takes it:
// upper critical going high, reading 52h, threshold 50h.
constexpr const char* kAddEntry = "raw 0x0a 0x44 0x00 0x00 0x02 0 0 0 0 0x20 0x00 0x04 0x01 0x01 0x01 0x59 0x52 0x50";
constexpr const char* kAddedEvent = "Upper Critical - going high ; Sensor Reading = 82.00 C ; Threshold = 80.00 C";

TEST_F(ControllerSim, FollowPrintsNewEntriesAndGoesOnAfterAClearUntilInterrupted) {
    Running follow({"sel", "--follow", "--last", "2"});
    ASSERT_NE(follow.WaitLine("ID    DATE"), "") << "no header";
    EXPECT_NE(follow.WaitLine("499  "), "") << "the last two entries first";
    EXPECT_NE(follow.WaitLine("500  "), "");

    sim->Ipmitool(kAddEntry);
    const std::string added = follow.WaitLine(kAddedEvent);
    ASSERT_NE(added, "") << "the added entry never came";
    EXPECT_EQ(added.rfind("501 ", 0), 0u) << added;
    // The same entry as ipmi-sel prints it: date, time, name.
    const std::vector<std::string> theirs = bb::Cells(bb::Lines(sim->Freeipmi("ipmi-sel", "")).back());
    ASSERT_EQ(theirs.size(), 6u);
    EXPECT_EQ(theirs[0], "501");
    EXPECT_EQ(theirs[5], kAddedEvent);
    for (size_t i = 1; i < 4; ++i) EXPECT_NE(added.find(theirs[i]), std::string::npos) << theirs[i] << " in " << added;

    sim->Ipmitool("sel clear");
    EXPECT_NE(follow.WaitLine("the event log was cleared"), "");
    sim->Ipmitool(kAddEntry);
    const std::string after = follow.WaitLine(kAddedEvent);
    ASSERT_NE(after, "") << "nothing after the clear";
    const std::vector<std::string> cleared = bb::Cells(bb::Lines(sim->Freeipmi("ipmi-sel", "")).back());
    ASSERT_FALSE(cleared.empty());
    EXPECT_EQ(after.rfind(cleared[0] + " ", 0), 0u) << after << ": the new log's first entry";

    EXPECT_EQ(follow.Stop(SIGINT), 0) << "SIGINT ends it cleanly";
    for (const std::string& line : follow.seen) EXPECT_EQ(line.find("500  "), line.rfind("500  ")) << line;
}

TEST_F(ControllerSim, FollowInJsonIsOneObjectALine) {
    // The last entry first: its line says the log's place is taken, so that
    // the entry added next is a new one.
    Running follow({"--json", "sel", "--follow", "--last", "1"});
    ASSERT_NE(follow.WaitLine("\"id\": 500"), "") << "no last entry";
    sim->Ipmitool(kAddEntry);
    const std::string added = follow.WaitLine(kAddedEvent);
    ASSERT_NE(added, "");
    const std::vector<JsonEntry> entries = JsonEntries(added);
    ASSERT_EQ(entries.size(), 1u) << added;
    EXPECT_EQ(entries[0].at("id"), "501");
    EXPECT_EQ(follow.seen.size(), 2u) << "the last entry, then the new one, each a line";
    sim->Ipmitool("sel clear");
    EXPECT_NE(follow.WaitLine("{\"cleared\": true}"), "");
    EXPECT_EQ(follow.Stop(SIGTERM), 0);
}

class EmptySelSim : public ControllerSim {
protected:
    EmptySelSim() : ControllerSim("modern.emu") {}
};

TEST_F(EmptySelSim, AnEmptyLogIsNoFailure) {
    for (const char* args : {"sel", "sel --last 5"}) {
        SCOPED_TRACE(args);
        const Ran r = BmcqueryRun(args);
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(r.out, "the event log is empty\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(Bmcquery(std::string("--json ") + args), "{\"package\": 0, \"complete\": true, \"entries\": []}\n");
    }
    EXPECT_NE(sim->Ipmitool("sel info").find("Entries          : 0"), std::string::npos);
}

}  // namespace
