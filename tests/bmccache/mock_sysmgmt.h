// GoogleMock doubles of the management access library's classes.
#ifndef VANTIX_TESTS_BMCCACHE_MOCK_SYSMGMT_H
#define VANTIX_TESTS_BMCCACHE_MOCK_SYSMGMT_H

#include <gmock/gmock.h>

#include "sysmgmt.h"

// Stands in for the management library's system, package, controller, sensor and FRU objects, so
// that a test scripts each call's result. A test links the doubles itself: GetPackageByIndex must
// be told to return a MockPackage, which in turn hands out its controller, sensors and FRUs.
// Without a scripted action, gMock returns zero or a null pointer.
class MockSystem : public CIPMSystemExport {
public:
    MOCK_METHOD(std::uint32_t, Initialize, (), (override));
    MOCK_METHOD(std::uint32_t, GetPackageCount, (), (override));
    MOCK_METHOD(std::uint32_t, GetSdrCount, (), (override));
    MOCK_METHOD(CIPMPackageExport*, GetPackageByIndex, (std::uint32_t), (override));
};

// The counts and the by-index getters are scripted separately; nothing here keeps them in
// agreement. The returned pointers are raw, so the test keeps their targets alive while they are
// in use.
class MockPackage : public CIPMPackageExport {
public:
    MOCK_METHOD(std::uint32_t, GetSensorCount, (), (override));
    MOCK_METHOD(std::uint32_t, GetFruCount, (), (override));
    MOCK_METHOD(CIPMControllerExport*, GetController, (), (override));
    MOCK_METHOD(CSensorExport*, GetSensorByIndex, (std::uint32_t), (override));
    MOCK_METHOD(CFruExport*, GetFruByIndex, (std::uint32_t), (override));
};

class MockController : public CIPMControllerExport {
public:
    MOCK_METHOD(std::uint32_t, GetAddress, (), (override));
    MOCK_METHOD(GlobGetDeviceIdResponse, GetDeviceId, (), (override));
    // An unscripted call returns 0 and leaves the caller's struct untouched, so a test that needs
    // data must fill it through the pointer in an action.
    MOCK_METHOD(std::uint32_t, GetDeviceInfo, (DeviceInfoStruct*), (override));
    MOCK_METHOD(std::uint32_t, GetChassisStatus, (ChassisStatusStruct*), (override));
    MOCK_METHOD(std::uint32_t, GetSelInfo, (SelInfoStruct*), (override));
    MOCK_METHOD(std::uint32_t, GetSelEntry, (std::uint16_t, SelEntryStruct*), (override));
    MOCK_METHOD(std::uint32_t, GetPowerReading, (PowerReadingStruct*), (override));
    MOCK_METHOD(std::uint32_t, GetWatchdogTimer, (WatchdogTimerStruct*), (override));
};

class MockSensor : public CSensorExport {
public:
    MOCK_METHOD(std::uint32_t, GetReading, (SensorReadingStruct*), (override));
    MOCK_METHOD(Sdr*, GetSdr, (), (override));
    MOCK_METHOD(std::uint32_t, GetConversion, (SensorConversionStruct*), (override));
};

class MockFru : public CFruExport {
public:
    MOCK_METHOD(std::uint32_t, GetFruDeviceId, (), (override));
    MOCK_METHOD(std::uint32_t, GetAddress, (), (override));
    MOCK_METHOD(Sdr*, GetLocator, (), (override));
    MOCK_METHOD(std::uint32_t, GetAreaInfo, (FruAreaInfoStruct*), (override));
    MOCK_METHOD(std::uint32_t, ReadArea, (std::vector<std::uint8_t>*), (override));
};

// Builds a value for GetDeviceId to return, storing the bytes as given, with no masking or
// conversion.
inline GlobGetDeviceIdResponse DeviceId(std::uint8_t bVersion, std::uint8_t devRev, std::uint8_t fw1,
                                        std::uint8_t fw2) {
    GlobGetDeviceIdResponse r{};
    r.bVersion = bVersion;
    // The v10 member of the union is filled whatever bVersion holds.
    r.u.v10.deviceRevision = devRev;
    r.u.v10.firmwareRev1 = fw1;
    r.u.v10.firmwareRev2 = fw2;
    return r;
}

#endif
