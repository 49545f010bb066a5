// Lookups and reads over files written by hand.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "escape.h"
#include "regtest.h"

using namespace regtest;
using vantix_test::Escape;

namespace {

// Each test starts with no registry file at all; the missing-file test relies on this, and the
// others write their own.
class LookupTest : public ::testing::Test {
protected:
    void SetUp() override { ClearScratch(); }
};

// 127 bytes is the longest part of a name that takes part in a comparison, so these two sit
// exactly on the limit.
const std::string k127(127, 'n');
const std::string kSection127(127, 's');

TEST_F(LookupTest, TableOfFiles) {
    struct Case {
        const char* name;
        std::string file;
        std::string fullKey;
        Index cbBuffer;
        ErrorType result;
        std::string buffer;  // the whole buffer after the call
    };
    // Get fills the buffer with 0xEE beforehand, so this value means that the call did not touch
    // the one byte it was given.
    const std::string E1("\xEE", 1);
    // The buffer shows how far a failed read got. 0xEE throughout means the value was not located;
    // a NUL in front means it was found but its header could not be used, as with the 131-byte
    // name, which matches on its first 127 bytes and then has "tail" where the header should
    // begin. When the file ends inside the data, the bytes already read stay, with no NUL after
    // them. The row with NUL bytes passes its length, 25, because a plain literal would be cut at
    // the first NUL.
    const Case cases[] = {
        {"LF-only lines", "\n[K]\nA=c(2)hi\nB=b(1)4B\n", "K=B", 2, 0, std::string("K\0", 2)},
        {"CR LF lines", "\r\n[K]\r\nA=c(2)hi\r\nB=b(1)4B\r\n", "K=B", 2, 0, std::string("K\0", 2)},
        {"lines before any section", "B=c(1)x\r\njunk\r\n[K]\r\nB=c(1)y\r\n", "K=B", 1, 0, "y"},
        {"lower-case hex reads as 0", "[K]\r\nV=b(1)4b\r\n", "K=V", 1, 0, "\x40"},
        {"127-byte value name", "[K]\r\n" + k127 + "=c(1)x\r\n", "K=" + k127, 1, 0, "x"},
        {"longer names compare by 127 bytes", "[K]\r\n" + k127 + "tail=c(1)x\r\n", "K=" + k127, 1, 61,
         std::string(1, '\0')},
        {"] in a key is never found", "[A]B]\r\nV=c(1)x\r\n", "A]B=V", 1, 2, E1},
        {"line without = swallows the next", "[K]\r\nnoequals\r\nV=c(1)x\r\n", "K=V", 1, 2, E1},
        {"trailing bytes after data", "[K]\r\nV=c(1)x ; remark\r\nW=c(1)y\r\n", "K=W", 2, 0, std::string("y\0", 2)},
        {"missing in the last section", "[K]\r\nV=c(1)x\r\n", "K=Other", 1, 2, E1},
        {"missing before another section", "[K]\r\nV=c(1)x\r\n[L]\r\nOther=c(1)y\r\n", "K=Other", 1, 61, E1},
        {"no value name", "[K]\r\nV=c(1)x\r\n[L]\r\n", "K", 1, 61, E1},
        {"no such section", "[K]\r\nV=c(1)x\r\n", "L=V", 1, 2, E1},
        {"section line at the end without line end", "[A]\r\nV=c(1)x\r\n[K]", "K=V", 1, 2, E1},
        {"first of two sections wins", "[K]\r\nV=c(1)a\r\n[K]\r\nV=c(1)b\r\n", "K=V", 1, 0, "a"},
        {"first of two values wins", "[K]\r\nV=c(1)a\r\nV=c(1)b\r\n", "K=V", 1, 0, "a"},
        {"buffer cuts text", "[K]\r\nV=c(6)Rack 7\r\n", "K=V", 3, 0, "Rac"},
        {"buffer cuts binary", "[K]\r\nV=b(4)4B000000\r\n", "K=V", 2, 0, std::string("K\0", 2)},
        {"buffer of 0 bytes", "[K]\r\nV=c(6)Rack 7\r\n", "K=V", 0, 0, ""},
        {"file ends inside data", "[K]\r\nSpuNum=b(4)4B00", "K=SpuNum", 4, REG_END_OF_FILE,
         std::string("\x4B\x00\xEE\xEE", 4)},
        {"file ends inside header", "[K]\r\nV=c(1", "K=V", 2, REG_END_OF_FILE, std::string("\0\xEE", 2)},
        {"header without (", "[K]\r\nV=c6)abc\r\n", "K=V", 2, 61, std::string("\0\xEE", 2)},
        {"count without digits", "[K]\r\nV=c()abc\r\n", "K=V", 2, 0, std::string("\0\xEE", 2)},
        {"huge count runs into the end", "[K]\r\nV=c(9999999999999999999)abc", "K=V", 4, REG_END_OF_FILE, "abc\xEE"},
        {"other type letters read as text", "[K]\r\nV=x(2)4B\r\n", "K=V", 2, 0, "4B"},
        {"NUL bytes inside a skipped line", std::string("[K]\r\nA=c(3)a\0b\r\nV=c(1)z\r\n", 25), "K=V", 1, 0, "z"},
        {"lone CR is no line end", "[K]\r\nA=c(1)a\rV=c(1)z\r\n", "K=V", 1, 2, E1},
        {"empty file", "", "K=V", 1, 2, E1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kRegistry, c.file);
        std::string out;
        EXPECT_EQ(c.result, Get(c.fullKey, &out, c.cbBuffer));
        EXPECT_EQ(Escape(c.buffer), Escape(out));
    }
}

// A read has no side effects on disk: neither the registry nor the semaphore's file appears, and
// the caller's buffer keeps its old bytes.
TEST_F(LookupTest, MissingRegistryCreatesNothing) {
    std::string out;
    EXPECT_EQ(2u, Get("SOFTWARE\\Norvane\\Quillon=SpuNum", &out, 4));
    EXPECT_EQ("\xEE\xEE\xEE\xEE", out);
    EXPECT_FALSE(Exists(kRegistry));
    EXPECT_FALSE(Exists(kSemaphore));
}

TEST_F(LookupTest, OverlongPathsAreRefused) {
    WriteFile(kRegistry, "[" + std::string(79, 'k') + "]\r\nV=c(1)x\r\n");
    std::string out;
    // 79 characters plus the terminator fill an 80-byte key buffer. One more is refused with
    // ENAMETOOLONG instead of being cut, since a cut path could match another section.
    EXPECT_EQ(0u, Get(std::string(79, 'k') + "=V", &out, 1));
    EXPECT_EQ(Index(ENAMETOOLONG), Get(std::string(80, 'k') + "=V", &out, 1));

    // The file path has its own limit of 127 characters; the directory prefix takes 14 of them, so
    // 113 more still pass and 114 do not.
    std::string longPath = "/var/dozadive/" + std::string(114, 'p');  // 128 characters
    char szValue[2];
    EXPECT_EQ(Index(ENAMETOOLONG), GetRegDataFrom(&longPath[0], const_cast<char*>("K=V"), szValue, sizeof szValue));
    std::string okPath = "/var/dozadive/" + std::string(113, 'p');  // 127 characters
    WriteFile(okPath, "[K]\r\nV=c(1)y\r\n");
    EXPECT_EQ(0u, GetRegDataFrom(&okPath[0], const_cast<char*>("K=V"), szValue, sizeof szValue));
    EXPECT_EQ('y', szValue[0]);
}

// The scan passes over lines by searching the stream's buffer (64 KiB); a
// section line and decoy brackets in the data placed at every offset around
// a buffer boundary must read exactly as anywhere else.
TEST_F(LookupTest, SectionLinesAcrossBufferBoundaries) {
    const long kBoundary = 64 * 1024;
    // Decoys that end the data right before the real section line. None stands at the start of a
    // line, so none may be taken for a section.
    const std::string tails[] = {"[K]", "[", "[K", ""};
    for (const std::string eol : {"\r\n", "\n"}) {
        for (const std::string& tail : tails) {
            for (long delta = -6; delta <= 6; ++delta) {
                SCOPED_TRACE("eol " + std::to_string(eol.size()) + " tail " + tail + " delta " + std::to_string(delta));
                // "[Pad]" EOL "P=c(NNNNN)" data EOL, then the real section.
                const long cbHead = long(5 + eol.size() + 10);
                // Sizes the data so that the real section's bracket lands at kBoundary + delta.
                // For CR LF and delta 0 the head is 17 bytes, the data 65517 and its line end 2,
                // which makes 65536. The 10 in cbHead assumes a five-digit count, which holds for
                // the whole range of deltas.
                long cbData = kBoundary + delta - cbHead - long(eol.size());
                ASSERT_GE(cbData, long(tail.size()));
                std::string data = std::string(std::size_t(cbData) - tail.size(), 'x') + tail;
                std::string file = "[Pad]";
                file.append(eol).append("P=c(").append(std::to_string(cbData)).append(")").append(data);
                file.append(eol).append("[K]").append(eol).append("V=c(1)v").append(eol);
                // The search string begins with a line end, so it cannot hit the [K] decoy, which
                // follows an x or comes first in no line. The check proves the layout before the
                // store is tried on it.
                const std::string sectionLine = eol + "[K]";
                ASSERT_EQ(kBoundary + delta, long(file.find(sectionLine + eol) + eol.size()));
                WriteFile(kRegistry, file);
                std::string out;
                EXPECT_EQ(0u, Get("K=V", &out, 1));
                EXPECT_EQ("v", out);
                EXPECT_EQ(2u, Get("K=W", &out, 1));
            }
        }
    }
}

// Key paths that the key-path entries cannot pass (over 79 characters) still
// work on a handle, up to the 127 bytes a section name can hold.
TEST_F(LookupTest, HandleComparesSectionNamesBy127Bytes) {
    // Both section names agree in their first 127 bytes and differ only in the x after them. The
    // exact name comes second on purpose, to show that the first match wins even so.
    WriteFile(kRegistry, "[" + kSection127 + "x]\r\nW=c(1)y\r\n[" + kSection127 + "]\r\nV=c(1)x\r\n");
    CRegistry reg(nullptr);
    ASSERT_EQ(0u, reg.Open(REG_ACCESS_READ));
    std::string key = kSection127;
    long lfaKey = -1, lfaValue = -1;
    ASSERT_EQ(0u, reg.LocateKey(&key[0], &lfaKey));
    // The position returned is the first byte after the section line: bracket, 127 bytes, x,
    // bracket, CR and LF make 132.
    EXPECT_EQ(long(kSection127.size() + 5), lfaKey);  // the longer name, cut, matched first
    char szW[] = "W";
    ASSERT_EQ(0u, reg.LocateValue(lfaKey, szW, &lfaValue));
    char szOut[4] = {};
    EXPECT_EQ(0u, reg.ReadValue(lfaValue, szOut, sizeof szOut));
    EXPECT_STREQ("y", szOut);
    char szV[] = "V";
    // V exists only in the second section, and the search stops at that section's line, hence 61.
    EXPECT_EQ(61u, reg.LocateValue(lfaKey, szV, nullptr));
    EXPECT_EQ(0u, reg.Close(0));
    // After Close the handle's calls fail with a code instead of using the old file, even with
    // positions that were valid before.
    EXPECT_EQ(2u, reg.LocateKey(&key[0], nullptr));  // closed: no file
    EXPECT_EQ(61u, reg.LocateValue(0, szV, nullptr));
    EXPECT_EQ(61u, reg.ReadValue(0, szOut, sizeof szOut));
}

// The return value is the length of the key part, which is copied to szKey. Later equals signs
// belong to the value name, so K=a=b gives a=b. Without an equals sign the value name is an empty
// string, not a null pointer.
TEST(ParseRegKey, SplitsAtTheFirstEquals) {
    struct {
        const char* full;
        const char* key;
        const char* value;
    } cases[] = {
        {"SOFTWARE\\Norvane\\Quillon=SpuNum", "SOFTWARE\\Norvane\\Quillon", "SpuNum"},
        {"K=a=b", "K", "a=b"},
        {"K", "K", ""},
        {"K=", "K", ""},
        {"=V", "", "V"},
    };
    for (auto& c : cases) {
        std::string full = c.full;
        char szKey[80];
        char* pszValue = nullptr;
        EXPECT_EQ(std::strlen(c.key), ParseRegKey(&full[0], szKey, &pszValue)) << c.full;
        EXPECT_STREQ(c.key, szKey);
        EXPECT_STREQ(c.value, pszValue);
    }
}

}  // namespace
