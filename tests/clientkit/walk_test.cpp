// The client library's walk and record decoder over a fake service, as
// bmcquery asks it (every package counted; a failed controller's remaining
// readings, and everything behind a failed BMC, not asked), with every
// sensor asked, and as the exporter does (scrape_test.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bmcwalk.h"
#include "fake_service.h"

using bmcclient::Outcome;

namespace {

// Two questions are kept apart: the return value says whether a record came at all, and fFields
// whether its fields came with it. An error status or a reading's opcode must give no record, even
// though 41 bytes are claimed in both rows.
TEST(DecodeRecord, TheAnswerSaysWhetherTheFieldsCame) {
    PipeSDR full{};
    full.recordId = 7;
    full.sdrVersion = 1;
    full.recordLength = 17;
    full.sensorNumber = 0x42;  // an owner ID of 0 does not make it a header
    // Differs from the full record only in the sensor number, which stays 0. That one field
    // therefore decides fFields in these rows.
    PipeSDR bare{};
    bare.recordId = 7;
    bare.sdrVersion = 1;
    bare.recordLength = 17;
    struct Case {
        const char* what;
        Index opCode;
        ErrorType status;
        Index cbData;
        PipeSDR sdr;
        bool fRecord, fFields;
    } cases[] = {
        {"opcode 13, a record", OP_GET_SENSOR_RECORD, 0, 41, full, true, true},
        {"opcode 12, a record of version 01h", OP_GET_SENSOR_SDR, 0, 41, full, true, true},
        {"opcode 12, a record of version 51h", OP_GET_SENSOR_SDR, 0, 41, bare, true, false},
        {"opcode 13, a record of a type it does not know", OP_GET_SENSOR_RECORD, 0, 41, bare, true, false},
        {"opcode 13 from an older service", OP_GET_SENSOR_RECORD, 0, 0, PipeSDR{}, false, false},
        {"no such sensor", OP_GET_SENSOR_SDR, ERR_NO_SENSOR, 41, PipeSDR{}, false, false},
        {"a reading", OP_GET_SENSOR_READING, 0, 41, full, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResponseBlock rsp{};
        rsp.opCode = c.opCode;
        rsp.status = c.status;
        rsp.cbData = c.cbData;
        rsp.data.tSdr = c.sdr;
        bmcclient::SensorRecord record;
        // An ASSERT, because the record is examined only after a matching answer; a mismatch ends
        // the test here.
        ASSERT_EQ(bmcclient::DecodeRecord(rsp, &record), c.fRecord);
        if (c.fRecord) {
            EXPECT_EQ(record.fFields, c.fFields);
            EXPECT_EQ(record.sdr.recordId, 7);
        }
    }
}

// Keeps what the walk delivers; ends the walk at a given sensor.
struct Collect : bmcclient::WalkVisitor {
    std::vector<bmcclient::PackageAnswer> packages;
    std::vector<bmcclient::SensorAnswer> sensors;
    // The largest size_t, a count no walk reaches, so by default the visitor does not end the
    // walk.
    size_t stopAt = SIZE_MAX;
    bool OnPackage(const bmcclient::PackageAnswer& a) override {
        packages.push_back(a);
        return true;
    }
    bool OnSensor(const bmcclient::SensorAnswer& a) override {
        sensors.push_back(a);
        // The answer is stored before the count is compared, so the sensor that ends the walk is
        // kept too. With stopAt 2 the first call returns 1 < 2, true, and the second 2 < 2, false.
        return sensors.size() < stopAt;
    }
};

// Owns the links and the dialog, which outlive each walk, so a test can still ask the dialog why a
// walk ended. The links are declared before the dialog and so are created first and destroyed
// last.
struct Walker {
    explicit Walker(fake::Service& svc, int totalMs = 0)
        : l0(svc.NewLink()), l1(svc.NewLink()), l2(svc.NewLink()), dialog(500, totalMs, svc.Clock()) {}
    bool Run(Index nPackages, Collect* out, bmcclient::WalkPolicy policy) {
        // The walk only borrows the three links, and it exists for this call alone. Its BMC
        // verdict is therefore saved in fBmcFailed before it goes out of scope.
        bmcclient::SensorWalk walk(&dialog, {l0.get(), l1.get(), l2.get()}, policy);
        const bool f = walk.Run(nPackages, out);
        fBmcFailed = walk.BmcFailed();
        return f;
    }
    std::unique_ptr<bmcclient::Link> l0, l1, l2;
    bmcclient::Dialog dialog;
    bool fBmcFailed = false;
};

// With the packages asked, the walk knows each sensor count in advance and need not ask past the
// end of a package to find it.
bmcclient::WalkPolicy Counted() {
    bmcclient::WalkPolicy p;
    p.fAskPackages = true;
    return p;
}

// Adds skipping to the counted walk, so the two policies differ in this one flag and tests can
// tell its effect apart.
bmcclient::WalkPolicy AsBmcquery() {
    bmcclient::WalkPolicy p = Counted();
    p.fSkipFailedControllers = true;
    return p;
}

TEST(SensorWalk, CountedWalkAsksEveryPackageAndEverySensor) {
    fake::Service svc;
    // In each pair the first number is the controller and the second the reading: the last sensor,
    // {0x30, 0x12}, is checked below for both. There are two packages but three are asked for, so
    // the third must come back as ERR_NO_PACKAGE without making the walk fail.
    svc.packages = {{{0x20, 1}, {0x20, 2}}, {{0x30, 0x10}, {0x30, 0x11}, {0x30, 0x12}}};
    // The BMC fails: without skipping every reading is still asked, so
    // that each failure can be named.
    svc.packages[0][0].readingStatus = SYSMGMT_ERR_TIMEOUT;
    Walker w(svc);
    Collect out;
    EXPECT_TRUE(w.Run(3, &out, Counted()));
    ASSERT_EQ(out.packages.size(), 3u);
    EXPECT_EQ(out.packages[1].info.nSensors, 3u);
    EXPECT_EQ(out.packages[2].status, ERR_NO_PACKAGE);
    ASSERT_EQ(out.sensors.size(), 5u);
    EXPECT_EQ(svc.Readings(0) + svc.Readings(1), 5);
    EXPECT_EQ(svc.Count(OP_GET_SENSOR_RECORD), 5) << "no question past a counted package's end";
    // The failure is noted although this policy skips nothing because of it.
    EXPECT_TRUE(w.fBmcFailed);
    EXPECT_EQ(out.sensors[0].readingStatus, SYSMGMT_ERR_TIMEOUT);
    EXPECT_EQ(out.sensors[4].iPackage, 1u);
    // The sensor index starts again in each package: the fifth answer is sensor 2 of package 1,
    // after two sensors in package 0.
    EXPECT_EQ(out.sensors[4].iSensor, 2u);
    EXPECT_EQ(out.sensors[4].controller, 0x30);
    const double reading = out.sensors[4].reading.tAnalog.rConvertedReading;  // packed: copied, not bound
    EXPECT_EQ(reading, 0x12);
}

TEST(SensorWalk, CountedWalkAsksNothingMoreOfAFailedControllerNorBehindAFailedBmc) {
    struct Case {
        const char* what;
        void (*fault)(fake::Service* svc);
        int counts;                     // packages asked (opcode 2)
        std::vector<int> readings;      // readings asked, per package
        // An outcome says whether an answer came, not whether it was good. The reading that fails
        // is thus kAnswered, with the error in its status, and only readings that were not sent
        // are kNotAsked.
        std::vector<Outcome> outcomes;  // each sensor's reading, in walk order
    } cases[] = {
        {"the BMC does not answer its count: nothing of it, nor behind it, is read",
         [](fake::Service* svc) { svc->packageStatus = SYSMGMT_ERR_TIMEOUT; },
         1,
         {0, 0, 0},
         std::vector<Outcome>(7, Outcome::kNotAsked)},
        // Once a controller has answered the next reading is queued early:
        // one more question, no more.
        {"the BMC fails mid-walk",
         [](fake::Service* svc) { svc->packages[0][1].readingStatus = SYSMGMT_ERR_TIMEOUT; },
         1,
         {3, 0, 0},
         {Outcome::kAnswered, Outcome::kAnswered, Outcome::kAnswered, Outcome::kNotAsked, Outcome::kNotAsked,
          Outcome::kNotAsked, Outcome::kNotAsked}},
        {"a satellite fails: the others are read",
         [](fake::Service* svc) { svc->packages[1][0].readingStatus = SYSMGMT_ERR_BRIDGE; },
         3,
         {4, 1, 1},
         {Outcome::kAnswered, Outcome::kAnswered, Outcome::kAnswered, Outcome::kAnswered, Outcome::kAnswered,
          Outcome::kNotAsked, Outcome::kAnswered}},
    };
    // The early question explains the counts. When the BMC's second reading fails, the third is
    // already queued, so 3 of 4 are asked. The satellite fails on its first reading, before any
    // good answer from it, so nothing was queued early and just 1 of its 2 is asked.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::Service svc;
        svc.packages = {{{0x20, 1}, {0x20, 2}, {0x20, 3}, {0x20, 4}}, {{0x30, 0x10}, {0x30, 0x11}}, {{0x40, 0x20}}};
        // The fault edits entries of the package list, so it must follow the assignment above,
        // which would overwrite it.
        c.fault(&svc);
        Walker w(svc);
        Collect out;
        // A failed controller, even the BMC, does not turn the result to false; that is left to a
        // visitor that ends the walk.
        EXPECT_TRUE(w.Run(3, &out, AsBmcquery()));
        EXPECT_EQ(svc.Count(OP_GET_PACKAGE_INFO), c.counts);
        for (Index p = 0; p < 3; ++p) EXPECT_EQ(svc.Readings(p), c.readings[p]) << "package " << p;
        ASSERT_EQ(out.packages.size(), 3u) << "the visitor hears of every package";
        // Packages are asked in order, so the first c.counts of them were asked and the rest must
        // be reported as not asked. With a count of 1, these are packages 1 and 2.
        for (size_t p = static_cast<size_t>(c.counts); p < 3; ++p)
            EXPECT_EQ(out.packages[p].outcome, Outcome::kNotAsked) << "package " << p;
        // Every sensor still comes, with its record from the service's
        // copy, to the end of a package that was not counted.
        ASSERT_EQ(out.sensors.size(), c.outcomes.size());
        for (size_t i = 0; i < out.sensors.size(); ++i) {
            EXPECT_TRUE(out.sensors[i].fRecord) << i;
            EXPECT_EQ(out.sensors[i].readingOutcome, c.outcomes[i]) << i;
        }
        // In this table a count of 1 occurs just in the two rows where the BMC is at fault; the
        // satellite's failure must not be taken for the BMC's.
        EXPECT_EQ(w.fBmcFailed, c.counts == 1);
    }
}

TEST(SensorWalk, VisitorEndsTheWalk) {
    fake::Service svc;
    svc.packages = {{{0x20, 1}, {0x20, 2}, {0x20, 3}}, {{0x30, 0x10}}};
    Walker w(svc);
    Collect out;
    out.stopAt = 2;
    // False tells the caller that the visitor stopped the walk. The second of three sensors ends
    // it, so package 1 is neither asked nor delivered.
    EXPECT_FALSE(w.Run(2, &out, Counted()));
    EXPECT_EQ(out.sensors.size(), 2u);
    EXPECT_EQ(out.packages.size(), 1u) << "the next package is not asked";
}

TEST(SensorWalk, ServiceThatStopsAnsweringEndsTheWalkWithTheSensorItCame) {
    fake::Service svc;
    svc.packages = {{{0x20, 1}, {0x20, 2}, {0x20, 3}}};
    svc.stopAfter = 5;  // info is the caller's; package, records and readings
    Walker w(svc);
    Collect out;
    // True even though the service went away: the visitor did not stop the walk, so the caller has
    // to learn of the loss from the dialog.
    EXPECT_TRUE(w.Run(1, &out, Counted()));
    // An ASSERT, since back() on an empty vector is undefined.
    ASSERT_FALSE(out.sensors.empty());
    const bmcclient::SensorAnswer& last = out.sensors.back();
    // Records and readings are both questions to the service, so either may be the one left
    // without an answer; the test does not fix which.
    EXPECT_TRUE(last.recordOutcome == Outcome::kGone || last.readingOutcome == Outcome::kGone);
    EXPECT_TRUE(w.dialog.ServiceGone());
    EXPECT_EQ(w.dialog.ServiceErrno(), ENXIO);
    EXPECT_EQ(w.dialog.LastFailure(), bmcclient::Result::kNoService);
}

TEST(Dialog, RecordOpcodeFallsBackForGoodAndBoundEndsQuestions) {
    fake::Service svc;
    svc.fKnowsRecordOpcode = false;
    // The second sensor's reading takes 300 ms on the fake's clock, against a bound of 400 ms for
    // the whole dialog.
    svc.packages = {{{0x20, 1}, {0x20, 2, 0, 300}}};
    bmcclient::Dialog dialog(500, 400, svc.Clock());
    auto link = svc.NewLink();
    ResponseBlock rsp;
    // The first question goes out twice, as opcode 13, which this service does not know, and then
    // as 12. The dialog remembers this, so the next record is asked with 12 straight away.
    ASSERT_EQ(dialog.AskRecord(link.get(), 0, 0, &rsp), Outcome::kAnswered);
    EXPECT_EQ(rsp.opCode, OP_GET_SENSOR_SDR);
    ASSERT_EQ(dialog.AskRecord(link.get(), 0, 1, &rsp), Outcome::kAnswered);
    EXPECT_EQ(svc.Count(OP_GET_SENSOR_RECORD), 1) << "13 is asked once";
    EXPECT_EQ(dialog.Ask(link.get(), OP_GET_SENSOR_READING, 0, 1, &rsp), Outcome::kAnswered);  // 300 ms
    // 400 less 300. The record questions before it took none of the time.
    EXPECT_EQ(dialog.LeftMs(), 100);
    // The same reading needs 300 ms again but has 100 left, so the wait ends at the bound and uses
    // up the rest.
    EXPECT_EQ(dialog.Ask(link.get(), OP_GET_SENSOR_READING, 0, 1, &rsp), Outcome::kNoAnswer)
        << "cut short by the bound: not held up";
    EXPECT_EQ(dialog.LeftMs(), 0);
    const size_t nAsked = svc.asked.size();
    EXPECT_EQ(dialog.Ask(link.get(), OP_GET_IPMI_INFO, 0, 0, &rsp), Outcome::kNoAnswer);
    EXPECT_EQ(svc.asked.size(), nAsked) << "nothing goes out once the bound is spent";
}

}  // namespace

TEST(ControllerAnswer, TypedByTheAnswerAndToldApartFromAnOlderService) {
    fake::Service service;
    service.packages = {{}};
    // Fills in only the opcodes named here. For others, such as the watchdog's, the answer keeps
    // status 0 and no data, which is how an older service looks to the client.
    service.answerOther = [](const RequestBlock& rq, ResponseBlock* rsp) {
        if (rq.opCode == OP_GET_CHASSIS_STATUS) {
            rsp->cbData = sizeof(ChassisStatusStruct);
            rsp->data.tChassisStatus.fPowerOn = 1;
            rsp->data.tChassisStatus.fDriveFault = 1;
        } else if (rq.opCode == OP_GET_POWER_READING) {
            rsp->cbData = sizeof(PowerReadingStruct);
            rsp->status = SYSMGMT_ERR_NOT_SUPPORTED;
        } else if (rq.opCode == OP_GET_SEL_ENTRY) {
            rsp->cbData = sizeof(SelEntryStruct);
            // Derived from the unit in the request, so the value checked below proves that the
            // unit reached the service: 0x0101 comes back as 0x0102.
            rsp->data.tSelEntry.wNextRecordId = static_cast<std::uint16_t>(rq.iUnit + 1);
        } else if (rq.opCode == OP_GET_SEL_INFO) {
            rsp->cbData = 3;  // not the size of the answer it claims to be
        }
    };
    bmcclient::Dialog dialog(1000);
    std::unique_ptr<bmcclient::Link> link = service.NewLink();

    // The answer's type alone selects the question; the caller passes no opcode.
    const auto chassis = bmcclient::Ask<ChassisStatusStruct>(&dialog, link.get(), 0);
    EXPECT_TRUE(chassis.Ok());
    EXPECT_EQ(chassis.value.fPowerOn, 1);
    EXPECT_EQ(chassis.value.fDriveFault, 1);

    const auto power = bmcclient::Ask<PowerReadingStruct>(&dialog, link.get(), 0);
    EXPECT_FALSE(power.Ok());
    // The answer has its full size but an error status, so it counts as served without being Ok.
    // The watchdog below is the reverse: its status is 0, but without data it is not served.
    EXPECT_TRUE(power.fServed) << "a BMC without DCMI, told by its status";
    EXPECT_EQ(power.status, SYSMGMT_ERR_NOT_SUPPORTED);

    const auto entry = bmcclient::Ask<SelEntryStruct>(&dialog, link.get(), 0, 0x0101);
    EXPECT_TRUE(entry.Ok());
    // Looks at the last request, so it must come before anything else is asked.
    EXPECT_EQ(service.asked.back().opCode, OP_GET_SEL_ENTRY);
    EXPECT_EQ(service.asked.back().iUnit, 0x0101u);
    const std::uint16_t wNext = entry.value.wNextRecordId;  // a packed field, copied before it is compared
    EXPECT_EQ(wNext, 0x0102);

    const auto watchdog = bmcclient::Ask<WatchdogTimerStruct>(&dialog, link.get(), 0);
    EXPECT_EQ(watchdog.outcome, bmcclient::Outcome::kAnswered);
    EXPECT_FALSE(watchdog.fServed) << "an older service answers status 0 and nothing";
    EXPECT_FALSE(watchdog.Ok());

    // Three bytes arrived with status 0. Good status and some data are not enough: the size must
    // fit the type asked for.
    EXPECT_FALSE(bmcclient::Ask<SelInfoStruct>(&dialog, link.get(), 0).Ok()) << "an answer of the wrong size";
}
