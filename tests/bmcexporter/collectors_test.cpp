// The collectors of the BMC's other answers (chassis, dcmi, sel, sel-events,
// bmc-watchdog, and bmc's manufacturer) over the fake service: their series,
// a BMC that lacks a command, an older service, answers held back, and the
// event log read incrementally across scrapes, cleared, cut short and
// failing mid-walk.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "fake_service.h"
#include "fru_area.h"
#include "options.h"
#include "scrape.h"
#include "sel_record_types.h"
#include "selreader.h"

namespace {

using Series = std::map<std::string, double>;

// name{label=value,...} -> value.
Series SeriesOf(const std::vector<prometheus::MetricFamily>& families) {
    Series out;
    for (const prometheus::MetricFamily& f : families)
        for (const prometheus::ClientMetric& m : f.metric) {
            // Every label is followed by a comma, the last one too, so expected keys read like
            // ipmi_up{collector=sel,}. Only the gauge value is taken, and of two series with the
            // same key the later one wins.
            std::string key = f.name + "{";
            for (const auto& l : m.label) key += l.name + "=" + l.value + ",";
            out[key + "}"] = m.gauge.value;
        }
    return out;
}

// The series whose names begin with prefix.
Series Only(const Series& all, const std::string& prefix) {
    // The prefix also takes in longer names: ipmi_sel_ covers the ipmi_sel_events_ series as well.
    Series out;
    for (const auto& s : all)
        if (s.first.rfind(prefix, 0) == 0) out.insert(s);
    return out;
}

// The collectors that With switches off before it switches on the wanted ones. fru is not listed;
// a test of its own checks that it is off by default.
const char* const kAll[] = {"bmc", "bmc-watchdog", "chassis", "dcmi", "ipmi", "sel", "sel-events"};

bmcexport::Options With(const std::vector<std::string>& on, int scrapeMs = 2000, int requestMs = 500) {
    bmcexport::Options o;
    o.scrapeTimeoutMs = scrapeMs;
    o.requestTimeoutMs = requestMs;
    // All listed names are set to false first, so a test gets the collectors it names whatever
    // their defaults are. The order matters: the other way round the wanted ones would be switched
    // off again.
    for (const char* name : kAll) o.collectors[name] = false;
    for (const std::string& name : on) o.collectors[name] = true;
    return o;
}

// A scraper over the fake service. The collectors, the pipe sources and the scraper all run on the
// service's clock, so timeouts and refresh intervals are tested without waiting for real time. svc
// is declared before scraper and so outlives it, which the scraper needs because it holds the
// service's links and clock.
struct Rig {
    explicit Rig(const std::vector<std::string>& on, int scrapeMs = 2000, int requestMs = 500,
                 int fruRefreshMs = bmcexport::kDefaultFruRefreshMs) {
        bmcexport::Options options = With(on, scrapeMs, requestMs);
        options.collect.fruRefreshMs = fruRefreshMs;
        Make(std::move(options));
    }
    // With the sel-events collector's rules.
    Rig(const std::vector<std::string>& on, bmcexport::SelEventRules rules) {
        bmcexport::Options options = With(on);
        options.collect.selEvents = std::move(rules);
        Make(std::move(options));
    }
    void Make(bmcexport::Options options) {
        // One package whose controller is at address 0x20, the controller label the fru test looks
        // for.
        svc.packages = {{{0x20, 1}}};
        options.collect.clock = svc.Clock();
        // Copied out before options is handed over, so that the call below does not read from an
        // object that may have been moved from.
        const int requestMs = options.requestTimeoutMs;
        scraper = std::make_unique<bmcexport::Scraper>(
            std::move(options), bmcexport::PipeSources(svc.Links(), requestMs, svc.Clock()), svc.Clock());
    }
    // One scrape; what it asked is in svc.asked from `from` on.
    Series Scrape() {
        // Marks where this scrape's requests begin. Asked and AskedAll count from here, so they
        // speak of the latest scrape and not of the rig's whole life.
        from = svc.asked.size();
        return SeriesOf(scraper->Scrape().families);
    }
    int Asked(Index op) const {
        int n = 0;
        for (size_t i = from; i < svc.asked.size(); ++i) n += svc.asked[i].opCode == op;
        return n;
    }
    int AskedAll() const { return static_cast<int>(svc.asked.size() - from); }

    fake::Service svc;
    std::unique_ptr<bmcexport::Scraper> scraper;
    size_t from = 0;
};

TEST(Collectors, EachGivesIpmiExportersSeriesAndOursFromOneCommand) {
    Rig rig({"bmc", "chassis", "dcmi", "sel", "bmc-watchdog"});
    fake::Bmc& bmc = rig.svc.bmc;
    bmc.chassis.fDriveFault = 1;
    bmc.chassis.fIntrusion = 1;
    bmc.chassis.fPowerFault = 1;
    // Two bits at once: the five last_power_event series are independent flags, and two of them
    // must be 1.
    bmc.chassis.bLastPowerEvent = SYSMGMT_POWER_EVENT_AC_FAILED | SYSMGMT_POWER_EVENT_IPMI_ON;
    bmc.watchdog.bPreTimeoutInterrupt = SYSMGMT_WATCHDOG_PRETIMEOUT_NMI;
    bmc.watchdog.bPreTimeoutIntervalSec = 10;
    // Two entries give a logs count of 2, and the last addition is the time of the second. A SEL
    // record takes 16 bytes, so the free space is written below as 16 times the records that still
    // fit.
    bmc.Add(1700000000, 0x01, 0x01, 0x07);
    bmc.Add(1700000100, 0x01, 0x01, 0x09);
    const Series all = rig.Scrape();
    const Series want = {
        {"ipmi_bmc_info{firmware_revision=2.15,manufacturer_id=Dell Inc. (674),system_firmware_version=N/A,}", 1},
        // ipmi_exporter's polarity: 1 for no fault.
        {"ipmi_chassis_power_state{}", 1},
        {"ipmi_chassis_drive_fault_state{}", 0},
        {"ipmi_chassis_cooling_fault_state{}", 1},
        // Ours: 1 for true.
        {"ipmi_chassis_power_overload_state{}", 0},
        {"ipmi_chassis_power_interlock_state{}", 0},
        {"ipmi_chassis_power_fault_state{}", 1},
        {"ipmi_chassis_power_control_fault_state{}", 0},
        {"ipmi_chassis_intrusion_state{}", 1},
        {"ipmi_chassis_front_panel_lockout_state{}", 0},
        {"ipmi_chassis_last_power_event_state{event=ac_failed,}", 1},
        {"ipmi_chassis_last_power_event_state{event=overload,}", 0},
        {"ipmi_chassis_last_power_event_state{event=interlock,}", 0},
        {"ipmi_chassis_last_power_event_state{event=power_fault,}", 0},
        {"ipmi_chassis_last_power_event_state{event=ipmi_power_on,}", 1},
        {"ipmi_dcmi_power_consumption_watts{}", 220},
        {"ipmi_dcmi_power_consumption_minimum_watts{}", 180},
        {"ipmi_dcmi_power_consumption_maximum_watts{}", 310},
        {"ipmi_dcmi_power_consumption_average_watts{}", 232},
        {"ipmi_dcmi_power_statistics_period_seconds{}", 60},
        {"ipmi_dcmi_power_measurement_active{}", 1},
        {"ipmi_sel_logs_count{}", 2},
        {"ipmi_sel_free_space_bytes{}", 16 * 998},
        {"ipmi_sel_last_addition_timestamp_seconds{}", 1700000100},
        {"ipmi_bmc_watchdog_timer_state{}", 1},
        {"ipmi_bmc_watchdog_timer_use_state{name=BIOS FRB2,}", 0},
        {"ipmi_bmc_watchdog_timer_use_state{name=BIOS POST,}", 0},
        {"ipmi_bmc_watchdog_timer_use_state{name=OS LOAD,}", 0},
        {"ipmi_bmc_watchdog_timer_use_state{name=SMS/OS,}", 1},
        {"ipmi_bmc_watchdog_timer_use_state{name=OEM,}", 0},
        {"ipmi_bmc_watchdog_logging_state{}", 1},
        {"ipmi_bmc_watchdog_timeout_action_state{action=None,}", 0},
        {"ipmi_bmc_watchdog_timeout_action_state{action=Hard Reset,}", 1},
        {"ipmi_bmc_watchdog_timeout_action_state{action=Power Down,}", 0},
        {"ipmi_bmc_watchdog_timeout_action_state{action=Power Cycle,}", 0},
        {"ipmi_bmc_watchdog_pretimeout_interrupt_state{interrupt=None,}", 0},
        {"ipmi_bmc_watchdog_pretimeout_interrupt_state{interrupt=SMI,}", 0},
        {"ipmi_bmc_watchdog_pretimeout_interrupt_state{interrupt=NMI / Diagnostic Interrupt,}", 1},
        {"ipmi_bmc_watchdog_pretimeout_interrupt_state{interrupt=Messaging Interrupt,}", 0},
        {"ipmi_bmc_watchdog_pretimeout_interval_seconds{}", 10},
        {"ipmi_bmc_watchdog_initial_countdown_seconds{}", 300},
        {"ipmi_bmc_watchdog_current_countdown_seconds{}", 250},
    };
    // The whole map is compared, so an extra series fails the test as much as a missing one. The
    // durations vary and the ipmi_up series are checked by name below, so both are taken out
    // first.
    Series got = all;
    for (const char* meta : {"ipmi_up", "ipmi_scrape_duration_seconds"})
        for (const auto& s : Only(all, meta)) got.erase(s.first);
    EXPECT_EQ(got, want);
    for (const char* name : {"bmc", "bmc-watchdog", "chassis", "dcmi", "sel"})
        EXPECT_EQ(all.at(std::string("ipmi_up{collector=") + name + ",}"), 1) << name;
    // One command each; opcode 1 is the service's inventory, not the BMC's.
    for (Index op :
         {OP_GET_DEVICE_INFO, OP_GET_CHASSIS_STATUS, OP_GET_POWER_READING, OP_GET_SEL_INFO, OP_GET_WATCHDOG_TIMER})
        EXPECT_EQ(rig.Asked(op), 1) << op;
    EXPECT_EQ(rig.Asked(OP_GET_SEL_ENTRY), 0) << "the sel collector reads no entry";
}

TEST(Collectors, ValuesTheBmcGivesInOtherForms) {
    Rig rig({"bmc", "dcmi", "sel", "bmc-watchdog"});
    fake::Bmc& bmc = rig.svc.bmc;
    // 0x0b7a1d is 752157 in decimal, the form the label takes when there is no name for the
    // number.
    bmc.device.dwManufacturerId = 0x0b7a1d;  // beyond FreeIPMI's table: the number
    bmc.power.fMeasurementActive = 0;
    // Set to show that it does not come out: with the measurement inactive the period series is
    // left out along with the watts.
    bmc.power.dwPeriodMs = 1500;
    bmc.watchdog.bTimerUse = 0;  // reserved: no use named
    bmc.watchdog.fLogging = 0;
    const Series all = rig.Scrape();
    EXPECT_EQ(all.count("ipmi_bmc_info{firmware_revision=2.15,manufacturer_id=752157,system_firmware_version=N/A,}"),
              1u);
    // Not measuring: up, without power series, as ipmi_exporter gives it.
    EXPECT_EQ(all.count("ipmi_dcmi_power_consumption_watts{}"), 0u);
    EXPECT_EQ(all.count("ipmi_dcmi_power_statistics_period_seconds{}"), 0u);
    EXPECT_EQ(all.at("ipmi_dcmi_power_measurement_active{}"), 0);
    EXPECT_EQ(all.at("ipmi_up{collector=dcmi,}"), 1);
    EXPECT_EQ(all.count("ipmi_sel_last_addition_timestamp_seconds{}"), 0u) << "never added";
    // All five uses are still exported, each 0. A timer use without a name must not make the
    // series disappear.
    const Series uses = Only(all, "ipmi_bmc_watchdog_timer_use_state");
    EXPECT_EQ(uses.size(), 5u);
    for (const auto& s : uses) EXPECT_EQ(s.second, 0) << s.first;
    EXPECT_EQ(all.at("ipmi_bmc_watchdog_logging_state{}"), 0);
}

// As ipmi_exporter, whose tool fails on a BMC without the command: that
// collector is down, and the others are not.
TEST(Collectors, WhatTheBmcLacksExportsNothingAndFailsItsCollectorAlone) {
    struct Case {
        const char* collector;
        Index opCode;
        const char* prefix;
    } cases[] = {
        {"chassis", OP_GET_CHASSIS_STATUS, "ipmi_chassis_"},
        {"dcmi", OP_GET_POWER_READING, "ipmi_dcmi_"},
        {"sel", OP_GET_SEL_INFO, "ipmi_sel_"},
        {"sel-events", OP_GET_SEL_INFO, "ipmi_sel_"},
        {"bmc-watchdog", OP_GET_WATCHDOG_TIMER, "ipmi_bmc_watchdog_"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.collector);
        // ipmi runs next to the collector under test as the control: it must stay up while the
        // other goes down.
        Rig rig({c.collector, "ipmi"});
        rig.svc.bmc.statuses[c.opCode] = SYSMGMT_ERR_NOT_SUPPORTED;
        const Series all = rig.Scrape();
        EXPECT_EQ(Only(all, c.prefix), Series{});
        EXPECT_EQ(all.at(std::string("ipmi_up{collector=") + c.collector + ",}"), 0);
        EXPECT_EQ(all.at("ipmi_up{collector=ipmi,}"), 1);
        // Matters for sel-events: when SEL Info is refused, the walk over the entries must not
        // start.
        EXPECT_EQ(rig.Asked(OP_GET_SEL_ENTRY), 0);
    }
}

// What decides is whether an answer came. A completion code or an opcode the service does not know
// is an answer, so just the collectors concerned go down and dcmi is still asked once. A timeout,
// reported by the service or seen by the exporter itself, means a silent BMC: the other collectors
// go down too, and dcmi sends no request.
TEST(Collectors, FailuresCountAgainstTheirCollectorOrTheWholeBmc) {
    struct Case {
        const char* what;
        Index opCode;
        ErrorType status;
        int holdMs;
        bool fServed;
        double chassisUp, dcmiUp, selUp, ipmiUp;
        int dcmiAsked;  // after chassis failed
    } cases[] = {
        {"a completion code: this question only", OP_GET_CHASSIS_STATUS, SYSMGMT_ERR_COMPLETION_BASE | 0xD5, 0, true, 0,
         1, 1, 1, 1},
        {"the BMC did not answer the service", OP_GET_CHASSIS_STATUS, SYSMGMT_ERR_TIMEOUT, 0, true, 0, 0, 0, 0, 0},
        {"the service held the answer a whole request timeout", OP_GET_CHASSIS_STATUS, 0, 10000, true, 0, 0, 0, 0, 0},
        {"an older service knows none of them", OP_GET_CHASSIS_STATUS, 0, 0, false, 0, 0, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The scrape may take 20 s and a request 500 ms, so an answer held for 10 s overruns the
        // request timeout but not the scrape. The failure is then the request's and not the
        // scrape's bound.
        Rig rig({"bmc", "chassis", "dcmi", "ipmi", "sel"}, 20000, 500);
        fake::Bmc& bmc = rig.svc.bmc;
        if (c.status != 0) bmc.statuses[c.opCode] = c.status;
        if (c.holdMs != 0) bmc.holdMs[c.opCode] = c.holdMs;
        bmc.fServed = c.fServed;
        const Series all = rig.Scrape();
        EXPECT_EQ(all.at("ipmi_up{collector=chassis,}"), c.chassisUp);
        EXPECT_EQ(all.at("ipmi_up{collector=dcmi,}"), c.dcmiUp);
        EXPECT_EQ(all.at("ipmi_up{collector=sel,}"), c.selUp);
        EXPECT_EQ(all.at("ipmi_up{collector=ipmi,}"), c.ipmiUp);
        EXPECT_EQ(Only(all, "ipmi_chassis_"), Series{});
        EXPECT_EQ(rig.Asked(OP_GET_POWER_READING), c.dcmiAsked) << "a failed BMC is not asked again";
        // Without the device command the bmc collector stays up on what the inventory has: the
        // firmware revision is there and the manufacturer label is empty.
        if (!c.fServed) {
            EXPECT_EQ(all.count("ipmi_bmc_info{firmware_revision=2.15,manufacturer_id=,system_firmware_version=N/A,}"),
                      1u)
                << "the inventory's revision, as before";
            EXPECT_EQ(all.at("ipmi_up{collector=bmc,}"), 1);
        }
    }
}

// A system event record of a temperature sensor: threshold event type,
// offset 7 (upper non-critical going high), 9 (upper critical going high)
// or 0Bh (upper non-recoverable going high), asserted or deasserted.
constexpr Byte kTemperature = 0x01, kThreshold = 0x01, kDeasserted = 0x80;
constexpr Byte kUpperNonCriticalHigh = 0x07, kUpperCriticalHigh = 0x09, kUpperNonRecoverableHigh = 0x0B;

// Rules of name and regex, as a module's sel_events gives them.
bmcexport::SelEventRules Rules(const std::vector<std::pair<std::string, std::string>>& rules) {
    bmcexport::SelEventRules out;
    for (const auto& r : rules) {
        bmcexport::SelEventRule rule;
        std::string why;
        // EXPECT and not ASSERT, since ASSERT can be used only in functions that return void.
        // After a failure the rule is still added and the test goes on, already marked as failed.
        EXPECT_TRUE(bmcexport::CompileSelEventRule(r.first, r.second, &rule, &why)) << why;
        out.push_back(rule);
    }
    return out;
}

// The count and latest time of rule name, -1 each where there is no series.
std::pair<double, double> ByName(const Series& all, const std::string& name) {
    // -1 is neither a count nor a time that occurs, so a missing series differs from a rule that
    // matched nothing, which exports 0 for both.
    const auto count = all.find("ipmi_sel_events_count_by_name{name=" + name + ",}");
    const auto latest = all.find("ipmi_sel_events_latest_timestamp{name=" + name + ",}");
    return {count == all.end() ? -1 : count->second, latest == all.end() ? -1 : latest->second};
}

// The count of state, 0 where there is no series.
double ByState(const Series& all, const std::string& state) {
    // A state that no entry has gets no series at all, so here missing and 0 mean the same, unlike
    // in ByName.
    const auto it = all.find("ipmi_sel_events_count_by_state{state=" + state + ",}");
    return it == all.end() ? 0 : it->second;
}

TEST(SelEvents, StatesThatEntriesHaveAndEveryRulesCountAndLatestTime) {
    // A pattern is searched for anywhere in the event's text, and the empty one matches every
    // entry. One entry can count for several rules: the upper critical ones belong to upper,
    // critical and every.
    Rig rig({"sel-events"}, Rules({{"upper", "^Upper"},
                                   {"critical", "Upper Critical"},
                                   {"unrecoverable", "Non-recoverable"},
                                   {"oem", "(?i)OEM DEFINED"},
                                   {"nothing", "no such event"},
                                   {"every", ""}}));
    fake::Bmc& bmc = rig.svc.bmc;
    bmc.Add(1700000000, kTemperature, kThreshold, kUpperNonCriticalHigh);  // warning
    bmc.Add(1700000100, kTemperature, kThreshold, kUpperCriticalHigh);     // critical
    // Stamped before the clock was set: FreeIPMI's PostInit, no time.
    bmc.Add(6000, kTemperature, kThreshold, kUpperCriticalHigh);
    // The sole entry for the rule unrecoverable, and stamped before the clock was set: it is
    // counted as 1 while the rule's latest time stays 0. For its state it counts as Critical,
    // which makes three with the two upper critical entries.
    bmc.Add(6000, kTemperature, kThreshold, kUpperNonRecoverableHigh);
    bmc.Add(1700000200, 0, 0, 0, 0xC1);  // OEM, timestamped
    bmc.Add(0, 0, 0, 0, 0xE0);           // OEM, no timestamp
    // The rule critical shows how count and time part ways: it matches two entries, but the one
    // stamped 6000 gives no date, so the latest time is 1700000100 from the other. The rule oem
    // likewise counts two and takes its time from the timestamped one.
    const Series all = rig.Scrape();
    const Series want = {
        // No entry is nominal: no series for it, as ipmi_exporter counts.
        {"ipmi_sel_events_count_by_state{state=Warning,}", 1},
        {"ipmi_sel_events_count_by_state{state=Critical,}", 3},
        {"ipmi_sel_events_count_by_state{state=N/A,}", 2},
        {"ipmi_sel_events_count_by_name{name=upper,}", 4},
        {"ipmi_sel_events_latest_timestamp{name=upper,}", 1700000100},
        {"ipmi_sel_events_count_by_name{name=critical,}", 2},
        {"ipmi_sel_events_latest_timestamp{name=critical,}", 1700000100},
        {"ipmi_sel_events_count_by_name{name=unrecoverable,}", 1},
        {"ipmi_sel_events_latest_timestamp{name=unrecoverable,}", 0},
        {"ipmi_sel_events_count_by_name{name=oem,}", 2},
        {"ipmi_sel_events_latest_timestamp{name=oem,}", 1700000200},
        {"ipmi_sel_events_count_by_name{name=nothing,}", 0},
        {"ipmi_sel_events_latest_timestamp{name=nothing,}", 0},
        {"ipmi_sel_events_count_by_name{name=every,}", 6},
        {"ipmi_sel_events_latest_timestamp{name=every,}", 1700000200},
    };
    EXPECT_EQ(Only(all, "ipmi_sel_events_"), want);
    EXPECT_EQ(all.at("ipmi_up{collector=sel-events,}"), 1);

    // Without rules: the states alone, and the event texts never made.
    Rig plain({"sel-events"});
    // The same BMC with the same log, so any difference between the two scrapes comes from the
    // rules.
    plain.svc.bmc = bmc;
    const Series states = plain.Scrape();
    EXPECT_EQ(Only(states, "ipmi_sel_events_"), Only(all, "ipmi_sel_events_count_by_state"));
    EXPECT_EQ(plain.Asked(OP_GET_SENSOR_RECORD), 0) << "no sensor names without a text to put them in";
}

TEST(SelEvents, ARulesTimeIsTheDateFreeIpmiPrints) {
    for (const fixture::SelRecordType& t : fixture::kSelRecordTypes) {
        SCOPED_TRACE(t.what);
        Rig rig({"sel-events"}, Rules({{"every", ""}}));
        // The record is the same for each type, time bytes included, so the type alone decides
        // whether they are read as a date. The rule matches everything, which makes its latest
        // time that of this single entry.
        rig.svc.bmc.Add(1700000200, kTemperature, kThreshold, kUpperNonCriticalHigh, t.type);
        const Series all = rig.Scrape();
        EXPECT_EQ(ByName(all, "every").second, t.fStamped ? 1700000200 : 0);
    }
}

TEST(SelEvents, OemEventsInTheWordsOfTheMakerTheBmcNames) {
    struct Case {
        const char* what;
        std::uint32_t dwManufacturer;
        ErrorType deviceStatus;
        double absent, offset;  // entries matched by each rule
    } cases[] = {
        {"a maker FreeIPMI knows", 674, 0, 1, 0},
        {"one it does not", 0x0b7a1d, 0, 0, 1},
        {"a BMC without Get Device ID: without its maker, and up", 674, SYSMGMT_ERR_NOT_SUPPORTED, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Two rules for the two wordings of one event: the maker's own word, or the generic text
        // with the offset. Both are anchored, so the whole text must match, and in each case
        // exactly one of them counts the entry.
        Rig rig({"sel-events"}, Rules({{"absent", "^Absent$"}, {"offset", "^OEM Event Offset = 00h$"}}));
        fake::Bmc& bmc = rig.svc.bmc;
        bmc.device.dwManufacturerId = c.dwManufacturer;
        bmc.device.wProductId = 256;  // a PowerEdge of Dell's
        // A refused Get Device ID is no failure of the collector: the text falls back to the
        // generic wording and ipmi_up stays 1.
        if (c.deviceStatus != 0) bmc.statuses[OP_GET_DEVICE_INFO] = c.deviceStatus;
        bmc.Add(1700000000, 0x00, 0x70, 0x00);  // an OEM event type, offset 0
        const Series all = rig.Scrape();
        EXPECT_EQ(all.at("ipmi_up{collector=sel-events,}"), 1);
        EXPECT_EQ(ByName(all, "absent").first, c.absent);
        EXPECT_EQ(ByName(all, "offset").first, c.offset);
    }
}

// n entries of two kinds in turn, the log's last addition at 1700000000 + n.
void Fill(fake::Bmc* bmc, int n) {
    // The time comes from the log's size before each addition, so a second call carries on where
    // the first stopped: after 500 entries the next is stamped 1700000501. The alternation starts
    // afresh in each call, always with a warning, so Fill(3) adds two warnings and one critical.
    for (int i = 0; i < n; ++i)
        bmc->Add(1700000000 + static_cast<std::uint32_t>(bmc->sel.size()) + 1, kTemperature, kThreshold,
                 i % 2 == 0 ? kUpperNonCriticalHigh : kUpperCriticalHigh);
}

// The latest time among the log's entries of offset; 0 for none.
double LatestOf(const fake::Bmc& bmc, Byte offset) {
    // Byte 13 holds the event offset and bytes 3 to 6 the timestamp, lowest byte first: 00 F1 53
    // 65 is 0x6553F100, or 1700000000.
    std::uint32_t latest = 0;
    for (const auto& r : bmc.sel)
        if (r[13] == offset) latest = std::max(latest, std::uint32_t{r[3]} | r[4] << 8 | r[5] << 16 | r[6] << 24);
    return latest;
}

// An entry has exactly one state, so the sum over the states is the number of entries tallied.
double Counted(const Series& all) {
    double n = 0;
    for (const auto& s : Only(all, "ipmi_sel_events_count_by_state")) n += s.second;
    return n;
}

TEST(SelEvents, ReadIncrementally) {
    // Run with and without a rule because the sensor records are needed only for event texts. The
    // entries read and the states counted must be the same both ways.
    for (const bool fRules : {false, true}) {
        SCOPED_TRACE(fRules ? "with a rule" : "states alone");
        Rig rig({"sel", "sel-events"}, fRules ? Rules({{"critical", "Critical"}}) : bmcexport::SelEventRules{});
        fake::Bmc& bmc = rig.svc.bmc;
        Fill(&bmc, 500);
        // Each step changes the log that the step before it left, so the steps cannot be reordered
        // or run alone. The counts are those of the log after the change: 250 and 250 become 252
        // and 251 when Fill adds warning, critical, warning.
        struct Step {
            const char* what;
            std::function<void()> change;
            int entries;     // entries asked
            bool fGathered;  // the BMC's maker asked, and with a rule the records
            double warnings, criticals;
        } steps[] = {
            {"first scrape: every entry", [] {}, 500, true, 250, 250},
            {"nothing new: the one SEL Info that both collectors share", [] {}, 0, false, 250, 250},
            {"again", [] {}, 0, false, 250, 250},
            {"three added: the last entry read again for its next ID, and the three", [&] { Fill(&bmc, 3); }, 1 + 3,
             false, 252, 251},
            {"cleared and two added: the erase time says so, the log is read from its first entry, and what its "
             "texts need asked again",
             [&] {
                 bmc.Clear(1800000000);
                 Fill(&bmc, 2);
             },
             2, true, 1, 1},
            {"an entry deleted, none added: fewer entries than counted, read from the first",
             [&] { bmc.sel.erase(bmc.sel.begin()); }, 1, true, 0, 1},
            {"cleared, nothing added: nothing to word", [&] { bmc.Clear(1800000500); }, 0, false, 0, 0},
            {"one added to the empty log", [&] { Fill(&bmc, 1); }, 1, true, 1, 0},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            // The change comes between two scrapes, as on a live BMC, so the reader has to notice
            // it from SEL Info alone.
            step.change();
            const Series all = rig.Scrape();
            EXPECT_EQ(rig.Asked(OP_GET_SEL_INFO), 1);
            EXPECT_EQ(rig.Asked(OP_GET_SEL_ENTRY), step.entries);
            // The maker is asked for at the start of a full reading with entries in it, with or
            // without rules. Three entries added later do not cause it, and neither does a log
            // that was just cleared and is empty.
            EXPECT_EQ(rig.Asked(OP_GET_DEVICE_INFO), step.fGathered ? 1 : 0);
            // The service's copy of the records: no command of the BMC's.
            const int records =
                rig.Asked(OP_GET_IPMI_INFO) + rig.Asked(OP_GET_SENSOR_RECORD) + rig.Asked(OP_GET_SENSOR_FACTORS);
            // Both conditions are needed: a rule, since without one no text is made, and a reading
            // from the first entry, since later ones use the records already gathered.
            EXPECT_EQ(records > 0, fRules && step.fGathered);
            // The sum leaves no room for a stray request: the first scrape without rules makes 1 +
            // 500 + 1 = 502, the one after three additions 1 + 4 = 5.
            EXPECT_EQ(rig.AskedAll(), 1 + step.entries + (step.fGathered ? 1 : 0) + records) << "nothing else";
            EXPECT_EQ(ByState(all, "Warning"), step.warnings);
            EXPECT_EQ(ByState(all, "Critical"), step.criticals);
            EXPECT_EQ(ByState(all, "Nominal"), 0);
            // Compared with the log itself, which catches entries counted twice after a new start
            // as well as entries missed.
            EXPECT_EQ(Counted(all), static_cast<double>(bmc.sel.size()));
            if (fRules) {
                // Both of the rule's series follow the log down as well as up: after the clearing,
                // with one warning added, its count and latest time are 0 again.
                EXPECT_EQ(ByName(all, "critical"), std::make_pair(step.criticals, LatestOf(bmc, kUpperCriticalHigh)));
            }
            EXPECT_EQ(all.at("ipmi_sel_logs_count{}"), static_cast<double>(bmc.sel.size()));
            EXPECT_EQ(all.at("ipmi_up{collector=sel-events,}"), 1);
        }
    }
}

TEST(SelEvents, AWalkCutShortGoesOnAtTheNextScrape) {
    struct Case {
        const char* what;
        ErrorType status;  // what the 101st entry read answers
        int holdMs;        // each entry read
        double otherUp;    // the sel collector's ipmi_up
        int resumedAfter;  // scrapes until the tally is whole
    } cases[] = {
        {"a reservation cancelled twice over, surfaced as its completion code", SYSMGMT_ERR_COMPLETION_BASE | 0xC5, 0,
         1, 1},
        {"the BMC stopped answering mid-walk", SYSMGMT_ERR_TIMEOUT, 0, 0, 1},
        {"the scrape's bound", 0, 10, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig({"sel", "sel-events"}, Rules({{"every", ""}}));
        fake::Bmc& bmc = rig.svc.bmc;
        Fill(&bmc, 500);
        if (c.status != 0) {
            // Entry reads are numbered from 0, so the first 100 succeed and the 101st fails.
            bmc.failEntryReadsFrom = 100;
            bmc.entryStatus = c.status;
        }
        // With 10 ms an entry and 2000 ms a scrape, at most 200 entries fit into one scrape. 500
        // entries therefore take three: the one that is cut and two more, the resumedAfter of that
        // case.
        if (c.holdMs != 0) bmc.holdMs[OP_GET_SEL_ENTRY] = c.holdMs;
        const auto start = rig.svc.now;
        Series all = rig.Scrape();
        EXPECT_EQ(all.at("ipmi_up{collector=sel-events,}"), 0);
        // SEL Info was answered in all three cases, yet a timeout later in the walk takes the sel
        // collector down too, since it counts against the whole BMC. A completion code or the
        // scrape's bound stays with sel-events.
        EXPECT_EQ(all.at("ipmi_up{collector=sel,}"), c.otherUp);
        EXPECT_EQ(Only(all, "ipmi_sel_events_"), Series{}) << "no count of a log half read";
        // Measured on the fake clock, which the held answers move: the walk has to stop within the
        // 2000 ms scrape timeout and not one entry later.
        EXPECT_LE(rig.svc.now - start, std::chrono::milliseconds(2000));
        const int readsCut = rig.Asked(OP_GET_SEL_ENTRY);
        if (c.status != 0) {
            EXPECT_EQ(readsCut, 101) << "nothing asked after the failure";
        }

        // Lifts the failure but not the hold, so in the case of the scrape's bound the next scrape
        // is cut short as well.
        bmc.failEntryReadsFrom = -1;
        int reads = readsCut;
        for (int i = 0; i < c.resumedAfter; ++i) {
            all = rig.Scrape();
            reads += rig.Asked(OP_GET_SEL_ENTRY);
        }
        EXPECT_EQ(all.at("ipmi_up{collector=sel-events,}"), 1);
        EXPECT_EQ(Counted(all), 500);
        // Had the walk begun again from the first entry without dropping its tally, the entries
        // read before the cut would be matched twice and the count would exceed 500.
        EXPECT_EQ(ByName(all, "every").first, 500) << "each entry matched once";
        // Each entry read once, and the one that failed once more.
        EXPECT_EQ(reads, c.status != 0 ? 501 : 500);
    }
}

// What the entries' texts need is had before the first entry is taken: a
// BMC that does not answer for it leaves every entry to the next scrape.
TEST(SelEvents, AnEntryWaitsForWhatItsTextNeeds) {
    Rig rig({"sel-events"}, Rules({{"every", ""}}));
    fake::Bmc& bmc = rig.svc.bmc;
    Fill(&bmc, 20);
    bmc.holdMs[OP_GET_DEVICE_INFO] = 10000;  // a whole request timeout
    Series all = rig.Scrape();
    EXPECT_EQ(all.at("ipmi_up{collector=sel-events,}"), 0);
    EXPECT_EQ(Only(all, "ipmi_sel_events_"), Series{});
    EXPECT_EQ(rig.Asked(OP_GET_SEL_ENTRY), 1) << "the walk stops at the entry it could not word";

    // The first entry was fetched but not taken, so it is fetched again: 21 reads in all for 20
    // entries, and none is lost or counted twice.
    bmc.holdMs.clear();
    all = rig.Scrape();
    EXPECT_EQ(all.at("ipmi_up{collector=sel-events,}"), 1);
    EXPECT_EQ(rig.Asked(OP_GET_SEL_ENTRY), 20) << "from that entry on";
    EXPECT_EQ(ByName(all, "every").first, 20);
    EXPECT_EQ(Counted(all), 20);
}

// ipmi-sel's Date and Time columns as Go's parse of "Jan-02-2006 15:04:05"
// in UTC takes them: anything else is no time.
TEST(SelEvents, DatesReadAsIpmiExporterReadsThem) {
    // 0 stands for no time, and so the first second of 1970 cannot be told from an unreadable
    // date. 4294967295 is the largest value a SEL's 32-bit timestamp holds, so the conversion has
    // to work beyond 2038.
    struct Case {
        const char *date, *time;
        std::int64_t seconds;
    } cases[] = {
        {"Nov-14-2023", "22:13:20", 1700000000},
        {"nov-14-2023", "22:13:20", 1700000000},  // a month's name in any case
        {"Feb-29-2024", "00:00:00", 1709164800},
        {"Feb-29-2023", "00:00:00", 0},           // no such day
        {"Feb-07-2106", "06:28:15", 4294967295},  // past a 32-bit time_t's end
        {"Jan-01-1970", "00:00:00", 0},
        {"Nov-14-2023", "24:00:00", 0},
        {"Nov-14-2023", "22:13:60", 0},
        {"Nov-4-2023", "22:13:20", 0},  // two digits of day, as Go's 02 wants
        {"Nov-14-23", "22:13:20", 0},
        {"PostInit", "PostInit", 0},
        {"N/A", "N/A", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bmcexport::SelDateSeconds(c.date, c.time), c.seconds) << c.date << " " << c.time;
}

TEST(SelEvents, StateOfARecordIsFreeIpmis) {
    // The reader is given no sensor records and no maker: the state follows from the 16 bytes of
    // the record alone. The first byte, the record ID's low one, names the case when a check
    // fails.
    bmcexport::SelReader reader;
    struct Case {
        std::array<Byte, 16> record;
        bmcexport::SelState state;
    } cases[] = {
        // Power supply (08h), sensor-specific (6Fh), offset 1: failure detected.
        {{1, 0, 0x02, 0, 0, 0, 0, 0x20, 0, 0x04, 0x08, 0x30, 0x6F, 0x01, 0xFF, 0xFF}, bmcexport::kSelCritical},
        // Memory (0Ch), offset 0: correctable ECC.
        {{2, 0, 0x02, 0, 0, 0, 0, 0x20, 0, 0x04, 0x0C, 0x31, 0x6F, 0x00, 0xFF, 0xFF}, bmcexport::kSelWarning},
        {{3, 0, 0xC1, 0, 0, 0, 0, 0x1d, 0x7a, 0x0b, 0, 1, 2, 3, 4, 5}, bmcexport::kSelUnknown},
    };
    for (const Case& c : cases) EXPECT_EQ(reader.Interpret(c.record.data()), c.state) << int(c.record[0]);
}

}  // namespace

// ---- fru ----

using vantix_test::FruArea;

// The labels of the one ipmi_fru_info series whose key holds needle.
std::string FruSeries(const Series& all, const std::string& needle) {
    // An empty string when nothing matches, so a later search for a label in it fails too. The
    // needle has to single out one device, since of several matches the last is returned.
    std::string found;
    for (const auto& s : Only(all, "ipmi_fru_info{"))
        if (s.first.find(needle) != std::string::npos) found = s.first;
    return found;
}

TEST(Fru, OneInfoSeriesPerDeviceReadAgainOnlyAfterTheInterval) {
    // A refresh interval of 60000 ms, which the steps of the clock below, 59 s and then 1 s, first
    // fall short of and then reach.
    Rig rig({"fru"}, 2000, 500, 60000);
    std::vector<Byte> bad = FruArea({"Vantix", "Spare Board", "BSN0000001", "MB-0000-01"});
    // The bytes of a FRU area must sum to 0 modulo 256, with the checksum as the last byte.
    // Changing just that byte breaks the sum and leaves the length and the fields as they were.
    bad.back() ^= 0x5A;
    // One device that reads well, one whose data is corrupt and one whose read the BMC refuses.
    // Their order gives the id: the main board is 0.
    rig.svc.bmc.frus = {
        {"Main Board",
         FruArea({"Vantix", "Mainboard X7", "BSN0004711", "MB-7000-03"},
                 {"Vantix", "Vantix R7", "R7-2U-001", "1.2", "PSN0009876", "ASSET-0042"}),
         0},
        {"Spare Board", bad, 0},
        {"Riser", {}, SYSMGMT_ERR_COMPLETION_BASE | 0xCC},
    };

    Series all = rig.Scrape();
    EXPECT_EQ(all.at("ipmi_up{collector=fru,}"), 1);
    // Faulty devices get a series as well, with the reason in the fault label, so a broken FRU is
    // not mistaken for an absent one.
    EXPECT_EQ(Only(all, "ipmi_fru_info{").size(), 3u);
    // The board and product areas hold different values on purpose: product, part_number and
    // serial must come from the product area, while the board's own numbers appear under
    // board_serial and board_part_number. The empty fault label means the area was read well.
    const std::string main = FruSeries(all, "name=Main Board,");
    for (const char* label : {"controller=0x20,", "id=0,", "manufacturer=Vantix,", "product=Vantix R7,",
                              "part_number=R7-2U-001,", "serial=PSN0009876,", "asset_tag=ASSET-0042,",
                              "board_serial=BSN0004711,", "board_part_number=MB-7000-03,", "fault=,"})
        EXPECT_NE(main.find(label), std::string::npos) << label << " in " << main;
    const std::string spare = FruSeries(all, "name=Spare Board,");
    EXPECT_NE(spare.find("fault=checksum,"), std::string::npos) << spare;
    EXPECT_EQ(spare.find("BSN0000001"), std::string::npos) << "nothing of a bad area";
    EXPECT_NE(FruSeries(all, "name=Riser,").find("fault=unreadable,"), std::string::npos);
    EXPECT_GT(rig.Asked(OP_READ_FRU_DATA), 0);

    // Within the interval nothing is asked, and the series stay.
    rig.svc.bmc.frus[1].area = FruArea({"Vantix", "Spare Board", "BSN0000002", "MB-0000-01"});
    rig.svc.now += std::chrono::seconds(59);
    all = rig.Scrape();
    EXPECT_EQ(rig.Asked(OP_GET_FRU_INFO) + rig.Asked(OP_READ_FRU_DATA), 0);
    EXPECT_EQ(Only(all, "ipmi_fru_info{").size(), 3u);
    EXPECT_NE(FruSeries(all, "name=Spare Board,").find("fault=checksum,"), std::string::npos);

    // After it, the devices are read again.
    rig.svc.now += std::chrono::seconds(1);
    all = rig.Scrape();
    EXPECT_GT(rig.Asked(OP_READ_FRU_DATA), 0);
    EXPECT_NE(FruSeries(all, "name=Spare Board,").find("board_serial=BSN0000002,"), std::string::npos);
}

TEST(Fru, OffByDefaultAndDownWithoutAFirstRead) {
    EXPECT_FALSE(bmcexport::Collectors().at("fru").fDefault);
    struct Case {
        const char* why;
        bool fStopped;  // else the BMC is silent
    } cases[] = {{"the service stopped", true}, {"the BMC silent", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Rig rig({"fru"});
        // A device with good data is in place, so the missing series below are due to the failed
        // read and not to an empty inventory.
        rig.svc.bmc.frus = {{"Main Board", FruArea({"Vantix", "Main Board", "BSN0000001", "MB-0000-00"}), 0}};
        // Two ways to get no answer: the service itself answers no request, or it does answer but
        // reports that the BMC timed out. Either way there is no earlier read to show, so the
        // collector is down and exports nothing.
        if (c.fStopped) {
            rig.svc.stopAfter = 0;
        } else {
            rig.svc.packageStatus = SYSMGMT_ERR_TIMEOUT;
        }
        const Series all = rig.Scrape();
        EXPECT_EQ(all.at("ipmi_up{collector=fru,}"), 0);
        EXPECT_TRUE(Only(all, "ipmi_fru_info{").empty());
    }
}

TEST(Fru, RefreshIntervalOption) {
    bmcexport::CommandLine cl;
    std::string why;
    EXPECT_TRUE(bmcexport::ParseCommandLine({"--collector.fru.refresh-interval=10m", "--collector.fru"}, &cl, &why))
        << why;
    EXPECT_TRUE(cl.scrape.collectors.at("fru"));
    // 10m is 10 * 60 * 1000 = 600000 ms: the option takes a duration with a unit and stores
    // milliseconds.
    EXPECT_EQ(cl.scrape.collect.fruRefreshMs, 600000);
    EXPECT_FALSE(bmcexport::ParseCommandLine({"--collector.fru.refresh-interval=soon"}, &cl, &why));
    // The message has to name the option, so that whoever started the exporter can see which
    // argument was refused.
    EXPECT_NE(why.find("--collector.fru.refresh-interval"), std::string::npos) << why;
}
