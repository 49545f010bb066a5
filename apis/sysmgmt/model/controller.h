// A controller of the system: the BMC, or a satellite reached by bridging.
// Each of its operations is one command (command.h) and the reading of its
// answer into the library's record; results are those CIPMControllerExport
// documents.
#ifndef VANTIX_SYSMGMT_CONTROLLER_H
#define VANTIX_SYSMGMT_CONTROLLER_H

#include <cstdint>
#include <mutex>

#include "command.h"
#include "ctlbus.h"
#include "sysmgmt.h"

namespace sysmgmt {

// Get Device ID's answer in both the forms the controller hands out: the
// image of its IPMI 0.9 or 1.0 layout (GetDeviceId) and its fields decoded
// (GetDeviceInfo), which only the 1.0 layout carries.
struct DeviceIdentity {
    GlobGetDeviceIdResponse id;  // bVersion 0 when not even the 0.9 fields came
    DeviceInfoStruct info;       // all 0 unless id is the 1.0 layout
};

// Reads a Get Device ID answer (from the completion code on) once into
// both forms; *p is cleared first. 0 when it carries the 0.9 fields at
// least (12 bytes or more are the 1.0 layout); otherwise Classify's code
// for family, or SYSMGMT_ERR_BAD_RESPONSE.
std::uint32_t DecodeDeviceId(const Bytes& answer, Family family, DeviceIdentity* p);

class Controller final : public CIPMControllerExport {
public:
    Controller(ctlbus::Transport& bus, std::uint8_t bAddress, std::uint8_t bChannel)
        : bus_(bus), target_{bAddress, bChannel}, selReservation_(bus, target_, Reserve::kSel, Renewal::kWhenNeeded) {}
    std::uint32_t GetAddress() override { return target_.bAddress; }
    GlobGetDeviceIdResponse GetDeviceId() override;
    std::uint32_t GetDeviceInfo(DeviceInfoStruct* pInfo) override;
    std::uint32_t GetChassisStatus(ChassisStatusStruct* pStatus) override;
    std::uint32_t GetSelInfo(SelInfoStruct* pInfo) override;
    std::uint32_t GetSelEntry(std::uint16_t wRecordId, SelEntryStruct* pEntry) override;
    std::uint32_t GetPowerReading(PowerReadingStruct* pReading) override;
    std::uint32_t GetWatchdogTimer(WatchdogTimerStruct* pTimer) override;
    std::uint32_t GetSdrRepositoryInfo(SdrRepositoryInfoStruct* pInfo) override;
    std::uint32_t GetSessionInfo(SessionInfoStruct* pInfo) override;

private:
    std::uint32_t AskDeviceId(Family family, DeviceIdentity* p);
    std::uint32_t ReadSelEntry(std::uint16_t wReservation, std::uint16_t wRecordId, SelEntryStruct* pEntry);

    ctlbus::Transport& bus_;
    const Target target_;
    // Kept between entry reads; the lock keeps two callers from renewing it
    // over each other's reads.
    std::mutex selMutex_;
    Reservation selReservation_;
};

}  // namespace sysmgmt

#endif
