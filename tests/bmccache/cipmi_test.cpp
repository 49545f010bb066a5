// The start-up inventory: attempts, retries, sums and the version text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "cipmi.h"
#include "fake_sysmgmt.h"
#include "mock_sysmgmt.h"

using ::testing::NiceMock;
using ::testing::Return;
using ::testing::Throw;

namespace {

// Runs CIpmi against gmock objects that stand in for the management library, and checks what a
// start attempt returns and leaves in the object's fields. The path is fakelib's create hook,
// which hands out the mock system; InitSystem then asks it for packages, records and the
// controller's device ID. The default answers describe a healthy machine with two boards, and a
// test overrides the answers it is about. The hook and the call counters are globals shared by the
// tests, so they are reset before and after each one. The version text is also checked by itself,
// through FormatFirmwareVersion and without the fixture.
class CIpmiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests compare the call counts with exact numbers, so the counters must start afresh.
        // The hook is installed after the reset.
        fakelib::Reset();
        fakelib::g_create = [this] { return &system; };
        ON_CALL(system, GetPackageCount()).WillByDefault(Return(2));
        ON_CALL(system, GetSdrCount()).WillByDefault(Return(9));
        ON_CALL(system, GetPackageByIndex(0)).WillByDefault(Return(&board0));
        ON_CALL(system, GetPackageByIndex(1)).WillByDefault(Return(&board1));
        // The boards get unequal counts so that a sum cannot pass for one board's figure: 1 + 2 =
        // 3 FRUs and 5 + 3 = 8 sensors.
        ON_CALL(board0, GetFruCount()).WillByDefault(Return(1));
        ON_CALL(board0, GetSensorCount()).WillByDefault(Return(5));
        ON_CALL(board1, GetFruCount()).WillByDefault(Return(2));
        ON_CALL(board1, GetSensorCount()).WillByDefault(Return(3));
        // Only board0 gets a controller. For board1 gmock's default answer for a pointer, null,
        // would apply.
        ON_CALL(board0, GetController()).WillByDefault(Return(&controller));
        ON_CALL(controller, GetDeviceId()).WillByDefault(Return(DeviceId(10, 1, 0x02, 0x15)));
    }
    void TearDown() override { fakelib::Reset(); }

    // NiceMock keeps gmock quiet about calls that have a default answer but no expectation.
    NiceMock<MockSystem> system;
    NiceMock<MockPackage> board0, board1;
    NiceMock<MockController> controller;
    // The mocks throw the address of this object, not a copy, so it has to outlive the handler; as
    // a fixture member it lasts for the whole test.
    fakelib::TestException failure{0x00210042};
};

// Before the first attempt the object is null and the version text empty. Afterwards device
// revision 1 gives the letter B, and the firmware bytes 0x02 and 0x15 give "02" and "15".
TEST_F(CIpmiTest, SuccessfulStartTakesTheInventory) {
    CIpmi ipmi;
    EXPECT_EQ(ipmi.GetSystem(), nullptr);
    EXPECT_STREQ(ipmi.GetVersion(), "");
    EXPECT_CALL(system, Initialize()).Times(1);
    ASSERT_EQ(ipmi.InitSystem(), 0u);
    EXPECT_EQ(ipmi.GetSystem(), &system);
    EXPECT_EQ(ipmi.nPackages, 2u);
    EXPECT_EQ(ipmi.nSDRs, 9u);
    EXPECT_EQ(ipmi.nFRUs, 3u);
    EXPECT_EQ(ipmi.nSensors, 8u);
    EXPECT_EQ(ipmi.version, 10u);
    EXPECT_EQ(ipmi.bFWRev1, 0x02);
    EXPECT_EQ(ipmi.bFWRev2, 0x15);
    EXPECT_EQ(ipmi.bDevRev, 1);
    EXPECT_STREQ(ipmi.GetVersion(), "B.02.15");
}

// A create that yields no object leaves nothing to reuse, so the second attempt must call create
// again. The count of 2 includes the call that returned null.
TEST_F(CIpmiTest, NoSystemObjectIsRetriedWithANewCreate) {
    fakelib::g_create = [] { return nullptr; };
    CIpmi ipmi;
    EXPECT_EQ(ipmi.InitSystem(), ERR_SYSTEM_UNAVAILABLE);
    fakelib::g_create = [this] { return &system; };
    EXPECT_EQ(ipmi.InitSystem(), 0u);
    EXPECT_EQ(fakelib::g_calls.created, 2);
}

// An exception out of create must not escape InitSystem; its code becomes the return value, and no
// system object is kept.
TEST_F(CIpmiTest, ThrowingCreateFailsTheAttemptWithItsCode) {
    fakelib::g_create = [this]() -> CIPMSystemExport* { throw static_cast<CIPMExceptionExport*>(&failure); };
    CIpmi ipmi;
    EXPECT_EQ(ipmi.InitSystem(), failure.code);
    EXPECT_EQ(ipmi.GetSystem(), nullptr);
}

TEST(StartFailureLasts, RefusalsAreNotTriedAgainSilenceAndTransportAre) {
    struct Case {
        ErrorType code;
        bool fLasts;
    } cases[] = {
        {SYSMGMT_ERR_SETTINGS, true},       {SYSMGMT_ERR_CONNECT, true},
        {SYSMGMT_ERR_NOT_REGISTERED, true}, {SYSMGMT_ERR_TIMEOUT, false},
        {SYSMGMT_ERR_TRANSPORT, false},     {SYSMGMT_ERR_BAD_RESPONSE, false},
        {SYSMGMT_ERR_NO_INTERFACE, false},  {SYSMGMT_ERR_NO_RECORD, false},
        {SYSMGMT_ERR_BRIDGE, false},        {SYSMGMT_ERR_COMPLETION_BASE | 0xC3, false},
        {ERR_SYSTEM_UNAVAILABLE, false},
    };
    for (const Case& c : cases) EXPECT_EQ(StartFailureLasts(c.code), c.fLasts) << std::hex << c.code;
}

TEST_F(CIpmiTest, NullCreateKeepsTheLibrarysCause) {
    // The cause the library names goes up unchanged; without one, the
    // service's own code.
    fakelib::g_create = nullptr;
    // A cause of 0 means that the library named none, the one row in which the service's own code
    // is expected.
    struct Case {
        std::uint32_t cause;
        ErrorType expected;
    } cases[] = {{SYSMGMT_ERR_SETTINGS, SYSMGMT_ERR_SETTINGS},
                 {SYSMGMT_ERR_CONNECT, SYSMGMT_ERR_CONNECT},
                 {0, ERR_SYSTEM_UNAVAILABLE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cause);
        fakelib::g_createError = c.cause;
        // A new object for each row keeps one row's failed attempt out of the next.
        CIpmi ipmi;
        EXPECT_EQ(ipmi.InitSystem(), c.expected);
    }
}

// A zero count fails the attempt although the object itself is good, so the retry must ask the
// same object again and not create another.
TEST_F(CIpmiTest, ZeroPackagesOrRecordsKeepTheObjectForTheRetry) {
    struct Case {
        std::uint32_t nPackages, nSdrs;
    } cases[] = {{0, 9}, {2, 0}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "packages " << c.nPackages << " records " << c.nSdrs);
        // The count of creates is checked for each row, so it has to restart here, and the hook is
        // set again after the reset.
        fakelib::Reset();
        fakelib::g_create = [this] { return &system; };
        // The first attempt gets the row's count and later ones the healthy count. The {0, 0} row
        // also needs both counts to be asked in one attempt: if zero packages ended it early, the
        // record count's zero would be left for the second attempt and fail that too.
        EXPECT_CALL(system, GetPackageCount()).WillOnce(Return(c.nPackages)).WillRepeatedly(Return(2));
        EXPECT_CALL(system, GetSdrCount()).WillOnce(Return(c.nSdrs)).WillRepeatedly(Return(9));
        CIpmi ipmi;
        EXPECT_EQ(ipmi.InitSystem(), ERR_SYSTEM_UNAVAILABLE);
        EXPECT_EQ(ipmi.GetSystem(), &system);
        EXPECT_EQ(ipmi.InitSystem(), 0u);
        EXPECT_EQ(fakelib::g_calls.created, 1);
        // The expectations of this row are checked and dropped here, before the next row sets its
        // own on the same mock. The defaults from SetUp stay.
        testing::Mock::VerifyAndClearExpectations(&system);
    }
}

// The first attempt has already summed the boards when the device ID query throws. The second must
// start its sums from zero: adding to the old ones would give 16 sensors and 6 FRUs instead of 8
// and 3.
TEST_F(CIpmiTest, RetryAfterAThrowReusesTheObjectAndSumsOnce) {
    EXPECT_CALL(controller, GetDeviceId())
        .WillOnce(Throw(static_cast<CIPMExceptionExport*>(&failure)))
        .WillOnce(Return(DeviceId(10, 1, 0x02, 0x15)));
    CIpmi ipmi;
    EXPECT_EQ(ipmi.InitSystem(), 0x00210042u);
    EXPECT_EQ(ipmi.nSensors, 8u);  // kept from the failed attempt
    EXPECT_EQ(ipmi.InitSystem(), 0u);
    EXPECT_EQ(fakelib::g_calls.created, 1);
    EXPECT_EQ(ipmi.nFRUs, 3u);
    EXPECT_EQ(ipmi.nSensors, 8u);
}

// The package count is already stored when the record count throws, and it stays at 2. The object
// is kept as well, for a later attempt.
TEST_F(CIpmiTest, ThrowFromAnyQueryEndsTheAttemptWithItsCode) {
    EXPECT_CALL(system, GetSdrCount()).WillOnce(Throw(static_cast<CIPMExceptionExport*>(&failure)));
    CIpmi ipmi;
    EXPECT_EQ(ipmi.InitSystem(), 0x00210042u);
    EXPECT_EQ(ipmi.nPackages, 2u);
    EXPECT_EQ(ipmi.GetSystem(), &system);
}

// The count comes from the library's own figure, 3, while the sums cover the two boards that
// exist. The null at index 2 must be stepped over, not dereferenced.
TEST_F(CIpmiTest, NullPackageIsSkippedInTheSumsButCounted) {
    ON_CALL(system, GetPackageCount()).WillByDefault(Return(3));
    ON_CALL(system, GetPackageByIndex(2)).WillByDefault(Return(nullptr));
    CIpmi ipmi;
    EXPECT_EQ(ipmi.InitSystem(), 0u);
    EXPECT_EQ(ipmi.nPackages, 3u);
    EXPECT_EQ(ipmi.nSensors, 8u);
    EXPECT_EQ(ipmi.nFRUs, 3u);
}

// Missing revision data does not fail the start. An answer tagged 8 still sets version to 8 but
// leaves the revision bytes and the text empty, whereas tags 9 and 10 yield revisions in the other
// tests.
TEST_F(CIpmiTest, NoRevisionDataIsStillASuccess) {
    struct Case {
        const char* what;
        bool package0, controller;
        std::uint8_t tag;
        Index version;
    } cases[] = {
        {"no package 0", false, true, 10, 0},
        {"no controller", true, false, 10, 0},
        {"answer tagged 8", true, true, 8, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row sets all three defaults again, so that nothing carries over from the row
        // before.
        ON_CALL(system, GetPackageByIndex(0)).WillByDefault(Return(c.package0 ? &board0 : nullptr));
        ON_CALL(board0, GetController()).WillByDefault(Return(c.controller ? &controller : nullptr));
        ON_CALL(controller, GetDeviceId()).WillByDefault(Return(DeviceId(c.tag, 1, 0x02, 0x15)));
        CIpmi ipmi;
        EXPECT_EQ(ipmi.InitSystem(), 0u);
        EXPECT_EQ(ipmi.version, c.version);
        EXPECT_STREQ(ipmi.GetVersion(), "");
        // The three bytes ORed together are 0 only when each of them is 0.
        EXPECT_EQ(ipmi.bFWRev1 | ipmi.bFWRev2 | ipmi.bDevRev, 0);
    }
}

// The inner scope makes the destructor run before the checks. The second object was neither
// registered nor started: it has no system to destroy, yet its destructor still unregisters, which
// takes that count to 2.
TEST_F(CIpmiTest, TeardownDestroysTheObjectThenUnregisters) {
    {
        CIpmi ipmi;
        ipmi.RegisterWithIpmiApi();
        ASSERT_EQ(ipmi.InitSystem(), 0u);
    }
    EXPECT_EQ(fakelib::g_calls.registered, 1);
    ASSERT_EQ(fakelib::g_calls.destroyed.size(), 1u);
    EXPECT_EQ(fakelib::g_calls.destroyed[0], &system);
    EXPECT_EQ(fakelib::g_calls.unregistered, 1);
    { CIpmi never; }
    EXPECT_EQ(fakelib::g_calls.destroyed.size(), 1u);
    EXPECT_EQ(fakelib::g_calls.unregistered, 2);
}

TEST(FirmwareVersionText, Table) {
    // The low nibble of the device revision picks the letter, 0 for A up to 15 for P. Revision 1
    // loses its top bit and is printed in decimal with at least two digits, so 0x85 gives "05" and
    // 0x7F gives "127". Revision 2 is printed nibble by nibble, so 0x15 gives "15" and 0xFF gives
    // "1515".
    struct Case {
        std::uint8_t devRev, fw1, fw2;
        const char* text;
    } cases[] = {
        {0x01, 0x02, 0x15, "B.02.15"},   {0x00, 0x85, 0x00, "A.05.00"},  // the top bit of revision 1 is not a digit
        {0x0F, 0x7F, 0x99, "P.127.99"},  {0xF3, 0x0A, 0x01, "D.10.01"},  // only the low nibble names the letter
        {0x00, 0x00, 0xFF, "A.00.1515"},
    };
    for (const Case& c : cases) {
        char sz[20];
        // The filler makes a missing terminator visible, since the text would then run on into the
        // x's.
        std::memset(sz, 'x', sizeof(sz));
        FormatFirmwareVersion(DeviceId(10, c.devRev, c.fw1, c.fw2), sz);
        EXPECT_STREQ(sz, c.text);
    }
}

// The mask applies to the text alone: 0x85 is stored whole in bFWRev1 and shown as "05".
TEST_F(CIpmiTest, RevisionByteKeepsItsTopBit) {
    ON_CALL(controller, GetDeviceId()).WillByDefault(Return(DeviceId(9, 2, 0x85, 0x37)));
    CIpmi ipmi;
    ASSERT_EQ(ipmi.InitSystem(), 0u);
    EXPECT_STREQ(ipmi.GetVersion(), "C.05.37");
    EXPECT_EQ(ipmi.bFWRev1, 0x85);
    EXPECT_EQ(ipmi.version, 9u);
}

}  // namespace
