// The client's decoding: status and unit names, record names, JSON text.
#include <gtest/gtest.h>

#include <cstring>

#include "bmcformat.h"

namespace {

// Calls the client's text functions with fixed inputs and compares the exact strings that come
// back. Each test builds its own zeroed records or plain values on the stack, so the tests share
// no state and need no order. Where a function takes many inputs, they sit in a table that one
// loop walks, and a new case is a new row. The unit tests build on each other in meaning: a
// record's three unit bytes become a text, a record or a reading is chosen as the source of the
// units, and the choice is then printed long or abbreviated.
TEST(StatusName, EveryFamily) {
    struct Case {
        // The rows cover the forms a status can take: a name, a completion code cut from the low
        // byte (0x002100CB gives CBh), and for a number without a name the number itself as eight
        // hex digits.
        ErrorType status;
        const char* name;
    } cases[] = {
        {0, "OK"},
        {0x00100012, "ERR_BUFFER_TOO_SMALL"},
        {0x00100102, "ERR_SYSTEM_UNAVAILABLE"},
        {0x00100103, "ERR_NO_CONTROLLER"},
        {0x00100201, "ERR_NO_SENSOR"},
        {0x00100202, "ERR_NO_PACKAGE"},
        {0x00200005, "SYSMGMT_ERR_TIMEOUT"},
        {0x002100CB, "completion code CBh"},
        {0x00100999, "0x00100999"},
        {0xFFFFFFFF, "0xFFFFFFFF"},
    };
    for (const Case& c : cases) EXPECT_EQ(bmcclient::StatusName(c.status), c.name);
}

TEST(UnitsText, FreeIpmisWordsForEveryPartOfTheUnits) {
    // Sensor units 1: bit 0 percentage, bits 2:1 the modifier's operation
    // (1 divide, 2 multiply), bits 5:3 the rate.
    struct Case {
        // Traced by bits: 0x02 has 1 in bits 2:1, so 37 and 23 are joined with a slash; 0x04 has 2
        // there, so 6 and 24 are joined with an asterisk; 0x10 has 2 in bits 5:3, which reads "per
        // ms".
        Byte units1;
        Index base, modifier;
        const char* text;
    } cases[] = {
        {0x00, 1, 0, "degrees C"},         {0x00, 18, 0, "RPM"},          {0x01, 0, 0, "%"},
        {0x02, 37, 23, "liters / minute"}, {0x04, 6, 24, "Watts * hour"}, {0x10, 37, 0, "liters per ms"},
        {0x00, 93, 0, "unit 93"},          {0x00, 300, 0, "unit 300"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(bmcclient::UnitsText(c.units1, c.base, c.modifier), c.text);
        PipeSDR sdr{};
        sdr.sensorUnits1 = c.units1;
        sdr.sensorUnits2 = static_cast<Byte>(c.base);
        sdr.sensorUnits3 = static_cast<Byte>(c.modifier);
        // The record keeps the base in one byte, where 300 would become 44 and name another unit.
        // That row is therefore checked through the direct call alone.
        if (c.base <= 0xFF) {
            EXPECT_EQ(bmcclient::RecordUnits(sdr), c.text);
        }
    }
}

TEST(UnitsOfSensor, TheRecordsElseAnAnalogReadingsElseNone) {
    PipeSDR rpmPerMinute{};
    // Operation 1, divide. The reading further down carries the same base and modifier but no such
    // operation is set in it, and the text expected of it is the same.
    rpmPerMinute.sensorUnits1 = 0x02;
    rpmPerMinute.sensorUnits2 = 18;
    rpmPerMinute.sensorUnits3 = 23;
    SensorReadingStruct celsius{};
    celsius.ReadingType = SYSMGMT_READING_ANALOG;
    celsius.tAnalog.SensorUnitsBase = 1;
    SensorReadingStruct rpmModified = celsius;
    rpmModified.tAnalog.SensorUnitsBase = 18;
    rpmModified.tAnalog.SensorUnitsModifier = 23;
    SensorReadingStruct discrete{};
    discrete.ReadingType = SYSMGMT_READING_DISCRETE;
    discrete.tAnalog.SensorUnitsBase = 1;  // the union's other member: no units
    struct Case {
        const char* what;
        // Null stands for a record or a reading that could not be had; both may be null at once,
        // and the label is then empty.
        const PipeSDR* record;
        const SensorReadingStruct* reading;
        const char* text;
    } cases[] = {
        {"the record wins over the reading", &rpmPerMinute, &celsius, "RPM / minute"},
        {"a record and no reading", &rpmPerMinute, nullptr, "RPM / minute"},
        {"no record: the analog reading's", nullptr, &celsius, "degrees C"},
        {"no record: a modifier without its record divides", nullptr, &rpmModified, "RPM / minute"},
        {"no record, a discrete reading: none", nullptr, &discrete, ""},
        {"neither: none", nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bmcclient::UnitsLabel(bmcclient::UnitsOfSensor(c.record, c.reading), false), c.text);
    }
}

TEST(UnitsLabel, LongAndAbbreviatedAndNoneForUnspecified) {
    struct Case {
        Byte units1;
        Index base, modifier;
        // Unlike UnitsText, which gives "unit 300" for a base without a name, the label is empty
        // for it, as for base 0. The percentage bit counts before the base: 0x01 with base 0 still
        // gives "%".
        const char* longText;
        const char* abbreviated;
    } cases[] = {
        {0x00, 1, 0, "degrees C", "C"}, {0x00, 18, 0, "RPM", "RPM"}, {0x01, 0, 0, "%", "%"},
        {0x00, 0, 0, "", ""},           {0x00, 300, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.longText);
        const bmcclient::SensorUnits u{c.units1, c.base, c.modifier};
        EXPECT_EQ(bmcclient::UnitsLabel(u, false), c.longText);
        EXPECT_EQ(bmcclient::UnitsLabel(u, true), c.abbreviated);
    }
}

TEST(RecordName, LengthZeroAndUnprintableBytes) {
    struct Case {
        // The low five bits are the length: 0xC5 gives 5 and 0xDF gives 31. The name ends at the
        // length, at a NUL or at the end of the field, whichever comes first, and unprintable
        // bytes become dots.
        Byte typeLength;
        const char* bytes;
        const char* name;
    } cases[] = {
        {0xC5, "Temp1xxxxxxxxxxx", "Temp1"},
        {0xDF, "ABCDEFGHIJKLMNOPQ", "ABCDEFGHIJKLMNOP"},  // length 31 is cut at the name's 16 bytes
        {0xC8, "Fan\0junk", "Fan"},
        {0xC4, "a\tb\x7f", "a.b."},
        {0xC0, "ignored", ""},
    };
    for (const Case& c : cases) {
        PipeSDR sdr{};
        sdr.nameTypeLength = c.typeLength;
        // The copy takes the literal's NUL along if it fits. The 17 letters fill all 16 bytes
        // without one, so that row's name can end only by the size of the field.
        std::memcpy(sdr.name, c.bytes, std::min<size_t>(16, std::strlen(c.bytes) + 1));
        EXPECT_EQ(bmcclient::RecordName(sdr), c.name);
    }
}

TEST(FixedText, UnterminatedFieldStaysInside) {
    // No NUL in the array: a function that looked for one would read past its end, so the size
    // passed must bound the text.
    char field[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(bmcclient::FixedText(field, sizeof(field)), "abcd");
    EXPECT_EQ(bmcclient::FixedText("ab\0d", 4), "ab");
    // The last byte is printed by its hex digits, 0x15 as "15" and not as decimal 21.
    EXPECT_EQ(bmcclient::FirmwareText(1, 0x02, 0x15), "B.02.15");
    EXPECT_EQ(bmcclient::FirmwareRevision(0x02, 0x15), "2.15");
    EXPECT_EQ(bmcclient::FirmwareRevision(0x81, 0x07), "1.07") << "bit 7 of revision 1 is device availability";
}

TEST(JsonString, Escapes) { EXPECT_EQ(bmcclient::JsonString("a\"b\\c\n\x01\xff"), "\"a\\\"b\\\\c\\n\\u0001\\u00ff\""); }

TEST(ControllerTexts, FreeIpmisWordsForChassisPowerAndWatchdogValues) {
    struct Case {
        // The calls run while the table is built. Some are worked from numbers: 0x12 has bits 1
        // and 4 set and names two expired uses; a countdown is in tenths of a second, so 3000 is
        // 300.0 and the 16-bit maximum 65535 is 6553.5. The controller time is expected in UTC,
        // whatever the zone of the machine.
        std::string text, expected;
    } cases[] = {
        {bmcclient::RestorePolicyText(SYSMGMT_RESTORE_ALWAYS_OFF), "Always off"},
        {bmcclient::RestorePolicyText(SYSMGMT_RESTORE_PREVIOUS), "Restore"},
        {bmcclient::RestorePolicyText(SYSMGMT_RESTORE_ALWAYS_ON), "Always on"},
        {bmcclient::RestorePolicyText(SYSMGMT_RESTORE_UNKNOWN), "unknown"},
        {bmcclient::LastPowerEventText(0), "unknown"},
        {bmcclient::LastPowerEventText(SYSMGMT_POWER_EVENT_INTERLOCK),
         "power down due to Activation of interlock switch"},
        // Every bit set is named, not only the first.
        {bmcclient::LastPowerEventText(SYSMGMT_POWER_EVENT_AC_FAILED | SYSMGMT_POWER_EVENT_IPMI_ON),
         "ac failed, power on via ipmi command"},
        {bmcclient::WatchdogUseText(SYSMGMT_WATCHDOG_USE_SMS_OS), "SMS/OS"},
        {bmcclient::WatchdogUseText(0), "Reserved"},
        {bmcclient::WatchdogActionText(SYSMGMT_WATCHDOG_ACTION_POWER_CYCLE), "Power Cycle"},
        {bmcclient::WatchdogActionText(7), "Reserved"},
        {bmcclient::WatchdogPreTimeoutText(SYSMGMT_WATCHDOG_PRETIMEOUT_NMI), "NMI / Diagnostic Interrupt"},
        {bmcclient::WatchdogExpirationText(0), "None"},
        {bmcclient::WatchdogExpirationText(0x12), "BIOS FRB2, SMS/OS"},
        {bmcclient::CountdownText(3000), "300.0 seconds"},
        {bmcclient::CountdownText(65535), "6553.5 seconds"},
        {bmcclient::ControllerTimeText(1700000000), "11/14/2023 - 22:13:20"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

}  // namespace
