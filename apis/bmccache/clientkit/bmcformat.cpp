/*
 * Turns the codes, flag bytes and fixed fields of the service's answers into text for people and
 * for JSON. Units take the longest path: a sensor record or an analog reading is first reduced to
 * a SensorUnits, FreeIpmiUnits looks its codes up in the tables generated at build time, and
 * UnitsText or UnitsLabel decides what to show when that fails. The functions keep nothing between
 * calls. Codes without a text of their own mostly get a fallback such as "unknown", "Reserved" or
 * the number itself.
 */
#include "bmcformat.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "sysmgmt_errors.h"

#ifdef CLIENTKIT_HAVE_UNIT_NAMES
#include "bmcunitnames.h"
#endif

namespace bmcclient {

namespace {

// Pads to eight digits, so 0x1234 becomes "0x00001234" and all such names have one width.
std::string Hex32(ErrorType v) {
    char sz[16];
    std::snprintf(sz, sizeof(sz), "0x%08X", static_cast<unsigned>(v));
    return sz;
}

}  // namespace

// Asks three sources in turn: the names listed here, the management library's own names, and last
// the number in hexadecimal. ExplainStatus uses the result as the Failure's name, which scripts
// match on, so changing a string here breaks them.
std::string StatusName(ErrorType status) {
    switch (status) {
    case 0: return "OK";
    case ERR_BUFFER_TOO_SMALL: return "ERR_BUFFER_TOO_SMALL";
    case ERR_SYSTEM_UNAVAILABLE: return "ERR_SYSTEM_UNAVAILABLE";
    case ERR_NO_CONTROLLER: return "ERR_NO_CONTROLLER";
    case ERR_NO_SENSOR: return "ERR_NO_SENSOR";
    case ERR_NO_PACKAGE: return "ERR_NO_PACKAGE";
    case ERR_NO_ENTRY: return "ERR_NO_ENTRY";
    case ERR_NO_FRU: return "ERR_NO_FRU";
    default: break;
    }
    char sz[48];
    // sz is read only when the library reports that it wrote a name.
    if (SysMgmtFormatErrorName(status, sz, sizeof(sz))) return sz;
    return Hex32(status);
}

namespace {

// FreeIPMI's text for the units (ipmi_sensor_units_string's, word for
// word: the unit tests compare every code with it); false where it has
// none, or was not built in.
bool FreeIpmiUnits(const SensorUnits& u, bool fAbbreviated, std::string* out) {
#ifdef CLIENTKIT_HAVE_UNIT_NAMES
    using namespace unitnames;
    // Bit 0 is the percentage flag, bits 1 and 2 the operator and bits 3 to 5 the rate. So 0x02
    // means operator 1 (divide) with no rate, and 0x18 means rate 3 with no operator. The top two
    // bits are ignored.
    const unsigned percentage = u.bUnits1 & 0x01, op = (u.bUnits1 >> 1) & 0x03, rate = (u.bUnits1 >> 3) & 0x07;
    // These bounds guard the table lookups below. The generator writes entries 0 to last
    // inclusive, so an index equal to kLastUnit or kLastRate is still valid. Operator 3 has no
    // meaning here.
    if (op > 2 || rate > kLastRate || u.baseUnit > kLastUnit || u.modifierUnit > kLastUnit) return false;
    // A rate does not combine with a modifier unit.
    if (op != 0 && rate != 0) return false;
    // A percentage of nothing in particular is a plain "%"; the general path would add the name of
    // unit 0 after it.
    if (percentage && u.baseUnit == 0 && rate == 0 && op == 0) {
        *out = "%";
        return true;
    }
    // Only unit names have an abbreviated table; a rate is written in full in both forms.
    const char* const* names = fAbbreviated ? kUnitsAbbreviated : kUnits;
    std::string text = percentage ? "% " : "";
    text += names[u.baseUnit];
    // An operator with modifier unit 0 is dropped, leaving the base unit alone. Operator 3 was
    // refused above, so what is not 1 here is 2.
    if (op != 0 && u.modifierUnit != 0) {
        text += op == 1 ? " / " : " * ";
        text += names[u.modifierUnit];
    }
    // RPM already says per minute.
    if (rate != 0 && !(u.baseUnit == kUnitRpm && rate == kRatePerMinute)) {
        text += " ";
        text += kRates[rate];
    }
    *out = std::move(text);
    return true;
#else
    (void)u;
    (void)fAbbreviated;
    (void)out;
    return false;
#endif
}

}  // namespace

SensorUnits UnitsOfRecord(const PipeSDR& sdr) { return {sdr.sensorUnits1, sdr.sensorUnits2, sdr.sensorUnits3}; }

// A reading gives only base and modifier, so the flag byte is made up here: 0x02 puts 1 in the
// operator bits, which reads as "base / modifier". The percentage and rate bits stay 0, so units
// taken from a reading never show them.
SensorUnits UnitsOfReading(const SensorReadingStruct& reading) {
    const Index modifier = reading.tAnalog.SensorUnitsModifier;
    return {static_cast<Byte>(modifier != 0 ? 0x02 : 0x00), reading.tAnalog.SensorUnitsBase, modifier};
}

// The record goes first because it has the real flag byte, with percentage, operator and rate.
// Either pointer may be null; a reading that is not analog gives no units.
SensorUnits UnitsOfSensor(const PipeSDR* pRecord, const SensorReadingStruct* pReading) {
    if (pRecord != nullptr) return UnitsOfRecord(*pRecord);
    if (pReading != nullptr && pReading->ReadingType == SYSMGMT_READING_ANALOG) return UnitsOfReading(*pReading);
    return {};
}

// Gives a text even when there is no name, unlike UnitsLabel, which gives "" then.
std::string UnitsText(const SensorUnits& u) {
    std::string text;
    if (FreeIpmiUnits(u, false, &text)) return text;
#ifndef CLIENTKIT_HAVE_UNIT_NAMES
    // Built without FreeIPMI: the codes as they are.
    if (u.baseUnit <= 0xFF && u.modifierUnit <= 0xFF) {
        text = "unit " + std::to_string(u.baseUnit);
        const unsigned op = (u.bUnits1 >> 1) & 0x03;
        if (op == 1) text += "/unit " + std::to_string(u.modifierUnit);
        if (op == 2) text += "*unit " + std::to_string(u.modifierUnit);
        // The percent sign is put in front last, so flags 0x03 with base 1 and modifier 2 give "%
        // unit 1/unit 2".
        if (u.bUnits1 & 0x01) text = "% " + text;
        return text;
    }
#endif
    // Reached for codes outside the tables or combinations that FreeIpmiUnits refuses; only the
    // base code is shown.
    return "unit " + std::to_string(u.baseUnit);
}

std::string UnitsText(Byte bUnits1, Index baseUnit, Index modifierUnit) {
    return UnitsText(SensorUnits{bUnits1, baseUnit, modifierUnit});
}

// For a label beside a value, where no text is better than a code or "unspecified". A build
// without FreeIPMI's names therefore gives "" for all units.
std::string UnitsLabel(const SensorUnits& units, bool fAbbreviated) {
    std::string text;
    if (!FreeIpmiUnits(units, fAbbreviated, &text) || text == "unspecified") return "";
    return text;
}

std::string UnitName(Index unitCode) { return UnitsText(0, unitCode, 0); }

std::string RecordUnits(const PipeSDR& sdr) { return UnitsText(UnitsOfRecord(sdr)); }

// Several bits can be set at once, so the tests run from worst to mildest: a byte with both the
// lower critical and lower non-critical bits gives kCritical.
ThresholdLevel WorstThreshold(Byte b) {
    if (b & (THRESHOLD_LOWER_NON_RECOVERABLE | THRESHOLD_UPPER_NON_RECOVERABLE)) return ThresholdLevel::kNonRecoverable;
    if (b & (THRESHOLD_LOWER_CRITICAL | THRESHOLD_UPPER_CRITICAL)) return ThresholdLevel::kCritical;
    if (b & (THRESHOLD_LOWER_NON_CRITICAL | THRESHOLD_UPPER_NON_CRITICAL)) return ThresholdLevel::kNonCritical;
    return ThresholdLevel::kOk;
}

const char* ReadingKind(const SensorReadingStruct& reading) {
    switch (reading.ReadingType) {
    case SYSMGMT_READING_ANALOG: return "analog";
    case SYSMGMT_READING_DISCRETE: return "discrete";
    default: return "unavailable";
    }
}

std::string RecordName(const PipeSDR& sdr) {
    // The low five bits are the length: 0xC9 gives 9 characters. They can say up to 31, so the
    // next line holds the count to the size of the array.
    size_t n = sdr.nameTypeLength & 0x1F;
    if (n > sizeof(sdr.name)) n = sizeof(sdr.name);
    std::string name;
    for (size_t i = 0; i < n && sdr.name[i] != 0; ++i) {
        unsigned char c = sdr.name[i];
        // Bytes outside printable ASCII become dots, so a name from the BMC cannot send control
        // characters to a terminal.
        name += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
    }
    return name;
}

std::string FirmwareText(Byte bDevRev, Byte bFWRev1, Byte bFWRev2) {
    char sz[20];
    FormatFirmwareVersion(bDevRev, bFWRev1, bFWRev2, sz);
    return sz;
}

// The major number is the low seven bits, as bit 7 is a separate flag in IPMI. The minor is BCD,
// which hexadecimal prints as its decimal digits: 0x82 and 0x05 give "2.05".
std::string FirmwareRevision(Byte bFWRev1, Byte bFWRev2) {
    char sz[16];
    std::snprintf(sz, sizeof(sz), "%u.%02x", static_cast<unsigned>(bFWRev1 & 0x7F), static_cast<unsigned>(bFWRev2));
    return sz;
}

const char* RestorePolicyText(Byte bPolicy) {
    switch (bPolicy) {
    case SYSMGMT_RESTORE_ALWAYS_OFF: return "Always off";
    case SYSMGMT_RESTORE_PREVIOUS: return "Restore";
    case SYSMGMT_RESTORE_ALWAYS_ON: return "Always on";
    default: return "unknown";
    }
}

std::string LastPowerEventText(Byte bEvents) {
    static const struct {
        Byte bBit;
        const char* text;
    } kEvents[] = {
        {SYSMGMT_POWER_EVENT_AC_FAILED, "ac failed"},
        {SYSMGMT_POWER_EVENT_OVERLOAD, "power down due to power overload"},
        {SYSMGMT_POWER_EVENT_INTERLOCK, "power down due to Activation of interlock switch"},
        {SYSMGMT_POWER_EVENT_FAULT, "power down due to power fault"},
        {SYSMGMT_POWER_EVENT_IPMI_ON, "power on via ipmi command"},
    };
    // FreeIPMI names the first bit set only; every one of them counts.
    std::string text;
    // The texts come in the table's order. Bits without an entry are skipped, so a byte with only
    // such bits ends as "unknown", just like 0.
    for (const auto& e : kEvents) {
        if ((bEvents & e.bBit) == 0) continue;
        if (!text.empty()) text += ", ";
        text += e.text;
    }
    return text.empty() ? "unknown" : text;
}

const char* WatchdogUseText(Byte bUse) {
    switch (bUse) {
    case SYSMGMT_WATCHDOG_USE_BIOS_FRB2: return "BIOS FRB2";
    case SYSMGMT_WATCHDOG_USE_BIOS_POST: return "BIOS POST";
    case SYSMGMT_WATCHDOG_USE_OS_LOAD: return "OS LOAD";
    case SYSMGMT_WATCHDOG_USE_SMS_OS: return "SMS/OS";
    case SYSMGMT_WATCHDOG_USE_OEM: return "OEM";
    default: return "Reserved";
    }
}

const char* WatchdogActionText(Byte bAction) {
    switch (bAction) {
    case SYSMGMT_WATCHDOG_ACTION_NONE: return "None";
    case SYSMGMT_WATCHDOG_ACTION_HARD_RESET: return "Hard Reset";
    case SYSMGMT_WATCHDOG_ACTION_POWER_DOWN: return "Power Down";
    case SYSMGMT_WATCHDOG_ACTION_POWER_CYCLE: return "Power Cycle";
    default: return "Reserved";
    }
}

const char* WatchdogPreTimeoutText(Byte bInterrupt) {
    switch (bInterrupt) {
    case SYSMGMT_WATCHDOG_PRETIMEOUT_NONE: return "None";
    case SYSMGMT_WATCHDOG_PRETIMEOUT_SMI: return "SMI";
    case SYSMGMT_WATCHDOG_PRETIMEOUT_NMI: return "NMI / Diagnostic Interrupt";
    case SYSMGMT_WATCHDOG_PRETIMEOUT_MESSAGING: return "Messaging Interrupt";
    default: return "Reserved";
    }
}

// Bit n of the flags stands for the timer use with code n, so the loop's counter serves both as
// bit number and as argument to WatchdogUseText. The use codes must stay consecutive for this.
std::string WatchdogExpirationText(Byte bFlags) {
    std::string text;
    for (Byte bUse = SYSMGMT_WATCHDOG_USE_BIOS_FRB2; bUse <= SYSMGMT_WATCHDOG_USE_OEM; ++bUse) {
        if ((bFlags & (1u << bUse)) == 0) continue;
        if (!text.empty()) text += ", ";
        text += WatchdogUseText(bUse);
    }
    return text.empty() ? "None" : text;
}

// The countdown is in tenths of a second; integer division and remainder keep it exact: 605 gives
// "60.5 seconds".
std::string CountdownText(Word wCountdown) {
    char sz[32];
    std::snprintf(sz, sizeof(sz), "%u.%u seconds", static_cast<unsigned>(wCountdown / 10),
                  static_cast<unsigned>(wCountdown % 10));
    return sz;
}

std::string ControllerTimeText(Dword dwSeconds) {
    // 32 bits of seconds: time_t is 32 bits on i386 too, and holds them
    // until 2038; a later clock is shown as the number it is.
    const auto t = static_cast<std::time_t>(dwSeconds);
    std::tm tm{};
    char sz[32];
    // The sign test catches a 32-bit time_t that wrapped: 0x80000000 turns negative there and is
    // shown as 2147483648. No time zone is applied, so 0 gives "01/01/1970 - 00:00:00".
    if (t < 0 || gmtime_r(&t, &tm) == nullptr || std::strftime(sz, sizeof(sz), "%m/%d/%Y - %H:%M:%S", &tm) == 0)
        return std::to_string(dwSeconds);
    return sz;
}

// For a field of n bytes that may fill its space without a terminating zero: the length is tested
// before each byte is read, so nothing past n is touched.
std::string FixedText(const char* sz, size_t n) {
    size_t len = 0;
    while (len < n && sz[len] != '\0') ++len;
    return std::string(sz, len);
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    // The bytes are taken as unsigned: a negative char would be widened with its sign, and 0xB0
    // would print as ffffffb0 instead of 00b0.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            // Escaping all bytes from 0x7F up as well keeps the output plain ASCII.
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
