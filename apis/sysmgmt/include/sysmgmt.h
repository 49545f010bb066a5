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
// The records (readings, sensor data records, Get Device ID answers, and the
// chassis, event log, power and watchdog answers) live in
// sysmgmt_records.h, which pulls in no interface.
#ifndef VANTIX_SYSMGMT_H
#define VANTIX_SYSMGMT_H

#include <cstddef>
#include <cstdint>

#include "sysmgmt_errors.h"
#include "sysmgmt_records.h"

#define SYSMGMT_API __attribute__((visibility("default")))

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

    // The controller's other questions. Each asks the controller (bridged
    // for a satellite) on every call, clears *p first, fills it only on
    // success and never throws. Results: 0;
    // SYSMGMT_ERR_NOT_SUPPORTED when the controller does not offer the
    // command (it answered C1h "invalid command"; for DCMI also CCh, D4h or
    // D5h, which is how controllers without DCMI, or with it disabled or
    // unlicensed, answer); SYSMGMT_ERR_BAD_RESPONSE for an answer shorter
    // than the command's fields; SYSMGMT_ERR_COMPLETION_BASE|CC for any
    // other completion code; a transport code (SYSMGMT_ERR_TIMEOUT,
    // _BRIDGE, ...); SYSMGMT_ERR_INVALID_ARGUMENT for a null pointer.

    // Get Device ID, all of it: manufacturer, product, auxiliary revision.
    // Needs the IPMI 1.0 answer (11 bytes of data or more).
    virtual std::uint32_t GetDeviceInfo(DeviceInfoStruct* pInfo) = 0;
    virtual std::uint32_t GetChassisStatus(ChassisStatusStruct* pStatus) = 0;
    virtual std::uint32_t GetSelInfo(SelInfoStruct* pInfo) = 0;
    // One event log entry: wRecordId, or SYSMGMT_SEL_FIRST_ENTRY /
    // SYSMGMT_SEL_LAST_ENTRY. A walk starts at the first entry and follows
    // wNextRecordId until SYSMGMT_SEL_LAST_ENTRY. The log reservation is
    // taken, kept and renewed here: when the controller says it was
    // cancelled (another client reserved, the log was cleared), it is taken
    // again and the entry asked once more; a second cancellation gives
    // SYSMGMT_ERR_COMPLETION_BASE|0xC5. An ID not in the log (or any ID of
    // an empty log) gives SYSMGMT_ERR_COMPLETION_BASE|0xCB.
    virtual std::uint32_t GetSelEntry(std::uint16_t wRecordId, SelEntryStruct* pEntry) = 0;
    // DCMI Get Power Reading, system power statistics.
    virtual std::uint32_t GetPowerReading(PowerReadingStruct* pReading) = 0;
    virtual std::uint32_t GetWatchdogTimer(WatchdogTimerStruct* pTimer) = 0;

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
    // The conversion factors and units of the sensor's record, as the
    // library holds it (no command); 0, or SYSMGMT_ERR_INVALID_ARGUMENT for
    // a null pointer. Clears *p first; never throws.
    virtual std::uint32_t GetConversion(SensorConversionStruct* p) = 0;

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

// Why the last CreateIPMSystem() of this process gave null: a code of
// sysmgmt_errors.h (SYSMGMT_ERR_NOT_REGISTERED, _SETTINGS, _NO_INTERFACE,
// _CONNECT, _TIMEOUT, _TRANSPORT), or 0 if none has failed. A successful
// CreateIPMSystem() sets it back to 0.
SYSMGMT_API std::uint32_t SysMgmtLastCreateError();
// More about that failure, or "" if there is nothing more to say: for a
// refused settings file, the rule it broke (its owner, its mode, a link, the
// line and key of a malformed entry); for a refused session, the host and
// FreeIPMI's reason. Never a password or any other value of the file. Valid
// until the next CreateIPMSystem().
SYSMGMT_API const char* SysMgmtLastCreateErrorText();
}

#endif
