// Decoding of the service's answers into text, for bmcquery, bmcexporter
// and other clients: status names, units, threshold states, a record's
// name, the version texts. The one home of each: a text that two programs
// print the same way is made here.
#ifndef VANTIX_BMCCACHE_BMCFORMAT_H
#define VANTIX_BMCCACHE_BMCFORMAT_H

#include <string>

#include "pipedata.h"

namespace bmcclient {

// "OK", the service's code names ("ERR_NO_SENSOR"), the management
// library's ("SYSMGMT_ERR_TIMEOUT", "completion code C9h"), or the hex value.
std::string StatusName(ErrorType status);

// The parts of a sensor's units: sensor units 1 (the percentage bit, the
// modifier unit's operation, the rate), the base unit and the modifier
// unit, as a record gives them.
struct SensorUnits {
    Byte bUnits1 = 0;
    Index baseUnit = 0;
    Index modifierUnit = 0;
};

// A record's units.
SensorUnits UnitsOfRecord(const PipeSDR& sdr);

// The units of an analog reading alone: without the record, a modifier unit
// is taken as dividing, the common case, and rate and percentage are lost.
SensorUnits UnitsOfReading(const SensorReadingStruct& reading);

// A sensor's units: its record's where the service gave one that carries
// the sensor's fields, else an analog reading's (null or not analog: none).
SensorUnits UnitsOfSensor(const PipeSDR* pRecord, const SensorReadingStruct* pReading);

// The units in FreeIPMI's words ("degrees C", "percent", "liters / minute",
// "Watts * hour"); "unit N" for a code that names no unit.
std::string UnitsText(const SensorUnits& units);
std::string UnitsText(Byte bUnits1, Index baseUnit, Index modifierUnit);

// FreeIPMI's text for the units, long ("degrees C") or abbreviated ("C",
// "RPM", "%"), as ipmi_exporter labels a sensor by; "" when FreeIPMI
// names none or calls them unspecified.
std::string UnitsLabel(const SensorUnits& units, bool fAbbreviated);

// An IPMI sensor base unit code's name ("degrees C", "V", "RPM").
std::string UnitName(Index unitCode);

// Units of the sensor whose record (opcode 13 or 12) this is.
std::string RecordUnits(const PipeSDR& sdr);

// The worst threshold that an analog reading's threshold status says is
// crossed.
enum class ThresholdLevel { kOk, kNonCritical, kCritical, kNonRecoverable };
ThresholdLevel WorstThreshold(Byte bThresholdStatus);

// A sensor's state as a word and a severity: bmcstate.h.

// "analog", "discrete" or "unavailable".
const char* ReadingKind(const SensorReadingStruct& reading);

// The record's ID string: at most the length its type/length byte gives and
// at most 16 bytes, cut at a zero byte, non-printable bytes shown as '.'.
std::string RecordName(const PipeSDR& sdr);

// The version text made from the revision bytes ("B.02.15"), as the
// service writes it for a package.
std::string FirmwareText(Byte bDevRev, Byte bFWRev1, Byte bFWRev2);

// The firmware revision as FreeIPMI's bmc-info prints it ("2.15"):
// revision 1 (major, binary, without its availability bit 7) and revision 2
// (minor, BCD).
std::string FirmwareRevision(Byte bFWRev1, Byte bFWRev2);

// The controller's chassis, power and watchdog answers in FreeIPMI's words,
// as its ipmi-chassis, ipmi-dcmi and bmc-watchdog print them (FreeIPMI's
// library has no call that names them). A value that the protocol does
// not define is "unknown" or "Reserved", as there.

// SYSMGMT_RESTORE_*: "Always off", "Restore", "Always on", "unknown".
const char* RestorePolicyText(Byte bPolicy);
// The SYSMGMT_POWER_EVENT_* bits set, each in its words ("ac failed",
// "power down due to power overload", ...), joined by ", "; "unknown" for
// none.
std::string LastPowerEventText(Byte bEvents);
// SYSMGMT_WATCHDOG_USE_*: "BIOS FRB2", "BIOS POST", "OS LOAD", "SMS/OS", "OEM".
const char* WatchdogUseText(Byte bUse);
// SYSMGMT_WATCHDOG_ACTION_*: "None", "Hard Reset", "Power Down", "Power Cycle".
const char* WatchdogActionText(Byte bAction);
// SYSMGMT_WATCHDOG_PRETIMEOUT_*: "None", "SMI", "NMI / Diagnostic
// Interrupt", "Messaging Interrupt".
const char* WatchdogPreTimeoutText(Byte bInterrupt);
// The codes that each of the three names, first to last, for a client
// that lists them all (the exporter's state sets).
struct CodeRange {
    Byte bFirst, bLast;
};
constexpr CodeRange kWatchdogUses{SYSMGMT_WATCHDOG_USE_BIOS_FRB2, SYSMGMT_WATCHDOG_USE_OEM};
constexpr CodeRange kWatchdogActions{SYSMGMT_WATCHDOG_ACTION_NONE, SYSMGMT_WATCHDOG_ACTION_POWER_CYCLE};
constexpr CodeRange kWatchdogPreTimeouts{SYSMGMT_WATCHDOG_PRETIMEOUT_NONE, SYSMGMT_WATCHDOG_PRETIMEOUT_MESSAGING};
// The uses whose timer expired (bit n for use n), joined by ", "; "None".
std::string WatchdogExpirationText(Byte bFlags);
// A countdown in 100 ms units as seconds: "300.0 seconds".
std::string CountdownText(Word wCountdown);
// A controller's clock as FreeIPMI's ipmi-dcmi prints it, in UTC:
// "11/14/2023 - 22:13:20".
std::string ControllerTimeText(Dword dwSeconds);

// The text of a NUL-terminated field of n characters, even when it is not.
std::string FixedText(const char* sz, size_t n);

// A JSON string literal with its quotes.
std::string JsonString(const std::string& text);

}  // namespace bmcclient

#endif
