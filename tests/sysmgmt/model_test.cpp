// The system model on a scripted bus: repository walks with the faults real
// controllers show, record sorting, answer decoding, and the exported
// objects and entry points.
#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>
#include <cstring>

#include "caught_code.h"
#include "fake_bus.h"
#include "records.h"
#include "system.h"

using namespace sysmgmt;
using namespace sysmgmt_test;
using testsupport::CaughtCode;

namespace {

// Seven records that the walk, layout and object tests share: a BMC at 0x20 and a satellite at
// 0x30, each with a locator and a FRU, two sensors on the BMC and one on the satellite. The
// satellite's sensor comes last, away from its locator, so grouping has to go by owner and not by
// position. Tests below count on these numbers (7 records, 2 packages), so a record added here
// changes their expectations.
std::vector<Bytes> SampleRecords() {
    FullSensor cpu;
    cpu.number = 0x01;
    cpu.name = "CPU Temp";
    FullSensor sat;
    sat.owner = 0x30;
    sat.number = 0x10;
    sat.name = "Sat Temp";
    std::vector<Bytes> records = {MakeMcLocator(0x20, "BMC"),
                                  MakeFull(cpu),
                                  MakeCompact(0x20, 0x04, 0xc0, 0x6f, "Board Health"),
                                  MakeFruLocator(0x20, "Main Board"),
                                  MakeMcLocator(0x30, "Satellite MC"),
                                  MakeFruLocator(0x30, "Sat FRU"),
                                  MakeFull(sat)};
    // Record IDs as the fake serves them.
    for (std::size_t i = 0; i < records.size(); ++i) records[i][0] = static_cast<std::uint8_t>(i + 1);
    return records;
}

// The four cases must give the same bytes as the fake holds; only the way there differs. A walk
// that started over after a lost reservation without dropping what it had would show up as extra
// records in the comparison.
TEST(RepositoryWalk, ReadsEveryRecordWholeDespiteFaults) {
    struct Case {
        const char* name;
        std::size_t maxPiece;
        int cancelAt;
    } cases[] = {
        {"plain", 255, -1},
        {"answers cut to 3 bytes", 3, -1},
        {"reservation lost on a header", 255, 0},
        {"reservation lost inside a record", 255, 3},
    };
    // A new bus for each case, because the reservation count and the list of sent requests add up
    // over the bus's life.
    for (const Case& c : cases) {
        FakeBus bus;
        bus.records = SampleRecords();
        bus.maxPiece = c.maxPiece;
        bus.cancelReservationAtGetSdr = c.cancelAt;
        std::vector<Bytes> got;
        ASSERT_EQ(0u, ReadRepository(bus, &got)) << c.name;
        EXPECT_EQ(bus.records, got) << c.name;
        // One reservation serves the whole walk, and a lost one is replaced once: 1 without a
        // cancel, 2 with it. A walk that reserved again for each record would fail here even
        // though its bytes were right.
        EXPECT_EQ(c.cancelAt < 0 ? 1 : 2, bus.reservations) << c.name;
        // Pieces are sized from the record's header: nothing past its end.
        for (const SentRequest& rq : bus.sent) {
            // 23h is Get SDR, whose request data is the reservation ID (bytes 0 and 1), the record
            // ID low byte first (2 and 3), the offset (4) and the count (5). Other commands have
            // other layouts and are passed over.
            if (rq.bCmd != 0x23) continue;
            std::size_t id = static_cast<std::size_t>(rq.data[2] | rq.data[3] << 8);
            // Record ID 0 asks for the first record. The other IDs run from 1 in the order of the
            // vector, so ID 3 is index 2; this holds only while SampleRecords numbers them that
            // way.
            const Bytes& rec = bus.records[id == 0 ? 0 : id - 1];
            EXPECT_LE(rq.data[4] + rq.data[5], rec.size()) << c.name;
            // The limit holds in the plain case too, where the fake would serve up to 255 bytes at
            // once.
            EXPECT_LE(rq.data[5], 16) << c.name;
        }
    }
}

// Malformed repositories, each on a bus of its own after the first: the walk keeps what it can
// read, leaves out what has no full header, and returns an error only when the controller or the
// bus reports one.
TEST(RepositoryWalk, CutsSkipsAndStopsInsteadOfReadingPastBuffers) {
    FullSensor s;
    Bytes longClaim = MakeFull(s);
    // Byte 4 is the length of what follows the 5-byte header, so F0h claims 245 bytes in all.
    longClaim[4] = 0xf0;  // says far more than is stored
    // Three bytes cannot hold the 5-byte header, so there is no type or length to go by. The walk
    // must still get to the two records behind it.
    Bytes noHeader = {0x00, 0x00, 0x51};
    Bytes oem = Record(0x51, 0xc0, {0x57, 0x01, 0x00, 0x11});
    FakeBus bus;
    bus.records = {longClaim, noHeader, oem, MakeMcLocator(0x30, "Sat")};
    std::vector<Bytes> got;
    ASSERT_EQ(0u, ReadRepository(bus, &got));
    // Four records go in and three come out: only the one without a header is missing.
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(MakeFull(s).size(), got[0].size()) << "cut where the answers stopped";
    EXPECT_EQ(oem, got[1]);
    // The cut record is still parsed within its bytes and the unknown type
    // is left out of every package.
    std::vector<PackageLayout> packages = LayOutPackages(got);
    // No locator for the BMC is among these records, yet its package is there and comes first,
    // holding the cut sensor. The second package comes from the satellite's locator alone and has
    // no sensors.
    ASSERT_EQ(2u, packages.size());
    EXPECT_EQ(1u, packages[0].sensors.size());
    EXPECT_TRUE(packages[1].sensors.empty());

    // The longest record a length byte allows, read in answers cut short:
    // offsets past 255 cannot be asked for, so it ends there, never wraps.
    FakeBus longest;
    // 255 bytes of body and 5 of header make 260, more than a one-byte offset can reach.
    Bytes body(0xff);
    // A counting pattern, so that bytes read from a wrapped offset would differ from the ones
    // expected in their place.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i);
    longest.records = {Record(0x51, 0xc0, body)};
    longest.maxPiece = 3;
    ASSERT_EQ(0u, ReadRepository(longest, &got));
    ASSERT_EQ(1u, got.size());
    // Offset 255 is the highest that fits the request, so at least bytes 0 to 255 must be there.
    // The last few of the 260 may be missing, which is why the next check compares only as much as
    // was read.
    ASSERT_GE(got[0].size(), 256u);
    EXPECT_TRUE(std::equal(got[0].begin(), got[0].end(), longest.records[0].begin()));

    FakeBus circle;
    circle.records = SampleRecords();
    circle.pointBack = true;
    ASSERT_EQ(0u, ReadRepository(circle, &got));
    // Equal counts mean that the walk ended by itself and took no record twice.
    EXPECT_EQ(circle.records.size(), got.size());

    FakeBus refusing;
    refusing.records = SampleRecords();
    refusing.getSdrCompletion = 0xd3;
    // A completion code travels in the low byte of the error, over a fixed base, so the caller can
    // tell which one the controller gave.
    EXPECT_EQ(SYSMGMT_ERR_COMPLETION_BASE | 0xd3, ReadRepository(refusing, &got));

    FakeBus dead;
    dead.failAll = SYSMGMT_ERR_TIMEOUT;
    // An error of the bus itself comes back unchanged, without the completion code base.
    EXPECT_EQ(SYSMGMT_ERR_TIMEOUT, ReadRepository(dead, &got));
}

// Sensors are placed by owner address, and only where a package exists for it. Of the six sensor
// records here four find a place: three on the BMC, one on the satellite.
TEST(PackageLayout, BmcFirstThenEachOtherControllerWithItsSensorsAndFrus) {
    std::vector<Bytes> records = SampleRecords();
    FullSensor software;
    // Bit 0 set in an owner ID marks system software; controller addresses have it clear.
    software.owner = 0x41;  // a system software ID, not a controller
    FullSensor stranger;
    stranger.owner = 0x50;  // no locator names 0x50
    records.push_back(MakeFull(software));
    records.push_back(MakeFull(stranger));
    // A second locator for an address already seen must not make a third package.
    records.push_back(MakeMcLocator(0x30, "Satellite again"));
    records.push_back(MakeCompact(0x20, 0x05, 0x01, 0x01, "Inlet Temp", 0x01));

    std::vector<PackageLayout> packages = LayOutPackages(records);
    ASSERT_EQ(2u, packages.size());
    EXPECT_EQ(0x20, packages[0].bAddress);
    EXPECT_EQ(0x30, packages[1].bAddress);
    ASSERT_EQ(3u, packages[0].sensors.size());
    EXPECT_EQ(0x01, packages[0].sensors[0].bNumber);
    EXPECT_TRUE(packages[0].sensors[0].fFull);
    EXPECT_EQ(0x04, packages[0].sensors[1].bNumber);
    EXPECT_EQ(0x6f, packages[0].sensors[1].bReadingType);
    EXPECT_FALSE(packages[0].sensors[1].fFull);
    EXPECT_EQ(0x05, packages[0].sensors[2].bNumber);
    // The index counts all records, not just the sensors: 7 from SampleRecords (0 to 6), then
    // software 7, stranger 8, the repeated locator 9 and this one 10.
    EXPECT_EQ(10u, packages[0].sensors[2].iRecord);
    ASSERT_EQ(1u, packages[1].sensors.size());
    EXPECT_EQ(0x30, packages[1].sensors[0].bOwner);
    EXPECT_EQ(1u, packages[0].frus.size());
    EXPECT_EQ(1u, packages[1].frus.size());
}

TEST(Records, SdrImageIsCutAt64AndZeroFilled) {
    Bytes oem = Record(0x51, 0xc0, Bytes(80, 0x5a));
    Sdr sdr = MakeSdr(oem);
    // Compared as raw bytes, because the structure is meant to be the record's image as it was
    // read, whatever its type.
    const auto* image = reinterpret_cast<const std::uint8_t*>(&sdr);
    EXPECT_TRUE(std::equal(image, image + sizeof sdr, oem.begin()));

    Bytes small = MakeMcLocator(0x30, "S");
    sdr = MakeSdr(small);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&sdr);
    EXPECT_TRUE(std::equal(small.begin(), small.end(), p));
    for (std::size_t i = small.size(); i < sizeof sdr; ++i) EXPECT_EQ(0, p[i]) << i;
    // 12h is the type of a management controller locator; reading it through the field shows that
    // the structure lines up with the header's byte 3.
    EXPECT_EQ(0x12, sdr.recordType);
}

// The answer's length decides: 12 bytes or more give version 10, 7 to 11 give version 9, fewer are
// a bad response. A failing completion code goes before the length check, so the one-byte C3h
// answer reports C3h and not a bad response.
TEST(DeviceId, AnswerLengthPicksTheLayout) {
    struct Case {
        std::size_t bytes;  // from the completion code on
        std::uint8_t cc;
        std::uint32_t err;
        std::uint8_t version;
    } cases[] = {
        {16, 0, 0, 10},
        {12, 0, 0, 10},
        {11, 0, 0, 9},
        {7, 0, 0, 9},
        {6, 0, SYSMGMT_ERR_BAD_RESPONSE, 0},
        {0, 0, SYSMGMT_ERR_BAD_RESPONSE, 0},
        {1, 0xc3, SYSMGMT_ERR_COMPLETION_BASE | 0xc3, 0},
    };
    // In order: completion code, device ID, device revision, two firmware bytes, IPMI version,
    // device support, three manufacturer bytes, two product bytes and four auxiliary bytes. The
    // product ID ends at byte 12, the shortest length that gives version 10.
    const Bytes answer = {0x00, 0x20, 0x01, 0x02, 0x15, 0x02, 0x9f, 0x1d, 0x7a, 0x0b, 0x21, 0x04, 0, 0, 0, 0};
    for (const Case& c : cases) {
        Bytes rs(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(c.bytes));
        if (c.cc != 0) rs = {c.cc};
        DeviceIdentity identity;
        EXPECT_EQ(c.err, DecodeDeviceId(rs, Family::kPlain, &identity)) << c.bytes;
        const GlobGetDeviceIdResponse& id = identity.id;
        // Version 0 on the failing rows: no layout was chosen.
        EXPECT_EQ(c.version, id.bVersion) << c.bytes;
        // The same decode gives the fields, which only the 1.0 layout has.
        EXPECT_EQ(c.version == 10 ? 0x20 : 0, identity.info.bDeviceId) << c.bytes;
        if (c.err == 0) {
            // Both layouts keep these three bytes at the same offsets, one further on than in the
            // answer: answer byte 2 is image byte 3. Checked on the raw image so that one test
            // serves both versions.
            const auto* p = reinterpret_cast<const std::uint8_t*>(&id);
            EXPECT_EQ(0x01, p[3]) << "device revision at byte 3";
            EXPECT_EQ(0x02, p[4]);
            EXPECT_EQ(0x15, p[5]);
            if (c.version == 10) {
                EXPECT_EQ(0x04, id.u.v10.productId[1]);
            }
        }
    }
}

// Records go through LayOutPackages first, so the decoder gets its sensor descriptions just as the
// system model does.
TEST(Reading, AnswersBecomeReadingsOrCodes) {
    FullSensor volts;
    volts.sensorType = 0x02;
    volts.unitsBase = 0x04;
    volts.m = 6;
    // The high four bits are a signed R: Eh is 14 - 16 = -2. Raw C9h is 201, and 201 * 6 / 100 =
    // 12.06, the first case's value.
    volts.exponents = 0xe0;  // R = -2
    FullSensor signedTemp;
    // The top two bits of this byte give the format. Raw F6h then reads as 246 - 256 = -10.
    signedTemp.units1 = 0x80;  // two's complement readings
    std::vector<Bytes> records = {MakeFull(volts), MakeCompact(0x20, 0x04, 0xc0, 0x6f, "Health"),
                                  MakeCompact(0x20, 0x05, 0x01, 0x01, "Inlet"), MakeFull(signedTemp)};
    std::vector<PackageLayout> p = LayOutPackages(records);
    // Neither full record sets a sensor number, so the two share one and both must still be kept.
    // The references below rely on the sensors staying in record order.
    ASSERT_EQ(4u, p[0].sensors.size());
    const SensorRecord& v = p[0].sensors[0];
    const SensorRecord& d = p[0].sensors[1];
    const SensorRecord& c = p[0].sensors[2];
    const SensorRecord& t = p[0].sensors[3];

    struct Case {
        const char* name;
        const SensorRecord* sensor;
        // Completion code, raw reading, flags, then up to two state bytes. In the flags, bit 5 set
        // means unavailable (E0h) and bit 6 clear means scanning is off (80h). The discrete states
        // come low byte first, so 05h 42h is 4205h, and FFh FFh loses its reserved top bit to
        // become 7FFFh.
        Bytes answer;
        std::uint32_t err;
        std::uint32_t type;
        double value;
        std::uint16_t states;  // threshold status for analog
    } cases[] = {
        {"full, M=6 R=-2", &v, {0x00, 0xc9, 0xc0, 0x08, 0x00}, 0, SYSMGMT_READING_ANALOG, 12.06, 0x08},
        {"full, no state bytes", &v, {0x00, 0xc8, 0xc0}, 0, SYSMGMT_READING_ANALOG, 12.0, 0},
        {"full, signed", &t, {0x00, 0xf6, 0xc0, 0x00}, 0, SYSMGMT_READING_ANALOG, -10.0, 0},
        // No factors: no value (NaN), the raw byte beside it.
        {"compact threshold gives no value", &c, {0x00, 0x19, 0xc0, 0x00}, 0, SYSMGMT_READING_ANALOG, NAN, 0},
        {"discrete states", &d, {0x00, 0x00, 0xc0, 0x05, 0x42}, 0, SYSMGMT_READING_DISCRETE, 0, 0x4205},
        {"discrete bit 15 reserved", &d, {0x00, 0x00, 0xc0, 0xff, 0xff}, 0, SYSMGMT_READING_DISCRETE, 0, 0x7fff},
        {"discrete one state byte", &d, {0x00, 0x00, 0xc0, 0x81}, 0, SYSMGMT_READING_DISCRETE, 0, 0x0081},
        {"unavailable",
         &v,
         {0x00, 0x00, 0xe0, 0x00},
         SYSMGMT_ERR_READING_UNAVAILABLE,
         SYSMGMT_READING_UNAVAILABLE,
         0,
         0},
        {"scanning disabled",
         &v,
         {0x00, 0x00, 0x80, 0x00},
         SYSMGMT_ERR_SCANNING_DISABLED,
         SYSMGMT_READING_UNAVAILABLE,
         0,
         0},
        {"completion code", &v, {0xcb}, SYSMGMT_ERR_COMPLETION_BASE | 0xcb, SYSMGMT_READING_UNAVAILABLE, 0, 0},
        {"truncated", &v, {0x00, 0xc9}, SYSMGMT_ERR_BAD_RESPONSE, SYSMGMT_READING_UNAVAILABLE, 0, 0},
        {"empty", &v, {}, SYSMGMT_ERR_BAD_RESPONSE, SYSMGMT_READING_UNAVAILABLE, 0, 0},
    };
    for (const Case& k : cases) {
        SensorReadingStruct r;
        // Filled with junk so that a field the decoder forgets to set cannot pass for a zero.
        std::memset(&r, 0xa5, sizeof r);
        EXPECT_EQ(k.err, DecodeReading(*k.sensor, k.answer, &r)) << k.name;
        // The unary plus gives the macro a copy of the value; the macro takes its arguments by
        // reference, which a packed field would not allow.
        EXPECT_EQ(k.type, +r.ReadingType) << k.name;
        // The sensor type comes from the record, so it is right on failure too.
        EXPECT_EQ(k.sensor->bSensorType, +r.SensorType) << k.name;
        if (k.type == SYSMGMT_READING_ANALOG) {
            EXPECT_EQ(k.answer[1], r.tAnalog.bRawReading) << k.name;
            EXPECT_EQ(k.states, r.tAnalog.bThresholdStatus) << k.name;
            EXPECT_EQ(k.sensor->bUnitsBase, +r.tAnalog.SensorUnitsBase) << k.name;
            // NaN equals nothing, itself included, so a comparison by distance could never pass.
            if (std::isnan(k.value)) {
                EXPECT_TRUE(std::isnan(+r.tAnalog.rConvertedReading)) << k.name;
            } else {
                EXPECT_NEAR(k.value, +r.tAnalog.rConvertedReading, 1e-9) << k.name;
            }
        } else if (k.type == SYSMGMT_READING_DISCRETE) {
            EXPECT_EQ(k.states, +r.tDiscrete.wStateAssertions) << k.name;
        } else {
            // The truncated case has C9h in its answer, and even that must not reach the caller
            // beside an error.
            EXPECT_EQ(0, r.tAnalog.bRawReading) << k.name << ": cleared on failure";
        }
    }
}

// A whole system on the scripted bus, not yet initialized, so that a test can set up faults before
// the first read. The system takes over the bus; bus_ is only a view into it for changing answers
// and looking at requests, good until TearDown.
class SystemOnFakeBus : public ::testing::Test {
protected:
    void SetUp() override {
        auto bus = std::make_unique<FakeBus>();
        bus->records = SampleRecords();
        bus->deviceIds[0x20] = {0x00, 0x20, 0x01, 0x02, 0x15, 0x02, 0x9f, 0x1d, 0x7a, 0x0b, 0x21, 0x04};
        // Seven bytes, the shortest answer accepted, so the satellite gets the version 9 layout
        // and the BMC, with twelve, version 10.
        bus->deviceIds[0x30] = {0x00, 0x31, 0x02, 0x01, 0x07, 0x02, 0x09};
        // Keyed by controller address and sensor number.
        bus->readings[{0x20, 0x01}] = {0x00, 0x2d, 0xc0, 0x00};
        bus->readings[{0x30, 0x10}] = {0x00, 0x26, 0xc0, 0x00};
        // Taken before the move, which leaves the local pointer empty.
        bus_ = bus.get();
        system_ = CreateIPMSystemOn(std::move(bus));
        ASSERT_NE(nullptr, system_);
    }
    void TearDown() override { DestroyIPMSystem(system_); }

    FakeBus* bus_ = nullptr;
    CIPMSystemExport* system_ = nullptr;
};

TEST_F(SystemOnFakeBus, ObjectsFollowTheRepository) {
    ASSERT_EQ(0u, system_->Initialize());
    ASSERT_EQ(0u, system_->Initialize()) << "a second call changes nothing";
    EXPECT_EQ(7u, system_->GetSdrCount());
    ASSERT_EQ(2u, system_->GetPackageCount());
    EXPECT_EQ(nullptr, system_->GetPackageByIndex(2));
    CIPMPackageExport* bmc = system_->GetPackageByIndex(0);
    CIPMPackageExport* sat = system_->GetPackageByIndex(1);
    EXPECT_EQ(2u, bmc->GetSensorCount());
    EXPECT_EQ(1u, bmc->GetFruCount());
    EXPECT_EQ(nullptr, bmc->GetSensorByIndex(2));
    EXPECT_EQ(0x20u, bmc->GetController()->GetAddress());
    EXPECT_EQ(0x30u, sat->GetController()->GetAddress());
    EXPECT_EQ(bmc, system_->GetPackageByIndex(0)) << "objects stay put";

    GlobGetDeviceIdResponse id = bmc->GetController()->GetDeviceId();
    EXPECT_EQ(10, id.bVersion);
    id = sat->GetController()->GetDeviceId();
    EXPECT_EQ(9, id.bVersion);
    EXPECT_EQ(0x31, id.u.v09.deviceType);
    // back() is the latest request, so this check has to follow the call directly, before anything
    // else is sent.
    EXPECT_EQ(0x30, bus_->sent.back().bAddress) << "asked the satellite itself";

    SensorReadingStruct r;
    CSensorExport* satTemp = sat->GetSensorByIndex(0);
    ASSERT_EQ(0u, satTemp->GetReading(&r));
    EXPECT_EQ(0x26, r.tAnalog.bRawReading);
    EXPECT_EQ(0x30, bus_->sent.back().bAddress);
    EXPECT_EQ(Bytes{0x10}, bus_->sent.back().data);
    EXPECT_EQ(SYSMGMT_ERR_INVALID_ARGUMENT, satTemp->GetReading(nullptr));
    Sdr* sdr = satTemp->GetSdr();
    ASSERT_NE(nullptr, sdr);
    EXPECT_EQ(0x30, sdr->body.t10_01.sensorOwnerId);
    // Eight bytes are the length of the name; a terminator behind it is not assumed.
    EXPECT_EQ(0, std::memcmp(sdr->body.t10_01.name, "Sat Temp", 8));
    EXPECT_EQ(sdr, satTemp->GetSdr());

    // Board Health has no scripted answer: the controller's CBh comes back.
    EXPECT_EQ(SYSMGMT_ERR_COMPLETION_BASE | 0xcb, bmc->GetSensorByIndex(1)->GetReading(&r));
}

// GetConversion works from the record read at Initialize, so the test counts the requests sent
// before and after it.
TEST(SensorConversion, TheRecordsFactorsAndUnitsWithoutACommand) {
    FullSensor volts;
    volts.lun = 0x01;
    volts.number = 0x12;
    volts.units1 = 0x80;  // two's complement
    volts.unitsBase = 0x04;
    volts.m = 0x2a;
    // Two signed 4-bit numbers: Eh is -2 for R, 1h is 1 for B.
    volts.exponents = 0xe1;  // R = -2, B exponent = 1
    auto bus = std::make_unique<FakeBus>();
    bus->records = {MakeMcLocator(0x20, "BMC"), MakeFull(volts), MakeCompact(0x20, 0x04, 0xc0, 0x6f, "Board Health")};
    // An ID unlike the record's position (index 1), so that the two cannot be mixed up unnoticed.
    bus->records[1][0] = 7;
    FakeBus* pBus = bus.get();
    CIPMSystemExport* system = CreateIPMSystemOn(std::move(bus));
    ASSERT_NE(nullptr, system);
    ASSERT_EQ(0u, system->Initialize());
    const std::size_t nSent = pBus->sent.size();
    CIPMPackageExport* bmc = system->GetPackageByIndex(0);
    ASSERT_EQ(2u, bmc->GetSensorCount());

    SensorConversionStruct c;
    ASSERT_EQ(0u, bmc->GetSensorByIndex(0)->GetConversion(&c));
    EXPECT_EQ(7, c.wRecordId);
    EXPECT_EQ(0x20, c.bOwnerId);
    EXPECT_EQ(0x01, c.bOwnerLun);
    EXPECT_EQ(0x12, c.bSensorNumber);
    EXPECT_EQ(0x01, c.bReadingType);
    EXPECT_EQ(1, c.fConvertible);
    EXPECT_EQ(0x80, c.bUnits1);
    EXPECT_EQ(0x04, c.bUnitsBase);
    // The top two bits of units 1: 80h shifted right by 6 is 2.
    EXPECT_EQ(2, c.bAnalogDataFormat);
    EXPECT_EQ(0x2a, c.sM);
    EXPECT_EQ(0, c.sB);
    EXPECT_EQ(-2, c.cRExponent);
    EXPECT_EQ(1, c.cBExponent);

    // A compact record has no factors: its units and names alone.
    std::memset(&c, 0xa5, sizeof c);
    ASSERT_EQ(0u, bmc->GetSensorByIndex(1)->GetConversion(&c));
    EXPECT_EQ(0, c.fConvertible);
    EXPECT_EQ(0x04, c.bSensorNumber);
    EXPECT_EQ(0x6f, c.bReadingType);
    EXPECT_EQ(0, c.sM) << "cleared, not left over";
    EXPECT_EQ(SYSMGMT_ERR_INVALID_ARGUMENT, bmc->GetSensorByIndex(1)->GetConversion(nullptr));
    // Must come before the system is destroyed, since pBus points to the bus that the system
    // holds.
    EXPECT_EQ(nSent, pBus->sent.size()) << "no command for what the record holds";
    DestroyIPMSystem(system);
}

// Initialize and GetDeviceId throw a pointer to the exception; GetReading returns its code
// instead, and fills in the reading even then.
TEST_F(SystemOnFakeBus, FailuresAreThrownAsTheLibrarysException) {
    bus_->failAll = SYSMGMT_ERR_TIMEOUT;
    try {
        system_->Initialize();
        FAIL() << "no throw";
    } catch (CIPMExceptionExport* e) {
        EXPECT_EQ(SYSMGMT_ERR_TIMEOUT, e->GetErrorCode());
    }
    bus_->failAll = 0;
    // A failed Initialize does not count as done: the call after it reads the repository, where
    // one after a success would change nothing.
    ASSERT_EQ(0u, system_->Initialize()) << "a later attempt reads again";
    CIPMControllerExport* sat = system_->GetPackageByIndex(1)->GetController();
    // Six bytes, where even the version 9 layout needs seven. The same controller object gives a
    // new error after each change of the script, so a failure is not remembered.
    bus_->deviceIds[0x30] = {0x00, 0x31, 0x02, 0x01, 0x07, 0x02};  // one byte short
    EXPECT_EQ(SYSMGMT_ERR_BAD_RESPONSE, CaughtCode([&] { sat->GetDeviceId(); }));
    bus_->deviceIds[0x30] = {0xc9};
    EXPECT_EQ(SYSMGMT_ERR_COMPLETION_BASE | 0xc9, CaughtCode([&] { sat->GetDeviceId(); }));
    bus_->failAll = SYSMGMT_ERR_BRIDGE;
    EXPECT_EQ(SYSMGMT_ERR_BRIDGE, CaughtCode([&] { sat->GetDeviceId(); }));
    SensorReadingStruct r;
    EXPECT_EQ(SYSMGMT_ERR_BRIDGE, system_->GetPackageByIndex(1)->GetSensorByIndex(0)->GetReading(&r));
    EXPECT_EQ(SYSMGMT_READING_UNAVAILABLE, +r.ReadingType);
    EXPECT_EQ(0x01u, +r.SensorType);
}

// Refresh returns its error where Initialize throws, and a first successful Refresh stands in for
// Initialize.
TEST_F(SystemOnFakeBus, RefreshReplacesTheModelOnlyWhenTheReadSucceeds) {
    ASSERT_EQ(0u, system_->Refresh()) << "before Initialize, a read without a throw";
    ASSERT_EQ(0u, system_->Initialize()) << "and then nothing more to do";
    CIPMPackageExport* bmc = system_->GetPackageByIndex(0);
    CFruExport* fru = bmc->GetFruByIndex(0);
    ASSERT_NE(nullptr, fru);
    EXPECT_EQ(0x11, fru->GetLocator()->recordType);
    EXPECT_EQ(0x20u, fru->GetAddress());
    EXPECT_EQ(nullptr, bmc->GetFruByIndex(1));

    // A failed read leaves everything as it was, the objects included.
    bus_->getSdrCompletion = 0xc0;
    EXPECT_EQ(SYSMGMT_ERR_COMPLETION_BASE | 0xc0, system_->Refresh());
    EXPECT_EQ(7u, system_->GetSdrCount());
    // The same pointers as before the failure, so callers holding them can go on using them.
    EXPECT_EQ(bmc, system_->GetPackageByIndex(0));
    EXPECT_EQ(fru, bmc->GetFruByIndex(0));

    bus_->getSdrCompletion = 0;
    bus_->records.push_back(MakeCompact(0x20, 0x05, 0x01, 0x01, "Inlet Temp"));
    bus_->records.back()[0] = 8;
    // From here on the objects are fetched from the system again; bmc and fru belong to the model
    // that this call replaces.
    ASSERT_EQ(0u, system_->Refresh());
    EXPECT_EQ(8u, system_->GetSdrCount());
    ASSERT_EQ(2u, system_->GetPackageCount());
    EXPECT_EQ(3u, system_->GetPackageByIndex(0)->GetSensorCount());
    EXPECT_EQ(1u, system_->GetPackageByIndex(1)->GetFruCount());
}

// Nothing here registers, so creation gives null. The other tests get by without registration
// because CreateIPMSystemOn is handed its bus.
TEST(EntryPoints, RegistrationGatesCreation) {
    UnRegisterWithAPI();  // never registered: harmless
    UnRegisterWithAPI();
    EXPECT_EQ(nullptr, CreateIPMSystem());
    DestroyIPMSystem(nullptr);
}

TEST(ErrorNames, EveryCodeOfTheFamilyHasAName) {
    // Relies on the codes being consecutive from the first to SYSMGMT_ERR_CANCELLED; a gap would
    // fail here.
    for (std::uint32_t code = SYSMGMT_ERR_NOT_REGISTERED; code <= SYSMGMT_ERR_CANCELLED; ++code)
        EXPECT_NE(nullptr, SysMgmtErrorName(code)) << std::hex << code;
    EXPECT_STREQ("SYSMGMT_ERR_TIMEOUT", SysMgmtErrorName(SYSMGMT_ERR_TIMEOUT));
    EXPECT_STREQ("completion code C9h", SysMgmtErrorName(SYSMGMT_ERR_COMPLETION_BASE | 0xc9));
    EXPECT_EQ(nullptr, SysMgmtErrorName(0));
    EXPECT_EQ(nullptr, SysMgmtErrorName(0x00100012));
    // The bare number fixes the code's value, so a code inserted before it, which would shift it,
    // is noticed. A code added after it needs the loop's end and the last line changed.
    EXPECT_STREQ("SYSMGMT_ERR_CANCELLED", SysMgmtErrorName(0x0020000F));
    EXPECT_EQ(nullptr, SysMgmtErrorName(SYSMGMT_ERR_CANCELLED + 1));
}

}  // namespace
