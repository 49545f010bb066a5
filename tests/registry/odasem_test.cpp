// The writers' semaphore: schedule of tries, other processes holding it, and
// the file it lives in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>

#include "odasem.h"
#include "regtest.h"

using namespace regtest;

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t0) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// A child process that runs `lock` (true once it holds its lock) and then
// keeps the lock until it is killed or `holdMs` milliseconds have passed
// (-1: until killed). The constructor returns once the child holds it.
class LockingChild {
public:
    LockingChild(const std::function<bool()>& lock, int holdMs) {
        int fds[2];
        if (pipe(fds) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            if (!lock() || write(fds[1], "x", 1) != 1) _exit(1);
            if (holdMs < 0)
                pause();
            else
                usleep(useconds_t(holdMs) * 1000);
            _exit(0);
        }
        close(fds[1]);
        char c;
        ok_ = read(fds[0], &c, 1) == 1;
        close(fds[0]);
    }
    ~LockingChild() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    LockingChild(const LockingChild&) = delete;
    LockingChild& operator=(const LockingChild&) = delete;
    bool ok() const { return ok_; }

private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

// Another process that takes the semaphore at `path` and holds it for
// holdMs milliseconds (or until killed).
class Holder : public LockingChild {
public:
    Holder(const char* path, int holdMs)
        : LockingChild(
              [path] {
                  int h = 0;
                  char* psz = const_cast<char*>(path);
                  return OdaAccessSemaphore(psz, &h) == 0 && OdaAcquireSemaphore(h, 100) == 0;
              },
              holdMs) {}
};

class SemaphoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearScratch();
        ASSERT_EQ(0u, OdaAccessSemaphore(path_, &h_));
    }
    void TearDown() override {
        if (h_) OdaEndSemaphoreAccess(h_);
    }
    char path_[32] = "/tmp/test_SEM";
    int h_ = 0;
};

TEST_F(SemaphoreTest, FileAndHandle) {
    EXPECT_GT(h_, 0);
    struct stat st;
    ASSERT_EQ(0, stat(path_, &st));
    EXPECT_EQ(0600u, st.st_mode & 0077 ? st.st_mode & 07777 : 0600u);  // umask may only narrow it
    EXPECT_EQ(0, st.st_size);
    EXPECT_TRUE(fcntl(h_ - 1, F_GETFD) & FD_CLOEXEC);

    // A second handle of its own; the file stays after both are ended.
    int h2 = 0;
    ASSERT_EQ(0u, OdaAccessSemaphore(path_, &h2));
    EXPECT_NE(h_, h2);
    EXPECT_EQ(0u, OdaEndSemaphoreAccess(h2));
    EXPECT_TRUE(Exists(path_));

    char szMissing[] = "/tmp/no/such/dir_SEM";
    int h3 = 12345;
    EXPECT_EQ(Index(ENOENT), OdaAccessSemaphore(szMissing, &h3));
    EXPECT_EQ(12345, h3);
}

// Anyone can write /tmp: a link planted at the semaphore's name must not
// make the store create or lock a file elsewhere. The link is replaced by a
// file of our own.
TEST_F(SemaphoreTest, SymbolicLinkIsReplacedNotFollowed) {
    ASSERT_EQ(0, symlink("/var/dozadive/victim", "/tmp/link_SEM"));
    char szLink[] = "/tmp/link_SEM";
    int h = 0;
    ASSERT_EQ(0u, OdaAccessSemaphore(szLink, &h));
    EXPECT_FALSE(Exists("/var/dozadive/victim"));
    struct stat st;
    ASSERT_EQ(0, lstat(szLink, &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    struct stat stOpen;
    ASSERT_EQ(0, fstat(h - 1, &stOpen));
    EXPECT_EQ(st.st_ino, stOpen.st_ino);
    EXPECT_EQ(0u, OdaEndSemaphoreAccess(h));
}

// A lock call that fails for another reason than a holder ends the wait at
// once with its cause.
TEST_F(SemaphoreTest, LockErrorsEndTheWaitWithTheirCause) {
    struct Descriptor {
        int fd;
        ~Descriptor() {
            if (fd >= 0) close(fd);
        }
    } readOnly{open(path_, O_RDONLY | O_CLOEXEC)};  // no write lock on it
    ASSERT_GE(readOnly.fd, 0);
    const int fdNotOpen = 1000;
    ASSERT_EQ(-1, fcntl(fdNotOpen, F_GETFD));
    for (int fd : {readOnly.fd, fdNotOpen}) {
        Clock::time_point t0 = Clock::now();
        EXPECT_EQ(Index(EBADF), OdaAcquireSemaphore(fd + 1, 5000)) << fd;
        EXPECT_LT(MsSince(t0), 1000) << fd;  // not the 5 s of a held semaphore
    }
}

// Another process that opens or creates `path` with `mode` (as `uid`, when
// not 0) and holds a lock on it until killed, the way a local user could
// shut our writers out.
class ForeignHolder : public LockingChild {
public:
    ForeignHolder(const char* path, uid_t uid, mode_t mode)
        : LockingChild(
              [=] {
                  if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) return false;
                  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, mode);
                  if (fd < 0 || fchmod(fd, mode) != 0) return false;
                  struct flock lock = {};
                  lock.l_type = F_WRLCK;
                  lock.l_whence = SEEK_SET;
                  return fcntl(fd, F_SETLK, &lock) == 0;
              },
              -1) {}
};

// Whatever stands at /tmp/registry_SEM, unless it is a file only our own
// user can have made and written, a root update goes ahead at once.
TEST_F(SemaphoreTest, NoLocalUserCanLockOutTheWriters) {
    struct passwd pwd;
    struct passwd* pw = nullptr;
    char buf[1024];
    if (getpwnam_r("nobody", &pwd, buf, sizeof buf, &pw) != 0 || pw == nullptr || geteuid() != 0)
        GTEST_SKIP() << "needs root and the user nobody";
    const uid_t nobody = pw->pw_uid;
    ASSERT_EQ(0, chmod("/tmp", 01777));
    WriteFile("/var/dozadive/victim", "");
    struct Case {
        const char* name;
        uid_t holderUid;   // who holds a lock, on what path, with what mode
        const char* held;  // null: nobody holds a lock
        mode_t mode;
        void (*plant)();  // what is put at the name besides
    };
    const Case cases[] = {
        {"file of nobody held by nobody", nobody, kSemaphore, 0600, [] {}},
        {"file of nobody, mode 0644, held by nobody", nobody, kSemaphore, 0644, [] {}},
        {"link to a file held by another root process", 0, "/var/dozadive/victim", 0600,
         [] { ASSERT_EQ(0, symlink("/var/dozadive/victim", kSemaphore)); }},
        {"FIFO", 0, nullptr, 0, [] { ASSERT_EQ(0, mkfifo(kSemaphore, 0666)); }},
        {"root file anyone may write, held by another root process", 0, kSemaphore, 0666, [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(kSemaphore);
        c.plant();
        std::unique_ptr<ForeignHolder> holder;
        if (c.held) {
            holder = std::make_unique<ForeignHolder>(c.held, c.holderUid, c.mode);
            ASSERT_TRUE(holder->ok());
        }
        Clock::time_point t0 = Clock::now();
        EXPECT_EQ(0u, Set("K=A", c.name));
        EXPECT_LT(MsSince(t0), 1000);
        std::string out;
        EXPECT_EQ(0u, Get("K=A", &out, 64));
        EXPECT_STREQ(c.name, out.c_str());
        struct stat st;
        ASSERT_EQ(0, lstat(kSemaphore, &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(geteuid(), st.st_uid);
        EXPECT_EQ(0u, st.st_mode & 077);
        EXPECT_EQ("", ReadFile("/var/dozadive/victim"));
    }

    // Nor may another user remove the writers' own file: a writer that is
    // not root meets it with EACCES, and the file stays.
    struct stat before;
    ASSERT_EQ(0, stat(kSemaphore, &before));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
        int h = 0;
        char szSem[] = "/tmp/registry_SEM";
        _exit(OdaAccessSemaphore(szSem, &h) == EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    struct stat after;
    ASSERT_EQ(0, stat(kSemaphore, &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(SemaphoreTest, WaitLimits) {
    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(ODA_SEM_WAIT_TOO_LONG, OdaAcquireSemaphore(h_, 3604426));
    EXPECT_EQ(ODA_SEM_WAIT_TOO_LONG, OdaAcquireSemaphore(h_, 0xFFFFFFFFu));
    EXPECT_EQ(0u, OdaAcquireSemaphore(h_, 3604425));
    EXPECT_EQ(0u, OdaAcquireSemaphore(h_, 0));  // the same process: at once
    EXPECT_LT(MsSince(t0), 1000);               // no try waited for: not the hour asked
    EXPECT_EQ(0u, OdaReleaseSemaphore(h_));
}

TEST_F(SemaphoreTest, HeldElsewhereFailsAfterTheSchedule) {
    Holder holder(path_, 60000);
    ASSERT_TRUE(holder.ok());
    struct {
        Dword ms;
        long lo, hi;
    } cases[] = {
        // The schedule is the behaviour: never shorter than it, and no more
        // than five times as long on a machine however busy.
        {0, 95, 500},     // 0 counts as 100: 20 tries 5 ms apart
        {150, 140, 750},  // 21 tries 7 ms apart
        {1000, 990, 5000},
        {5000, 4990, 25000},
    };
    for (auto& c : cases) {
        Clock::time_point t0 = Clock::now();
        EXPECT_EQ(0xFFFFFFFFu, OdaAcquireSemaphore(h_, c.ms)) << c.ms;
        long ms = MsSince(t0);
        EXPECT_GE(ms, c.lo) << c.ms;
        EXPECT_LT(ms, c.hi) << c.ms;
    }
}

TEST_F(SemaphoreTest, ReleasedMidWaitIsTakenAtTheNextTry) {
    Clock::time_point t0 = Clock::now();
    Holder holder(path_, 300);
    ASSERT_TRUE(holder.ok());
    EXPECT_EQ(0u, OdaAcquireSemaphore(h_, 5000));
    long ms = MsSince(t0);
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 2500);  // tries come every 250 ms: the next one, not the last at 5 s
    EXPECT_EQ(0u, OdaReleaseSemaphore(h_));
}

// A writer that finds the semaphore taken waits for it; one that never gets
// it changes nothing.
TEST_F(SemaphoreTest, WritersWaitForEachOther) {
    ASSERT_EQ(0u, Set("K=A", "old"));
    const std::string before = ReadFile(kRegistry);
    {
        Holder holder(kSemaphore, 60000);
        ASSERT_TRUE(holder.ok());
        Clock::time_point t0 = Clock::now();
        EXPECT_EQ(REG_SEM_TIMEOUT, Set("K=A", "new"));
        EXPECT_GE(MsSince(t0), 4900);
        EXPECT_EQ(before, ReadFile(kRegistry));
        EXPECT_FALSE(Exists(kTemp));
    }
    {
        Holder holder(kSemaphore, 600);
        ASSERT_TRUE(holder.ok());
        EXPECT_EQ(0u, Set("K=A", "new"));
        std::string out;
        EXPECT_EQ(0u, Get("K=A", &out, 4));
        EXPECT_EQ(std::string("new\0", 4), out);
    }
}

}  // namespace
