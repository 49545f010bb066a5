// One scrape over a fake service: what is asked, what is skipped after a
// transport failure, the bound on the whole scrape, and the meta metrics.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "scrape.h"
#include "sysmgmt_errors.h"

using bmcclient::Result;
using prometheus::MetricFamily;

namespace {

// The number does triple duty: it is the sensor number, the reading's value, and, plus 100, the
// record id. Sensor {0x30, 0x10} therefore shows up as id 116 with value 16, so a mixed-up sensor
// is visible in the result.
struct FakeSensor {
    Byte owner;
    Byte number;
    ErrorType readingStatus = 0;  // what opcode 11 answers
    int delayMs = 0;              // how long the service takes over it
};

// A service with packages of sensors; every question is logged.
class FakeService {
public:
    // Indexed by the question's iPackage, then iUnit.
    std::vector<std::vector<FakeSensor>> packages;
    bool fKnowsRecordOpcode = true;  // answers opcode 13
    // Once cleared by stopAfter, nothing in the fake sets it again, so every later question fails
    // too.
    bool fRunning = true;
    // Negative means no limit. With 3, the fourth question is logged and then refused.
    int stopAfter = -1;  // questions answered before the service goes away
    // Runs parallel to timeouts: entry i of both belongs to the same question, refused ones
    // included.
    std::vector<RequestBlock> asked;
    std::vector<int> timeouts;

    // The returned function captures this, so the service must outlive the scraper that holds it;
    // the tests declare svc first for that reason.
    bmcexport::AskFn Fn() {
        return [this](const RequestBlock& rq, ResponseBlock* rsp, int timeoutMs) {
            asked.push_back(rq);
            timeouts.push_back(timeoutMs);
            // The question is already in asked here, hence > and not >=: with stopAfter 0 the very
            // first one finds no service.
            if (stopAfter >= 0 && static_cast<int>(asked.size()) > stopAfter) fRunning = false;
            // Returns before the response is reset, so the caller's block is left as it was.
            if (!fRunning) return Result::kNoService;
            *rsp = ResponseBlock{};
            rsp->opCode = rq.opCode;
            const FakeSensor* s = Find(rq);
            switch (rq.opCode) {
            case OP_GET_IPMI_INFO:
                rsp->cbData = 16;
                rsp->data.IpmiData.bFWRev1 = 0x02;
                rsp->data.IpmiData.bFWRev2 = 0x15;
                rsp->data.IpmiData.nPackages = static_cast<Index>(packages.size());
                break;
            case 13:
                if (!fKnowsRecordOpcode) break;  // unserved: status 0, cbData 0
                [[fallthrough]];
            case OP_GET_SENSOR_SDR:
                rsp->cbData = 41;
                // A unit past the package's end is answered, not failed: the result is still kOk
                // and the status carries ERR_NO_SENSOR, which tells a walk that the package is
                // over.
                if (s == nullptr) {
                    rsp->status = ERR_NO_SENSOR;
                    break;
                }
                rsp->data.tSdr.recordId = static_cast<Word>(s->number + 100);
                rsp->data.tSdr.sensorOwnerId = s->owner;
                rsp->data.tSdr.sensorNumber = s->number;
                rsp->data.tSdr.sensorType = 0x01;
                rsp->data.tSdr.eventReadingBaseType = 0x01;
                rsp->data.tSdr.sensorUnits2 = 1;
                rsp->data.tSdr.nameTypeLength = 0xC4;
                std::memcpy(rsp->data.tSdr.name, "Temp", 4);
                break;
            case OP_GET_SENSOR_READING:
                rsp->cbData = 26;
                if (s == nullptr) {
                    rsp->status = ERR_NO_SENSOR;
                    break;
                }
                if (s->delayMs > 0) {
                    // An answer slower than the caller's timeout costs the caller that timeout in
                    // real time, not the full delay. A delay equal to the timeout still counts as
                    // answered.
                    if (s->delayMs > timeoutMs) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
                        return Result::kTimeout;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(s->delayMs));
                }
                // A failing sensor is reported in the status while the function returns kOk: the
                // service was reached, the controller behind it was not. The reading fields are
                // then left unfilled.
                rsp->status = s->readingStatus;
                if (s->readingStatus == 0) {
                    rsp->data.tReadings.ReadingType = SYSMGMT_READING_ANALOG;
                    rsp->data.tReadings.SensorType = 0x01;
                    rsp->data.tReadings.tAnalog.SensorUnitsBase = 1;
                    rsp->data.tReadings.tAnalog.rConvertedReading = s->number;
                }
                break;
            default: break;
            }
            return Result::kOk;
        };
    }

    int Count(Index op) const {
        int n = 0;
        for (const RequestBlock& rq : asked) n += rq.opCode == op;
        return n;
    }
    // Readings asked of existing sensors (a pipelined walk may ask one past
    // a package's end, which costs the controller nothing).
    int Readings(Index package) const {
        int n = 0;
        for (const RequestBlock& rq : asked)
            n += rq.opCode == OP_GET_SENSOR_READING && rq.iPackage == package && Find(rq) != nullptr;
        return n;
    }

private:
    // Null when either index is past its end. The pointer refers into packages, so it must not be
    // kept across a change to them.
    const FakeSensor* Find(const RequestBlock& rq) const {
        if (rq.iPackage >= packages.size() || rq.iUnit >= packages[rq.iPackage].size()) return nullptr;
        return &packages[rq.iPackage][rq.iUnit];
    }
};

// name{labels} -> value, labels in order, as the exposition writes them.
std::map<std::string, double> Series(const std::vector<MetricFamily>& families) {
    // Each label is followed by a comma, the last one too, and a metric without labels ends in {}.
    // Should two metrics share a key, the later one wins.
    std::map<std::string, double> out;
    for (const MetricFamily& f : families)
        for (const prometheus::ClientMetric& m : f.metric) {
            std::string key = f.name + "{";
            for (const auto& l : m.label) key += l.name + "=" + l.value + ",";
            out[key + "}"] = m.gauge.value;
        }
    return out;
}

// The defaults leave ample time for a fake that answers at once; only the test of the time bound
// passes tighter ones.
bmcexport::Options Quick(int scrapeMs = 2000, int requestMs = 500) {
    bmcexport::Options o;
    o.scrapeTimeoutMs = scrapeMs;
    o.requestTimeoutMs = requestMs;
    return o;
}

TEST(Scrape, EverySensorOfEveryPackageWithItsController) {
    FakeService svc;
    svc.packages = {{{0x20, 1}, {0x20, 2}}, {{0x30, 0x10}}};
    bmcexport::Scraper scraper(Quick(), svc.Fn());
    auto series = Series(scraper.Scrape());
    EXPECT_EQ(series["ipmi_up{collector=ipmi,}"], 1);
    EXPECT_EQ(series["ipmi_up{collector=bmc,}"], 1);
    EXPECT_EQ(series["ipmi_temperature_celsius{controller=0x20,id=101,name=Temp,}"], 1);
    EXPECT_EQ(series["ipmi_temperature_celsius{controller=0x20,id=102,name=Temp,}"], 2);
    EXPECT_EQ(series["ipmi_temperature_celsius{controller=0x30,id=116,name=Temp,}"], 16);
    // The revision bytes 0x02 and 0x15 must come out as 2.15: the second is printed by its hex
    // digits, not as decimal 21. Using count checks for the series without inserting it, as []
    // would.
    EXPECT_EQ(series.count("ipmi_bmc_info{firmware_revision=2.15,manufacturer_id=,system_firmware_version=N/A,}"), 1u);
    EXPECT_EQ(svc.Readings(0) + svc.Readings(1), 3);
    EXPECT_EQ(svc.Count(OP_GET_SENSOR_SDR), 0) << "a service that knows opcode 13 is not asked 12";
}

TEST(Scrape, OlderServiceIsAskedOpcode12AfterOneUnservedOpcode13) {
    FakeService svc;
    svc.fKnowsRecordOpcode = false;
    svc.packages = {{{0x20, 1}, {0x20, 2}, {0x20, 3}}};
    bmcexport::Scraper scraper(Quick(), svc.Fn());
    auto series = Series(scraper.Scrape());
    EXPECT_EQ(series["ipmi_temperature_celsius{controller=0x20,id=103,name=Temp,}"], 3);
    // The one unserved answer must be remembered: asking 13 again for each sensor would raise this
    // count.
    EXPECT_EQ(svc.Count(13), 1);
    EXPECT_EQ(svc.Count(OP_GET_SENSOR_SDR), 4) << "three records and the end of the package";
}

TEST(Scrape, TransportFailureSkipsTheRestOfThatController) {
    struct Case {
        const char* what;
        Index failingPackage, failingSensor;
        int readings0, readings1;  // readings asked per package
        double up;
    } cases[] = {
        {"satellite fails: the BMC's sensors still read", 1, 0, 5, 1, 1},
        {"BMC fails: nothing behind it is asked", 0, 0, 1, 0, 0},
        // Once a controller has answered the next reading is queued early:
        // one more question, no more.
        {"satellite fails mid-walk", 1, 1, 5, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeService svc;
        svc.packages.resize(2);
        for (Byte n = 0; n < 5; ++n) {
            svc.packages[0].push_back({0x20, static_cast<Byte>(1 + n)});
            svc.packages[1].push_back({0x30, static_cast<Byte>(0x10 + n)});
        }
        // The fake still answers, but with a status that says the controller timed out, so this
        // fails one controller and not the link to the service.
        svc.packages[c.failingPackage][c.failingSensor].readingStatus = SYSMGMT_ERR_TIMEOUT;
        bmcexport::Scraper scraper(Quick(), svc.Fn());
        auto series = Series(scraper.Scrape());
        // Readings leaves out questions past a package's end, so a walk that queues one there
        // still counts 5.
        EXPECT_EQ(svc.Readings(0), c.readings0);
        EXPECT_EQ(svc.Readings(1), c.readings1);
        // Every sensor is still there, the unread ones as NaN.
        EXPECT_EQ(series["ipmi_up{collector=ipmi,}"], c.up);
        const std::string owner = c.failingPackage == 0 ? "0x20" : "0x30";
        const int first = (c.failingPackage == 0 ? 1 : 0x10) + static_cast<int>(c.failingSensor);
        // With failingSensor 0 this covers all five sensors, such as 101 to 105 for package 0.
        // With failingSensor 1, first is 17 and n runs over 19 and 20: the failing sensor 17 and
        // the already queued 18 are left out.
        for (int n = first + (c.failingSensor > 0 ? 2 : 0); n < first + 5 - static_cast<int>(c.failingSensor); ++n) {
            const std::string key =
                "ipmi_temperature_celsius{controller=" + owner + ",id=" + std::to_string(n + 100) + ",name=Temp,}";
            ASSERT_EQ(series.count(key), 1u) << key;
            // NaN compares unequal to itself, so EXPECT_EQ could not check this.
            EXPECT_TRUE(std::isnan(series[key])) << key;
        }
    }
}

TEST(Scrape, NoServiceGivesOnlyTheMetaMetrics) {
    struct Case {
        const char* what;
        int stopAfter;
    } cases[] = {{"not running", 0}, {"gone mid-scrape", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeService svc;
        svc.packages = {{{0x20, 1}, {0x20, 2}, {0x20, 3}}};
        svc.stopAfter = c.stopAfter;
        bmcexport::Scraper scraper(Quick(), svc.Fn());
        auto series = Series(scraper.Scrape());
        // Checked before the lookups below, since [] on a missing key would add it and change the
        // size. The size also shows that no sensor series remains, even when the service went
        // mid-scrape.
        EXPECT_EQ(series.size(), 3u);
        EXPECT_EQ(series["ipmi_up{collector=ipmi,}"], 0);
        EXPECT_EQ(series["ipmi_up{collector=bmc,}"], 0);
        EXPECT_EQ(series.count("ipmi_scrape_duration_seconds{}"), 1u);
        // The extra one is the refused question itself: 1 asked for stopAfter 0, 4 for stopAfter
        // 3.
        EXPECT_EQ(static_cast<int>(svc.asked.size()), c.stopAfter + 1) << "nothing asked after the service went";
    }
}

TEST(Scrape, WholeScrapeIsBoundedAndEachQuestionGetsWhatIsLeft) {
    // Slow answers (the service waiting on a controller) that never fail:
    // only the scrape's bound ends it.
    FakeService svc;
    svc.packages.resize(1);
    // Each answer takes 40 ms, within the 100 ms request timeout, so about seven fit into the 300
    // ms scrape.
    for (Byte n = 1; n <= 40; ++n) svc.packages[0].push_back({0x20, n, 0, 40});
    bmcexport::Scraper scraper(Quick(300, 100), svc.Fn());
    const auto start = std::chrono::steady_clock::now();
    auto families = scraper.Scrape();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Far below the 1.6 s that all 40 answers take, with room for a busy machine.
    EXPECT_LT(ms, 800);
    // The lower bound shows that the walk made progress, the upper one that it was cut short.
    EXPECT_GT(svc.Readings(0), 2);
    EXPECT_LT(svc.Readings(0), 40);
    for (int t : svc.timeouts) EXPECT_LE(t, 100);
    // After seven answers, for example, at least 280 of the 300 ms are gone, so the next question
    // may get no more than 20 ms.
    EXPECT_LT(svc.timeouts.back(), 100) << "the last question had less than a whole request timeout left";
    // Running out of scrape time does not count as a failure of the collector.
    EXPECT_EQ(Series(families)["ipmi_up{collector=ipmi,}"], 1);
}

TEST(Scrape, RenderedTextIsTheExpositionFormat) {
    FakeService svc;
    svc.packages = {{{0x20, 1}}};
    bmcexport::Scraper scraper(Quick(), svc.Fn());
    const std::string text = bmcexport::RenderText(scraper.Scrape());
    EXPECT_NE(text.find("# TYPE ipmi_temperature_celsius gauge\n"), std::string::npos) << text;
    // Here the labels are quoted and without the trailing comma of the Series keys. The newline
    // pins the value to exactly 1, so 10 or 1.5 would not match.
    EXPECT_NE(text.find("ipmi_temperature_celsius{controller=\"0x20\",id=\"101\",name=\"Temp\"} 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("ipmi_up{collector=\"ipmi\"} 1\n"), std::string::npos) << text;
}

}  // namespace
