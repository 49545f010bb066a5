// The management access library's byte-packed records: what a controller's
// Get Device ID answer, a sensor reading and a sensor data record look like
// once the library has them. The service hands the reading on to clients
// unchanged and builds its own record layout from Sdr, so these are part of
// the pipe protocol too; nothing here is an interface or needs the library.
//
// Every record is a little-endian image; sizes and offsets are asserted so
// that a layout can be checked against its table at a glance.
#ifndef VANTIX_SYSMGMT_RECORD_TYPES_H
#define VANTIX_SYSMGMT_RECORD_TYPES_H

#include <cstddef>
#include <cstdint>

// What a record is: the record types of the SDR repository that the
// library sorts into packages and the service converts, and the SDR
// versions (Sdr::sdrVersion) with the layout each gives a sensor record.
// The library, the service and its clients name them from here only.
enum : std::uint8_t {
    SDR_RECORD_FULL_SENSOR = 0x01,
    SDR_RECORD_COMPACT_SENSOR = 0x02,
    SDR_RECORD_FRU_LOCATOR = 0x11,
    SDR_RECORD_MC_LOCATOR = 0x12,
};

enum : std::uint8_t {
    SDR_VERSION_IPMI10 = 0x01,    // IPMI 1.0: the SdrFull10 / SdrCompact10 layouts
    SDR_VERSION_IPMI09 = 0x10,    // IPMI 0.9: SdrFull09 / SdrCompact09
    SDR_VERSION_IPMI09_B = 0x90,  // IPMI 0.9 as some controllers number it
    SDR_VERSION_IPMI15 = 0x51,    // IPMI 1.5 and 2.0: the 1.0 positions kept
};

// The layout of a sensor record's body, as its SDR version gives it.
enum class SdrLayout : std::uint8_t {
    kNone,    // a version whose layout is not known
    kIpmi10,  // the fields of SdrFull10 / SdrCompact10
    kIpmi09,  // the fields of SdrFull09 / SdrCompact09
};

// One SDR version and the layout its sensor records are read in.
struct SdrVersionLayout {
    std::uint8_t sdrVersion;
    SdrLayout layout;
};

// The layout of version in a set of known versions; kNone when absent.
template <std::size_t N>
constexpr SdrLayout LayoutOfVersion(const SdrVersionLayout (&known)[N], std::uint8_t sdrVersion) {
    for (const SdrVersionLayout& v : known)
        if (v.sdrVersion == sdrVersion) return v.layout;
    return SdrLayout::kNone;
}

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
// offset in Sdr is its byte number in the record table minus 1. The full
// record of IPMI 1.5 and 2.0 (SDR version 51h) keeps every one of these
// positions; it only gives some reserved bits a meaning.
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

// IPMI 1.0 compact sensor record (type 02h) after the header; the same
// positions in the compact record of IPMI 1.5 and 2.0.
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

#endif
