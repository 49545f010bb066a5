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

// An IPMI sensor base unit code's name ("degrees C", "Volts", "RPM");
// "unit N" for a code outside the table.
std::string UnitName(Index unitCode);

// Units of an analog reading: the base unit, "/modifier" when one is given.
std::string ReadingUnits(const SensorReadingStruct& reading);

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
