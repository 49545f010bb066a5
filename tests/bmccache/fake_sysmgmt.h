// A stand-in for the management access library in tests and the fuzz
// target: the four entry points, counters of their calls, and small
// hand-filled fakes of the library's classes.
#ifndef VANTIX_TESTS_BMCCACHE_FAKE_SYSMGMT_H
#define VANTIX_TESTS_BMCCACHE_FAKE_SYSMGMT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sysmgmt.h"

namespace fakelib {

struct Calls {
    int registered = 0;
    int unregistered = 0;
    int created = 0;
    std::vector<CIPMSystemExport*> destroyed;
};
// Outlives every global, so that gIpmiSystem's teardown at exit can count.
extern Calls& g_calls;
// What CreateIPMSystem() answers; null by default.
extern std::function<CIPMSystemExport*()> g_create;
// Called by DestroyIPMSystem() with the system before it is counted (null:
// nothing), for a test that holds a close up.
extern std::function<void(CIPMSystemExport*)> g_onDestroy;
// What SysMgmtLastCreateError() and ...Text() answer; 0 and "" by default.
extern std::uint32_t g_createError;
extern std::string g_createErrorText;
void Reset();

class TestException final : public CIPMExceptionExport {
public:
    explicit TestException(std::uint32_t code = 0) : code(code) {}
    std::uint32_t GetErrorCode() override { return code; }
    std::uint32_t code;
};

// Each fake throws its `exception` from every operation when throwCode is
// non-zero.
class FakeSensor final : public CSensorExport {
public:
    std::uint32_t GetReading(SensorReadingStruct* p) override;
    Sdr* GetSdr() override;
    std::uint32_t GetConversion(SensorConversionStruct* p) override;
    SensorReadingStruct reading{};
    std::uint32_t readingStatus = 0;
    // Readings that answer readingStatus before the sensor answers 0, a
    // BMC that comes back; -1: every one does.
    int failures = -1;
    bool hasSdr = true;
    Sdr sdr{};
    SensorConversionStruct conversion{};
    std::uint32_t throwCode = 0;
    TestException exception;
};

class FakeController final : public CIPMControllerExport {
public:
    std::uint32_t GetAddress() override;
    GlobGetDeviceIdResponse GetDeviceId() override;
    // The other questions answer queryStatus and leave their result cleared.
    std::uint32_t GetDeviceInfo(DeviceInfoStruct* p) override { return Answer(p); }
    std::uint32_t GetChassisStatus(ChassisStatusStruct* p) override { return Answer(p); }
    std::uint32_t GetSelInfo(SelInfoStruct* p) override { return Answer(p); }
    std::uint32_t GetSelEntry(std::uint16_t, SelEntryStruct* p) override { return Answer(p); }
    std::uint32_t GetPowerReading(PowerReadingStruct* p) override { return Answer(p); }
    std::uint32_t GetWatchdogTimer(WatchdogTimerStruct* p) override { return Answer(p); }
    // Get Session Info answers sessionInfoStatus, and sessionInfo with 0.
    std::uint32_t GetSessionInfo(SessionInfoStruct* p) override {
        ++nSessionInfos;
        if (onSessionInfo) onSessionInfo();
        *p = sessionInfoStatus == 0 ? sessionInfo : SessionInfoStruct{};
        return sessionInfoStatus;
    }
    std::uint32_t address = 0x20;
    SessionInfoStruct sessionInfo{};
    std::uint32_t sessionInfoStatus = SYSMGMT_ERR_NOT_SUPPORTED;
    int nSessionInfos = 0;
    std::function<void()> onSessionInfo;  // runs in every Get Session Info, before it answers
    std::uint32_t queryStatus = SYSMGMT_ERR_NOT_SUPPORTED;
    GlobGetDeviceIdResponse devId{};
    std::uint32_t throwCode = 0;
    TestException exception;

private:
    template <typename T>
    std::uint32_t Answer(T* p) {
        if (p != nullptr) *p = T{};
        return queryStatus;
    }
};

// A FRU device whose area is `area`; readStatus instead, when set.
class FakeFru final : public CFruExport {
public:
    std::uint32_t GetFruDeviceId() override { return deviceId; }
    std::uint32_t GetAddress() override { return address; }
    Sdr* GetLocator() override { return &locator; }
    std::uint32_t GetAreaInfo(FruAreaInfoStruct* p) override {
        *p = FruAreaInfoStruct{};
        p->wSizeBytes = static_cast<std::uint16_t>(area.size());
        return readStatus;
    }
    std::uint32_t ReadArea(std::vector<std::uint8_t>* p) override {
        p->clear();
        ++nReads;
        if (readStatus == 0) *p = area;
        return readStatus;
    }
    std::uint32_t deviceId = 0;
    std::uint32_t address = 0x20;
    Sdr locator{};
    std::vector<std::uint8_t> area;
    std::uint32_t readStatus = 0;
    int nReads = 0;
};

class FakePackage final : public CIPMPackageExport {
public:
    std::uint32_t GetSensorCount() override { return static_cast<std::uint32_t>(sensors.size()); }
    std::uint32_t GetFruCount() override { return nFrus; }
    CIPMControllerExport* GetController() override { return hasController ? &controller : nullptr; }
    CSensorExport* GetSensorByIndex(std::uint32_t i) override;
    CFruExport* GetFruByIndex(std::uint32_t i) override { return i < frus.size() ? frus[i].get() : nullptr; }
    std::vector<std::unique_ptr<FakeSensor>> sensors;
    std::vector<std::unique_ptr<FakeFru>> frus;  // served when present; nFrus counts apart
    std::uint32_t nFrus = 0;
    bool hasController = true;
    FakeController controller;
};

class FakeSystem final : public CIPMSystemExport {
public:
    std::uint32_t Initialize() override { return 0; }
    std::uint32_t GetPackageCount() override { return static_cast<std::uint32_t>(packages.size()); }
    std::uint32_t GetSdrCount() override { return nSdrs; }
    CIPMPackageExport* GetPackageByIndex(std::uint32_t i) override {
        return i < packages.size() ? packages[i].get() : nullptr;
    }
    // The LAN session's state, for a system that has one (fSession): what
    // the test puts there, fOpen cleared by CloseSession().
    std::uint32_t GetSessionState(SessionStateStruct* p, std::string* pOpenWhy) override {
        if (!fSession) return SYSMGMT_ERR_NOT_SUPPORTED;
        *p = session;
        if (pOpenWhy != nullptr) *pOpenWhy = openWhy;
        return 0;
    }
    // The cancel descriptor of the last limit, as a call would wait on it.
    void SetCallLimit(std::int64_t /*deadlineNs*/, int cancelFd) override { limitFd = cancelFd; }
    std::uint32_t CloseSession() override {
        if (!fSession) return SYSMGMT_ERR_NOT_SUPPORTED;
        ++nCloses;
        session.fOpen = 0;
        return 0;
    }
    std::vector<std::unique_ptr<FakePackage>> packages;  // a null entry is a missing package
    std::uint32_t nSdrs = 1;
    bool fSession = false;
    SessionStateStruct session{};
    std::string openWhy;
    int nCloses = 0;
    int limitFd = -1;
};

// A system of two packages: package 0 with three analog sensors (records of
// IPMI 1.0 full layout named "Sensor 0".."Sensor 2", readings 10, 11, 12),
// package 1 with one sensor without a record. Device ID tagged 10, B.02.15.
// Package 0's one FRU device is "Main FRU", a 40-byte area of bytes 0 to 39.
std::unique_ptr<FakeSystem> MakeSampleSystem();

}  // namespace fakelib

#endif
