// A controller's operations: the whole Get Device ID answer, chassis
// status, the event log (its info and one entry), DCMI power reading, the
// watchdog timer and the SDR repository's info, each on FreeIPMI's command
// templates.
#include "controller.h"

#include <cstring>

#include "system.h"

namespace sysmgmt {

namespace {

// Get Device ID's IPMI 1.0 fields, from the completion code on; the four
// bytes of the auxiliary revision may follow.
constexpr std::size_t kDeviceIdRequired = sizeof(Glob10SGetDeviceId);
constexpr std::size_t kSelRecordSize = sizeof(SelEntryStruct::abRecord);
// An entry read with the reservation kept from the last read and, when that
// was cancelled, with a new one.
constexpr int kSelEntryTries = 2;

// Get Session Info (App 3Dh), which FreeIPMI has no template for: asked
// by session index, 00h for the session it goes over. The answer's fields
// up to the channel; a LAN channel's address and port may follow, and are
// not read.
fiid_field_t tmplGetSessionInfoRq[] = {
    {8, "cmd", FIID_FIELD_REQUIRED | FIID_FIELD_LENGTH_FIXED},
    {8, "session_index", FIID_FIELD_REQUIRED | FIID_FIELD_LENGTH_FIXED},
    {0, "", 0},
};
fiid_field_t tmplGetSessionInfoRs[] = {
    {8, "cmd", FIID_FIELD_REQUIRED | FIID_FIELD_LENGTH_FIXED},
    {8, "comp_code", FIID_FIELD_REQUIRED | FIID_FIELD_LENGTH_FIXED},
    {8, "session_handle", FIID_FIELD_REQUIRED | FIID_FIELD_LENGTH_FIXED},
    {6, "possible_active_sessions", FIID_FIELD_REQUIRED | FIID_FIELD_LENGTH_FIXED},
    {2, "reserved1", FIID_FIELD_REQUIRED | FIID_FIELD_LENGTH_FIXED},
    {6, "active_sessions", FIID_FIELD_REQUIRED | FIID_FIELD_LENGTH_FIXED},
    {2, "reserved2", FIID_FIELD_REQUIRED | FIID_FIELD_LENGTH_FIXED},
    {6, "user_id", FIID_FIELD_REQUIRED | FIID_FIELD_LENGTH_FIXED},
    {2, "reserved3", FIID_FIELD_REQUIRED | FIID_FIELD_LENGTH_FIXED},
    {4, "operating_privilege_level", FIID_FIELD_REQUIRED | FIID_FIELD_LENGTH_FIXED},
    {4, "reserved4", FIID_FIELD_REQUIRED | FIID_FIELD_LENGTH_FIXED},
    {4, "channel_number", FIID_FIELD_REQUIRED | FIID_FIELD_LENGTH_FIXED},
    {4, "session_protocol_auxiliary_data", FIID_FIELD_REQUIRED | FIID_FIELD_LENGTH_FIXED},
    {256, "channel_data", FIID_FIELD_OPTIONAL | FIID_FIELD_LENGTH_VARIABLE},
    {0, "", 0},
};

// Clears an operation's record; false for a null pointer.
template <class T>
bool Cleared(T* p) {
    if (p == nullptr) return false;
    std::memset(p, 0, sizeof *p);
    return true;
}

void ReadDeviceInfo(const Fiid& rs, DeviceInfoStruct* pInfo) {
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
}

}  // namespace

std::uint32_t DecodeDeviceId(const Bytes& answer, Family family, DeviceIdentity* p) {
    std::memset(p, 0, sizeof *p);
    std::uint32_t err = Classify(answer, family);
    if (err != 0) return err;
    if (answer.size() < sizeof(Glob09SGetDeviceId)) return SYSMGMT_ERR_BAD_RESPONSE;
    // The auxiliary revision is all four bytes or none: a controller that
    // sends part of it is read without it.
    Bytes whole(answer);
    if (whole.size() > kDeviceIdRequired && whole.size() < kDeviceIdRequired + 4) whole.resize(kDeviceIdRequired);
    Fiid rs(tmpl_cmd_get_device_id_rs);
    err = Decode(IPMI_CMD_GET_DEVICE_ID, whole, family, rs);
    if (err == SYSMGMT_ERR_TRANSPORT) return err;
    // The template requires the 1.0 fields: an answer without them all is
    // the 0.9 layout.
    if (err != 0) {
        p->id.bVersion = SYSMGMT_DEVID_IPMI09;
        std::memcpy(&p->id.u.v09, answer.data(), sizeof p->id.u.v09);
        return 0;
    }
    p->id.bVersion = SYSMGMT_DEVID_IPMI10;
    std::memcpy(&p->id.u.v10, answer.data(), sizeof p->id.u.v10);
    ReadDeviceInfo(rs, &p->info);
    return 0;
}

std::uint32_t Controller::AskDeviceId(Family family, DeviceIdentity* p) {
    std::memset(p, 0, sizeof *p);
    Fiid rq(tmpl_cmd_get_device_id_rq);
    if (fill_cmd_get_device_id(rq.get()) < 0) return SYSMGMT_ERR_TRANSPORT;
    Bytes answer;
    std::uint32_t err = Send(bus_, target_, IPMI_NET_FN_APP_RQ, rq, &answer);
    return err != 0 ? err : DecodeDeviceId(answer, family, p);
}

GlobGetDeviceIdResponse Controller::GetDeviceId() {
    DeviceIdentity identity;
    std::uint32_t err = AskDeviceId(Family::kPlain, &identity);
    if (err != 0) Throw(err);
    return identity.id;
}

std::uint32_t Controller::GetDeviceInfo(DeviceInfoStruct* pInfo) {
    if (!Cleared(pInfo)) return SYSMGMT_ERR_INVALID_ARGUMENT;
    DeviceIdentity identity;
    std::uint32_t err = AskDeviceId(Family::kIpmi, &identity);
    if (err != 0) return err;
    // Manufacturer and product come only in the 1.0 layout.
    if (identity.id.bVersion != SYSMGMT_DEVID_IPMI10) return SYSMGMT_ERR_BAD_RESPONSE;
    *pInfo = identity.info;
    return 0;
}

std::uint32_t Controller::GetChassisStatus(ChassisStatusStruct* pStatus) {
    if (!Cleared(pStatus)) return SYSMGMT_ERR_INVALID_ARGUMENT;
    Fiid rq(tmpl_cmd_get_chassis_status_rq), rs(tmpl_cmd_get_chassis_status_rs);
    if (fill_cmd_get_chassis_status(rq.get()) < 0) return SYSMGMT_ERR_TRANSPORT;
    std::uint32_t err = Exchange(bus_, target_, IPMI_NET_FN_CHASSIS_RQ, rq, rs);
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

std::uint32_t Controller::GetSelInfo(SelInfoStruct* pInfo) {
    if (!Cleared(pInfo)) return SYSMGMT_ERR_INVALID_ARGUMENT;
    Fiid rq(tmpl_cmd_get_sel_info_rq), rs(tmpl_cmd_get_sel_info_rs);
    if (fill_cmd_get_sel_info(rq.get()) < 0) return SYSMGMT_ERR_TRANSPORT;
    std::uint32_t err = Exchange(bus_, target_, IPMI_NET_FN_STORAGE_RQ, rq, rs);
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

std::uint32_t Controller::ReadSelEntry(std::uint16_t wReservation, std::uint16_t wRecordId, SelEntryStruct* pEntry) {
    Fiid rq(tmpl_cmd_get_sel_entry_rq), rs(tmpl_cmd_get_sel_entry_rs);
    if (fill_cmd_get_sel_entry(wReservation, wRecordId, 0, IPMI_SEL_READ_ENTIRE_RECORD_BYTES_TO_READ, rq.get()) < 0)
        return SYSMGMT_ERR_TRANSPORT;
    std::uint32_t err = Exchange(bus_, target_, IPMI_NET_FN_STORAGE_RQ, rq, rs);
    if (err != 0) return err;
    std::uint8_t abRecord[kSelRecordSize];
    // The record is optional in the template: check that all of it came.
    if (fiid_obj_get_data(rs.get(), "record_data", abRecord, sizeof abRecord) != static_cast<int>(kSelRecordSize))
        return SYSMGMT_ERR_BAD_RESPONSE;
    pEntry->wNextRecordId = static_cast<std::uint16_t>(rs.Field("next_record_id"));
    std::memcpy(pEntry->abRecord, abRecord, sizeof abRecord);
    return 0;
}

std::uint32_t Controller::GetSelEntry(std::uint16_t wRecordId, SelEntryStruct* pEntry) {
    if (!Cleared(pEntry)) return SYSMGMT_ERR_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(selMutex_);
    return selReservation_.Run(
        kSelEntryTries, [&](std::uint16_t wReservation) { return ReadSelEntry(wReservation, wRecordId, pEntry); });
}

std::uint32_t Controller::GetPowerReading(PowerReadingStruct* pReading) {
    if (!Cleared(pReading)) return SYSMGMT_ERR_INVALID_ARGUMENT;
    Fiid rq(tmpl_cmd_dcmi_get_power_reading_rq), rs(tmpl_cmd_dcmi_get_power_reading_rs);
    if (fill_cmd_dcmi_get_power_reading(IPMI_DCMI_POWER_READING_MODE_SYSTEM_POWER_STATISTICS, 0, rq.get()) < 0)
        return SYSMGMT_ERR_TRANSPORT;
    std::uint32_t err = Exchange(bus_, target_, IPMI_NET_FN_GROUP_EXTENSION_RQ, rq, rs, Family::kDcmi);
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

std::uint32_t Controller::GetWatchdogTimer(WatchdogTimerStruct* pTimer) {
    if (!Cleared(pTimer)) return SYSMGMT_ERR_INVALID_ARGUMENT;
    Fiid rq(tmpl_cmd_get_watchdog_timer_rq), rs(tmpl_cmd_get_watchdog_timer_rs);
    if (fill_cmd_get_watchdog_timer(rq.get()) < 0) return SYSMGMT_ERR_TRANSPORT;
    std::uint32_t err = Exchange(bus_, target_, IPMI_NET_FN_APP_RQ, rq, rs);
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

std::uint32_t Controller::GetSdrRepositoryInfo(SdrRepositoryInfoStruct* pInfo) {
    if (!Cleared(pInfo)) return SYSMGMT_ERR_INVALID_ARGUMENT;
    Fiid rq(tmpl_cmd_get_sdr_repository_info_rq), rs(tmpl_cmd_get_sdr_repository_info_rs);
    if (fill_cmd_get_repository_info(rq.get()) < 0) return SYSMGMT_ERR_TRANSPORT;
    std::uint32_t err = Exchange(bus_, target_, IPMI_NET_FN_STORAGE_RQ, rq, rs);
    if (err != 0) return err;
    pInfo->bVersion = rs.Block("sdr_version_major", "sdr_version_minor");
    pInfo->wRecordCount = static_cast<std::uint16_t>(rs.Field("record_count"));
    pInfo->wFreeBytes = static_cast<std::uint16_t>(rs.Field("free_space"));
    pInfo->dwLastAddition = static_cast<std::uint32_t>(rs.Field("most_recent_addition_timestamp"));
    pInfo->dwLastErase = static_cast<std::uint32_t>(rs.Field("most_recent_erase_timestamp"));
    pInfo->fOverflow = rs.Flag("overflow_flag");
    pInfo->bOperations = rs.Block("get_sdr_repository_allocation_info_command_supported", "overflow_flag") & 0x0f;
    return 0;
}

std::uint32_t Controller::GetSessionInfo(SessionInfoStruct* pInfo) {
    if (!Cleared(pInfo)) return SYSMGMT_ERR_INVALID_ARGUMENT;
    Fiid rq(tmplGetSessionInfoRq), rs(tmplGetSessionInfoRs);
    if (rq.get() == nullptr || fiid_obj_set(rq.get(), "cmd", IPMI_CMD_GET_SESSION_INFO) < 0 ||
        fiid_obj_set(rq.get(), "session_index", 0) < 0)
        return SYSMGMT_ERR_TRANSPORT;
    std::uint32_t err = Exchange(bus_, target_, IPMI_NET_FN_APP_RQ, rq, rs, Family::kIpmi, "channel_number");
    if (err != 0) return err;
    pInfo->bHandle = rs.Byte("session_handle");
    pInfo->bMaxSessions = rs.Byte("possible_active_sessions");
    pInfo->bActiveSessions = rs.Byte("active_sessions");
    pInfo->bUserId = rs.Byte("user_id");
    pInfo->bPrivilege = rs.Byte("operating_privilege_level");
    pInfo->bChannel = rs.Byte("channel_number");
    return 0;
}

}  // namespace sysmgmt
