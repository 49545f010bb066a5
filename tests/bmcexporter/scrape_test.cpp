// Scrapes over a fake service: the collectors, what is asked and in which
// order, what is skipped after a controller failure, the bound on the whole
// scrape (kept by the fake's clock), the collector flags and the meta
// metrics.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "fake_service.h"
#include "scrape.h"

using prometheus::MetricFamily;

namespace {

// name{labels} -> value, labels in order, as the exposition writes them.
std::map<std::string, double> Series(const std::vector<MetricFamily>& families) {
    std::map<std::string, double> out;
    for (const MetricFamily& f : families)
        for (const prometheus::ClientMetric& m : f.metric) {
            // Keys carry no quotes and keep a comma after the last label, as in
            // "ipmi_up{collector=ipmi,}"; a metric without labels ends in "{}". Expected keys in
            // the tests must be spelt the same way.
            std::string key = f.name + "{";
            for (const auto& l : m.label) key += l.name + "=" + l.value + ",";
            // Only the gauge value is read. Two metrics with the same name and labels would fall
            // on one key, the later replacing the earlier.
            out[key + "}"] = m.gauge.value;
        }
    return out;
}

// Defaults in milliseconds: 2000 for the whole scrape, 500 for one request. Tests of timing pass
// their own pair.
bmcexport::Options Quick(int scrapeMs = 2000, int requestMs = 500) {
    bmcexport::Options o;
    o.scrapeTimeoutMs = scrapeMs;
    o.requestTimeoutMs = requestMs;
    return o;
}

// A scraper of svc, on its clock.
bmcexport::Scraper Over(fake::Service& svc, bmcexport::Options options = Quick()) {
    // Copied out before options is moved from: the arguments of the call below are evaluated in no
    // fixed order, so the timeout is not read there.
    const int requestMs = options.requestTimeoutMs;
    // The sources and the scraper get the same clock, svc's, so request timeouts and the scrape's
    // bound are measured on one time line and no test has to wait in real time.
    return bmcexport::Scraper(std::move(options), bmcexport::PipeSources(svc.Links(), requestMs, svc.Clock()),
                              svc.Clock());
}

TEST(Scrape, EverySensorOfEveryPackageWithItsController) {
    fake::Service svc;
    // The outer index is the package, each entry a controller address and a sensor number. The
    // series expected below follow from the number: 0x10 is 16, so its id is 100 + 16 = 116 and
    // its reading 16.
    svc.packages = {{{0x20, 1}, {0x20, 2}}, {{0x30, 0x10}}};
    bmcexport::Options options = Quick();
    options.collect.fControllerLabel = true;
    auto scraper = Over(svc, options);
    const bmcexport::ScrapeResult result = scraper.Scrape();
    // Looking up a missing key with [] inserts it as 0, so absence is tested with count() instead.
    auto series = Series(result.families);
    EXPECT_TRUE(result.fUp);
    EXPECT_EQ(series["ipmi_up{collector=ipmi,}"], 1);
    EXPECT_EQ(series["ipmi_up{collector=bmc,}"], 1);
    EXPECT_EQ(series["ipmi_temperature_celsius{controller=0x20,id=101,name=Temp,}"], 1);
    EXPECT_EQ(series["ipmi_temperature_celsius{controller=0x20,id=102,name=Temp,}"], 2);
    EXPECT_EQ(series["ipmi_temperature_celsius{controller=0x30,id=116,name=Temp,}"], 16);
    EXPECT_EQ(series.count(
                  "ipmi_bmc_info{firmware_revision=2.15,manufacturer_id=Dell Inc. (674),system_firmware_version=N/A,}"),
              1u);
    // Two sensors in the first package and one in the second: each is read exactly once.
    EXPECT_EQ(svc.Readings(0) + svc.Readings(1), 3);
    EXPECT_EQ(svc.Count(OP_GET_IPMI_INFO), 1) << "both collectors share one answer";
    EXPECT_EQ(svc.Count(OP_GET_PACKAGE_INFO), 0) << "records name their owner: no round trip to a controller";
    EXPECT_EQ(svc.Count(OP_GET_SENSOR_SDR), 0) << "a service that knows opcode 13 is not asked 12";
}

// ipmi_exporter's labels by default, and the satellites' sensors only where
// they are asked for: none of their readings is asked otherwise.
TEST(Scrape, LabelsAndBridgedSensorsAsAsked) {
    // The keys of a case must stand in sorted order, as they are compared with what a walk over a
    // std::map gives. The satellite is package 1, with one sensor, so its count of readings is 1
    // or 0.
    struct Case {
        const char* what;
        bool fBridged, fControllerLabel;
        std::vector<std::string> keys;
        int satelliteReadings;
    } cases[] = {
        {"the defaults: every controller, ipmi_exporter's labels",
         true,
         false,
         {"ipmi_temperature_celsius{id=101,name=Temp,}", "ipmi_temperature_celsius{id=116,name=Temp,}"},
         1},
        {"the BMC's alone", false, false, {"ipmi_temperature_celsius{id=101,name=Temp,}"}, 0},
        {"with the controller label", false, true, {"ipmi_temperature_celsius{controller=0x20,id=101,name=Temp,}"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::Service svc;
        svc.packages = {{{0x20, 1}}, {{0x30, 0x10}}};
        bmcexport::Options options = Quick();
        options.collect.fBridgedSensors = c.fBridged;
        options.collect.fControllerLabel = c.fControllerLabel;
        auto scraper = Over(svc, options);
        std::vector<std::string> sensors;
        // A prefix test: rfind from position 0 can match only at the start of the key. Other
        // families, such as ipmi_up, are left out.
        for (const auto& s : Series(scraper.Scrape().families))
            if (s.first.rfind("ipmi_temperature_celsius{", 0) == 0) sensors.push_back(s.first);
        // The whole list is compared, so a sensor too many fails as surely as one missing.
        EXPECT_EQ(sensors, c.keys);
        // Counted at the service: a satellite's sensor that was read and then merely left out of
        // the output would fail here.
        EXPECT_EQ(svc.Readings(1), c.satelliteReadings);
    }
}

TEST(Scrape, QuestionsArePipelined) {
    fake::Service svc;
    svc.packages = {{{0x20, 1}, {0x20, 2}, {0x20, 3}, {0x20, 4}}};
    auto scraper = Over(svc);
    // The result is dropped, as only the order in which the service saw questions and answers
    // matters here.
    scraper.Scrape();
    // A sensor's record and reading go out together.
    EXPECT_LT(svc.At(true, OP_GET_SENSOR_READING, 0, 0), svc.At(false, OP_GET_SENSOR_RECORD, 0, 0));
    // Once the controller has answered, the next reading is queued before
    // the last one is in.
    for (Index s = 1; s + 1 < 4; ++s) {
        SCOPED_TRACE(s);
        // For s = 1, the question for sensor 2 must go out before the answer for sensor 1 is in.
        // Sensor 0 is outside the loop because no reading has been answered before its own, and s
        // stops at 2 because sensor 3 is the last.
        EXPECT_LT(svc.At(true, OP_GET_SENSOR_READING, 0, s + 1), svc.At(false, OP_GET_SENSOR_READING, 0, s));
    }
}

TEST(Scrape, OlderServiceIsAskedOpcode12AfterOneUnservedOpcode13) {
    fake::Service svc;
    svc.fKnowsRecordOpcode = false;
    svc.packages = {{{0x20, 1}, {0x20, 2}, {0x20, 3}}};
    auto scraper = Over(svc);
    auto series = Series(scraper.Scrape().families);
    EXPECT_EQ(series["ipmi_temperature_celsius{id=103,name=Temp,}"], 3);
    // One refusal has to be remembered for the rest of the walk; trying opcode 13 anew for each of
    // the three sensors would count more than one.
    EXPECT_EQ(svc.Count(OP_GET_SENSOR_RECORD), 1);
    EXPECT_EQ(svc.Count(OP_GET_SENSOR_SDR), 4) << "three records and the end of the package";
}

TEST(Scrape, BareRecordsTakeTheirControllerFromThePackage) {
    // An older service leaves a record of version 51h as its bare header:
    // the package names the controller, asked once.
    fake::Service svc;
    svc.fKnowsRecordOpcode = false;
    // The fields after the number are the reading's status, the milliseconds its answer is held,
    // and whether the record is bare. Package 0 keeps a full record, so both kinds meet in one
    // scrape.
    svc.packages = {{{0x20, 1}}, {{0x30, 0x10, 0, 0, true}, {0x30, 0x11, 0, 0, true}}};
    // One address per package. 0x34 differs on purpose from the 0x30 in the sensor entries, so the
    // label tells that the address came from the package's answer.
    svc.addresses = {0x20, 0x34};
    bmcexport::Options options = Quick();
    options.collect.fControllerLabel = true;
    auto scraper = Over(svc, options);
    auto series = Series(scraper.Scrape().families);
    EXPECT_EQ(series["ipmi_temperature_celsius{controller=0x20,id=101,name=Temp,}"], 1);
    EXPECT_EQ(series["ipmi_temperature_celsius{controller=0x34,id=116,name=,}"], 16) << "units from the reading";
    EXPECT_EQ(series["ipmi_temperature_celsius{controller=0x34,id=117,name=,}"], 17);
    // Two bare records share one question, and package 0, whose record names its owner, needs
    // none.
    EXPECT_EQ(svc.Count(OP_GET_PACKAGE_INFO), 1);
}

TEST(Scrape, FailedControllerIsNotAskedAgain) {
    // Failing indexes count from 0. In the mid-walk case sensor 0 answers, sensor 1 fails, and
    // sensor 2 was already queued by then: three readings asked, and the last two sensors are left
    // alone.
    struct Case {
        const char* what;
        Index failingPackage, failingSensor;
        ErrorType status;
        int holdMs;
        int readings0, readings1;  // readings asked per package
        double up;
    } cases[] = {
        {"satellite fails: the BMC's sensors still read", 1, 0, SYSMGMT_ERR_TIMEOUT, 0, 5, 1, 1},
        {"BMC fails: nothing behind it is asked", 0, 0, SYSMGMT_ERR_TIMEOUT, 0, 1, 0, 0},
        // Once a controller has answered the next reading is queued early:
        // one more question, no more.
        {"satellite fails mid-walk", 1, 1, SYSMGMT_ERR_TIMEOUT, 0, 5, 3, 1},
        {"satellite holds its answer past a whole request timeout", 1, 0, 0, 10000, 5, 1, 1},
        {"a completion code blames the request, not the controller", 1, 0, 0x002100CB, 0, 5, 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::Service svc;
        svc.packages.resize(2);
        // Package 0 gets ids 101 to 105 and package 1 ids 116 to 120, so no key is shared between
        // them.
        for (Byte n = 0; n < 5; ++n) {
            svc.packages[0].push_back({0x20, static_cast<Byte>(1 + n)});
            svc.packages[1].push_back({0x30, static_cast<Byte>(0x10 + n)});
        }
        svc.packages[c.failingPackage][c.failingSensor].readingStatus = c.status;
        svc.packages[c.failingPackage][c.failingSensor].holdMs = c.holdMs;
        // The scrape's bound of 20000 ms leaves room even for the answer held 10000 ms, so the
        // counts show the effect of the failure and not of the bound.
        auto scraper = Over(svc, Quick(20000, 500));
        auto series = Series(scraper.Scrape().families);
        EXPECT_EQ(svc.Readings(0), c.readings0);
        EXPECT_EQ(svc.Readings(1), c.readings1);
        EXPECT_EQ(series["ipmi_up{collector=ipmi,}"], c.up);
        EXPECT_EQ(series["ipmi_up{collector=bmc,}"], c.up) << "the BMC is behind every collector";
        // A sensor without a reading, failed or not asked, has no series.
        const int first = (c.failingPackage == 0 ? 1 : 0x10);
        for (int n = first; n < first + 5; ++n) {
            const std::string key = "ipmi_temperature_celsius{id=" + std::to_string(n + 100) + ",name=Temp,}";
            // Sensors are asked in order, so the first readings0 or readings1 of them were asked.
            // In the mid-walk case ids 116 and 118 have a series, 117 failed, and 119 and 120 were
            // not asked.
            const bool fAsked = n - first < (c.failingPackage == 0 ? c.readings0 : c.readings1);
            const bool fFailed = n - first == static_cast<int>(c.failingSensor);
            EXPECT_EQ(series.count(key), fAsked && !fFailed ? 1u : 0u) << key;
        }
    }
}

TEST(Scrape, NoServiceGivesOnlyTheMetaMetrics) {
    // stopAfter is how many questions go out before the one that finds the service gone; 0 means
    // the very first one finds it so.
    struct Case {
        const char* what;
        int stopAfter;
    } cases[] = {{"not running", 0}, {"gone mid-scrape", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::Service svc;
        svc.packages = {{{0x20, 1}, {0x20, 2}, {0x20, 3}}};
        svc.stopAfter = c.stopAfter;
        auto scraper = Over(svc);
        const bmcexport::ScrapeResult result = scraper.Scrape();
        auto series = Series(result.families);
        EXPECT_FALSE(result.fUp);
        // Five ipmi_up and the duration; whatever was learnt before the service went is not
        // published. The size is taken before the lookups below, which would add missing keys to
        // the map.
        EXPECT_EQ(series.size(), 6u);
        for (const char* name : {"bmc", "chassis", "dcmi", "ipmi", "sel"})
            EXPECT_EQ(series[std::string("ipmi_up{collector=") + name + ",}"], 0) << name;
        EXPECT_EQ(series.count("ipmi_scrape_duration_seconds{}"), 1u);
        // The question that met the failure is recorded too, hence the one more: 1 in the first
        // case, 4 in the second.
        EXPECT_EQ(static_cast<int>(svc.asked.size()), c.stopAfter + 1) << "nothing asked after the service went";
        EXPECT_TRUE(result.fServiceGone);
        EXPECT_EQ(result.serviceErrno, ENXIO);
    }
}

TEST(Scrape, WholeScrapeIsBoundedAndEachQuestionGetsWhatIsLeft) {
    // Slow answers (the service waiting on a controller) that never fail:
    // only the scrape's bound ends it.
    fake::Service svc;
    svc.packages.resize(1);
    // Forty answers of 40 ms would take 1600 ms, far beyond the 300 ms allowed, while each alone
    // stays well inside the 100 ms request timeout.
    for (Byte n = 1; n <= 40; ++n) svc.packages[0].push_back({0x20, n, 0, 40});
    auto scraper = Over(svc, Quick(300, 100));
    const bmcexport::ScrapeResult result = scraper.Scrape();
    auto series = Series(result.families);
    // The fake's clock starts at the default time_point, so the difference is the time the scrape
    // took.
    EXPECT_LE(svc.now - std::chrono::steady_clock::time_point{}, std::chrono::milliseconds(300));
    EXPECT_LE(series["ipmi_scrape_duration_seconds{}"], 0.3);
    // Seven answers of 40 ms; the two readings queued behind them are cut
    // short at the bound, and nothing goes out after it.
    EXPECT_EQ(svc.Readings(0), 9);
    for (int t : svc.timeouts) EXPECT_LE(t, 100);
    // Seven answers take 7 * 40 = 280 ms of the 300, which leaves 20 for a question sent then,
    // although the request timeout is 100.
    EXPECT_EQ(svc.timeouts.back(), 20) << "the last question had only what was left of the scrape";
    EXPECT_EQ(series["ipmi_up{collector=ipmi,}"], 1) << "a question cut short by the bound blames no controller";
    // Sensor 7 is the last one answered in time; 8 and 9 are the two that were cut short.
    EXPECT_EQ(series["ipmi_temperature_celsius{id=107,name=Temp,}"], 7);
    EXPECT_EQ(series.count("ipmi_temperature_celsius{id=109,name=Temp,}"), 0u) << "a reading cut short gives none";
    EXPECT_EQ(series.count("ipmi_temperature_celsius{id=110,name=Temp,}"), 0u)
        << "a record not asked in time names no series";
}

TEST(Scrape, CollectorFlagsChooseWhatIsAskedAndReported) {
    // A collector not named in flags keeps its default. The IPMI info is asked once if bmc or ipmi
    // is on and not at all if both are off; the two sensors are read only for ipmi.
    struct Case {
        const char* what;
        std::map<std::string, bool> flags;
        std::vector<std::string> enabled;
        int infos, readings;
    } cases[] = {
        // The sensor walk first, the others in name order.
        {"defaults", {}, {"ipmi", "bmc", "chassis", "dcmi", "sel"}, 1, 2},
        {"--no-collector.ipmi", {{"ipmi", false}}, {"bmc", "chassis", "dcmi", "sel"}, 1, 0},
        {"--no-collector.bmc", {{"bmc", false}}, {"ipmi", "chassis", "dcmi", "sel"}, 1, 2},
        {"--no-collector.bmc --no-collector.ipmi", {{"bmc", false}, {"ipmi", false}}, {"chassis", "dcmi", "sel"}, 0, 0},
        {"ipmi_exporter's other two turned on",
         {{"bmc-watchdog", true}, {"sel-events", true}},
         {"ipmi", "bmc", "bmc-watchdog", "chassis", "dcmi", "sel", "sel-events"},
         1,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::Service svc;
        svc.packages = {{{0x20, 1}, {0x20, 2}}};
        bmcexport::Options options = Quick();
        options.collectors = c.flags;
        auto scraper = Over(svc, options);
        const bmcexport::ScrapeResult result = scraper.Scrape();
        auto series = Series(result.families);
        EXPECT_EQ(svc.Count(OP_GET_IPMI_INFO), c.infos);
        EXPECT_EQ(svc.Readings(0), c.readings);
        // An ASSERT, as the loop indexes runs by the expected list and must not run past its end.
        ASSERT_EQ(result.runs.size(), c.enabled.size());
        for (size_t i = 0; i < c.enabled.size(); ++i) {
            EXPECT_EQ(result.runs[i].name, c.enabled[i]);
            EXPECT_EQ(series["ipmi_up{collector=" + c.enabled[i] + ",}"], 1);
        }
        // The test is whether the flag is present, not its value: in this table bmc is named only
        // to turn it off. A case with bmc set to true would need another condition here.
        EXPECT_EQ(series.count("ipmi_bmc_info{firmware_revision=2.15,manufacturer_id=Dell Inc. "
                               "(674),system_firmware_version=N/A,}"),
                  c.flags.count("bmc") ? 0u : 1u);
    }
}

TEST(Scrape, RenderedTextIsTheExpositionFormat) {
    fake::Service svc;
    svc.packages = {{{0x20, 1}}};
    auto scraper = Over(svc);
    const std::string text = bmcexport::RenderText(scraper.Scrape().families);
    EXPECT_NE(text.find("# TYPE ipmi_temperature_celsius gauge\n"), std::string::npos) << text;
    // The newline in the pattern pins the whole value: "1", with no decimals and no timestamp
    // after it.
    EXPECT_NE(text.find("ipmi_temperature_celsius{id=\"101\",name=\"Temp\"} 1\n"), std::string::npos) << text;
    // One string for all five lines, so they must be adjacent and in name order, even though the
    // ipmi collector runs first.
    EXPECT_NE(text.find("ipmi_up{collector=\"bmc\"} 1\nipmi_up{collector=\"chassis\"} 1\n"
                        "ipmi_up{collector=\"dcmi\"} 1\nipmi_up{collector=\"ipmi\"} 1\nipmi_up{collector=\"sel\"} 1\n"),
              std::string::npos)
        << text;
}

}  // namespace
