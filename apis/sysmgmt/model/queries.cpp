// Chassis, event log, power, watchdog and full device identity, on
// FreeIPMI's command templates.
#include "queries.h"

#include <freeipmi/freeipmi.h>

#include <cstring>
#include <vector>

namespace sysmgmt {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kCcReservationCancelled = IPMI_COMP_CODE_RESERVATION_CANCELLED;
// Get Device ID's required fields, from the completion code on; the four
// bytes of the auxiliary revision may follow.
constexpr std::size_t kDeviceIdRequired = 12;
constexpr std::size_t kSelRecordSize = sizeof(SelEntryStruct::abRecord);

std::uint32_t Completion(std::uint8_t cc) { return SYSMGMT_ERR_COMPLETION_BASE | cc; }

enum class Family { kIpmi, kDcmi };

// The completion codes by which a controller says it lacks a command. Any
// controller says C1h (invalid command). DCMI sits in a group extension
// that controllers without it treat in their own ways: CCh (the group byte
// is an invalid data field), D5h (not supported in the present state: DCMI
// or power management disabled) and D4h (refused by a firmware firewall or
// a missing licence; the reading needs no more than user privilege, which
// every session of ours has).
bool NotSupported(std::uint8_t cc, Family family) {
    if (cc == IPMI_COMP_CODE_INVALID_COMMAND) return true;
    if (family != Family::kDcmi) return false;
    return cc == IPMI_COMP_CODE_INVALID_DATA_FIELD_IN_REQUEST || cc == IPMI_COMP_CODE_INSUFFICIENT_PRIVILEGE_LEVEL ||
           cc == IPMI_COMP_CODE_REQUEST_PARAMETER_NOT_SUPPORTED;
}

// One FreeIPMI object of a command template, freed with the scope.
class Fiid {
public:
    explicit Fiid(fiid_field_t* tmpl) : obj_(fiid_obj_create(tmpl)) {}
    ~Fiid() {
        if (obj_ != nullptr) fiid_obj_destroy(obj_);
    }
    Fiid(const Fiid&) = delete;
    Fiid& operator=(const Fiid&) = delete;
    fiid_obj_t get() const { return obj_; }

    // A field's value; 0 when the answer did not carry it.
    std::uint64_t Field(const char* pszName) const {
        std::uint64_t v = 0;
        if (fiid_obj_get(obj_, pszName, &v) != 1) return 0;
        return v;
    }
    std::uint8_t Byte(const char* pszName) const { return static_cast<std::uint8_t>(Field(pszName)); }
    std::uint8_t Flag(const char* pszName) const { return Field(pszName) != 0 ? 1 : 0; }
    // The byte that fields pszFirst to pszLast make up, bits where the
    // controller sent them.
    std::uint8_t Block(const char* pszFirst, const char* pszLast) const {
        std::uint8_t b = 0;
        if (fiid_obj_get_block(obj_, pszFirst, pszLast, &b, 1) != 1) return 0;
        return b;
    }

private:
    fiid_obj_t obj_;
};

// Sends the request that a fill_cmd_* function has put into rq. On 0,
// *pAnswer holds the answer from the completion code on, which was 0.
std::uint32_t SendCommand(ctlbus::Transport& bus, const Target& target, std::uint8_t bNetFn, const Fiid& rq,
                          Family family, Bytes* pAnswer) {
    if (rq.get() == nullptr) return SYSMGMT_ERR_TRANSPORT;
    std::uint8_t image[64];
    int n = fiid_obj_get_all(rq.get(), image, sizeof image);
    if (n < 1) return SYSMGMT_ERR_TRANSPORT;
    ctlbus::Request request;
    request.bAddress = target.bAddress;
    request.bChannel = target.bChannel;
    request.bNetFn = bNetFn;
    request.bCmd = image[0];
    request.pbData = image + 1;
    request.cbData = static_cast<std::size_t>(n - 1);
    std::uint32_t err = bus.Send(request, pAnswer);
    if (err != 0) return err;
    if (pAnswer->empty()) return SYSMGMT_ERR_BAD_RESPONSE;
    const std::uint8_t cc = (*pAnswer)[0];
    if (cc == 0) return 0;
    if (NotSupported(cc, family)) return SYSMGMT_ERR_NOT_SUPPORTED;
    return Completion(cc);
}

// Reads an answer (from the completion code on) into rs, the command's
// response template: every field it requires must be there whole.
std::uint32_t DecodeAnswer(const Fiid& rs, std::uint8_t bCmd, const Bytes& answer) {
    if (rs.get() == nullptr) return SYSMGMT_ERR_TRANSPORT;
    Bytes image;
    image.reserve(answer.size() + 1);
    image.push_back(bCmd);
    image.insert(image.end(), answer.begin(), answer.end());
    if (fiid_obj_set_all(rs.get(), image.data(), static_cast<unsigned int>(image.size())) < 0)
        return SYSMGMT_ERR_BAD_RESPONSE;
    if (fiid_obj_packet_valid(rs.get()) != 1) return SYSMGMT_ERR_BAD_RESPONSE;
    return 0;
}

std::uint32_t Exchange(ctlbus::Transport& bus, const Target& target, std::uint8_t bNetFn, std::uint8_t bCmd,
                       const Fiid& rq, const Fiid& rs, Family family = Family::kIpmi) {
    Bytes answer;
    std::uint32_t err = SendCommand(bus, target, bNetFn, rq, family, &answer);
    return err != 0 ? err : DecodeAnswer(rs, bCmd, answer);
}

std::uint32_t ReserveSel(ctlbus::Transport& bus, const Target& target, std::uint16_t* pId) {
    Fiid rq(tmpl_cmd_reserve_sel_rq), rs(tmpl_cmd_reserve_sel_rs);
    if (rq.get() == nullptr || fill_cmd_reserve_sel(rq.get()) < 0) return SYSMGMT_ERR_TRANSPORT;
    std::uint32_t err = Exchange(bus, target, IPMI_NET_FN_STORAGE_RQ, IPMI_CMD_RESERVE_SEL, rq, rs);
    if (err == SYSMGMT_ERR_NOT_SUPPORTED) {
        // A log without reservations: entries are read with reservation 0.
        *pId = 0;
        return 0;
    }
    if (err != 0) return err;
    *pId = static_cast<std::uint16_t>(rs.Field("reservation_id"));
    return 0;
}

}  // namespace

std::uint32_t QueryDeviceInfo(ctlbus::Transport& bus, const Target& target, DeviceInfoStruct* pInfo) {
    if (pInfo == nullptr) return SYSMGMT_ERR_INVALID_ARGUMENT;
    std::memset(pInfo, 0, sizeof *pInfo);
    Fiid rq(tmpl_cmd_get_device_id_rq), rs(tmpl_cmd_get_device_id_rs);
    if (rq.get() == nullptr || fill_cmd_get_device_id(rq.get()) < 0) return SYSMGMT_ERR_TRANSPORT;
    Bytes answer;
    std::uint32_t err = SendCommand(bus, target, IPMI_NET_FN_APP_RQ, rq, Family::kIpmi, &answer);
    if (err != 0) return err;
    // The auxiliary revision is all four bytes or none: a controller that
    // sends part of it is read without it.
    if (answer.size() > kDeviceIdRequired && answer.size() < kDeviceIdRequired + 4) answer.resize(kDeviceIdRequired);
    if ((err = DecodeAnswer(rs, IPMI_CMD_GET_DEVICE_ID, answer)) != 0) return err;
    pInfo->bDeviceId = rs.Byte("device_id");
    pInfo->bDeviceRevision = rs.Byte("device_revision.revision");
    pInfo->fProvidesDeviceSdrs = rs.Flag("device_revision.sdr_support");
    pInfo->bFirmwareMajor = rs.Byte("firmware_revision1.major_revision");
    pInfo->fUpdateInProgress = rs.Flag("firmware_revision1.device_available");
    pInfo->bFirmwareMinor = rs.Byte("firmware_revision2.minor_revision");
    pInfo->bIpmiVersionMajor = rs.Byte("ipmi_version_major");
    pInfo->bIpmiVersionMinor = rs.Byte("ipmi_version_minor");
    pInfo->bDeviceSupport =
        rs.Block("additional_device_support.sensor_device", "additional_device_support.chassis_device");
    pInfo->dwManufacturerId = static_cast<std::uint32_t>(rs.Field("manufacturer_id.id"));
    pInfo->wProductId = static_cast<std::uint16_t>(rs.Field("product_id"));
    if (fiid_obj_get_data(rs.get(), "auxiliary_firmware_revision_information", pInfo->abAuxRevision,
                          sizeof pInfo->abAuxRevision) == static_cast<int>(sizeof pInfo->abAuxRevision))
        pInfo->fAuxRevisionPresent = 1;
    else
        std::memset(pInfo->abAuxRevision, 0, sizeof pInfo->abAuxRevision);
    return 0;
}

std::uint32_t QueryChassisStatus(ctlbus::Transport& bus, const Target& target, ChassisStatusStruct* pStatus) {
    if (pStatus == nullptr) return SYSMGMT_ERR_INVALID_ARGUMENT;
    std::memset(pStatus, 0, sizeof *pStatus);
    Fiid rq(tmpl_cmd_get_chassis_status_rq), rs(tmpl_cmd_get_chassis_status_rs);
    if (rq.get() == nullptr || fill_cmd_get_chassis_status(rq.get()) < 0) return SYSMGMT_ERR_TRANSPORT;
    std::uint32_t err = Exchange(bus, target, IPMI_NET_FN_CHASSIS_RQ, IPMI_CMD_GET_CHASSIS_STATUS, rq, rs);
    if (err != 0) return err;
    pStatus->fPowerOn = rs.Flag("current_power_state.power_is_on");
    pStatus->fPowerOverload = rs.Flag("current_power_state.power_overload");
    pStatus->fInterlock = rs.Flag("current_power_state.interlock");
    pStatus->fPowerFault = rs.Flag("current_power_state.power_fault");
    pStatus->fPowerControlFault = rs.Flag("current_power_state.power_control_fault");
    pStatus->bRestorePolicy = rs.Byte("current_power_state.power_restore_policy");
    pStatus->bLastPowerEvent =
        rs.Block("last_power_event.ac_failed", "last_power_event.reserved") & 0x1f;  // the reserved bits cleared
    pStatus->fIntrusion = rs.Flag("misc_chassis_state.chassis_intrusion_active");
    pStatus->fFrontPanelLockout = rs.Flag("misc_chassis_state.front_panel_lockout_active");
    pStatus->fDriveFault = rs.Flag("misc_chassis_state.drive_fault");
    pStatus->fCoolingFault = rs.Flag("misc_chassis_state.cooling_fan_fault_detected");
    return 0;
}

std::uint32_t QuerySelInfo(ctlbus::Transport& bus, const Target& target, SelInfoStruct* pInfo) {
    if (pInfo == nullptr) return SYSMGMT_ERR_INVALID_ARGUMENT;
    std::memset(pInfo, 0, sizeof *pInfo);
    Fiid rq(tmpl_cmd_get_sel_info_rq), rs(tmpl_cmd_get_sel_info_rs);
    if (rq.get() == nullptr || fill_cmd_get_sel_info(rq.get()) < 0) return SYSMGMT_ERR_TRANSPORT;
    std::uint32_t err = Exchange(bus, target, IPMI_NET_FN_STORAGE_RQ, IPMI_CMD_GET_SEL_INFO, rq, rs);
    if (err != 0) return err;
    pInfo->bVersion = rs.Block("sel_version_major", "sel_version_minor");
    pInfo->wEntries = static_cast<std::uint16_t>(rs.Field("entries"));
    pInfo->wFreeBytes = static_cast<std::uint16_t>(rs.Field("free_space"));
    pInfo->dwLastAddition = static_cast<std::uint32_t>(rs.Field("most_recent_addition_timestamp"));
    pInfo->dwLastErase = static_cast<std::uint32_t>(rs.Field("most_recent_erase_timestamp"));
    pInfo->fOverflow = rs.Flag("overflow_flag");
    pInfo->bOperations = rs.Block("get_sel_allocation_info_command_supported", "overflow_flag") & 0x0f;
    return 0;
}

std::uint32_t QuerySelEntry(ctlbus::Transport& bus, const Target& target, SelReservation* pReservation,
                            std::uint16_t wRecordId, SelEntryStruct* pEntry) {
    if (pReservation == nullptr || pEntry == nullptr) return SYSMGMT_ERR_INVALID_ARGUMENT;
    std::memset(pEntry, 0, sizeof *pEntry);
    // The reservation kept from the last read first; when it was cancelled,
    // a new one, once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!pReservation->fHeld) {
            std::uint32_t err = ReserveSel(bus, target, &pReservation->wId);
            if (err != 0) return err;
            pReservation->fHeld = true;
        }
        Fiid rq(tmpl_cmd_get_sel_entry_rq), rs(tmpl_cmd_get_sel_entry_rs);
        if (rq.get() == nullptr || fill_cmd_get_sel_entry(pReservation->wId, wRecordId, 0,
                                                          IPMI_SEL_READ_ENTIRE_RECORD_BYTES_TO_READ, rq.get()) < 0)
            return SYSMGMT_ERR_TRANSPORT;
        std::uint32_t err = Exchange(bus, target, IPMI_NET_FN_STORAGE_RQ, IPMI_CMD_GET_SEL_ENTRY, rq, rs);
        if (err == Completion(kCcReservationCancelled)) {
            pReservation->fHeld = false;
            continue;
        }
        if (err != 0) return err;
        std::uint8_t abRecord[kSelRecordSize];
        // The record is optional in the template: check that all of it came.
        if (fiid_obj_get_data(rs.get(), "record_data", abRecord, sizeof abRecord) != static_cast<int>(kSelRecordSize))
            return SYSMGMT_ERR_BAD_RESPONSE;
        pEntry->wNextRecordId = static_cast<std::uint16_t>(rs.Field("next_record_id"));
        std::memcpy(pEntry->abRecord, abRecord, sizeof abRecord);
        return 0;
    }
    return Completion(kCcReservationCancelled);
}

std::uint32_t QueryPowerReading(ctlbus::Transport& bus, const Target& target, PowerReadingStruct* pReading) {
    if (pReading == nullptr) return SYSMGMT_ERR_INVALID_ARGUMENT;
    std::memset(pReading, 0, sizeof *pReading);
    Fiid rq(tmpl_cmd_dcmi_get_power_reading_rq), rs(tmpl_cmd_dcmi_get_power_reading_rs);
    if (rq.get() == nullptr ||
        fill_cmd_dcmi_get_power_reading(IPMI_DCMI_POWER_READING_MODE_SYSTEM_POWER_STATISTICS, 0, rq.get()) < 0)
        return SYSMGMT_ERR_TRANSPORT;
    std::uint32_t err =
        Exchange(bus, target, IPMI_NET_FN_GROUP_EXTENSION_RQ, IPMI_CMD_DCMI_GET_POWER_READING, rq, rs, Family::kDcmi);
    if (err != 0) return err;
    // An answer of another group is not a power reading.
    if (rs.Field("group_extension_identification") != IPMI_NET_FN_GROUP_EXTENSION_IDENTIFICATION_DCMI)
        return SYSMGMT_ERR_BAD_RESPONSE;
    pReading->wCurrentWatts = static_cast<std::uint16_t>(rs.Field("current_power"));
    pReading->wMinimumWatts = static_cast<std::uint16_t>(rs.Field("minimum_power_over_sampling_duration"));
    pReading->wMaximumWatts = static_cast<std::uint16_t>(rs.Field("maximum_power_over_sampling_duration"));
    pReading->wAverageWatts = static_cast<std::uint16_t>(rs.Field("average_power_over_sampling_duration"));
    pReading->dwTimestamp = static_cast<std::uint32_t>(rs.Field("time_stamp"));
    pReading->dwPeriodMs = static_cast<std::uint32_t>(rs.Field("statistics_reporting_time_period"));
    pReading->fMeasurementActive = rs.Flag("power_reading_state.power_measurement");
    return 0;
}

std::uint32_t QueryWatchdogTimer(ctlbus::Transport& bus, const Target& target, WatchdogTimerStruct* pTimer) {
    if (pTimer == nullptr) return SYSMGMT_ERR_INVALID_ARGUMENT;
    std::memset(pTimer, 0, sizeof *pTimer);
    Fiid rq(tmpl_cmd_get_watchdog_timer_rq), rs(tmpl_cmd_get_watchdog_timer_rs);
    if (rq.get() == nullptr || fill_cmd_get_watchdog_timer(rq.get()) < 0) return SYSMGMT_ERR_TRANSPORT;
    std::uint32_t err = Exchange(bus, target, IPMI_NET_FN_APP_RQ, IPMI_CMD_GET_WATCHDOG_TIMER, rq, rs);
    if (err != 0) return err;
    pTimer->bTimerUse = rs.Byte("timer_use");
    pTimer->fRunning = rs.Field("timer_state") == IPMI_BMC_WATCHDOG_TIMER_TIMER_STATE_RUNNING ? 1 : 0;
    pTimer->fLogging = rs.Field("log") == IPMI_BMC_WATCHDOG_TIMER_LOG_ENABLE ? 1 : 0;
    pTimer->bTimeoutAction = rs.Byte("timeout_action");
    pTimer->bPreTimeoutInterrupt = rs.Byte("pre_timeout_interrupt");
    pTimer->bPreTimeoutIntervalSec = rs.Byte("pre_timeout_interval");
    pTimer->bExpirationFlags = rs.Block("reserved4", "reserved6") & 0x3e;
    pTimer->wInitialCountdown = static_cast<std::uint16_t>(rs.Field("initial_countdown_value"));
    pTimer->wPresentCountdown = static_cast<std::uint16_t>(rs.Field("present_countdown_value"));
    return 0;
}

}  // namespace sysmgmt
