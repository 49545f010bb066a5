// The client's decoding: status and unit names, record names, JSON text.
#include <gtest/gtest.h>

#include <cstring>

#include "bmcformat.h"

namespace {

// One table runs through the status families: plain success, two ranges with names of their own,
// and 0x002100CB, whose low byte is printed as the completion code CBh. Codes without a name fall
// back to eight hex digits, so 0x00100999 keeps its leading zeros.
TEST(StatusName, EveryFamily) {
    struct Case {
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

TEST(UnitName, KnownAndUnknownCodes) {
    EXPECT_EQ(bmcclient::UnitName(1), "degrees C");
    EXPECT_EQ(bmcclient::UnitName(4), "Volts");
    EXPECT_EQ(bmcclient::UnitName(18), "RPM");
    EXPECT_EQ(bmcclient::UnitName(92), "grams");
    EXPECT_EQ(bmcclient::UnitName(93), "unit 93");
    SensorReadingStruct r{};
    r.tAnalog.SensorUnitsBase = 18;
    EXPECT_EQ(bmcclient::ReadingUnits(r), "RPM");
    // The modifier adds a second unit after a slash: base 18 with modifier 23 reads as RPM per
    // minute.
    r.tAnalog.SensorUnitsModifier = 23;
    EXPECT_EQ(bmcclient::ReadingUnits(r), "RPM/minute");
}

// The low five bits of the type/length byte give the name's length, so 0xC5 takes 5 characters and
// 0xC0 none. A NUL ends the name early, and unprintable bytes become dots.
TEST(RecordName, LengthZeroAndUnprintableBytes) {
    struct Case {
        Byte typeLength;
        const char* bytes;
        const char* name;
    } cases[] = {
        {0xC5, "Temp1xxxxxxxxxxx", "Temp1"},
        {0xDF, "ABCDEFGHIJKLMNOPQ", "ABCDEFGHIJKLMNOP"},  // length 31 is cut at the field's 16
        {0xC8, "Fan\0junk", "Fan"},
        {0xC4, "a\tb\x7f", "a.b."},
        {0xC0, "ignored", ""},
    };
    for (const Case& c : cases) {
        PipeSDR sdr{};
        sdr.nameTypeLength = c.typeLength;
        std::memcpy(sdr.name, c.bytes, std::min<size_t>(16, std::strlen(c.bytes) + 1));
        EXPECT_EQ(bmcclient::RecordName(sdr), c.name);
    }
}

TEST(FixedText, UnterminatedFieldStaysInside) {
    char field[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(bmcclient::FixedText(field, sizeof(field)), "abcd");
    // A NUL inside the field ends the text before the given size does.
    EXPECT_EQ(bmcclient::FixedText("ab\0d", 4), "ab");
    EXPECT_EQ(bmcclient::FirmwareText(1, 0x02, 0x15), "B.02.15");
}

TEST(JsonString, Escapes) { EXPECT_EQ(bmcclient::JsonString("a\"b\\c\n\x01\xff"), "\"a\\\"b\\\\c\\n\\u0001\\u00ff\""); }

}  // namespace
