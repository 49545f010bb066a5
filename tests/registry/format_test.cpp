// The bytes on disk: the encoding of values both ways and a worked sequence
// of updates.
#include <gtest/gtest.h>

#include "escape.h"
#include "regtest.h"

using namespace regtest;
using vantix_test::Escape;

namespace {

// SetUp deletes the registry before each test, so a test can compare the whole file byte for byte
// without leftovers from another one.
class FormatTest : public ::testing::Test {
protected:
    void SetUp() override { ClearScratch(); }
};

TEST(Encoding, DigitsAndFormChoice) {
    // Only 0-9 and upper-case A-F carry a value; the other bytes tried here give 0 rather than an
    // error. '/', ':' and 'G' are the direct neighbours of those ranges, where an off-by-one
    // comparison would show.
    struct {
        Byte b;
        Byte value;
    } digits[] = {
        {'0', 0}, {'9', 9}, {'A', 10}, {'F', 15}, {'a', 0}, {'f', 0}, {'G', 0}, {0, 0}, {'/', 0}, {':', 0},
    };
    for (auto& d : digits) EXPECT_EQ(d.value, EncodeDigit(d.b)) << "digit " << int(d.b);
    EXPECT_STREQ("0123456789ABCDEF", grgbHex);

    // A single NUL at the very end passes as a string terminator and keeps the text form, but a
    // second NUL, or one in the middle, makes the data binary. Space and ~ are the ends of the
    // printable range. Empty data counts as binary, hence b(0) on disk.
    struct {
        std::string data;
        Flag binary;
    } forms[] = {
        {"", 1},
        {std::string(1, '\0'), 0},
        {"Rack 7", 0},
        {std::string("Rack 7\0", 7), 0},
        {std::string("\0\0", 2), 1},
        {std::string("A\0B", 3), 1},
        {"A\tB", 1},
        {"~ ", 0},
        {"\x7F", 1},
    };
    for (auto& f : forms) {
        std::string copy = f.data;
        EXPECT_EQ(f.binary, DataIsBinary(reinterpret_cast<Byte*>(&copy[0]), Index(copy.size()))) << Escape(f.data);
    }
}

// Each row: the data handed to the store, its form on disk, and what a read
// into a buffer of the given size gives back.
TEST_F(FormatTest, ValuesStoreAndReadBack) {
    struct Case {
        const char* name;
        std::string data;
        std::string stored;
        Index cbBuffer;
        std::string back;
    };
    // The form follows the bytes, not the caller's type: 3617329 is 31 32 37 00 in memory, the
    // text 127 with a terminator, so it is stored as c(3)127. A read adds one NUL if the buffer
    // has room and leaves the rest at 0xEE; DCBA fills its 4 bytes and gets none.
    const Case cases[] = {
        {"int 0", IntBytes(0), "b(4)00000000", 4, IntBytes(0)},
        {"int 75", IntBytes(75), "b(4)4B000000", 4, IntBytes(75)},
        {"int 3617329", IntBytes(3617329), "c(3)127", 4, IntBytes(3617329)},
        {"int 1094861636", IntBytes(1094861636), "c(4)DCBA", 4, IntBytes(1094861636)},
        {"text", "Rack 7", "c(6)Rack 7", 8, std::string("Rack 7\0\xEE", 8)},
        {"text with NUL", std::string("Rack 7\0", 7), "c(6)Rack 7", 8, std::string("Rack 7\0\xEE", 8)},
        {"empty", "", "b(0)", 2, std::string("\0\xEE", 2)},
        {"single NUL", std::string(1, '\0'), "c(0)", 2, std::string("\0\xEE", 2)},
        {"A TAB B", "A\tB", "b(3)410942", 4, std::string("A\tB\0", 4)},
        {"high bytes", "\xFF\x80\x01", "b(3)FF8001", 3, "\xFF\x80\x01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearScratch();
        ASSERT_EQ(0u, Set("SOFTWARE\\Norvane\\Quillon=SpuNum", c.data));
        EXPECT_EQ("\r\n[SOFTWARE\\Norvane\\Quillon]\r\nSpuNum=" + c.stored + "\r\n", ReadFile(kRegistry));
        std::string back;
        ASSERT_EQ(0u, Get("SOFTWARE\\Norvane\\Quillon=SpuNum", &back, c.cbBuffer));
        EXPECT_EQ(Escape(c.back), Escape(back));
    }
}

TEST_F(FormatTest, WorkedSequenceGivesExactBytes) {
    ASSERT_EQ(0u, Set("SOFTWARE\\Norvane\\Quillon=SpuNum", IntBytes(75)));
    EXPECT_EQ("\r\n[SOFTWARE\\Norvane\\Quillon]\r\nSpuNum=b(4)4B000000\r\n", ReadFile(kRegistry));
    ASSERT_EQ(0u, Set("SOFTWARE\\Norvane\\Pathmark=SpuNum", IntBytes(75)));
    ASSERT_EQ(0u, Set("SOFTWARE\\Norvane\\Quillon=Label", "Rack 7"));
    ASSERT_EQ(0u, Set("SOFTWARE\\Norvane\\Quillon=SpuNum", IntBytes(3617329)));

    // SpuNum was set first but stands after Label: an update drops the old line and writes the new
    // one at the end of its section. The section itself keeps its place before Pathmark.
    const std::string expected =
        "\r\n"
        "[SOFTWARE\\Norvane\\Quillon]\r\n"
        "Label=c(6)Rack 7\r\n"
        "SpuNum=c(3)127\r\n"
        "\r\n"
        "[SOFTWARE\\Norvane\\Pathmark]\r\n"
        "SpuNum=b(4)4B000000\r\n";
    EXPECT_EQ(Escape(expected), Escape(ReadFile(kRegistry)));

    std::string out;
    ASSERT_EQ(0u, Get("SOFTWARE\\Norvane\\Quillon=Label", &out, 7));
    EXPECT_EQ(std::string("Rack 7\0", 7), out);
    // The two codes tell where the search stopped: 61 when another section follows, as Pathmark
    // does here, and 2 when the last section runs out at the end of the file.
    EXPECT_EQ(61u, Get("SOFTWARE\\Norvane\\Quillon=Missing", &out));
    EXPECT_EQ(2u, Get("SOFTWARE\\Norvane\\Pathmark=Label", &out));
    ASSERT_EQ(0u, Get("SOFTWARE\\Norvane\\Pathmark=SpuNum", &out, 4));
    EXPECT_EQ(IntBytes(75), out);
}

}  // namespace
