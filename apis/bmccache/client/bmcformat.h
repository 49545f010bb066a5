// Decoding of the service's answers into text, for bmcquery and other
// clients: status names, unit names, a record's name, the version text.
#ifndef VANTIX_BMCCACHE_BMCFORMAT_H
#define VANTIX_BMCCACHE_BMCFORMAT_H

#include <string>

#include "pipedata.h"

namespace bmcclient {

// "OK", the service's code names ("ERR_NO_SENSOR"), the management
// library's ("SYSMGMT_ERR_TIMEOUT", "completion code C9h"), or the hex value.
std::string StatusName(ErrorType status);

// The units of a sensor as its record gives them: sensor units 1 (the
// percentage bit, the modifier unit's operation, the rate), the base unit
// and the modifier unit, in FreeIPMI's words ("degrees C", "percent",
// "L/minute", "W*hour"). "unit N" for a code that names no unit.
std::string UnitsText(Byte bUnits1, Index baseUnit, Index modifierUnit);

// An IPMI sensor base unit code's name ("degrees C", "V", "RPM").
std::string UnitName(Index unitCode);

// Units of an analog reading alone: the base unit, divided by the modifier
// unit when one is given. Prefer RecordUnits, which knows the operation,
// the rate and the percentage bit.
std::string ReadingUnits(const SensorReadingStruct& reading);

// Units of the sensor whose record (opcode 13 or 12) this is.
std::string RecordUnits(const PipeSDR& sdr);

// The state that an analog reading's threshold status gives, as ipmitool
// prints it: "ok", "nc" (non-critical), "cr" (critical), "nr"
// (non-recoverable), the worst crossed; "ok" for a discrete reading, "ns"
// for none.
const char* ThresholdState(const SensorReadingStruct& reading);

// "analog", "discrete" or "unavailable".
const char* ReadingKind(const SensorReadingStruct& reading);

// The record's ID string: at most the length its type/length byte gives and
// at most 16 bytes, cut at a zero byte, non-printable bytes shown as '.'.
std::string RecordName(const PipeSDR& sdr);

// The version text made from the revision bytes ("B.02.15").
std::string FirmwareText(Byte bDevRev, Byte bFWRev1, Byte bFWRev2);

// The text of a NUL-terminated field of n characters, even when it is not.
std::string FixedText(const char* sz, size_t n);

// A JSON string literal with its quotes.
std::string JsonString(const std::string& text);

}  // namespace bmcclient

#endif
