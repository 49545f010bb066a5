// Management access library: the system model of the IPMI controllers.
//
// Calling sequence: RegisterWithAPI(); CreateIPMSystem() (or
// CreateIPMSystemFor(settings)); Initialize() on the system object; then
// packages, controllers, sensors and FRU devices through it;
// DestroyIPMSystem(); UnRegisterWithAPI() (also safe without registering).
//
// Ownership: every object reached through a system object (packages,
// controllers, sensors, FRU devices, records, exceptions) belongs to the
// library and lives until DestroyIPMSystem, or until a Refresh() that
// succeeds. Callers never delete them.
//
// Failures are thrown as CIPMExceptionExport*; the caller catches the pointer
// and does not free it (one object per code lives until the process ends).
// Operations added after the first ones never throw; they return codes.
// Codes are listed in sysmgmt_errors.h.
//
// Where it connects: CreateIPMSystem() to what /usr/dozadive/etc/sysmgmt.conf
// names (see ctlbus.h for its keys; absent means in band);
// CreateIPMSystemFor() to the remote BMC its caller's settings name, reading
// no file. Every call that talks to a controller is bounded by the session
// timeout of those settings, or by the deadline of SetCallLimit() when that
// is tighter. A LAN session stays open however long the calls are apart; one
// that the BMC dropped is reopened by the next call within that call's
// bound. Destroying a system over LAN ends its session with Close Session,
// so that the BMC frees the slot at once.
//
// The records (readings, sensor data records, Get Device ID answers, and the
// chassis, event log, power, watchdog, repository and FRU answers) live in
// sysmgmt_records.h, which pulls in no interface.
#ifndef VANTIX_SYSMGMT_H
#define VANTIX_SYSMGMT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sysmgmt_errors.h"
#include "sysmgmt_records.h"

#define SYSMGMT_API __attribute__((visibility("default")))

class CIPMPackageExport;
class CIPMControllerExport;
class CSensorExport;
class CFruExport;

// The objects are interfaces: the library's own classes implement them, and
// a caller reaches them only through these virtual operations, in this order.
// Later operations are added at the end of a class, never between, since
// the order is the table of virtual operations that programs built against
// an older header index; those added later have bodies here (not supported,
// or null) so that an implementation written before them still builds.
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

    // Reads the repository again and builds the packages anew, for a caller
    // that saw it change (GetSdrRepositoryInfo on package 0's controller).
    // 0: every package, controller, sensor, FRU device and record handed out
    // before is gone, and counts and indexes are the new repository's. On
    // failure (a code; it never throws) the old ones stay as they were.
    // Before a successful Initialize(), it is Initialize() without throwing.
    // Not locked: no other call on this system may run meanwhile.
    virtual std::uint32_t Refresh() { return SYSMGMT_ERR_NOT_SUPPORTED; }

    // Bounds every call that talks to a controller from now on, over LAN:
    // each wait of it ends by deadlineNs (nanoseconds of
    // std::chrono::steady_clock since its epoch; 0 for none, and then the
    // session timeout of the settings bounds each call alone), and at once
    // when cancelFd (an eventfd or a pipe's read end of the caller's; -1
    // for none) becomes readable. A call past the deadline fails with
    // SYSMGMT_ERR_TIMEOUT without sending anything, a cancelled one with
    // SYSMGMT_ERR_CANCELLED (thrown, where the call throws). May be called
    // from another thread than the calls; a call already running keeps the
    // limit it started with and is ended early only by its cancelFd. In
    // band ignores it.
    virtual void SetCallLimit(std::int64_t /*deadlineNs*/, int /*cancelFd*/) {}

    // The LAN session under the system, for a caller that keeps it warm
    // between its calls or gives it back (SessionStateStruct): 0, or
    // SYSMGMT_ERR_NOT_SUPPORTED in band; SYSMGMT_ERR_INVALID_ARGUMENT for a
    // null pState. *pOpenWhy, when given, gets why the last call's open
    // failed ("" when it tried none or it did not), naming the host and the
    // cause and never the password. Waits for a call in progress to end.
    virtual std::uint32_t GetSessionState(SessionStateStruct* /*pState*/, std::string* /*pOpenWhy*/) {
        return SYSMGMT_ERR_NOT_SUPPORTED;
    }
    // Ends the LAN session now with Close Session (its answer awaited
    // within the call limit), keeping the packages and records: the next
    // call that talks to a controller opens a new session. For a caller
    // that must not hold one of the BMC's session slots between its calls.
    // 0, or SYSMGMT_ERR_NOT_SUPPORTED in band.
    virtual std::uint32_t CloseSession() { return SYSMGMT_ERR_NOT_SUPPORTED; }

protected:
    ~CIPMSystemExport() = default;
};

class SYSMGMT_API CIPMPackageExport {
public:
    virtual std::uint32_t GetSensorCount() = 0;  // full and compact records it owns
    virtual std::uint32_t GetFruCount() = 0;     // FRU device locators it reaches
    virtual CIPMControllerExport* GetController() = 0;
    virtual CSensorExport* GetSensorByIndex(std::uint32_t i) = 0;  // repository order; null past the end
    // The FRU device of the i-th FRU device locator (GetFruCount), in
    // repository order; null past the end.
    virtual CFruExport* GetFruByIndex(std::uint32_t /*i*/) { return nullptr; }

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
    // Get SDR Repository Info: the BMC's (package 0) repository, whose
    // record count and last addition and erase times tell in one command
    // whether Refresh() is due.
    virtual std::uint32_t GetSdrRepositoryInfo(SdrRepositoryInfoStruct* /*pInfo*/) { return SYSMGMT_ERR_NOT_SUPPORTED; }
    // Get Session Info of the session the question goes over (session
    // index 00h), asked of the BMC (package 0): how many sessions it holds
    // and how many it can, so that a caller can tell whether its own took
    // the last free slot.
    virtual std::uint32_t GetSessionInfo(SessionInfoStruct* /*pInfo*/) { return SYSMGMT_ERR_NOT_SUPPORTED; }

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
    // rConvertedReading comes from the full record's factors, and is NaN
    // where the record gives none (a compact record, analog data format 3:
    // the raw byte is in bRawReading); a discrete sensor gets state bits
    // 0-14.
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

// A FRU inventory device, as a FRU device locator record names it: a
// logical device that its access controller (bridged for a satellite)
// reads with the FRU inventory commands. A device behind a private bus
// (not logical) is named but not read: SYSMGMT_ERR_NOT_SUPPORTED.
// Results as CIPMControllerExport's questions; never throws.
class SYSMGMT_API CFruExport {
public:
    virtual std::uint32_t GetFruDeviceId() = 0;  // the device's ID at its controller
    virtual std::uint32_t GetAddress() = 0;      // 8-bit IPMB address of its access controller
    virtual Sdr* GetLocator() = 0;               // its FRU device locator record; the library's, never null
    // Get FRU Inventory Area Info.
    virtual std::uint32_t GetAreaInfo(FruAreaInfoStruct* pInfo) = 0;
    // The whole inventory area, byte 0 to its size, in *pData (cleared
    // first, filled only on success). Read in chunks that start at 32 bytes
    // and shrink when the controller refuses their size (C7h, C8h, CAh),
    // continued where a shorter answer stopped; a busy device (81h) is asked
    // again a few times, then SYSMGMT_ERR_COMPLETION_BASE|0x81. The bytes
    // are not checked: a bad checksum or a cut area is the decoder's to name.
    virtual std::uint32_t ReadArea(std::vector<std::uint8_t>* pData) = 0;

protected:
    ~CFruExport() = default;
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
// the cause. Never a password or any other value of the file. Valid
// until the next CreateIPMSystem().
SYSMGMT_API const char* SysMgmtLastCreateErrorText();

// A remote BMC, as its caller names it rather than the settings file.
enum : std::uint8_t {
    SYSMGMT_DRIVER_LAN = 1,      // IPMI 1.5 LAN session
    SYSMGMT_DRIVER_LAN_2_0 = 2,  // IPMI 2.0 RMCP+ session
};
enum : std::uint8_t {
    SYSMGMT_PRIVILEGE_USER = 2,
    SYSMGMT_PRIVILEGE_OPERATOR = 3,
    SYSMGMT_PRIVILEGE_ADMIN = 4,
};
struct SYSMGMT_API SysmgmtSettings {
    std::string host;  // name, IPv4 or IPv6 address (without brackets), without the port
    std::uint16_t port = 623;
    std::string user;      // at most 16 bytes; empty for the null user
    std::string password;  // at most 20 bytes (16 for LAN 1.5); wiped when destroyed
    std::uint8_t privilege = SYSMGMT_PRIVILEGE_ADMIN;
    std::uint8_t driver = SYSMGMT_DRIVER_LAN_2_0;
    std::uint8_t cipherSuite = 3;  // LAN 2.0: 0-3, 6-8, 11, 12, 15-17
    // Each request's bound (when no deadline is tighter; it does not end an
    // idle session), and the longest wait before a datagram is sent again
    // (once the BMC answers, a few of its round trips, at least 50 ms):
    // 500-60000 ms, and 100 ms to the session timeout.
    std::uint32_t sessionTimeoutMs = 4000;
    std::uint32_t retransmissionTimeoutMs = 500;
    std::uint32_t workarounds = 0;  // FreeIPMI's flags for the driver (SysMgmtParseWorkaroundFlags)
    // The bound of CreateIPMSystemFor's open alone, as SetCallLimit() bounds
    // a call: a steady_clock deadline in nanoseconds (0 for none) and a
    // cancel descriptor (-1 for none).
    std::int64_t openDeadlineNs = 0;
    int cancelFd = -1;

    SysmgmtSettings() = default;
    SysmgmtSettings(const SysmgmtSettings&) = default;
    SysmgmtSettings& operator=(const SysmgmtSettings&) = default;
    ~SysmgmtSettings();
};

// Why one call failed: a code of sysmgmt_errors.h and what more there is to
// say ("" if nothing). The text names the host and the cause, or the
// setting that was refused, never the password.
struct SysmgmtError {
    std::uint32_t code = 0;
    std::string text;
};

// A system for the BMC that `settings` names, its session open; then
// Initialize() and the rest as for CreateIPMSystem(), and DestroyIPMSystem(),
// which closes the session. Null on failure, with *pError (if given) set:
// SYSMGMT_ERR_NOT_REGISTERED, _SETTINGS (a field out of range), _CONNECT
// (refused: user, password, privilege, cipher suite; or no such host),
// _TIMEOUT (nothing answered within the session timeout or before
// openDeadlineNs), _CANCELLED (cancelFd became readable), _TRANSPORT.
// Touches neither the
// settings file nor what SysMgmtLastCreateError() says, so that callers on
// several threads, each with its own BMC, keep their causes apart.
SYSMGMT_API CIPMSystemExport* CreateIPMSystemFor(const SysmgmtSettings& settings, SysmgmtError* pError = nullptr);

// Workaround names as FreeIPMI's tools take them with -W (and as a module's
// workaround_flags lists them: "opensesspriv", "authcap", "intel20", ...)
// into SysmgmtSettings::workarounds for `driver`. A name known to the other
// driver only or to the tools only sets nothing and is added to *pIgnored
// (if given). 0, or SYSMGMT_ERR_SETTINGS for an unknown name or driver,
// with *pWhy naming it; *pFlags is set only on success.
SYSMGMT_API std::uint32_t SysMgmtParseWorkaroundFlags(std::uint8_t driver, const std::vector<std::string>& names,
                                                      std::uint32_t* pFlags,
                                                      std::vector<std::string>* pIgnored = nullptr,
                                                      std::string* pWhy = nullptr);
}

#endif
