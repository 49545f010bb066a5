// Updates: placement, the companion files, refused names and the failures
// that must leave the registry as it was.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "escape.h"
#include "regtest.h"

using namespace regtest;
using vantix_test::Escape;

namespace {

class UpdateTest : public ::testing::Test {
protected:
    // Each test starts without a registry, backup, temporary file or semaphore, so the Exists
    // checks see only what that test made.
    void SetUp() override { ClearScratch(); }
};

// A full key is the section's key path, then = and the value name.
const char kQuillon[] = "SOFTWARE\\Norvane\\Quillon=SpuNum";

TEST_F(UpdateTest, FirstUpdateCreatesTheFileWithoutBackup) {
    // 75 is 0x4B, so its little-endian bytes 4B 00 00 00 are stored as b(4), a byte count,
    // followed by two hex digits per byte.
    ASSERT_EQ(0u, Set(kQuillon, IntBytes(75)));
    EXPECT_EQ("\r\n[SOFTWARE\\Norvane\\Quillon]\r\nSpuNum=b(4)4B000000\r\n", ReadFile(kRegistry));
    EXPECT_FALSE(Exists(kBackup));
    EXPECT_FALSE(Exists(kTemp));
    // Checked before the content, because ReadFile also returns "" for a missing file. The
    // semaphore file outlives the update and stays empty.
    EXPECT_TRUE(Exists(kSemaphore));
    EXPECT_EQ("", ReadFile(kSemaphore));
}

TEST_F(UpdateTest, MissingDirectoryGives2AndCreatesOnlyTheSemaphore) {
    char szPath[] = "/var/dozadive/missing/registry.ini";
    char szKey[] = "K=V";
    Byte b = 1;
    // 2 is ENOENT. The semaphore exists afterwards, so it is taken before the missing directory
    // makes the update fail.
    EXPECT_EQ(2u, SetRegDataIn(szPath, szKey, &b, 1));
    EXPECT_TRUE(Exists(kSemaphore));
    DIR* dir = opendir("/var/dozadive");
    ASSERT_NE(nullptr, dir);
    // Counts names that do not begin with a dot, which skips . and .. entries; 0 shows that
    // neither the missing directory nor a stray file was created.
    int entries = 0;
    while (struct dirent* e = readdir(dir)) entries += e->d_name[0] != '.';
    closedir(dir);
    EXPECT_EQ(0, entries);
}

// Each row: the registry before, one update, the registry after.
TEST_F(UpdateTest, PlacementOfNewAndChangedValues) {
    struct Case {
        const char* name;
        std::string before;
        std::string fullKey;
        std::string data;
        std::string after;
    };
    // The count in the header decides where the old data ends: in "A=c(1)a ; set by hand" only the
    // a is data, so the rest of the line survives the change to c(6)longer. A file that lacks its
    // last line end gets one before anything is appended.
    const Case cases[] = {
        {"new value first in its section", "[K]\r\nA=c(1)a\r\nB=c(1)b\r\n[L]\r\nA=c(1)x\r\n", "K=C", "c",
         "[K]\r\nC=c(1)c\r\nA=c(1)a\r\nB=c(1)b\r\n[L]\r\nA=c(1)x\r\n"},
        {"changed value keeps its place and trailing bytes", "[K]\r\nA=c(1)a ; set by hand\r\nB=c(1)b\r\n", "K=A",
         "longer", "[K]\r\nA=c(6)longer ; set by hand\r\nB=c(1)b\r\n"},
        {"duplicate sections: the first is updated", "[K]\r\nA=c(1)a\r\n[K]\r\nA=c(1)b\r\n", "K=A", "z",
         "[K]\r\nA=c(1)z\r\n[K]\r\nA=c(1)b\r\n"},
        {"new section appended to a file without final line end", "[K]\r\nA=c(1)a", "L=B", "b",
         "[K]\r\nA=c(1)a\r\n[L]\r\nB=c(1)b\r\n"},
        {"LF-only file keeps its line ends", "[K]\nA=c(1)a\nB=c(1)b\n", "K=B", "zz", "[K]\nA=c(1)a\nB=c(2)zz\n"},
        {"section line ending the file gets its line end", "[A]\r\n[K]", "K=V", "v", "[A]\r\n[K]\r\nV=c(1)v\r\n"},
        {"binary replaces text", "[K]\r\nA=c(3)abc\r\n", "K=A", "\x01", "[K]\r\nA=b(1)01\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once per test, not per row, so each row clears the backup and temporary file
        // of the one before.
        ClearScratch();
        WriteFile(kRegistry, c.before);
        ASSERT_EQ(0u, Set(c.fullKey, c.data));
        EXPECT_EQ(Escape(c.after), Escape(ReadFile(kRegistry)));
        EXPECT_EQ(Escape(c.before), Escape(ReadFile(kBackup)));
        EXPECT_FALSE(Exists(kTemp));
    }
}

TEST_F(UpdateTest, BackupHoldsTheStateBeforeTheLastUpdate) {
    ASSERT_EQ(0u, Set("SOFTWARE\\Norvane\\Quillon=SpuNum", IntBytes(75)));
    const std::string first = ReadFile(kRegistry);
    ASSERT_EQ(0u, Set("SOFTWARE\\Norvane\\Pathmark=SpuNum", IntBytes(75)));
    const std::string middle = ReadFile(kRegistry);
    EXPECT_EQ(first, ReadFile(kBackup));
    ASSERT_EQ(0u, Set("SOFTWARE\\Norvane\\Pathmark=SpuNum", IntBytes(75)));  // same data again
    // Storing identical data leaves the registry's bytes alone but is still a full update: the
    // backup moves on from first to middle.
    EXPECT_EQ(middle, ReadFile(kRegistry));
    EXPECT_EQ(middle, ReadFile(kBackup));
}

// The backup is the old file itself, under a second name, and the new file
// is a file of the writer's: its mode comes from the writer's umask.
TEST_F(UpdateTest, BackupIsTheOldFileAndTheNewOneIsFresh) {
    WriteFile(kRegistry, "[K]\r\nA=c(1)a\r\n");
    // 0600 differs from the 0644 that a new file gets under umask 022 (0666 without the bits 022),
    // so the modes below tell the two files apart.
    ASSERT_EQ(0, chmod(kRegistry, 0600));
    struct stat before;
    ASSERT_EQ(0, stat(kRegistry, &before));
    mode_t old = umask(022);
    ErrorType result = Set("K=A", "b");
    // Restored before the assertion, which would leave the function on failure and pass the
    // changed umask on to later tests.
    umask(old);
    ASSERT_EQ(0u, result);
    struct stat reg, bak;
    ASSERT_EQ(0, stat(kRegistry, &reg));
    ASSERT_EQ(0, stat(kBackup, &bak));
    // The same inode number proves that the backup is the old file and not a copy with equal
    // bytes.
    EXPECT_EQ(before.st_ino, bak.st_ino);
    EXPECT_EQ(0600u, bak.st_mode & 07777);
    EXPECT_NE(before.st_ino, reg.st_ino);
    EXPECT_EQ(0644u, reg.st_mode & 07777);
    // One link each: the old file has lost its registry name and the new file its temporary one.
    EXPECT_EQ(1u, reg.st_nlink);
    EXPECT_EQ(1u, bak.st_nlink);
    EXPECT_EQ(geteuid(), reg.st_uid);
}

TEST_F(UpdateTest, NamesThatWouldInjectLinesAreRefused) {
    const std::string before = "[K]\r\nA=c(1)a\r\n";
    // Each name would either break the line structure of the file, for example by starting a
    // section of its own after an LF, or exceed a length limit by one.
    struct {
        const char* name;
        std::string fullKey;
        ErrorType result;
    } cases[] = {
        {"empty key path", "=A", EINVAL},
        {"] in key path", "K]x=A", EINVAL},
        {"CR in key path", "K\r=A", EINVAL},
        {"LF in key path", "K\n[Evil]=A", EINVAL},
        {"no value name", "K", EINVAL},
        {"empty value name", "K=", EINVAL},
        {"= in value name", "K=A=b", EINVAL},
        {"CR in value name", "K=A\r", EINVAL},
        {"LF in value name", "K=A\n[Evil]", EINVAL},
        {"value name begins with [", "K=[A", EINVAL},
        {"value name of 128 bytes", "K=" + std::string(128, 'v'), EINVAL},
        {"key path of 80 characters", std::string(80, 'k') + "=A", ENAMETOOLONG},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearScratch();
        WriteFile(kRegistry, before);
        EXPECT_EQ(c.result, Set(c.fullKey, "x"));
        EXPECT_EQ(before, ReadFile(kRegistry));
        EXPECT_FALSE(Exists(kTemp));
        EXPECT_FALSE(Exists(kBackup));
        // Not even the semaphore appears, so names are checked before the lock is taken.
        EXPECT_FALSE(Exists(kSemaphore));
    }
    // The longest names that are allowed.
    ClearScratch();
    // 79 and 127 bytes are the last lengths accepted; the rows above refuse 80 and 128.
    ASSERT_EQ(0u, Set(std::string(79, 'k') + "=" + std::string(127, 'v'), "x"));
    std::string out;
    // The buffer holds exactly the one data byte. Having no room for a NUL is no error.
    EXPECT_EQ(0u, Get(std::string(79, 'k') + "=" + std::string(127, 'v'), &out, 1));
    EXPECT_EQ("x", out);

    // The directory part has 14 bytes, so the path has 14 + 114 = 128, which is refused.
    std::string longPath = "/var/dozadive/" + std::string(114, 'p');
    char szKey[] = "K=A";
    Byte b = 'x';
    EXPECT_EQ(Index(ENAMETOOLONG), SetRegDataIn(&longPath[0], szKey, &b, 1));
    EXPECT_FALSE(Exists(longPath));
}

// A damaged value is replaced up to its line end and every other byte stays,
// so that an update repairs it; the line after it is never eaten.
TEST_F(UpdateTest, DamagedValueIsReplacedUpToItsLineEnd) {
    // Damage means that the line ends before the header or its announced data does: b(4)4B00 has
    // four of its eight hex digits. By contrast c() announces 0 bytes, so the z after it is
    // trailing text and stays behind the new value, giving c(1)xz.
    struct {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"header without (", "[K]\r\nA=c1)a\r\nB=c(1)b\r\n", "[K]\r\nA=c(1)x\r\nB=c(1)b\r\n"},
        {"nothing after the =", "[K]\r\nA=\r\nB=c(1)b\r\n", "[K]\r\nA=c(1)x\r\nB=c(1)b\r\n"},
        {"data cut short by the line end", "[K]\r\nA=b(4)4B00\r\nB=c(1)b\r\n", "[K]\r\nA=c(1)x\r\nB=c(1)b\r\n"},
        {"header cut by the line end", "[K]\r\nA=c(1\r\nB=c(1)b\r\n", "[K]\r\nA=c(1)x\r\nB=c(1)b\r\n"},
        {"text cut short, LF line ends", "[K]\nA=c(9)ab\nB=c(1)b\n", "[K]\nA=c(1)x\nB=c(1)b\n"},
        {"data cut by the end of the file", "[K]\r\nA=b(4)4B00", "[K]\r\nA=c(1)x"},
        {"header cut by the end of the file", "[K]\r\nA=c(1", "[K]\r\nA=c(1)x"},
        {"count of no digits reads as 0 and is no damage", "[K]\r\nA=c()z\r\n", "[K]\r\nA=c(1)xz\r\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearScratch();
        WriteFile(kRegistry, c.before);
        EXPECT_EQ(0u, Set("K=A", "x"));
        EXPECT_EQ(Escape(c.after), Escape(ReadFile(kRegistry)));
        EXPECT_EQ(Escape(c.before), Escape(ReadFile(kBackup)));
        std::string out;
        EXPECT_EQ(0u, Get("K=A", &out, 2));
        // Get adds a NUL when there is room for it; the buffer was prefilled with 0xEE, so the
        // zero byte comes from the call.
        EXPECT_EQ(std::string("x\0", 2), out);
    }
}

// A copy that comes up short without a read error (the file shrank under
// the update) is an error, never a silently truncated registry.
TEST_F(UpdateTest, ShortCopyIsAnError) {
    // Larger than the stream's buffer, so the copy has to read the disk again.
    const std::string file = "[K]\r\nA=c(300000)" + std::string(300000, 'a') + "\r\nB=c(1)b\r\n";
    WriteFile(kRegistry, file);
    // With a null path the object works on the fixed registry path, the file that is written above
    // and truncated below.
    CRegistry reg(nullptr);
    ASSERT_EQ(0u, reg.Open(REG_ACCESS_WRITE));
    ASSERT_EQ(0u, reg.OpenTemp());
    char szKey[] = "K", szValue[] = "B";
    long lfaKey = 0, lfaValue = 0;
    // Both offsets are found while the file is whole, so the failure can only arise in the copying
    // that ReplaceValue does.
    ASSERT_EQ(0u, reg.LocateKey(szKey, &lfaKey));
    ASSERT_EQ(0u, reg.LocateValue(lfaKey, szValue, &lfaValue));
    // Leaves "[K]", its line end and the A, 6 bytes in all, while lfaValue still points beyond the
    // 300000 data bytes.
    ASSERT_EQ(0, truncate(kRegistry, 6));
    Byte b = 'z';
    EXPECT_EQ(Index(EIO), reg.ReplaceValue(lfaValue, sdType{&b, 1}));
}

// No descriptor of the store may leak into a program that a caller starts.
TEST_F(UpdateTest, EveryDescriptorIsCloseOnExec) {
    WriteFile(kRegistry, "[K]\r\nA=c(1)a\r\n");
    CRegistry reg(nullptr);
    // The object stays open during the scan, so that its descriptors can be seen in this process.
    ASSERT_EQ(0u, reg.Open(REG_ACCESS_WRITE));
    ASSERT_EQ(0u, reg.OpenTemp());
    int seen = 0;
    // Holds one symbolic link per open descriptor, named by its number and pointing to the opened
    // file.
    DIR* dir = opendir("/proc/self/fd");
    ASSERT_NE(nullptr, dir);
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        int fd = static_cast<int>(std::strtol(e->d_name, nullptr, 10));
        char target[256] = {};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink adds no NUL; the zeroed array and the byte held back from its size end the
        // string.
        if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
        std::string t = target;
        // Other descriptors, such as the standard streams and the one behind dir, are not the
        // store's and are passed over.
        if (t == kRegistry || t == kTemp || t == kSemaphore) {
            ++seen;
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << t;
        }
    }
    closedir(dir);
    // Registry, temporary file and semaphore must all have been found, or the flag check could
    // pass without looking at them.
    EXPECT_EQ(3, seen);
}

}  // namespace
