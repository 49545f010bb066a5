#include "bmcformat.h"

#include <cstdio>
#include <cstring>

#include "sysmgmt_errors.h"

namespace bmcclient {

namespace {

std::string Hex32(ErrorType v) {
    char sz[16];
    std::snprintf(sz, sizeof(sz), "0x%08X", static_cast<unsigned>(v));
    return sz;
}

// IPMI sensor unit type codes, in code order from 0.
const char* const kUnitNames[] = {
    "unspecified",
    "degrees C",
    "degrees F",
    "degrees K",
    "Volts",
    "Amps",
    "Watts",
    "Joules",
    "Coulombs",
    "VA",
    "Nits",
    "lumen",
    "lux",
    "Candela",
    "kPa",
    "PSI",
    "Newton",
    "CFM",
    "RPM",
    "Hz",
    "microsecond",
    "millisecond",
    "second",
    "minute",
    "hour",
    "day",
    "week",
    "mil",
    "inches",
    "feet",
    "cu in",
    "cu feet",
    "mm",
    "cm",
    "m",
    "cu cm",
    "cu m",
    "liters",
    "fluid ounce",
    "radians",
    "steradians",
    "revolutions",
    "cycles",
    "gravities",
    "ounce",
    "pound",
    "ft-lb",
    "oz-in",
    "gauss",
    "gilberts",
    "henry",
    "millihenry",
    "farad",
    "microfarad",
    "ohms",
    "siemens",
    "mole",
    "becquerel",
    "PPM",
    "reserved",
    "Decibels",
    "DbA",
    "DbC",
    "gray",
    "sievert",
    "color temp deg K",
    "bit",
    "kilobit",
    "megabit",
    "gigabit",
    "byte",
    "kilobyte",
    "megabyte",
    "gigabyte",
    "word",
    "dword",
    "qword",
    "line",
    "hit",
    "miss",
    "retry",
    "reset",
    "overflow",
    "underrun",
    "collision",
    "packets",
    "messages",
    "characters",
    "error",
    "correctable error",
    "uncorrectable error",
    "fatal error",
    "grams",
};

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
    if (const char* psz = SysMgmtErrorCodeName(status)) return psz;
    if (SysMgmtIsCompletionCode(status)) {
        char sz[32];
        std::snprintf(sz, sizeof(sz), "completion code %02Xh", static_cast<unsigned>(status & 0xFF));
        return sz;
    }
    return Hex32(status);
}

std::string UnitName(Index unitCode) {
    if (unitCode < sizeof(kUnitNames) / sizeof(kUnitNames[0])) return kUnitNames[unitCode];
    return "unit " + std::to_string(unitCode);
}

std::string ReadingUnits(const SensorReadingStruct& reading) {
    std::string units = UnitName(reading.tAnalog.SensorUnitsBase);
    if (reading.tAnalog.SensorUnitsModifier != 0) units += "/" + UnitName(reading.tAnalog.SensorUnitsModifier);
    return units;
}

const char* ReadingKind(const SensorReadingStruct& reading) {
    switch (reading.ReadingType) {
    case SYSMGMT_READING_ANALOG: return "analog";
    case SYSMGMT_READING_DISCRETE: return "discrete";
    default: return "unavailable";
    }
}

std::string RecordName(const PipeSDR& sdr) {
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
    std::snprintf(sz, sizeof(sz), "%c.%.2d.%.1d%.1d", 'A' + (bDevRev & 0x0F), bFWRev1 & 0x7F, bFWRev2 >> 4,
                  bFWRev2 & 0x0F);
    return sz;
}

std::string FixedText(const char* sz, size_t n) {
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
