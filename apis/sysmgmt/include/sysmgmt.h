// Management access library: the system model of the IPMI controllers.
//
// Calling sequence: RegisterWithAPI(); CreateIPMSystem(); Initialize() on the
// system object; then packages, controllers and sensors through it;
// DestroyIPMSystem(); UnRegisterWithAPI() (also safe without registering).
//
// Ownership: every object reached through a system object (packages,
// controllers, sensors, records, exceptions) belongs to the library and lives
// until DestroyIPMSystem. Callers never delete them.
//
// Failures are thrown as CIPMExceptionExport*; the caller catches the pointer
// and does not free it (one object per code lives until the process ends).
// Codes are listed in sysmgmt_errors.h.
//
// Where it connects: /usr/dozadive/etc/sysmgmt.conf (see ctlbus.h for its
// keys; absent means in band). Every call that talks to a controller is
// bounded by the session timeout of those settings; a LAN session that timed
// out is reopened by the next call.
//
// Every record below is a byte-packed little-endian image; sizes and offsets
// are asserted so that the layout can be checked against its table.
#ifndef VANTIX_SYSMGMT_H
#define VANTIX_SYSMGMT_H

#include <cstddef>
#include <cstdint>

#include "sysmgmt_errors.h"

#define SYSMGMT_API __attribute__((visibility("default")))

#pragma pack(push, 1)

// IPMI 0.9 Get Device ID response data, from the completion code on.
struct Glob09SGetDeviceId {
    std::uint8_t completionCode;
    std::uint8_t deviceType;
    std::uint8_t deviceRevision;
    std::uint8_t firmwareRev1;
    std::uint8_t firmwareRev2;
    std::uint8_t ipmiVersion;
    std::uint8_t deviceSupport;
};

// IPMI 1.0 Get Device ID response data, from the completion code on.
struct Glob10SGetDeviceId {
    std::uint8_t completionCode;
    std::uint8_t deviceType;
    std::uint8_t deviceRevision;
    std::uint8_t firmwareRev1;
    std::uint8_t firmwareRev2;
    std::uint8_t ipmiVersion;
    std::uint8_t deviceSupport;
    std::uint8_t manufacturerId[3];
    std::uint8_t productId[2];
};

// bVersion tags the layout of the union: SYSMGMT_DEVID_IPMI09 or
// SYSMGMT_DEVID_IPMI10.
struct GlobGetDeviceIdResponse {
    std::uint8_t bVersion;
    union {
        Glob09SGetDeviceId v09;
        Glob10SGetDeviceId v10;
    } u;
};

enum : std::uint8_t {
    SYSMGMT_DEVID_IPMI09 = 9,   // 7 to 11 bytes from the completion code on
    SYSMGMT_DEVID_IPMI10 = 10,  // 12 or more bytes
};

// ReadingType values.
enum : std::uint32_t {
    SYSMGMT_READING_UNAVAILABLE = 0,
    SYSMGMT_READING_ANALOG = 1,    // threshold sensor: tAnalog is valid
    SYSMGMT_READING_DISCRETE = 2,  // discrete sensor: tDiscrete is valid
};

struct SensorReadingStruct {
    std::uint32_t ReadingType;
    std::uint32_t SensorType;
    union {
        struct {
            std::uint8_t bRawReading;
            std::uint8_t bThresholdStatus;
            std::uint32_t SensorUnitsBase;
            std::uint32_t SensorUnitsModifier;
            double rConvertedReading;
        } tAnalog;
        struct {
            std::uint16_t wStateAssertions;
        } tDiscrete;
    };
};

// IPMI 1.0 full sensor record (type 01h) after the 5-byte header; a field's
// offset in Sdr is its byte number in the record table minus 1.
struct SdrFull10 {
    std::uint8_t sensorOwnerId;              // 5
    std::uint8_t sensorOwnerLUN;             // 6
    std::uint8_t sensorNumber;               // 7
    std::uint8_t entityId;                   // 8
    std::uint8_t entityInstance;             // 9
    std::uint8_t sensorInitialization;       // 10
    std::uint8_t sensorCapabilities;         // 11
    std::uint8_t sensorType;                 // 12
    std::uint8_t eventReadingBaseType;       // 13
    std::uint8_t eventAssertionMask[2];      // 14-15
    std::uint8_t eventDeassertionMask[2];    // 16-17
    std::uint8_t settableReadableMask[2];    // 18-19
    std::uint8_t sensorUnits1;               // 20
    std::uint8_t sensorUnits2;               // 21
    std::uint8_t sensorUnits3;               // 22
    std::uint8_t linearization;              // 23
    std::uint8_t mLSB;                       // 24
    std::uint8_t mTolerance;                 // 25
    std::uint8_t bLSB;                       // 26
    std::uint8_t bAccuracy;                  // 27
    std::uint8_t accuracy;                   // 28
    std::uint8_t exponents;                  // 29
    std::uint8_t analogCharacteristicFlags;  // 30
    std::uint8_t nominalReading;             // 31
    std::uint8_t normalMaximum;              // 32
    std::uint8_t normalMinimum;              // 33
    std::uint8_t sensorMaximumReading;       // 34
    std::uint8_t sensorMinimumReading;       // 35
    std::uint8_t threshold[6];               // 36-41
    std::uint8_t positiveHysteresis;         // 42
    std::uint8_t negativeHysteresis;         // 43
    std::uint8_t reserved[2];                // 44-45
    std::uint8_t oem;                        // 46
    std::uint8_t nameTypeLength;             // 47
    std::uint8_t name[16];                   // 48-63
};

// IPMI 1.0 compact sensor record (type 02h) after the header.
struct SdrCompact10 {
    std::uint8_t sensorOwnerId;            // 5
    std::uint8_t sensorOwnerLUN;           // 6
    std::uint8_t sensorNumber;             // 7
    std::uint8_t entityId;                 // 8
    std::uint8_t entityInstance;           // 9
    std::uint8_t sensorInitialization;     // 10
    std::uint8_t sensorCapabilities;       // 11
    std::uint8_t sensorType;               // 12
    std::uint8_t eventReadingBaseType;     // 13
    std::uint8_t eventAssertionMask[2];    // 14-15
    std::uint8_t eventDeassertionMask[2];  // 16-17
    std::uint8_t eventReadingMask[2];      // 18-19
    std::uint8_t sensorUnits1;             // 20
    std::uint8_t sensorUnits2;             // 21
    std::uint8_t sensorUnits3;             // 22
    std::uint8_t sensorRecordSharing[2];   // 23-24
    std::uint8_t positiveHysteresis;       // 25
    std::uint8_t negativeHysteresis;       // 26
    std::uint8_t reserved[3];              // 27-29
    std::uint8_t oem;                      // 30
    std::uint8_t nameTypeLength;           // 31
    std::uint8_t name[16];                 // 32-47
};

// IPMI 0.9 full sensor record after the header.
struct SdrFull09 {
    std::uint8_t sensorOwnerId;                          // 5
    std::uint8_t sensorOwnerLUN;                         // 6
    std::uint8_t sensorNumber;                           // 7
    std::uint8_t confirmationDeviceId;                   // 8
    std::uint8_t confirmationMajorRevision;              // 9
    std::uint8_t sensorModuleFruInventoryDeviceOwnerId;  // 10
    std::uint8_t sensorInitialization;                   // 11
    std::uint8_t sensorCapabilities;                     // 12
    std::uint8_t sensorType;                             // 13
    std::uint8_t eventReadingBaseType;                   // 14
    std::uint16_t eventTriggerMask;                      // 15-16
    std::uint16_t eventReadingMask;                      // 17-18
    std::uint8_t sensorUnits1;                           // 19
    std::uint8_t sensorUnits2;                           // 20
    std::uint8_t sensorUnits3;                           // 21
    std::uint8_t linearization;                          // 22
    std::uint8_t mLSB;
    std::uint8_t mTolerance;
    std::uint8_t bLSB;
    std::uint8_t bAccuracy;
    std::uint8_t accuracy;
    std::uint8_t exponents;
    std::uint8_t analogCharacteristicFlags;
    std::uint8_t nominalReading;
    std::uint8_t normalMaximum;
    std::uint8_t normalMinimum;
    std::uint8_t sensorMaximumReading;
    std::uint8_t sensorMinimumReading;
    std::uint8_t readableThresholdMask;
    std::uint8_t settableThresholdMask;  // 36
    std::uint8_t threshold[6];           // 37-42
    std::uint8_t positiveHysterisis;     // 43
    std::uint8_t negativeHysterisis;     // 44
    std::uint8_t oem;                    // 45
    std::uint8_t entityId;               // 46, an IPMI 0.9 code
    std::uint8_t nameTypeLength;         // 47
    std::uint8_t name[16];               // 48-63
};

// IPMI 0.9 compact sensor record after the header.
struct SdrCompact09 {
    std::uint8_t sensorOwnerId;                          // 5
    std::uint8_t sensorOwnerLUN;                         // 6
    std::uint8_t sensorNumber;                           // 7
    std::uint8_t confirmationDeviceId;                   // 8
    std::uint8_t confirmationMajorRevision;              // 9
    std::uint8_t sensorModuleFruInventoryDeviceOwnerId;  // 10
    std::uint8_t sensorInitialization;                   // 11
    std::uint8_t sensorCapabilities;                     // 12
    std::uint16_t sensorRecordSharing;                   // 13-14
    std::uint8_t sensorType;                             // 15
    std::uint8_t eventReadingBaseType;                   // 16
    std::uint16_t eventTriggerMask;                      // 17-18
    std::uint16_t eventReadingMask;                      // 19-20
    std::uint8_t sensorUnits1;                           // 21
    std::uint8_t sensorUnits2;                           // 22
    std::uint8_t sensorUnits3;                           // 23
    std::uint8_t oem;                                    // 24
    std::uint8_t entityId;                               // 25, an IPMI 0.9 code
    std::uint8_t nameTypeLength;                         // 26
    std::uint8_t name[16];                               // 27-42
};

// A sensor data record as the controller stores it: longer records are cut
// at 64 bytes, shorter ones zero-filled.
struct Sdr {
    std::uint16_t recordId;     // 0
    std::uint8_t sdrVersion;    // 2
    std::uint8_t recordType;    // 3
    std::uint8_t recordLength;  // 4
    union {
        SdrFull10 t10_01;
        SdrCompact10 t10_02;
        SdrFull09 t09_01;
        SdrCompact09 t09_02;
        std::uint8_t raw[59];
    } body;  // 5
};

#pragma pack(pop)

static_assert(sizeof(Glob09SGetDeviceId) == 7, "Glob09SGetDeviceId layout");
static_assert(sizeof(Glob10SGetDeviceId) == 12, "Glob10SGetDeviceId layout");
static_assert(sizeof(GlobGetDeviceIdResponse) == 13, "GlobGetDeviceIdResponse layout");
static_assert(offsetof(GlobGetDeviceIdResponse, u) == 1, "device ID data follows the tag");
static_assert(sizeof(SensorReadingStruct) == 26, "SensorReadingStruct layout");
static_assert(sizeof(SdrFull10) == 59 && sizeof(SdrFull09) == 59, "full record layout");
static_assert(sizeof(SdrCompact10) == 43 && sizeof(SdrCompact09) == 38, "compact record layout");
static_assert(sizeof(Sdr) == 64, "Sdr layout");
static_assert(offsetof(Sdr, body) == 5, "record body follows the header");
static_assert(offsetof(Sdr, body) + offsetof(SdrFull10, oem) == 46, "t10_01 oem");
static_assert(offsetof(Sdr, body) + offsetof(SdrFull10, name) == 48, "t10_01 name");
static_assert(offsetof(Sdr, body) + offsetof(SdrCompact10, sensorRecordSharing) == 23, "t10_02 sharing");
static_assert(offsetof(Sdr, body) + offsetof(SdrCompact10, name) == 32, "t10_02 name");
static_assert(offsetof(Sdr, body) + offsetof(SdrFull09, threshold) == 37, "t09_01 threshold");
static_assert(offsetof(Sdr, body) + offsetof(SdrFull09, entityId) == 46, "t09_01 entity");
static_assert(offsetof(Sdr, body) + offsetof(SdrFull09, name) == 48, "t09_01 name");
static_assert(offsetof(Sdr, body) + offsetof(SdrCompact09, sensorType) == 15, "t09_02 type");
static_assert(offsetof(Sdr, body) + offsetof(SdrCompact09, name) == 27, "t09_02 name");

class CIPMPackageExport;
class CIPMControllerExport;
class CSensorExport;

// The objects are interfaces: the library's own classes implement them, and
// a caller reaches them only through these virtual operations, in this order.
class SYSMGMT_API CIPMSystemExport {
public:
    // Reads the BMC's SDR repository and builds the packages; 0, or throws.
    // Once it has succeeded, a second call changes nothing.
    virtual std::uint32_t Initialize() = 0;
    // The BMC is package 0, then one package per MC device locator record
    // naming another controller, in repository order.
    virtual std::uint32_t GetPackageCount() = 0;
    virtual std::uint32_t GetSdrCount() = 0;                            // records in the repository
    virtual CIPMPackageExport* GetPackageByIndex(std::uint32_t i) = 0;  // null past the end

protected:
    ~CIPMSystemExport() = default;
};

class SYSMGMT_API CIPMPackageExport {
public:
    virtual std::uint32_t GetSensorCount() = 0;  // full and compact records it owns
    virtual std::uint32_t GetFruCount() = 0;     // FRU device locators it reaches
    virtual CIPMControllerExport* GetController() = 0;
    virtual CSensorExport* GetSensorByIndex(std::uint32_t i) = 0;  // repository order; null past the end

protected:
    ~CIPMPackageExport() = default;
};

class SYSMGMT_API CIPMControllerExport {
public:
    virtual std::uint32_t GetAddress() = 0;  // IPMB slave address
    // Asks the controller (bridged for a satellite) on every call; throws on
    // a failure, a completion code, or an answer shorter than 7 bytes.
    virtual GlobGetDeviceIdResponse GetDeviceId() = 0;

protected:
    ~CIPMControllerExport() = default;
};

class SYSMGMT_API CSensorExport {
public:
    // Get Sensor Reading from the sensor's owner. 0, or
    // SYSMGMT_ERR_READING_UNAVAILABLE, SYSMGMT_ERR_SCANNING_DISABLED,
    // SYSMGMT_ERR_COMPLETION_BASE|CC, a transport code; never throws. The
    // structure is cleared first and always gets SensorType; on failure
    // ReadingType is SYSMGMT_READING_UNAVAILABLE. For a threshold sensor
    // rConvertedReading comes from the full record's factors (a compact
    // record gives the raw value); a discrete sensor gets state bits 0-14.
    virtual std::uint32_t GetReading(SensorReadingStruct* pReading) = 0;
    // The sensor's record as stored, in 64 bytes; the library's, never null.
    virtual Sdr* GetSdr() = 0;

protected:
    ~CSensorExport() = default;
};

class SYSMGMT_API CIPMExceptionExport {
public:
    virtual std::uint32_t GetErrorCode() = 0;

protected:
    ~CIPMExceptionExport() = default;
};

extern "C++" {
SYSMGMT_API void RegisterWithAPI();
SYSMGMT_API void UnRegisterWithAPI();
SYSMGMT_API CIPMSystemExport* CreateIPMSystem();
SYSMGMT_API void DestroyIPMSystem(CIPMSystemExport* pSystem);
}

#endif
