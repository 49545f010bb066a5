/*
 * Holds the switches and counters behind the library's fake entry points, and builds the sample
 * system tests serve from. A test calls Reset(), sets g_create and the fakes' public fields, and
 * the code under test then reads those fields through the library's interfaces. The fakes own what
 * they hand out, so returned pointers last only as long as the system does.
 */
#include "fake_sysmgmt.h"

#include <cstdio>
#include <cstring>

namespace fakelib {

Calls& g_calls = *new Calls;
std::function<CIPMSystemExport*()> g_create;
std::function<void(CIPMSystemExport*)> g_onDestroy;
std::uint32_t g_createError = 0;
std::string g_createErrorText;

// Assigns into the existing Calls object, so the g_calls reference stays valid. Systems already
// built keep their state.
void Reset() {
    g_calls = Calls{};
    g_create = nullptr;
    g_onDestroy = nullptr;
    g_createError = 0;
    g_createErrorText.clear();
}

std::uint32_t FakeSensor::GetReading(SensorReadingStruct* p) {
    if (throwCode != 0) {
        exception.code = throwCode;
        // Throws a pointer to the sensor's own member: a handler catches by pointer, must not
        // delete it, and can use it only while the sensor lives.
        throw &exception;
    }
    *p = reading;
    // The reading is filled in even when a failure status follows. With failures at 2, two calls
    // answer readingStatus and the third 0; -1 is never counted down.
    if (failures == 0) return 0;
    if (failures > 0) --failures;
    return readingStatus;
}

Sdr* FakeSensor::GetSdr() {
    if (throwCode != 0) {
        exception.code = throwCode;
        throw &exception;
    }
    return hasSdr ? &sdr : nullptr;
}

std::uint32_t FakeSensor::GetConversion(SensorConversionStruct* p) {
    if (throwCode != 0) {
        exception.code = throwCode;
        throw &exception;
    }
    *p = conversion;
    return 0;
}

// Unlike GetDeviceId(), this answers even with throwCode set.
std::uint32_t FakeController::GetAddress() { return address; }

GlobGetDeviceIdResponse FakeController::GetDeviceId() {
    if (throwCode != 0) {
        exception.code = throwCode;
        throw &exception;
    }
    return devId;
}

CSensorExport* FakePackage::GetSensorByIndex(std::uint32_t i) {
    return i < sensors.size() ? sensors[i].get() : nullptr;
}

std::unique_ptr<FakeSystem> MakeSampleSystem() {
    auto system = std::make_unique<FakeSystem>();
    // Three sensor records plus the FRU locator, whose recordId is 4.
    system->nSdrs = 4;
    auto board = std::make_unique<FakePackage>();
    board->nFrus = 1;
    board->controller.address = 0x20;
    board->controller.devId.bVersion = 10;
    board->controller.devId.u.v10.deviceRevision = 1;
    board->controller.devId.u.v10.firmwareRev1 = 0x02;
    board->controller.devId.u.v10.firmwareRev2 = 0x15;
    for (int i = 0; i < 3; ++i) {
        auto s = std::make_unique<FakeSensor>();
        s->reading.ReadingType = SYSMGMT_READING_ANALOG;
        s->reading.SensorType = 1;
        s->reading.tAnalog.bRawReading = static_cast<std::uint8_t>(10 + i);
        s->reading.tAnalog.SensorUnitsBase = 1;
        s->reading.tAnalog.rConvertedReading = 10.0 + i;
        s->sdr.recordId = static_cast<std::uint16_t>(i + 1);
        s->sdr.sdrVersion = 0x01;
        s->sdr.recordType = 1;
        s->sdr.body.t10_01.sensorNumber = static_cast<std::uint8_t>(0x30 + i);
        char name[17];
        std::snprintf(name, sizeof(name), "Sensor %d", i);
        // The low bits carry the length: "Sensor 0" has 8 characters, giving 0xC8. The name is
        // copied without its terminator.
        s->sdr.body.t10_01.nameTypeLength = static_cast<std::uint8_t>(0xC0 | std::strlen(name));
        std::memcpy(s->sdr.body.t10_01.name, name, std::strlen(name));
        board->sensors.push_back(std::move(s));
    }
    // Its one FRU device: a locator "Main FRU" and a short area.
    auto fru = std::make_unique<FakeFru>();
    fru->locator.recordId = 4;
    fru->locator.sdrVersion = 0x51;
    fru->locator.recordType = SDR_RECORD_FRU_LOCATOR;
    const char kName[] = "Main FRU";
    fru->locator.body.raw[10] = static_cast<std::uint8_t>(0xC0 | (sizeof(kName) - 1));
    std::memcpy(fru->locator.body.raw + 11, kName, sizeof(kName) - 1);
    for (int i = 0; i < 40; ++i) fru->area.push_back(static_cast<std::uint8_t>(i));
    board->frus.push_back(std::move(fru));
    system->packages.push_back(std::move(board));
    auto second = std::make_unique<FakePackage>();
    second->controller.address = 0x30;
    auto bare = std::make_unique<FakeSensor>();
    // GetSdr() then returns null, the case of a sensor without a record.
    bare->hasSdr = false;
    second->sensors.push_back(std::move(bare));
    system->packages.push_back(std::move(second));
    return system;
}

}  // namespace fakelib
