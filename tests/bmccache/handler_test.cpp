// The request handler on every opcode and failure, the record conversion
// and the entity table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "fake_sysmgmt.h"
#include "ipmicachesvc.h"
#include "mock_sysmgmt.h"
#include "request_fields.h"

using ::testing::_;
using ::testing::DoAll;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::SetArgPointee;
using ::testing::StrictMock;
using ::testing::Throw;
using vantix_test::RequestOf;

namespace {

// Bytes the handler leaves alone keep this value.
constexpr unsigned char kUntouched = 0xEE;

// Sends one request through the service's own entry point. The whole response, header included, is
// filled with kUntouched first, so a test can tell a field the handler wrote from one it skipped.
ResponseBlock Handle(const RequestBlock& rq) {
    ResponseBlock rsp;
    std::memset(&rsp, kUntouched, sizeof(rsp));
    RequestHandler(rq, &rsp);
    return rsp;
}

// The same on gIpmiSystem with a FRU cache of the test's own, so that a
// test starts with none kept.
ResponseBlock HandleWith(FruCache& frus, const RequestBlock& rq) {
    ResponseBlock rsp;
    std::memset(&rsp, kUntouched, sizeof(rsp));
    HandleRequest(gIpmiSystem, frus, rq, &rsp);
    return rsp;
}

// The inventory's fields, in their order: what opcode 1 is answered from.
struct Inventory {
    Index nPackages = 0;
    Index nSDRs = 0;
    Index nFRUs = 0;
    Index nSensors = 0;
    Index version = 0;
    Byte bFWRev1 = 0;
    Byte bFWRev2 = 0;
    Byte bDevRev = 0;
};

// Puts an inventory into gIpmiSystem for as long as it lives and the one it
// found back when it goes, so that no test's inventory reaches the next.
// The system object behind it stays as it is.
class ScopedInventory {
public:
    // saved_ is initialised from Current() before the body runs Put, so what is saved is the old
    // inventory and not the new one. Copying is ruled out because a second owner would put the old
    // values back twice.
    explicit ScopedInventory(const Inventory& inventory) : saved_(Current()) { Put(inventory); }
    ~ScopedInventory() { Put(saved_); }
    ScopedInventory(const ScopedInventory&) = delete;
    ScopedInventory& operator=(const ScopedInventory&) = delete;

private:
    // The values are matched to Inventory's fields by position, so this list must keep the order
    // in which the struct declares them. A new field has to be added here, in Put and in Inventory
    // together.
    static Inventory Current() {
        return {gIpmiSystem.nPackages, gIpmiSystem.nSDRs,   gIpmiSystem.nFRUs,   gIpmiSystem.nSensors,
                gIpmiSystem.version,   gIpmiSystem.bFWRev1, gIpmiSystem.bFWRev2, gIpmiSystem.bDevRev};
    }
    static void Put(const Inventory& i) {
        gIpmiSystem.nPackages = i.nPackages;
        gIpmiSystem.nSDRs = i.nSDRs;
        gIpmiSystem.nFRUs = i.nFRUs;
        gIpmiSystem.nSensors = i.nSensors;
        gIpmiSystem.version = i.version;
        gIpmiSystem.bFWRev1 = i.bFWRev1;
        gIpmiSystem.bFWRev2 = i.bFWRev2;
        gIpmiSystem.bDevRev = i.bDevRev;
    }

    Inventory saved_;
};

// gIpmiSystem is brought up once on a system double that every test then
// programs afresh, with the inventory of one package that start-up took.
class HandlerTest : public ::testing::Test {
protected:
    // Runs before the first test of the suite. The null check keeps a repeated run from building a
    // second double. The two counts must be programmed before InitSystem, because start-up takes
    // the inventory from them, and g_create is set only around that call so that no later start-up
    // picks up this double.
    static void SetUpTestSuite() {
        if (system_ == nullptr) {
            system_ = new NiceMock<MockSystem>;  // outlives gIpmiSystem's teardown
            testing::Mock::AllowLeak(system_);
            ON_CALL(*system_, GetPackageCount()).WillByDefault(Return(1));
            ON_CALL(*system_, GetSdrCount()).WillByDefault(Return(1));
            fakelib::g_create = [] { return system_; };
            ASSERT_EQ(gIpmiSystem.InitSystem(), 0u);
            fakelib::g_create = nullptr;
        }
    }
    // Clearing comes first because it wipes the defaults along with the expectations. Among
    // matching ON_CALLs the latest wins, so each catch-all that returns null has to stand before
    // the line for the one index that exists: package 0 and sensor 3. Any other index then behaves
    // as missing.
    void SetUp() override {
        ASSERT_EQ(gIpmiSystem.GetSystem(), system_);
        testing::Mock::VerifyAndClear(system_);
        ON_CALL(*system_, GetPackageByIndex(_)).WillByDefault(Return(nullptr));
        ON_CALL(*system_, GetPackageByIndex(0)).WillByDefault(Return(&package));
        ON_CALL(package, GetSensorCount()).WillByDefault(Return(7));
        ON_CALL(package, GetFruCount()).WillByDefault(Return(2));
        ON_CALL(package, GetController()).WillByDefault(Return(&controller));
        ON_CALL(package, GetSensorByIndex(_)).WillByDefault(Return(nullptr));
        ON_CALL(package, GetSensorByIndex(3)).WillByDefault(Return(&sensor));
        // Wider than the byte that travels: the package answer carries only the low byte, 0x34.
        ON_CALL(controller, GetAddress()).WillByDefault(Return(0x1234));
        // The arguments after the layout number 10 are what the version text is made from: 1, 0x02
        // and 0x15 become "B.02.15".
        ON_CALL(controller, GetDeviceId()).WillByDefault(Return(DeviceId(10, 1, 0x02, 0x15)));
    }
    // The system double is never destroyed, so its expectations have to be verified here. Clearing
    // also drops the defaults that point at this fixture's package, which is gone once the test
    // ends.
    void TearDown() override { testing::Mock::VerifyAndClear(system_); }

    static NiceMock<MockSystem>* system_;
    NiceMock<MockPackage> package;
    NiceMock<MockController> controller;
    NiceMock<MockSensor> sensor;
    // The exception the mocks throw by pointer. As a member it outlives the request that throws
    // it, and its code 0x002100C9 is the status the tests then expect in the answer.
    fakelib::TestException failure{0x002100C9};
    // Gives each test the same starting inventory. A test that needs another one declares its own
    // ScopedInventory, which is destroyed earlier and so puts this one back before this one
    // restores what came before it.
    ScopedInventory inventory{{.nPackages = 1, .nSDRs = 1}};
};
NiceMock<MockSystem>* HandlerTest::system_ = nullptr;

// Opcode 1 is answered from the fields of gIpmiSystem alone. The answer is 16 bytes, so the cases
// stand on both sides of that limit: 15 fails and comes back with cbData 15, 16 passes, and larger
// limits still give cbData 16.
TEST_F(HandlerTest, IpmiInfoComesFromTheInventoryAndTheSizeCheck) {
    ScopedInventory taken({.nPackages = 3,
                           .nSDRs = 44,
                           .nFRUs = 5,
                           .nSensors = 40,
                           .version = 0x10A,  // only its low byte travels
                           .bFWRev1 = 0x82,
                           .bFWRev2 = 0x15,
                           .bDevRev = 0x01});
    // No library call at all: any would be an unexpected call on the system.
    EXPECT_CALL(*system_, GetPackageByIndex(_)).Times(0);
    struct Case {
        Index cbMaxSize;
        ErrorType status;
        Index cbData;
    } cases[] = {
        {0, ERR_BUFFER_TOO_SMALL, 0}, {15, ERR_BUFFER_TOO_SMALL, 15}, {16, 0, 16}, {41, 0, 16},
        {0xFFFFFFFF, 0, 16},  // a signed comparison would call this too small
        {0x80000000, 0, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cbMaxSize " << c.cbMaxSize);
        ResponseBlock rsp = Handle(RequestOf({.opCode = OP_GET_IPMI_INFO, .cbMaxSize = c.cbMaxSize}));
        // Four untouched bytes of 0xEE read as one 32-bit value.
        EXPECT_EQ(rsp.opCode, 0xEEEEEEEEu) << "the handler never sets opCode";
        EXPECT_EQ(rsp.status, c.status);
        EXPECT_EQ(rsp.cbData, c.cbData);
        // The answer stays whole even when it was too large.
        const IpmiInfoType& info = rsp.data.IpmiData;
        EXPECT_EQ(info.bVersion, 0x0A);
        EXPECT_EQ(info.bFWRev1, 0x82);
        EXPECT_EQ(info.bFWRev2, 0x15);
        EXPECT_EQ(info.bDevRev, 0x01);
        EXPECT_EQ(info.nPackages, 3u);
        EXPECT_EQ(info.nSensors, 40u);
        EXPECT_EQ(info.nFRUs, 5u);
        // The header of opCode, status and cbData takes 12 bytes and the info 16, so this is the
        // first byte after the answer. It must still hold the fill, which shows that nothing was
        // written past the info's end.
        EXPECT_EQ(reinterpret_cast<const unsigned char*>(&rsp)[12 + 16], kUntouched);
    }
}

// The package answer is 29 bytes. A limit of 29 is met exactly; with 28 the status turns into
// ERR_BUFFER_TOO_SMALL and cbData is lowered to the caller's limit.
TEST_F(HandlerTest, PackageInfoAnswer) {
    ResponseBlock rsp = Handle(RequestOf({.opCode = OP_GET_PACKAGE_INFO, .cbMaxSize = 29}));
    EXPECT_EQ(rsp.status, 0u);
    EXPECT_EQ(rsp.cbData, 29u);
    EXPECT_EQ(rsp.data.PkgData.nSensors, 7u);
    EXPECT_EQ(rsp.data.PkgData.nFRUs, 2u);
    EXPECT_EQ(rsp.data.PkgData.bAddr, 0x34);
    EXPECT_STREQ(rsp.data.PkgData.szFWVersion, "B.02.15");

    rsp = Handle(RequestOf({.opCode = OP_GET_PACKAGE_INFO, .cbMaxSize = 28}));
    EXPECT_EQ(rsp.status, ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(rsp.cbData, 28u);
}

// The cases fix the order in which the handler fills the answer: the two counts, then the
// controller's address, then the version text. A failure stops at its own step and leaves the
// earlier fields in place, so a missing controller still gives counts, and a throwing device ID
// query gives counts and address.
TEST_F(HandlerTest, PackageInfoFailuresKeepWhatWasFilled) {
    struct Case {
        const char* what;
        Index iPackage;
        bool controller;
        bool deviceIdThrows;
        ErrorType status;
        bool countsFilled, addrFilled;
    } cases[] = {
        {"no such package", 5, true, false, ERR_NO_PACKAGE, false, false},
        {"no controller", 0, false, false, ERR_NO_CONTROLLER, true, false},
        {"device ID throws", 0, true, true, 0x002100C9, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set on each round so that the null controller of the second case does not carry over
        // into the third. The throwing device ID below is not taken back, so its case has to stay
        // last unless a reset is added.
        ON_CALL(package, GetController()).WillByDefault(Return(c.controller ? &controller : nullptr));
        if (c.deviceIdThrows)
            ON_CALL(controller, GetDeviceId()).WillByDefault(Throw(static_cast<CIPMExceptionExport*>(&failure)));
        // cbMaxSize 0: a failure skips the size check.
        ResponseBlock rsp = Handle(RequestOf({.opCode = OP_GET_PACKAGE_INFO, .cbMaxSize = 0, .iPackage = c.iPackage}));
        EXPECT_EQ(rsp.status, c.status);
        EXPECT_EQ(rsp.cbData, 29u);
        // Unfilled counts hold 0xEEEEEEEE, which can equal neither 7 nor 2, so the comparison is
        // false exactly when the counts were not written as expected.
        EXPECT_EQ(rsp.data.PkgData.nSensors == 7u && rsp.data.PkgData.nFRUs == 2u, c.countsFilled);
        EXPECT_EQ(rsp.data.PkgData.bAddr, c.addrFilled ? 0x34 : kUntouched);
        EXPECT_EQ(static_cast<unsigned char>(rsp.data.PkgData.szFWVersion[0]), kUntouched);
    }
}

// A device ID of layout 8 is no failure: the status is 0 and the counts and address are filled,
// but the version text keeps whatever the buffer held. A caller therefore can't take success as
// proof that szFWVersion was written, and has to clear the buffer beforehand if it wants to tell.
TEST_F(HandlerTest, PackageInfoBelowLayout9LeavesTheTextUnwritten) {
    ON_CALL(controller, GetDeviceId()).WillByDefault(Return(DeviceId(8, 1, 0x02, 0x15)));
    ResponseBlock rsp = Handle(RequestOf({.opCode = OP_GET_PACKAGE_INFO}));
    EXPECT_EQ(rsp.status, 0u);
    EXPECT_EQ(rsp.data.PkgData.bAddr, 0x34);
    EXPECT_EQ(rsp.data.PkgData.nSensors, 7u);
    for (char ch : rsp.data.PkgData.szFWVersion) EXPECT_EQ(static_cast<unsigned char>(ch), kUntouched);
}

// A reading is passed on as the sensor filled it, in 26 bytes. The values set here differ from the
// 0xEE fill, so a field left out of the copy would show.
TEST_F(HandlerTest, SensorReading) {
    SensorReadingStruct reading{};
    reading.ReadingType = SYSMGMT_READING_ANALOG;
    reading.SensorType = 1;
    reading.tAnalog.bRawReading = 0x19;
    reading.tAnalog.rConvertedReading = 25.5;
    EXPECT_CALL(sensor, GetReading(_)).WillOnce(DoAll(SetArgPointee<0>(reading), Return(0)));
    ResponseBlock rsp = Handle(RequestOf({.opCode = OP_GET_SENSOR_READING, .cbMaxSize = 26, .iUnit = 3}));
    EXPECT_EQ(rsp.status, 0u);
    EXPECT_EQ(rsp.cbData, 26u);
    const SensorReadingStruct got = rsp.data.tReadings;
    EXPECT_EQ(got.ReadingType, reading.ReadingType);
    EXPECT_EQ(got.SensorType, reading.SensorType);
    EXPECT_EQ(got.tAnalog.bRawReading, 0x19);
    const double converted = got.tAnalog.rConvertedReading;  // packed: copied, not bound
    EXPECT_EQ(converted, 25.5);

    // The newer expectation is tried first, so this second request does not count against the
    // earlier one, which is already used up. The mock fills nothing this time, since only the size
    // check matters.
    EXPECT_CALL(sensor, GetReading(_)).WillOnce(Return(0));
    rsp = Handle(RequestOf({.opCode = OP_GET_SENSOR_READING, .cbMaxSize = 25, .iUnit = 3}));
    EXPECT_EQ(rsp.status, ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(rsp.cbData, 25u);
}

// Sensor requests report a missing package, a missing sensor and a missing record alike as
// ERR_NO_SENSOR. A status the sensor returns, such as 0x00200008, is handed on unchanged, and a
// thrown exception becomes its own code. In each case cbData stays at the full size of that
// opcode's answer.
TEST_F(HandlerTest, SensorOpcodeFailures) {
    struct Case {
        const char* what;
        // Package 9 and sensors 0 and 4 do not exist in the fixture; only package 0 with sensor 3
        // leads to the mock sensor.
        Index opCode, iPackage, iUnit;
        // 0 none, 1 reading fails, 2 no record, 3 reading throws, 4 record throws, 5 lookup throws,
        // 6 conversion throws
        int fault;
        ErrorType status;
        Index cbData;
    } cases[] = {
        {"reading: no package", OP_GET_SENSOR_READING, 9, 3, 0, ERR_NO_SENSOR, 26},
        {"reading: no sensor", OP_GET_SENSOR_READING, 0, 4, 0, ERR_NO_SENSOR, 26},
        {"reading fails", OP_GET_SENSOR_READING, 0, 3, 1, 0x00200008, 26},
        {"reading throws", OP_GET_SENSOR_READING, 0, 3, 3, 0x002100C9, 26},
        {"reading: lookup throws", OP_GET_SENSOR_READING, 0, 3, 5, 0x002100C9, 26},
        {"record: no package", OP_GET_SENSOR_SDR, 9, 3, 0, ERR_NO_SENSOR, 41},
        {"record: no sensor", OP_GET_SENSOR_SDR, 0, 0, 0, ERR_NO_SENSOR, 41},
        {"record: none", OP_GET_SENSOR_SDR, 0, 3, 2, ERR_NO_SENSOR, 41},
        {"record throws", OP_GET_SENSOR_SDR, 0, 3, 4, 0x002100C9, 41},
        {"package: lookup throws", OP_GET_PACKAGE_INFO, 0, 0, 5, 0x002100C9, 29},
        {"conversion: no package", OP_GET_SENSOR_FACTORS, 9, 3, 0, ERR_NO_SENSOR, 18},
        {"conversion: no sensor", OP_GET_SENSOR_FACTORS, 0, 4, 0, ERR_NO_SENSOR, 18},
        {"conversion throws", OP_GET_SENSOR_FACTORS, 0, 3, 6, 0x002100C9, 18},
    };
    // Throw keeps the static type of its argument, so the pointer is held as the library's
    // exception type and not as the test's derived one.
    CIPMExceptionExport* pFailure = &failure;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::Mock::VerifyAndClearExpectations(&sensor);
        // The defaults pile up across rounds and the latest one wins, so the lookup, the reading
        // and the record are set to plain answers before the round's fault is laid over them.
        // Without this, the lookup that throws for fault 5 would also spoil the conversion cases
        // that follow. GetConversion has no such reset, which works because fault 6 is the last
        // row.
        ON_CALL(*system_, GetPackageByIndex(0)).WillByDefault(Return(&package));
        ON_CALL(sensor, GetReading(_)).WillByDefault(Return(c.fault == 1 ? 0x00200008 : 0));
        ON_CALL(sensor, GetSdr()).WillByDefault(Return(nullptr));
        if (c.fault == 3) ON_CALL(sensor, GetReading(_)).WillByDefault(Throw(pFailure));
        if (c.fault == 4) ON_CALL(sensor, GetSdr()).WillByDefault(Throw(pFailure));
        if (c.fault == 6) ON_CALL(sensor, GetConversion(_)).WillByDefault(Throw(pFailure));
        if (c.fault == 5) ON_CALL(*system_, GetPackageByIndex(0)).WillByDefault(Throw(pFailure));
        // With a limit of 0, a size check that ran would replace the expected status with
        // ERR_BUFFER_TOO_SMALL and set cbData to 0. Seeing the original values shows that it was
        // skipped.
        ResponseBlock rsp =
            Handle(RequestOf({.opCode = c.opCode, .cbMaxSize = 0, .iPackage = c.iPackage, .iUnit = c.iUnit}));
        EXPECT_EQ(rsp.status, c.status);
        EXPECT_EQ(rsp.cbData, c.cbData) << "a failure keeps its opcode's size, with no size check";
    }
}

// Opcode 12 converts the sensor's record into a PipeSDR of 41 bytes. For version 0x51 it still
// answers success, but fills only the header fields, so the sensor number is 0.
TEST_F(HandlerTest, SensorRecord) {
    Sdr sdr{};
    sdr.recordId = 0x0102;
    sdr.sdrVersion = 0x51;
    sdr.recordType = 1;
    sdr.body.t10_01.sensorNumber = 0x44;
    ON_CALL(sensor, GetSdr()).WillByDefault(Return(&sdr));
    ResponseBlock rsp = Handle(RequestOf({.opCode = OP_GET_SENSOR_SDR, .cbMaxSize = 41, .iUnit = 3}));
    EXPECT_EQ(rsp.status, 0u);
    EXPECT_EQ(rsp.cbData, 41u);
    EXPECT_EQ(rsp.data.tSdr.recordId, 0x0102);
    EXPECT_EQ(rsp.data.tSdr.sensorNumber, 0) << "version 0x51 fills only the header";
    // The mock returns a pointer to this same object, so changing the version here is enough for
    // the next request to see a record that is converted in full.
    sdr.sdrVersion = 0x01;
    rsp = Handle(RequestOf({.opCode = OP_GET_SENSOR_SDR, .cbMaxSize = 40, .iUnit = 3}));
    EXPECT_EQ(rsp.status, ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(rsp.cbData, 40u);
    // The sensor number is there although the status says the buffer is too small: the conversion
    // runs first, and the size check changes only status and cbData.
    EXPECT_EQ(rsp.data.tSdr.sensorNumber, 0x44);
}

// The conversion factors go from the sensor to the response byte for byte. The handler needs
// neither the controller's device ID nor a reading for them, and the two expectations of zero
// calls hold it to that.
TEST_F(HandlerTest, SensorConversionIsTheLibrarysAnswerWholeAndAsksNoController) {
    SensorConversionStruct c{};
    c.wRecordId = 0x0102;
    c.bOwnerId = 0x30;
    c.bSensorNumber = 0x10;
    c.bReadingType = 0x01;
    c.fConvertible = 1;
    c.bUnitsBase = 1;
    // Both values need more than eight bits, and this one is negative too, so a copy that narrowed
    // the field or lost the sign would fail the comparison below.
    c.sM = -300;
    c.sB = 511;
    c.cRExponent = -2;
    c.cBExponent = 3;
    EXPECT_CALL(sensor, GetConversion(_)).WillOnce(DoAll(SetArgPointee<0>(c), Return(0)));
    EXPECT_CALL(controller, GetDeviceId()).Times(0);
    EXPECT_CALL(sensor, GetReading(_)).Times(0);
    ResponseBlock rsp = Handle(RequestOf({.opCode = OP_GET_SENSOR_FACTORS, .cbMaxSize = 41, .iUnit = 3}));
    EXPECT_EQ(rsp.status, 0u);
    EXPECT_EQ(rsp.cbData, sizeof(SensorConversionStruct));
    EXPECT_EQ(std::memcmp(&rsp.data, &c, sizeof c), 0) << "every field, signed ones included, as the library gave it";

    EXPECT_CALL(sensor, GetConversion(_)).WillOnce(Return(0));
    // The answer is 18 bytes, so 17 is the largest limit that still fails.
    rsp = Handle(RequestOf({.opCode = OP_GET_SENSOR_FACTORS, .cbMaxSize = 17, .iUnit = 3}));
    EXPECT_EQ(rsp.status, ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(rsp.cbData, 17u);
}

TEST_F(HandlerTest, SensorRecordOfEveryVersion) {
    // Opcode 13: what 12 answers, and the version 0x51 record as well.
    Sdr sdr{};
    sdr.recordId = 0x0102;
    sdr.recordType = 1;
    sdr.body.t10_01.sensorNumber = 0x44;
    ON_CALL(sensor, GetSdr()).WillByDefault(Return(&sdr));
    // The same record object is asked for under both versions, and both times every expected field
    // is the same. This is the difference from opcode 12, which leaves the sensor number at 0 for
    // version 0x51.
    for (std::uint8_t version : {0x01, 0x51}) {
        SCOPED_TRACE(int{version});
        sdr.sdrVersion = version;
        ResponseBlock rsp = Handle(RequestOf({.opCode = OP_GET_SENSOR_RECORD, .cbMaxSize = 41, .iUnit = 3}));
        EXPECT_EQ(rsp.status, 0u);
        EXPECT_EQ(rsp.cbData, 41u);
        EXPECT_EQ(rsp.data.tSdr.recordId, 0x0102);
        // The answer's version is 1 even for a record that came in as 0x51, since PipeSDR has one
        // layout and a reader needs no second case.
        EXPECT_EQ(rsp.data.tSdr.sdrVersion, 1);
        EXPECT_EQ(rsp.data.tSdr.sensorNumber, 0x44);
        rsp = Handle(RequestOf({.opCode = OP_GET_SENSOR_RECORD, .cbMaxSize = 40, .iUnit = 3}));
        EXPECT_EQ(rsp.status, ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(rsp.cbData, 40u);
    }
    // An unknown sensor and a sensor without a record both end in ERR_NO_SENSOR, as they do for
    // opcode 12.
    EXPECT_EQ(Handle(RequestOf({.opCode = OP_GET_SENSOR_RECORD, .cbMaxSize = 41, .iUnit = 99})).status, ERR_NO_SENSOR);
    ON_CALL(sensor, GetSdr()).WillByDefault(Return(nullptr));
    EXPECT_EQ(Handle(RequestOf({.opCode = OP_GET_SENSOR_RECORD, .cbMaxSize = 41, .iUnit = 3})).status, ERR_NO_SENSOR);
}

TEST_F(HandlerTest, UnservedOpcodesAnswerSuccessAndTouchNothing) {
    // Starts with the largest possible opcode and then adds each value below 0x100 that
    // IsServedOpcode denies, so the list follows by itself when a new opcode is served.
    std::vector<Index> unserved = {0xFFFFFFFFu};
    for (Index op = 0; op < 0x100; ++op)
        if (!IsServedOpcode(op)) unserved.push_back(op);
    for (Index op : unserved) {
        SCOPED_TRACE(op);
        ResponseBlock rsp;
        std::memset(&rsp, kUntouched, sizeof(rsp));
        // For an unserved opcode the handler sets the status and leaves cbData as it finds it,
        // which makes the caller's value an input to the size check: 10 passes under a limit of
        // 41, is lowered to 5 under a limit of 5, and 0 passes under a limit of 0.
        rsp.cbData = 10;
        RequestHandler(RequestOf({.opCode = op, .cbMaxSize = 41}), &rsp);
        EXPECT_EQ(rsp.status, 0u);
        EXPECT_EQ(rsp.cbData, 10u);
        // Starts at 12 to skip the header; the data behind it must be untouched to the last byte.
        for (size_t i = 12; i < sizeof(rsp); ++i) EXPECT_EQ(reinterpret_cast<unsigned char*>(&rsp)[i], kUntouched);
        // The size check compares with the cbData the caller passed.
        RequestHandler(RequestOf({.opCode = op, .cbMaxSize = 5}), &rsp);
        EXPECT_EQ(rsp.status, ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(rsp.cbData, 5u);
        rsp.cbData = 0;
        RequestHandler(RequestOf({.opCode = op, .cbMaxSize = 0}), &rsp);
        // Also shows that the status is written afresh, as the block still held
        // ERR_BUFFER_TOO_SMALL from the request before.
        EXPECT_EQ(rsp.status, 0u);
    }
    RequestHandler(RequestOf({.opCode = OP_GET_IPMI_INFO}), nullptr);  // returns, touching nothing
}

// HandleRequest takes the system and the FRU cache as arguments, so it can serve a second system
// beside gIpmiSystem. The sample system has other counts and another address than the fixture's
// mocks, so an answer taken from the wrong one would show.
TEST_F(HandlerTest, AnswersFromTheSystemItIsGiven) {
    // Another system than the service's own: its inventory, its packages,
    // its controllers; gIpmiSystem's is not asked.
    EXPECT_CALL(*system_, GetPackageByIndex(_)).Times(0);
    // Declared before the CIpmi that uses it, so that it is destroyed after it.
    std::unique_ptr<fakelib::FakeSystem> remote = fakelib::MakeSampleSystem();
    remote->packages[0]->controller.queryStatus = 0;
    fakelib::g_create = [&remote] { return remote.get(); };
    CIpmi other;
    ASSERT_EQ(other.InitSystem(), 0u);
    // The creator above holds a reference to a local variable, so it must not stay installed after
    // this start-up.
    fakelib::g_create = nullptr;
    FruCache frus;
    // Captures the cache by reference, so the requests below share it as requests to one service
    // would.
    auto handle = [&other, &frus](const RequestBlock& rq) {
        ResponseBlock rsp;
        std::memset(&rsp, kUntouched, sizeof(rsp));
        HandleRequest(other, frus, rq, &rsp);
        return rsp;
    };

    ResponseBlock rsp = handle(RequestOf({.opCode = OP_GET_IPMI_INFO}));
    EXPECT_EQ(rsp.status, 0u);
    EXPECT_EQ(rsp.data.IpmiData.nPackages, 2u);
    EXPECT_EQ(rsp.data.IpmiData.nSensors, 4u);
    rsp = handle(RequestOf({.opCode = OP_GET_PACKAGE_INFO, .iPackage = 1}));
    EXPECT_EQ(rsp.status, 0u);
    EXPECT_EQ(rsp.data.PkgData.bAddr, 0x30);
    rsp = handle(RequestOf({.opCode = OP_GET_SENSOR_READING, .iUnit = 2}));
    EXPECT_EQ(rsp.status, 0u);
    EXPECT_EQ(rsp.data.tReadings.tAnalog.bRawReading, 12);
    rsp = handle(RequestOf({.opCode = OP_GET_SENSOR_RECORD, .iUnit = 1}));
    EXPECT_EQ(rsp.data.tSdr.sensorNumber, 0x31);
    rsp = handle(RequestOf({.opCode = OP_GET_CHASSIS_STATUS}));
    EXPECT_EQ(rsp.status, 0u);
    EXPECT_EQ(rsp.cbData, sizeof(ChassisStatusStruct));
    // Its FRU device, read from the piece asked.
    rsp = handle(RequestOf({.opCode = OP_GET_FRU_INFO}));
    EXPECT_EQ(rsp.status, 0u);
    PipeFruInfo fru;
    // Copied out into a struct of its own type, because the response offers the FRU answer only as
    // raw data.
    std::memcpy(&fru, &rsp.data, sizeof fru);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fru.name), 8), "Main FRU");
    EXPECT_EQ(+fru.wAreaSize, 40);
    // The parameters are offset 32 and count 0, where 0 asks for as much as fits. The area has 40
    // bytes, so 8 are left, starting with the sample's byte 32.
    rsp = handle(RequestOf({.opCode = OP_READ_FRU_DATA, .params = {32, 0, 0}}));
    EXPECT_EQ(rsp.status, 0u);
    PipeFruData piece;
    std::memcpy(&piece, &rsp.data, sizeof piece);
    EXPECT_EQ(piece.cbCount, 8);
    EXPECT_EQ(piece.abData[0], 32);

    // A system that never came up has no package to answer from.
    CIpmi down;
    HandleRequest(down, frus, RequestOf({.opCode = OP_GET_PACKAGE_INFO}), &rsp);
    EXPECT_EQ(rsp.status, ERR_NO_PACKAGE);
    HandleRequest(down, frus, RequestOf({.opCode = OP_GET_SENSOR_READING}), &rsp);
    EXPECT_EQ(rsp.status, ERR_NO_SENSOR);
    HandleRequest(down, frus, RequestOf({.opCode = OP_GET_WATCHDOG_TIMER}), &rsp);
    EXPECT_EQ(rsp.status, ERR_NO_PACKAGE);
}

// ---- the controller's own questions ----

// One row per opcode of 14 to 19: the answer the controller gives, as
// bytes, and how many of them the response carries.
struct ControllerQuestion {
    const char* name;
    Index opCode;
    // The record ID for the event log entry; the other questions leave it 0.
    Index iUnit;
    std::vector<unsigned char> answer;
};

// Gives the raw bytes of a value, padding included, so that answers of different types fit in one
// table. It suits only plain structs whose bytes are their whole content.
template <typename T>
std::vector<unsigned char> BytesOf(const T& value) {
    const auto* pb = reinterpret_cast<const unsigned char*>(&value);
    return std::vector<unsigned char>(pb, pb + sizeof(value));
}

// Builds one answer for each question, with values that differ from the 0xEE fill in the fields it
// sets. Each struct is zeroed first, so that the bytes compared later are all defined.
std::vector<ControllerQuestion> ControllerQuestions() {
    DeviceInfoStruct info{};
    info.bDeviceId = 0x20;
    info.dwManufacturerId = 0x0B7A1D;
    info.wProductId = 0x0421;
    info.fAuxRevisionPresent = 1;
    info.abAuxRevision[3] = 0x07;
    ChassisStatusStruct chassis{};
    chassis.fPowerOn = 1;
    chassis.bRestorePolicy = SYSMGMT_RESTORE_PREVIOUS;
    chassis.fCoolingFault = 1;
    SelInfoStruct sel{};
    sel.wEntries = 500;
    sel.wFreeBytes = 0x1234;
    sel.dwLastAddition = 0x5E0F1A2B;
    SelEntryStruct entry{};
    entry.wNextRecordId = 0x0102;
    // Each record byte gets its own value from 0xA0 upwards, so a record copied from a shifted
    // position would not compare equal.
    for (size_t i = 0; i < sizeof(entry.abRecord); ++i) entry.abRecord[i] = static_cast<std::uint8_t>(0xA0 + i);
    PowerReadingStruct power{};
    power.wCurrentWatts = 240;
    power.dwPeriodMs = 60000;
    power.fMeasurementActive = 1;
    WatchdogTimerStruct watchdog{};
    watchdog.bTimerUse = SYSMGMT_WATCHDOG_USE_SMS_OS;
    watchdog.wInitialCountdown = 3000;
    watchdog.wPresentCountdown = 2999;
    return {{"device info", OP_GET_DEVICE_INFO, 0, BytesOf(info)},
            {"chassis status", OP_GET_CHASSIS_STATUS, 0, BytesOf(chassis)},
            {"event log info", OP_GET_SEL_INFO, 0, BytesOf(sel)},
            {"event log entry", OP_GET_SEL_ENTRY, 0x0101, BytesOf(entry)},
            {"power reading", OP_GET_POWER_READING, 0, BytesOf(power)},
            {"watchdog timer", OP_GET_WATCHDOG_TIMER, 0, BytesOf(watchdog)}};
}

// Lets every question of the mock controller answer status with the bytes
// of answer (whichever record it fills); the event log entry only for
// record ID 0x0101.
void AnswerEveryQuestion(NiceMock<MockController>& c, const std::vector<unsigned char>& answer, std::uint32_t status) {
    // One generic action serves all the record types, as the type of p decides how much room there
    // is. The smaller of the two sizes is copied, because an answer built for one question is
    // installed for the others too and could be longer than their records. The action captures by
    // value, since the mock keeps it after this function returns.
    auto fill = [answer, status](auto* p) {
        std::memcpy(p, answer.data(), std::min(answer.size(), sizeof(*p)));
        return status;
    };
    ON_CALL(c, GetDeviceInfo(_)).WillByDefault(fill);
    ON_CALL(c, GetChassisStatus(_)).WillByDefault(fill);
    ON_CALL(c, GetSelInfo(_)).WillByDefault(fill);
    // The catch-all must come before the line for 0x0101, as the later default wins. Every other
    // record ID then fails with completion code CBh.
    ON_CALL(c, GetSelEntry(_, _)).WillByDefault(Return(0x002100CBu));
    ON_CALL(c, GetSelEntry(0x0101, _)).WillByDefault([fill](std::uint16_t, SelEntryStruct* p) { return fill(p); });
    ON_CALL(c, GetPowerReading(_)).WillByDefault(fill);
    ON_CALL(c, GetWatchdogTimer(_)).WillByDefault(fill);
}

TEST_F(HandlerTest, ControllerQuestionsHandTheAnswerOnWhole) {
    for (const ControllerQuestion& q : ControllerQuestions()) {
        SCOPED_TRACE(q.name);
        AnswerEveryQuestion(controller, q.answer, 0);
        // The exact size of the answer, taken from the table and not written out, so the limits
        // tried below follow each struct: cb passes and cb - 1 fails.
        const Index cb = static_cast<Index>(q.answer.size());
        ResponseBlock rsp = Handle(RequestOf({.opCode = q.opCode, .cbMaxSize = cb, .iUnit = q.iUnit}));
        EXPECT_EQ(rsp.status, 0u);
        EXPECT_EQ(rsp.cbData, cb);
        EXPECT_EQ(std::memcmp(&rsp.data, q.answer.data(), cb), 0);
        // One byte short: the size check, with the answer left whole.
        rsp = Handle(RequestOf({.opCode = q.opCode, .cbMaxSize = cb - 1, .iUnit = q.iUnit}));
        EXPECT_EQ(rsp.status, ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(rsp.cbData, cb - 1);
        EXPECT_EQ(std::memcmp(&rsp.data, q.answer.data(), cb), 0);
    }
}

// Three failures are tried for each question, each with a limit of 0: the controller refuses,
// package 1 does not exist, and the package has no controller. They must stay apart as three
// statuses, and none may fall into the size check.
TEST_F(HandlerTest, ControllerQuestionFailures) {
    for (const ControllerQuestion& q : ControllerQuestions()) {
        SCOPED_TRACE(q.name);
        const Index cb = static_cast<Index>(q.answer.size());
        AnswerEveryQuestion(controller, q.answer, SYSMGMT_ERR_NOT_SUPPORTED);
        // A failed question keeps its cbData and skips the size check.
        ResponseBlock rsp = Handle(RequestOf({.opCode = q.opCode, .cbMaxSize = 0, .iUnit = q.iUnit}));
        EXPECT_EQ(rsp.status, SYSMGMT_ERR_NOT_SUPPORTED);
        EXPECT_EQ(rsp.cbData, cb);
        rsp = Handle(RequestOf({.opCode = q.opCode, .cbMaxSize = 0, .iPackage = 1, .iUnit = q.iUnit}));
        EXPECT_EQ(rsp.status, ERR_NO_PACKAGE);
        EXPECT_EQ(rsp.cbData, cb);
        ON_CALL(package, GetController()).WillByDefault(Return(nullptr));
        rsp = Handle(RequestOf({.opCode = q.opCode, .cbMaxSize = 0, .iUnit = q.iUnit}));
        EXPECT_EQ(rsp.status, ERR_NO_CONTROLLER);
        EXPECT_EQ(rsp.cbData, cb);
        // Puts the controller back for the next question, which would otherwise fail on its first
        // request.
        ON_CALL(package, GetController()).WillByDefault(Return(&controller));
    }
    // An empty answer with status 0 makes the known entry succeed, so the error for entry 7 can
    // come only from the catch-all for unknown records.
    AnswerEveryQuestion(controller, {}, 0);
    EXPECT_EQ(Handle(RequestOf({.opCode = OP_GET_SEL_ENTRY, .iUnit = 7})).status, 0x002100CBu) << "no such entry";
    // A record ID is 16 bits: a larger one is no entry, and the controller is not asked.
    EXPECT_CALL(controller, GetSelEntry(_, _)).Times(0);
    // Cut to 16 bits, 0x10101 would become 0x0101, the one entry that exists. The range has to be
    // checked before the value is narrowed, or the caller would get another entry's data with a
    // status of success.
    EXPECT_EQ(Handle(RequestOf({.opCode = OP_GET_SEL_ENTRY, .iUnit = 0x10101})).status, ERR_NO_ENTRY);
}

// ---- FRU devices ----

// A locator record for device 1 of controller 0x20, named "Riser".
Sdr RiserLocator() {
    Sdr sdr{};
    sdr.recordId = 12;
    sdr.sdrVersion = 0x51;
    sdr.recordType = SDR_RECORD_FRU_LOCATOR;
    // The bytes behind the common record header. The tests expect 0x20 as address, 0x01 as device
    // ID, 0x80 as access byte, 0x10 as device type, 0x07 and 0x01 as entity and instance, and 0xc5
    // as type/length for a name of five characters.
    const std::uint8_t body[] = {0x20, 0x01, 0x80, 0x00, 0x00, 0x10, 0x00, 0x07,
                                 0x01, 0x00, 0xc5, 'R',  'i',  's',  'e',  'r'};
    std::memcpy(sdr.body.raw, body, sizeof(body));
    return sdr;
}

TEST_F(HandlerTest, FruInfoCarriesTheLocatorAndTheAreaInfo) {
    // Held by pointer so that the test can swap in an empty cache halfway through.
    auto frus = std::make_unique<FruCache>();
    // Hides the free function Handle within this test. It captures the pointer by reference, so
    // after the swap it works on the new cache.
    auto Handle = [&frus](const RequestBlock& rq) { return HandleWith(*frus, rq); };
    NiceMock<MockFru> fru;
    Sdr locator = RiserLocator();
    // Only index 1 gets a device. Index 0 falls to the mock's default of a null pointer, which the
    // checks at the end of the test use as the missing device.
    ON_CALL(package, GetFruByIndex(1)).WillByDefault(Return(&fru));
    ON_CALL(fru, GetFruDeviceId()).WillByDefault(Return(1));
    ON_CALL(fru, GetAddress()).WillByDefault(Return(0x20));
    ON_CALL(fru, GetLocator()).WillByDefault(Return(&locator));
    FruAreaInfoStruct area{};
    area.wSizeBytes = 0x128;
    area.fByWords = 1;
    // Allows a single call, so the second request below would fail the test if it went to the
    // device again. Reading the area itself is ruled out, because the info needs only its size and
    // access mode.
    EXPECT_CALL(fru, GetAreaInfo(_)).WillOnce(DoAll(SetArgPointee<0>(area), Return(0)));
    EXPECT_CALL(fru, ReadArea(_)).Times(0);
    ResponseBlock rsp = Handle(RequestOf({.opCode = OP_GET_FRU_INFO, .iUnit = 1}));
    EXPECT_EQ(rsp.status, 0u);
    EXPECT_EQ(rsp.cbData, sizeof(PipeFruInfo));
    PipeFruInfo info;
    std::memcpy(&info, &rsp.data, sizeof info);
    // The unary plus makes a copy: the macro takes its arguments by reference, and a field of a
    // packed struct can't be bound to one.
    EXPECT_EQ(+info.wRecordId, 12);
    EXPECT_EQ(info.bDeviceId, 1);
    EXPECT_EQ(info.bAddress, 0x20);
    EXPECT_EQ(info.bAccessLun, 0x80);
    EXPECT_EQ(info.bDeviceType, 0x10);
    EXPECT_EQ(info.bEntityId, 0x07);
    EXPECT_EQ(info.bEntityInstance, 0x01);
    EXPECT_EQ(info.nameTypeLength, 0xc5);
    EXPECT_EQ(std::memcmp(info.name, "Riser", 5), 0);
    // The outcome of asking for the area travels in this field, apart from the response's own
    // status, so a locator can be delivered even when the area can't be read.
    EXPECT_EQ(+info.dwAreaStatus, 0u);
    EXPECT_EQ(+info.wAreaSize, 0x128);
    EXPECT_EQ(info.fByWords, 1);
    // The info is kept: asked again, the controller is not.
    const ResponseBlock again = Handle(RequestOf({.opCode = OP_GET_FRU_INFO, .iUnit = 1}));
    EXPECT_EQ(std::memcmp(&again.data, &info, sizeof info), 0);
    // Drops the single-call expectation before the new one for the same method is set, and checks
    // here that it was met.
    testing::Mock::VerifyAndClearExpectations(&fru);

    // A device that cannot be asked is still named; the failure is its own,
    // and is not kept.
    frus = std::make_unique<FruCache>();
    // Two calls for two requests: a failed query is not kept, so a device that recovers is noticed
    // on the next request. The first answer is thrown away and the second one is checked.
    EXPECT_CALL(fru, GetAreaInfo(_)).Times(2).WillRepeatedly(Return(SYSMGMT_ERR_NOT_SUPPORTED));
    Handle(RequestOf({.opCode = OP_GET_FRU_INFO, .iUnit = 1}));
    rsp = Handle(RequestOf({.opCode = OP_GET_FRU_INFO, .iUnit = 1}));
    std::memcpy(&info, &rsp.data, sizeof info);
    EXPECT_EQ(rsp.status, 0u);
    EXPECT_EQ(+info.dwAreaStatus, SYSMGMT_ERR_NOT_SUPPORTED);
    EXPECT_EQ(+info.wAreaSize, 0);
    EXPECT_EQ(std::memcmp(info.name, "Riser", 5), 0);

    // Both FRU opcodes use ERR_NO_FRU for a missing device and for a missing package alike, unlike
    // the controller questions, which answer ERR_NO_PACKAGE for the latter.
    for (Index op : {OP_GET_FRU_INFO, OP_READ_FRU_DATA}) {
        EXPECT_EQ(Handle(RequestOf({.opCode = op, .iUnit = 0})).status, ERR_NO_FRU);
        EXPECT_EQ(Handle(RequestOf({.opCode = op, .iPackage = 1, .iUnit = 1})).status, ERR_NO_FRU);
    }
}

TEST_F(HandlerTest, FruDataComesInPiecesOfOneReadOfTheArea) {
    auto frus = std::make_unique<FruCache>();
    auto Handle = [&frus](const RequestBlock& rq) { return HandleWith(*frus, rq); };
    NiceMock<MockFru> fru;
    ON_CALL(package, GetFruByIndex(1)).WillByDefault(Return(&fru));
    // A piece carries at most 32 bytes, so 70 bytes make two full pieces and a rest of 6.
    std::vector<std::uint8_t> area(70);
    // The values run from 1 to 208 and don't repeat, so a piece taken from a wrong offset can't
    // match by chance.
    for (size_t i = 0; i < area.size(); ++i) area[i] = static_cast<std::uint8_t>(i * 3 + 1);
    // Asks for one piece and returns its status with a copy of the data. It also checks that
    // cbData is the full struct however few bytes the piece holds; the number of valid bytes is in
    // cbCount.
    auto piece = [&Handle](Index offset, Index count) {
        ResponseBlock rsp = Handle(RequestOf({.opCode = OP_READ_FRU_DATA, .iUnit = 1, .params = {offset, count, 0}}));
        EXPECT_EQ(rsp.cbData, sizeof(PipeFruData));
        PipeFruData d;
        std::memcpy(&d, &rsp.data, sizeof d);
        return std::make_pair(rsp.status, d);
    };
    // The first piece reads the area; the others, offset 0 again included,
    // come from that read.
    EXPECT_CALL(fru, ReadArea(_)).WillOnce(DoAll(SetArgPointee<0>(area), Return(0)));
    std::vector<std::uint8_t> got;
    // Count 0 means as much as possible. Offset 64 leaves 70 - 64 = 6 bytes, and offset 70, the
    // end, gives an empty piece with success. A count of 33 is held to 32. Offset 0x10000 must be
    // compared before it is cut to 16 bits, as it would otherwise read from 0 again; only the
    // echoed wOffset is cut.
    struct Case {
        Index offset, count;
        Byte cbExpected;
    } cases[] = {{0, 0, 32},      {32, 32, 32}, {64, 0, 6},   {70, 0, 0},
                 {0x10000, 0, 0}, {10, 5, 5},   {10, 33, 32}, {0, 0, 32}};
    // Takes the ID of the first piece, and the later ones are held to it. Equal IDs tell a client
    // that its pieces belong to one read of the area and can be joined.
    Word wReadId = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        auto [status, d] = piece(c.offset, c.count);
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(+d.wAreaSize, 70);
        EXPECT_EQ(+d.wOffset, c.offset & 0xFFFF);
        if (wReadId == 0) wReadId = d.wReadId;
        EXPECT_EQ(+d.wReadId, wReadId) << "one read";
        // Stops the test here on a mismatch, because the comparison below uses cbCount as its
        // length.
        ASSERT_EQ(d.cbCount, c.cbExpected);
        // An empty piece has nothing to compare, and for offset 0x10000 the pointer would lie far
        // outside the area.
        if (c.cbExpected != 0) {
            EXPECT_EQ(std::memcmp(d.abData, area.data() + c.offset, d.cbCount), 0);
        }
    }
    testing::Mock::VerifyAndClearExpectations(&fru);

    // Read again once forgotten (or expired), under another read ID; a
    // failed read is the answer's status, and the next piece reads again
    // rather than serve what failed.
    frus = std::make_unique<FruCache>();
    // The first read fails and the second succeeds without filling anything. With exactly two
    // calls allowed, the failure must lead to a new read, and the read that gave an empty area
    // must not be repeated.
    EXPECT_CALL(fru, ReadArea(_)).WillOnce(Return(SYSMGMT_ERR_COMPLETION_BASE | 0x81)).WillOnce(Return(0));
    EXPECT_EQ(piece(0, 0).first, SYSMGMT_ERR_COMPLETION_BASE | 0x81);
    // Asks at offset 32 on purpose: a new read has to start with whichever piece comes next, not
    // only with offset 0.
    auto [status, d] = piece(32, 0);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(+d.wAreaSize, 0) << "an empty area read";
    EXPECT_EQ(d.cbCount, 0);
}

// ---- record conversion ----

// An Sdr whose every byte is distinct, so that each PipeSDR byte names the
// record byte it came from.
Sdr PatternedSdr(std::uint8_t version, std::uint8_t type, size_t entityOffset) {
    Sdr sdr;
    auto* pb = reinterpret_cast<unsigned char*>(&sdr);
    // Byte i holds 0x80 + i, so byte 5 is 0x85. Version and type are set only after this loop,
    // which would otherwise overwrite them.
    for (size_t i = 0; i < sizeof(sdr); ++i) pb[i] = static_cast<unsigned char>(0x80 + i);
    sdr.sdrVersion = version;
    sdr.recordType = type;
    // Code 0x2F lies three rows into the group that starts at 0x2C with instance 1, which makes it
    // entity 0x0A, instance 4. An offset of 0 leaves the pattern as it is, for layouts that need
    // no conversion of the entity.
    if (entityOffset != 0) pb[entityOffset] = 0x2F;  // 0.9 power supply 4
    return sdr;
}

// Checks the conversion byte by byte against a map of offsets. In the 1.0 full layout, for
// example, PipeSDR byte 4 comes from record byte 5 and must be 0x85, while bytes 21 and 22 have no
// source there and must be zero.
TEST(BuildPipeSDR, FieldsComeFromTheirLayoutsOffsets) {
    // For each PipeSDR offset from 4 on: the Sdr offset its byte comes from,
    // 0 for a byte that stays zero, -1/-2 for the converted entity ID/instance.
    constexpr int Z = 0, E = -1, I = -2;
    struct Layout {
        const char* name;
        std::uint8_t version, type;
        size_t entityOffset;
        // One entry for each of the 41 bytes of a PipeSDR after the 4 header bytes, which are
        // checked by name.
        int from[37];
    };
    const Layout layouts[] = {
        {"1.0 full", 0x01, 1, 0, {5,  6,  7,  8,  9,  10, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, Z, Z,
                                  46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63}},
        {"1.0 compact", 0x01, 2, 0, {5,  6,  7,  8,  9,  10, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
                                     30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47}},
        {"0.9 full", 0x10, 1, 46, {5,  6,  7,  E,  I,  11, 13, 14, 15, 16, Z,  Z,  17, 18, 19, 20, 21, Z, Z,
                                   45, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63}},
        {"0.9 compact", 0x90, 2, 25, {5,  6,  7,  E,  I,  11, 15, 16, 17, 18, Z,  Z,  19, 20, 21, 22, 23, 13, 14,
                                      24, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42}},
    };
    // Opcode 13's conversion gives the same for these, and takes version
    // 0x51 records (IPMI 1.5 and 2.0) with the 1.0 positions they keep.
    std::vector<std::pair<Layout, ErrorType (*)(Sdr*, PipeSDR*)>> runs;
    for (const Layout& l : layouts) {
        runs.emplace_back(l, BuildPipeSDR);
        runs.emplace_back(l, BuildSensorRecord);
        if (l.version == 0x01) {
            Layout modern = l;
            modern.version = 0x51;
            runs.emplace_back(modern, BuildSensorRecord);
        }
    }
    for (const auto& run : runs) {
        const Layout& l = run.first;
        SCOPED_TRACE(testing::Message() << l.name << " as version " << int{l.version}
                                        << (run.second == BuildPipeSDR ? " by opcode 12" : " by opcode 13"));
        Sdr sdr = PatternedSdr(l.version, l.type, l.entityOffset);
        PipeSDR out;
        // The fill makes a byte that the conversion forgot differ from the expected zero.
        std::memset(&out, 0xEE, sizeof(out));
        ASSERT_EQ(run.second(&sdr, &out), 0u);
        EXPECT_EQ(out.recordId, sdr.recordId);
        // Version and length are fixed values in the output and do not come from the record, whose
        // own bytes hold the pattern or another version.
        EXPECT_EQ(out.sdrVersion, 1);
        EXPECT_EQ(out.recordLength, 17);
        const auto* pIn = reinterpret_cast<const unsigned char*>(&sdr);
        const auto* pOut = reinterpret_cast<const unsigned char*>(&out);
        for (size_t i = 4; i < sizeof(out); ++i) {
            int from = l.from[i - 4];
            // The two markers stand for the converted values of code 0x2F, Z for zero, and any
            // other number is looked up in the patterned record.
            unsigned expected = from == E ? 0x0A : from == I ? 4 : from == Z ? 0 : pIn[from];
            EXPECT_EQ(pOut[i], expected) << "PipeSDR byte " << i;
        }
    }
}

// A version or type without a known layout is no error: the status is 0, and the output has the
// record ID, version 1, length 17 and zeros in the rest. A caller can't tell from the status that
// nothing more was converted.
TEST(BuildPipeSDR, UnknownVersionsAndTypesFillOnlyTheHeader) {
    struct Case {
        std::uint8_t version, type;
        // Set for version 0x51 with types 1 and 2, where the two functions differ; the check of
        // BuildSensorRecord is skipped for them.
        bool fOpcode12Only;  // opcode 13 converts it
    } cases[] = {
        {0x51, 1, true},     {0x51, 2, true},     {0x02, 1, false}, {0x00, 1, false}, {0x01, 0x11, false},
        {0x51, 0x12, false}, {0x10, 0x11, false}, {0x01, 3, false}, {0x90, 0, false}, {0x50, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << int(c.version) << " type " << int(c.type));
        Sdr sdr = PatternedSdr(c.version, c.type, 0);
        PipeSDR out;
        if (!c.fOpcode12Only) {
            std::memset(&out, 0xEE, sizeof(out));
            EXPECT_EQ(BuildSensorRecord(&sdr, &out), 0u);
            // Comparing the whole struct against a zeroed one with three fields set proves that
            // the bytes after the header were cleared, as the output started out full of 0xEE.
            PipeSDR expected{};
            expected.recordId = sdr.recordId;
            expected.sdrVersion = 1;
            expected.recordLength = 17;
            EXPECT_EQ(0, std::memcmp(&out, &expected, sizeof(out))) << "opcode 13";
        }
        std::memset(&out, 0xEE, sizeof(out));
        EXPECT_EQ(BuildPipeSDR(&sdr, &out), 0u);
        PipeSDR expected{};
        expected.recordId = sdr.recordId;
        expected.sdrVersion = 1;
        expected.recordLength = 17;
        EXPECT_EQ(0, std::memcmp(&out, &expected, sizeof(out)));
    }
}

// The null check comes before the output is cleared or given its header, so a caller's buffer
// keeps its content when there is no record.
TEST(BuildPipeSDR, NullRecordLeavesTheOutputAlone) {
    PipeSDR out;
    std::memset(&out, 0xEE, sizeof(out));
    EXPECT_EQ(BuildPipeSDR(nullptr, &out), ERR_NO_SENSOR);
    EXPECT_EQ(BuildSensorRecord(nullptr, &out), ERR_NO_SENSOR);
    for (size_t i = 0; i < sizeof(out); ++i) EXPECT_EQ(reinterpret_cast<unsigned char*>(&out)[i], 0xEE);
}

// The instance of a code without a row is zero as well, not a leftover of the raw byte. 0x05 lies
// in a gap between two groups and 0x84 is the first code past the last one, while 0x01 and 0x2F
// have rows and show that the lookup still works.
TEST(BuildPipeSDR, EntityWithoutARowStaysZero) {
    struct Case {
        std::uint8_t entity09, entity10, instance;
    } cases[] = {
        {0x01, 0x07, 0}, {0x2F, 0x0A, 4}, {0x05, 0, 0}, {0x00, 0, 0}, {0x84, 0, 0}, {0xFF, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.entity09));
        for (std::uint8_t type : {1, 2}) {
            Sdr sdr = PatternedSdr(0x10, type, 0);
            auto* pb = reinterpret_cast<unsigned char*>(&sdr);
            // The entity code sits at byte 46 of a full 0.9 record and at byte 25 of a compact
            // one, the same offsets as in the layouts above.
            pb[type == 1 ? 46 : 25] = c.entity09;
            PipeSDR out;
            BuildPipeSDR(&sdr, &out);
            EXPECT_EQ(out.entityId, c.entity10);
            EXPECT_EQ(out.entityInstance, c.instance);
        }
    }
}

// ---- entity table ----

TEST(EntityTable, AllRowsAndGaps) {
    // The groups: first 0.9 code, row count, 1.0 entity, first instance.
    struct Group {
        // Codes and instances both count up by one within a group, so four numbers describe all
        // its rows.
        int first, count, entity10, instance;
    } groups[] = {
        {0x00, 1, 0x00, 0}, {0x01, 1, 0x07, 0},  {0x02, 3, 0x07, 2}, {0x08, 4, 0x10, 1}, {0x10, 4, 0x09, 1},
        {0x18, 4, 0x03, 1}, {0x20, 4, 0x08, 1},  {0x28, 4, 0x0F, 1}, {0x2C, 8, 0x0A, 1}, {0x34, 4, 0x15, 1},
        {0x3C, 4, 0x14, 1}, {0x44, 4, 0x06, 1},  {0x4C, 4, 0x17, 1}, {0x54, 4, 0x0C, 1}, {0x5C, 4, 0x16, 1},
        {0x64, 4, 0x0B, 1}, {0x6C, 16, 0x04, 1}, {0x7C, 8, 0x05, 1},
    };
    std::set<int> mapped;
    Index row = 0;
    for (const Group& g : groups) {
        // row runs on across the groups and is not reset, so the table must hold its rows in
        // exactly this order, without gaps or extras between them.
        for (int k = 0; k < g.count; ++k, ++row) {
            const int code = g.first + k;
            // Stops before the table is read past its end if the groups describe more rows than it
            // has.
            ASSERT_LT(row, kEntityConvertRows);
            EXPECT_EQ(gEntityConvertTable[row].entityId09, code) << "row " << row;
            Byte entity = 0xEE, instance = 0xEE;
            GetEntity10(static_cast<Byte>(code), &entity, &instance);
            EXPECT_EQ(entity, g.entity10) << "code " << code;
            // The third row of the group at 0x02, for instance, is code 0x04 with instance 2 + 2 =
            // 4.
            EXPECT_EQ(instance, g.instance + k) << "code " << code;
            mapped.insert(code);
        }
    }
    // The counts of the groups add up to 85.
    EXPECT_EQ(row, 85u);
    // The other 171 codes have no row. For these GetEntity10 must write neither output, so a
    // caller has to set both to a default before the call.
    for (int code = 0; code < 256; ++code) {
        if (mapped.count(code)) continue;
        Byte entity = 0xEE, instance = 0xEE;
        GetEntity10(static_cast<Byte>(code), &entity, &instance);
        EXPECT_EQ(entity, 0xEE) << "code " << code << " has no row";
        EXPECT_EQ(instance, 0xEE) << "code " << code << " has no row";
    }
}

}  // namespace
