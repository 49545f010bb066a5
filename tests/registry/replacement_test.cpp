// The replacement's commit step and rollback, driven directly with any one
// system call made to fail, and what an update reports around its syncs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fileops.h"
#include "regtest.h"
#include "replacement.h"

using namespace regtest;

namespace {

const char kFile[] = "/var/dozadive/reg.ini";
const char kNew[] = "/var/dozadive/reg.TMP";
const char kOld[] = "/var/dozadive/reg.BAK";

// Makes the nth call (from 1) of one kind fail with one error number.
struct Fault {
    const char* call = "";
    int nth = 0;
    int error = 0;
    bool (*onlyIf)(int hFile) = nullptr;  // fsync: which descriptors count
    int linkError = 0;                    // non-zero: every link fails so
};
Fault gFault;
int gCalls = 0;

bool Fails(const char* call) {
    if (std::strcmp(call, gFault.call) != 0) return false;
    if (++gCalls != gFault.nth) return false;
    errno = gFault.error;
    return true;
}
int FaultyLink(const char* a, const char* b) {
    if (gFault.linkError != 0) {
        errno = gFault.linkError;
        return -1;
    }
    return Fails("link") ? -1 : link(a, b);
}
int FaultyRename(const char* a, const char* b) { return Fails("rename") ? -1 : std::rename(a, b); }
int FaultyRemove(const char* a) { return Fails("remove") ? -1 : std::remove(a); }
int FaultyFsync(int h) {
    if (gFault.onlyIf && std::strcmp(gFault.call, "fsync") == 0 && !gFault.onlyIf(h)) return fsync(h);
    return Fails("fsync") ? -1 : fsync(h);
}
const FileOpsType kFaultyOps = {&FaultyLink, &FaultyRename, &FaultyRemove, &FaultyFsync};

bool IsDirectory(int h) {
    struct stat st;
    return fstat(h, &st) == 0 && S_ISDIR(st.st_mode);
}
bool IsRegularFile(int h) {
    struct stat st;
    return fstat(h, &st) == 0 && S_ISREG(st.st_mode);
}

class ReplacementTest : public ::testing::Test {
protected:
    void SetUp() override { ClearScratch(); }
    void TearDown() override {
        gpFileOps = &gRealFileOps;
        gFault = Fault();
    }
    static void Inject(const Fault& fault) {
        gFault = fault;
        gCalls = 0;
        gpFileOps = &kFaultyOps;
    }
};

// What is left under the three names: content, or "-" for no file.
struct Names {
    std::string file, temp, backup;
};
Names Left() {
    auto at = [](const char* path) { return Exists(path) ? ReadFile(path) : std::string("-"); };
    return {at(kFile), at(kNew), at(kOld)};
}
void ExpectLeft(const Names& expected) {
    Names left = Left();
    EXPECT_EQ(expected.file, left.file) << "file";
    EXPECT_EQ(expected.temp, left.temp) << "temporary file";
    EXPECT_EQ(expected.backup, left.backup) << "backup";
}

TEST_F(ReplacementTest, CommitAndRollbackWithEachStepFailing) {
    struct Case {
        const char* name;
        bool fileExists;
        Fault fault;
        ErrorType result;
        Names left;  // after Commit and Rollback
    };
    const Case cases[] = {
        {"all steps succeed", true, {}, 0, {"new", "-", "old"}},
        {"no file yet", false, {}, 0, {"new", "-", "-"}},
        {"old backup cannot be removed", true, {"remove", 1, EACCES}, EACCES, {"old", "new", "older"}},
        {"link fails", true, {"link", 1, EIO}, EIO, {"old", "new", "-"}},
        {"no hard links: the file is renamed away", true, {"link", 1, EPERM}, 0, {"new", "-", "old"}},
        {"temporary file cannot be renamed", true, {"rename", 1, EIO}, EIO, {"old", "new", "-"}},
        {"temporary file missing", true, {"rename", 1, ENOENT}, ENOENT, {"old", "new", "-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearScratch();
        if (c.fileExists) WriteFile(kFile, "old");
        WriteFile(kNew, "new");
        WriteFile(kOld, "older");
        Inject(c.fault);
        {
            CReplacement replacement(kFile, kNew, kOld);
            EXPECT_EQ(c.result, replacement.Commit());
            replacement.Rollback();
            replacement.Rollback();  // a second time changes nothing
        }                            // nor does the destructor's
        gpFileOps = &gRealFileOps;
        ExpectLeft(c.left);
    }
}

// Without hard links the file is away from its name during the commit; every
// failure after that must bring it back.
TEST_F(ReplacementTest, RenamedAwayFileComesBackOnFailure) {
    struct Case {
        const char* name;
        int failingRename;  // 1: file to backup, 2: temporary file to file
    };
    for (const Case& c : {Case{"file cannot be renamed away", 1}, Case{"temporary file cannot be renamed", 2}}) {
        SCOPED_TRACE(c.name);
        ClearScratch();
        WriteFile(kFile, "old");
        WriteFile(kNew, "new");
        Fault fault;
        fault.call = "rename";
        fault.nth = c.failingRename;
        fault.error = EIO;
        fault.linkError = EPERM;
        Inject(fault);
        {
            CReplacement replacement(kFile, kNew, kOld);
            EXPECT_EQ(Index(EIO), replacement.Commit());
        }  // the destructor rolls back
        gpFileOps = &gRealFileOps;
        ExpectLeft({"old", "new", "-"});
    }
}

TEST_F(ReplacementTest, RollbackWithoutCommitOrAfterOneTouchesNothing) {
    WriteFile(kFile, "old");
    WriteFile(kNew, "new");
    WriteFile(kOld, "older");
    {
        CReplacement replacement(kFile, kNew, kOld);
        replacement.Rollback();
    }
    ExpectLeft({"old", "new", "older"});
    {
        CReplacement replacement(kFile, kNew, kOld);
        ASSERT_EQ(0u, replacement.Commit());
        replacement.Rollback();
        EXPECT_EQ(Index(EINVAL), replacement.Commit());  // one commit per object
    }
    ExpectLeft({"new", "-", "old"});
}

// Once the new file is in place the update has happened: a failed sync of
// the directory afterwards is no failure. A failed sync of the temporary
// file before the rename is, and leaves the registry as it was.
TEST_F(ReplacementTest, UpdateResultAroundTheSyncs) {
    struct {
        const char* name;
        bool (*which)(int);
        ErrorType result;
        const char* value;
    } cases[] = {
        {"directory sync fails after the rename", &IsDirectory, 0, "new"},
        {"temporary file sync fails before it", &IsRegularFile, EIO, "old"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearScratch();
        ASSERT_EQ(0u, Set("K=V", "old"));
        const std::string before = ReadFile(kRegistry);
        Fault fault;
        fault.call = "fsync";
        fault.nth = 1;
        fault.error = EIO;
        fault.onlyIf = c.which;
        Inject(fault);
        EXPECT_EQ(c.result, Set("K=V", "new"));
        gpFileOps = &gRealFileOps;
        std::string out;
        ASSERT_EQ(0u, Get("K=V", &out, 8));
        EXPECT_STREQ(c.value, out.c_str());
        if (c.result != 0) {
            EXPECT_EQ(before, ReadFile(kRegistry));
            EXPECT_FALSE(Exists(kBackup));
        } else {
            EXPECT_EQ(before, ReadFile(kBackup));
        }
    }
}

}  // namespace
