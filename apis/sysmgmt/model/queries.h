// The controller's questions beyond sensors: the whole Get Device ID answer,
// chassis status, the event log (its info and one entry), DCMI power
// reading and the watchdog timer. Each request is made by FreeIPMI's
// fill_cmd_* function and each answer read through its response template
// (the same pieces its ipmi_cmd_* calls are made of), but sent over a
// Transport, so that bridging, the session's reopen and its bound, and the
// tests' scripted bus all apply as they do to readings.
//
// Every function clears *p first and fills it only on success. Results are
// those CIPMControllerExport documents for its operations.
#ifndef VANTIX_SYSMGMT_QUERIES_H
#define VANTIX_SYSMGMT_QUERIES_H

#include <cstdint>

#include "ctlbus.h"
#include "sysmgmt_records.h"

namespace sysmgmt {

// Where a command goes: the controller's 8-bit IPMB address and channel.
struct Target {
    std::uint8_t bAddress = ctlbus::kBmcAddress;
    std::uint8_t bChannel = 0;
};

// The event log reservation a controller's entry reads go with, kept from
// one read to the next so that a walk costs one command an entry.
struct SelReservation {
    bool fHeld = false;
    std::uint16_t wId = 0;
};

std::uint32_t QueryDeviceInfo(ctlbus::Transport& bus, const Target& target, DeviceInfoStruct* pInfo);
std::uint32_t QueryChassisStatus(ctlbus::Transport& bus, const Target& target, ChassisStatusStruct* pStatus);
std::uint32_t QuerySelInfo(ctlbus::Transport& bus, const Target& target, SelInfoStruct* pInfo);
// Takes a reservation into *pReservation when it holds none, and again
// (once) when the controller says it was cancelled.
std::uint32_t QuerySelEntry(ctlbus::Transport& bus, const Target& target, SelReservation* pReservation,
                            std::uint16_t wRecordId, SelEntryStruct* pEntry);
std::uint32_t QueryPowerReading(ctlbus::Transport& bus, const Target& target, PowerReadingStruct* pReading);
std::uint32_t QueryWatchdogTimer(ctlbus::Transport& bus, const Target& target, WatchdogTimerStruct* pTimer);

}  // namespace sysmgmt

#endif
