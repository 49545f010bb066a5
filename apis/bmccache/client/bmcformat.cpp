/*
 * Turns the codes and fixed-size fields of the service's responses into strings for display. The
 * functions share no state and can be called in any order. The unit functions all end in
 * UnitsText, which takes its three unit codes from a sensor's record or, with the first one made
 * up, from a reading. A code without a known name still gives text, in hex or as a number, so
 * callers need no failure path.
 */
#include "bmcformat.h"

#include <cstdio>
#include <cstring>

#include "sysmgmt_errors.h"

#ifdef BMCCLIENT_HAVE_FREEIPMI
#include <freeipmi/freeipmi.h>
#endif

namespace bmcclient {

namespace {

std::string Hex32(ErrorType v) {
    char sz[16];
    std::snprintf(sz, sizeof(sz), "0x%08X", static_cast<unsigned>(v));
    return sz;
}

}  // namespace

std::string StatusName(ErrorType status) {
    switch (status) {
    case 0: return "OK";
    case ERR_BUFFER_TOO_SMALL: return "ERR_BUFFER_TOO_SMALL";
    case ERR_SYSTEM_UNAVAILABLE: return "ERR_SYSTEM_UNAVAILABLE";
    case ERR_NO_CONTROLLER: return "ERR_NO_CONTROLLER";
    case ERR_NO_SENSOR: return "ERR_NO_SENSOR";
    case ERR_NO_PACKAGE: return "ERR_NO_PACKAGE";
    default: break;
    }
    char sz[48];
    // Only codes not matched above get here. One that the formatter rejects is shown in hex, so
    // 0xABCD becomes "0x0000ABCD".
    if (SysMgmtFormatErrorName(status, sz, sizeof(sz))) return sz;
    return Hex32(status);
}

std::string UnitsText(Byte bUnits1, Index baseUnit, Index modifierUnit) {
    // A code that does not fit a record's byte was never a unit.
    if (baseUnit > 0xFF || modifierUnit > 0xFF) return "unit " + std::to_string(baseUnit);
#ifdef BMCCLIENT_HAVE_FREEIPMI
    // bUnits1 is split into bit 0 (percentage), bits 1-2 (the modifier's operation) and bits 3-5
    // (the rate). A negative result or an empty string falls through to the numeric text.
    char sz[128] = {};
    if (ipmi_sensor_units_string(bUnits1 & 0x01, (bUnits1 >> 1) & 0x03, (bUnits1 >> 3) & 0x07,
                                 static_cast<std::uint8_t>(baseUnit), static_cast<std::uint8_t>(modifierUnit), sz,
                                 sizeof(sz), 0) >= 0 &&
        sz[0] != '\0')
        return sz;
    return "unit " + std::to_string(baseUnit);
#else
    // Built without FreeIPMI: the codes as they are.
    std::string text = "unit " + std::to_string(baseUnit);
    // Operation 1 divides, 2 multiplies, and other values add nothing. With bUnits1 0x03, base 6
    // and modifier 20 the text is "% unit 6/unit 20".
    const unsigned op = (bUnits1 >> 1) & 0x03;
    if (op == 1) text += "/unit " + std::to_string(modifierUnit);
    if (op == 2) text += "*unit " + std::to_string(modifierUnit);
    if (bUnits1 & 0x01) text = "% " + text;
    return text;
#endif
}

std::string UnitName(Index unitCode) { return UnitsText(0, unitCode, 0); }

std::string ReadingUnits(const SensorReadingStruct& reading) {
    // Without the record, a modifier unit is taken as dividing, the common case.
    const Byte bUnits1 = reading.tAnalog.SensorUnitsModifier != 0 ? 0x02 : 0x00;
    return UnitsText(bUnits1, reading.tAnalog.SensorUnitsBase, reading.tAnalog.SensorUnitsModifier);
}

std::string RecordUnits(const PipeSDR& sdr) { return UnitsText(sdr.sensorUnits1, sdr.sensorUnits2, sdr.sensorUnits3); }

const char* ThresholdState(const SensorReadingStruct& reading) {
    switch (reading.ReadingType) {
    case SYSMGMT_READING_ANALOG: {
        // Several bits can be set at once, so the masks are tested from the most severe down.
        const Byte b = reading.tAnalog.bThresholdStatus;
        if (b & (THRESHOLD_LOWER_NON_RECOVERABLE | THRESHOLD_UPPER_NON_RECOVERABLE)) return "nr";
        if (b & (THRESHOLD_LOWER_CRITICAL | THRESHOLD_UPPER_CRITICAL)) return "cr";
        if (b & (THRESHOLD_LOWER_NON_CRITICAL | THRESHOLD_UPPER_NON_CRITICAL)) return "nc";
        return "ok";
    }
    case SYSMGMT_READING_DISCRETE: return "ok";
    default: return "ns";
    }
}

const char* ReadingKind(const SensorReadingStruct& reading) {
    switch (reading.ReadingType) {
    case SYSMGMT_READING_ANALOG: return "analog";
    case SYSMGMT_READING_DISCRETE: return "discrete";
    default: return "unavailable";
    }
}

std::string RecordName(const PipeSDR& sdr) {
    // The low five bits can say up to 31, hence the clamp to the field; 0xC8 gives 8.
    size_t n = sdr.nameTypeLength & 0x1F;
    if (n > sizeof(sdr.name)) n = sizeof(sdr.name);
    std::string name;
    for (size_t i = 0; i < n && sdr.name[i] != 0; ++i) {
        unsigned char c = sdr.name[i];
        name += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
    }
    return name;
}

std::string FirmwareText(Byte bDevRev, Byte bFWRev1, Byte bFWRev2) {
    char sz[20];
    FormatFirmwareVersion(bDevRev, bFWRev1, bFWRev2, sz);
    return sz;
}

std::string FixedText(const char* sz, size_t n) {
    // The bound is tested before the byte is read, so a field without a terminator is not overrun.
    size_t len = 0;
    while (len < n && sz[len] != '\0') ++len;
    return std::string(sz, len);
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                char sz[8];
                std::snprintf(sz, sizeof(sz), "\\u%04x", c);
                out += sz;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

}  // namespace bmcclient
