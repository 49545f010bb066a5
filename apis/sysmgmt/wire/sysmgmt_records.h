// The management access library's byte-packed records: what a controller's
// Get Device ID answer, a sensor reading, a sensor data record and the
// controller's other answers (chassis, event log, power, watchdog) look like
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

// The answers to a controller's other questions (CIPMControllerExport's
// operations after GetDeviceId). Each is small enough for a 41-byte answer
// block of the pipe protocol. Flags (f...) are 0 or 1; multi-byte fields
// are little-endian; values are as the controller sent them unless a
// comment says otherwise.

// The whole Get Device ID answer, decoded.
struct DeviceInfoStruct {
    std::uint8_t bDeviceId;            // 0
    std::uint8_t bDeviceRevision;      // 1: 0-15
    std::uint8_t fProvidesDeviceSdrs;  // 2
    std::uint8_t bFirmwareMajor;       // 3: binary, 0-127
    std::uint8_t bFirmwareMinor;       // 4: BCD as sent (0x15 for x.15)
    std::uint8_t fUpdateInProgress;    // 5: firmware, SDR update or self-initialization under way
    std::uint8_t bIpmiVersionMajor;    // 6: 2 for IPMI 2.0
    std::uint8_t bIpmiVersionMinor;    // 7: 0 for IPMI 2.0
    std::uint8_t bDeviceSupport;       // 8: SYSMGMT_DEVICE_SUPPORT_* bits
    std::uint32_t dwManufacturerId;    // 9: IANA enterprise number, 20 bits
    std::uint16_t wProductId;          // 13
    std::uint8_t fAuxRevisionPresent;  // 15: the answer carried the next 4 bytes
    std::uint8_t abAuxRevision[4];     // 16: auxiliary firmware revision, as sent; 0 when absent
};

enum : std::uint8_t {
    SYSMGMT_DEVICE_SUPPORT_SENSOR = 0x01,
    SYSMGMT_DEVICE_SUPPORT_SDR_REPOSITORY = 0x02,
    SYSMGMT_DEVICE_SUPPORT_SEL = 0x04,
    SYSMGMT_DEVICE_SUPPORT_FRU_INVENTORY = 0x08,
    SYSMGMT_DEVICE_SUPPORT_EVENT_RECEIVER = 0x10,
    SYSMGMT_DEVICE_SUPPORT_EVENT_GENERATOR = 0x20,
    SYSMGMT_DEVICE_SUPPORT_BRIDGE = 0x40,
    SYSMGMT_DEVICE_SUPPORT_CHASSIS = 0x80,
};

// Get Chassis Status.
struct ChassisStatusStruct {
    std::uint8_t fPowerOn;            // 0: system power is on
    std::uint8_t fPowerOverload;      // 1: power shut down by an overload
    std::uint8_t fInterlock;          // 2: a power interlock is active
    std::uint8_t fPowerFault;         // 3: fault in the main power subsystem
    std::uint8_t fPowerControlFault;  // 4: the controller could not change power
    std::uint8_t bRestorePolicy;      // 5: SYSMGMT_RESTORE_* after an AC loss
    std::uint8_t bLastPowerEvent;     // 6: SYSMGMT_POWER_EVENT_* bits, 0 for none known
    std::uint8_t fIntrusion;          // 7: chassis intrusion active
    std::uint8_t fFrontPanelLockout;  // 8: front panel lockout active
    std::uint8_t fDriveFault;         // 9
    std::uint8_t fCoolingFault;       // 10: cooling or fan fault detected
};

enum : std::uint8_t {
    SYSMGMT_RESTORE_ALWAYS_OFF = 0,  // stays off when AC returns
    SYSMGMT_RESTORE_PREVIOUS = 1,    // returns to the state it had
    SYSMGMT_RESTORE_ALWAYS_ON = 2,   // powers up when AC returns
    SYSMGMT_RESTORE_UNKNOWN = 3,
};

// The last power event, in the bit positions the controller sends them.
enum : std::uint8_t {
    SYSMGMT_POWER_EVENT_AC_FAILED = 0x01,
    SYSMGMT_POWER_EVENT_OVERLOAD = 0x02,   // power down by an overload
    SYSMGMT_POWER_EVENT_INTERLOCK = 0x04,  // power down by the interlock
    SYSMGMT_POWER_EVENT_FAULT = 0x08,      // power down by a power fault
    SYSMGMT_POWER_EVENT_IPMI_ON = 0x10,    // last power on came from an IPMI command
};

// Get SEL Info. Timestamps are seconds since 1970 (UTC); values up to
// 0x20000000 count seconds since the controller started instead, and
// 0xFFFFFFFF (0 on some controllers) means never.
struct SelInfoStruct {
    std::uint8_t bVersion;         // 0: BCD as sent, 0x51 for 1.5 (the IPMI 2.0 log too)
    std::uint16_t wEntries;        // 1
    std::uint16_t wFreeBytes;      // 3: 0xFFFF means 65535 or more
    std::uint32_t dwLastAddition;  // 5
    std::uint32_t dwLastErase;     // 9
    std::uint8_t fOverflow;        // 13: events were dropped for lack of space
    std::uint8_t bOperations;      // 14: SYSMGMT_SEL_OP_* the log supports
};

enum : std::uint8_t {
    SYSMGMT_SEL_OP_ALLOCATION_INFO = 0x01,
    SYSMGMT_SEL_OP_RESERVE = 0x02,
    SYSMGMT_SEL_OP_PARTIAL_ADD = 0x04,
    SYSMGMT_SEL_OP_DELETE = 0x08,
};

// One event log entry as the controller stores it, and where the walk goes
// on. abRecord begins with the entry's own record ID (little-endian) and
// its record type (2 for a system event, 0xC0-0xDF timestamped OEM,
// 0xE0-0xFF OEM without a timestamp).
struct SelEntryStruct {
    std::uint16_t wNextRecordId;  // 0: SYSMGMT_SEL_LAST_ENTRY after the last entry
    std::uint8_t abRecord[16];    // 2
};

enum : std::uint16_t {
    SYSMGMT_SEL_FIRST_ENTRY = 0x0000,  // as a record ID to ask for: the first entry
    SYSMGMT_SEL_LAST_ENTRY = 0xFFFF,   // as a record ID to ask for: the last entry
};

// DCMI Get Power Reading (system power statistics).
struct PowerReadingStruct {
    std::uint16_t wCurrentWatts;      // 0
    std::uint16_t wMinimumWatts;      // 2: over the period
    std::uint16_t wMaximumWatts;      // 4
    std::uint16_t wAverageWatts;      // 6
    std::uint32_t dwTimestamp;        // 8: the controller's clock, seconds since 1970
    std::uint32_t dwPeriodMs;         // 12: the period the statistics cover
    std::uint8_t fMeasurementActive;  // 16: 0 when the values are not being measured
};

// Get Watchdog Timer. Countdowns are in 100 ms units.
struct WatchdogTimerStruct {
    std::uint8_t bTimerUse;               // 0: SYSMGMT_WATCHDOG_USE_*
    std::uint8_t fRunning;                // 1
    std::uint8_t fLogging;                // 2: an expiration is logged (the controller's "don't log" bit clear)
    std::uint8_t bTimeoutAction;          // 3: SYSMGMT_WATCHDOG_ACTION_*
    std::uint8_t bPreTimeoutInterrupt;    // 4: SYSMGMT_WATCHDOG_PRETIMEOUT_*
    std::uint8_t bPreTimeoutIntervalSec;  // 5
    std::uint8_t bExpirationFlags;        // 6: bit n set: use n expired since last cleared (bits 1-5)
    std::uint16_t wInitialCountdown;      // 7
    std::uint16_t wPresentCountdown;      // 9
};

enum : std::uint8_t {
    SYSMGMT_WATCHDOG_USE_BIOS_FRB2 = 1,
    SYSMGMT_WATCHDOG_USE_BIOS_POST = 2,
    SYSMGMT_WATCHDOG_USE_OS_LOAD = 3,
    SYSMGMT_WATCHDOG_USE_SMS_OS = 4,
    SYSMGMT_WATCHDOG_USE_OEM = 5,
};

enum : std::uint8_t {
    SYSMGMT_WATCHDOG_ACTION_NONE = 0,
    SYSMGMT_WATCHDOG_ACTION_HARD_RESET = 1,
    SYSMGMT_WATCHDOG_ACTION_POWER_DOWN = 2,
    SYSMGMT_WATCHDOG_ACTION_POWER_CYCLE = 3,
};

enum : std::uint8_t {
    SYSMGMT_WATCHDOG_PRETIMEOUT_NONE = 0,
    SYSMGMT_WATCHDOG_PRETIMEOUT_SMI = 1,
    SYSMGMT_WATCHDOG_PRETIMEOUT_NMI = 2,
    SYSMGMT_WATCHDOG_PRETIMEOUT_MESSAGING = 3,
};

// Get SDR Repository Info. The timestamps read as SelInfoStruct's do; a
// caller that keeps the records compares wRecordCount, dwLastAddition and
// dwLastErase with those of its last read to learn, in one command, whether
// the repository changed.
struct SdrRepositoryInfoStruct {
    std::uint8_t bVersion;         // 0: BCD as sent, 0x51 for 1.5 and 2.0
    std::uint16_t wRecordCount;    // 1
    std::uint16_t wFreeBytes;      // 3: 0xFFFF means 65535 or more
    std::uint32_t dwLastAddition;  // 5
    std::uint32_t dwLastErase;     // 9
    std::uint8_t fOverflow;        // 13: a record could not be added for lack of space
    std::uint8_t bOperations;      // 14: SYSMGMT_SDR_OP_* the repository supports
};

enum : std::uint8_t {
    SYSMGMT_SDR_OP_ALLOCATION_INFO = 0x01,
    SYSMGMT_SDR_OP_RESERVE = 0x02,
    SYSMGMT_SDR_OP_PARTIAL_ADD = 0x04,
    SYSMGMT_SDR_OP_DELETE = 0x08,
};

// Get FRU Inventory Area Info.
struct FruAreaInfoStruct {
    std::uint16_t wSizeBytes;  // 0: the inventory area's size in bytes
    std::uint8_t fByWords;     // 2: the device is read in 16-bit words (offsets and counts in words)
};

// Get Session Info of the session it is asked on (session index 00h): how
// full the BMC's session table is. bActiveSessions counts the session
// asked on; bActiveSessions >= bMaxSessions means that no other client can
// open one now.
struct SessionInfoStruct {
    std::uint8_t bHandle;          // 0: the session's handle at the BMC
    std::uint8_t bMaxSessions;     // 1: sessions the BMC can hold at once
    std::uint8_t bActiveSessions;  // 2: sessions active now
    std::uint8_t bUserId;          // 3: the session's user
    std::uint8_t bPrivilege;       // 4: its operating privilege level (2 user, 3 operator, 4 admin)
    std::uint8_t bChannel;         // 5: the channel it came in on
};

// The LAN session under a system, as the library holds it
// (CIPMSystemExport::GetSessionState), for a caller that keeps it warm or
// gives it back. A session stays open through the BMC's silence, in doubt
// (fAnswered 0) until a call hears the BMC again on it or opens a new one.
struct SessionStateStruct {
    std::uint8_t fOpen;             // 0: a session is open
    std::uint8_t fAnswered;         // 1: the last call on it heard the BMC
    std::uint32_t dwIdleMs;         // 2: since the BMC last answered on it (0 when none is open)
    std::uint32_t dwOpens;          // 6: sessions opened on this system so far, reopens included
    std::uint32_t dwRoundTripUs;    // 10: the smoothed round trip of its answers; 0 before the first
    std::uint32_t dwRetransmitMs;   // 14: the wait before a request is sent again, as it now stands
    std::uint32_t dwLastOpenError;  // 18: the code of the last call's open, if it tried one and failed; else 0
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

static_assert(sizeof(DeviceInfoStruct) == 20, "DeviceInfoStruct layout");
static_assert(offsetof(DeviceInfoStruct, bDeviceSupport) == 8 && offsetof(DeviceInfoStruct, dwManufacturerId) == 9 &&
                  offsetof(DeviceInfoStruct, wProductId) == 13 && offsetof(DeviceInfoStruct, abAuxRevision) == 16,
              "DeviceInfoStruct offsets");
static_assert(sizeof(ChassisStatusStruct) == 11, "ChassisStatusStruct layout");
static_assert(offsetof(ChassisStatusStruct, bRestorePolicy) == 5 && offsetof(ChassisStatusStruct, fCoolingFault) == 10,
              "ChassisStatusStruct offsets");
static_assert(sizeof(SelInfoStruct) == 15, "SelInfoStruct layout");
static_assert(offsetof(SelInfoStruct, wEntries) == 1 && offsetof(SelInfoStruct, dwLastAddition) == 5 &&
                  offsetof(SelInfoStruct, dwLastErase) == 9 && offsetof(SelInfoStruct, bOperations) == 14,
              "SelInfoStruct offsets");
static_assert(sizeof(SelEntryStruct) == 18 && offsetof(SelEntryStruct, abRecord) == 2, "SelEntryStruct layout");
static_assert(sizeof(PowerReadingStruct) == 17, "PowerReadingStruct layout");
static_assert(offsetof(PowerReadingStruct, dwTimestamp) == 8 && offsetof(PowerReadingStruct, dwPeriodMs) == 12 &&
                  offsetof(PowerReadingStruct, fMeasurementActive) == 16,
              "PowerReadingStruct offsets");
static_assert(sizeof(WatchdogTimerStruct) == 11, "WatchdogTimerStruct layout");
static_assert(offsetof(WatchdogTimerStruct, wInitialCountdown) == 7 &&
                  offsetof(WatchdogTimerStruct, wPresentCountdown) == 9,
              "WatchdogTimerStruct offsets");
static_assert(sizeof(SdrRepositoryInfoStruct) == 15, "SdrRepositoryInfoStruct layout");
static_assert(offsetof(SdrRepositoryInfoStruct, wRecordCount) == 1 &&
                  offsetof(SdrRepositoryInfoStruct, dwLastAddition) == 5 &&
                  offsetof(SdrRepositoryInfoStruct, dwLastErase) == 9 &&
                  offsetof(SdrRepositoryInfoStruct, bOperations) == 14,
              "SdrRepositoryInfoStruct offsets");
static_assert(sizeof(FruAreaInfoStruct) == 3 && offsetof(FruAreaInfoStruct, fByWords) == 2, "FruAreaInfoStruct layout");
static_assert(sizeof(SessionInfoStruct) == 6 && offsetof(SessionInfoStruct, bChannel) == 5, "SessionInfoStruct layout");
static_assert(sizeof(SessionStateStruct) == 22, "SessionStateStruct layout");
static_assert(offsetof(SessionStateStruct, dwIdleMs) == 2 && offsetof(SessionStateStruct, dwOpens) == 6 &&
                  offsetof(SessionStateStruct, dwRoundTripUs) == 10 &&
                  offsetof(SessionStateStruct, dwRetransmitMs) == 14 &&
                  offsetof(SessionStateStruct, dwLastOpenError) == 18,
              "SessionStateStruct offsets");

#pragma pack(push, 1)

// What converts a threshold sensor's raw value (a reading, or the trigger
// reading and threshold of its events) into its units, as the sensor's
// record gives it: FreeIPMI's ipmi_sensor_decode_value(cRExponent,
// cBExponent, sM, sB, bLinearization, bAnalogDataFormat, raw, &value).
// The owner and number are the record's bytes, as an event's generator ID
// and sensor number name them. A compact record, or a full one whose
// factors cannot be parsed, has fConvertible 0 and only its units.
struct SensorConversionStruct {
    std::uint16_t wRecordId;         // 0
    std::uint8_t bOwnerId;           // 2: the record's owner byte (slave address, or software ID | 1)
    std::uint8_t bOwnerLun;          // 3: the record's LUN byte (channel in bits 7-4)
    std::uint8_t bSensorNumber;      // 4
    std::uint8_t bReadingType;       // 5: event/reading type code; 01h for a threshold sensor
    std::uint8_t fConvertible;       // 6: the factors below are the record's
    std::uint8_t bUnits1;            // 7: analog data format, rate, modifier use, percentage
    std::uint8_t bUnitsBase;         // 8
    std::uint8_t bUnitsModifier;     // 9
    std::uint8_t bLinearization;     // 10: 00h linear, 01h-0Bh a function, 70h-7Fh non-linear
    std::uint8_t bAnalogDataFormat;  // 11: 0 unsigned, 1 one's complement, 2 two's complement
    std::int16_t sM;                 // 12: 10 bits, signed
    std::int16_t sB;                 // 14: 10 bits, signed
    std::int8_t cRExponent;          // 16: K2, the result's exponent
    std::int8_t cBExponent;          // 17: K1, B's exponent
};

#pragma pack(pop)

static_assert(sizeof(SensorConversionStruct) == 18, "SensorConversionStruct layout");
static_assert(offsetof(SensorConversionStruct, bReadingType) == 5 && offsetof(SensorConversionStruct, bUnits1) == 7 &&
                  offsetof(SensorConversionStruct, sM) == 12 && offsetof(SensorConversionStruct, cBExponent) == 17,
              "SensorConversionStruct offsets");

#endif
