// The real daemon's lifecycle, with a test build of the library loaded in
// the real one's place: both ways of starting it, failed starts, restarts,
// what the service process holds, and what it logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bmcclient.h"
#include "daemon_fixture.h"
#include "vantix_test_paths.h"

namespace {

const std::string kLog = "/tmp/shim.log";
// What a start said on its starter's standard error.
const std::string kStderr = "/tmp/bmccache.err";
const char* const kLockFile = "/var/dozadive/bmccache.pid";

int Count(const std::vector<std::string>& lines, const std::string& what) {
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(what + " ", 0) == 0; }));
}

int ShimCalls(const std::string& what) { return Count(bb::Lines(bb::ReadFile(kLog)), what); }

enum class Start { kDetached, kForeground };
const Start kBothStarts[] = {Start::kDetached, Start::kForeground};
const char* NameOf(Start how) { return how == Start::kDetached ? "bmccache" : "bmccache -f"; }

// Every process of a start runs the library's teardown: the starter and
// the service process of a detaching start, the foreground service alone.
int ProcessesOf(Start how) { return how == Start::kDetached ? 2 : 1; }

// A start that is to fail: its exit status, the starter's or the
// foreground service's own, once every process of it has ended; what it
// said on standard error is in kStderr.
int StatusOfFailedStart(Start how, const std::vector<std::string>& env) {
    if (how == Start::kDetached) return bb::StartDaemon(env, kStderr);
    bb::ForegroundService service(env, kStderr);
    return service.Wait();
}

// The lines a failed start printed, without the test library's own.
std::string StartErrors() {
    std::string out;
    for (const std::string& line : bb::Lines(bb::ReadFile(kStderr)))
        if (line.rfind("shim: ", 0) != 0) out += line + "\n";
    return out;
}

// The detached service process: the one that registered with the test
// library, which logs its PID; -1 before it has.
pid_t RegisteredPid() {
    pid_t pid = -1;
    for (const std::string& line : bb::Lines(bb::ReadFile(kLog)))
        if (line.rfind("register ", 0) == 0) pid = static_cast<pid_t>(std::stol(line.substr(9)));
    return pid;
}

// A service that is to serve, started either way on the test library, and
// killed by its PID when this goes.
class Running {
public:
    explicit Running(Start how) {
        const std::vector<std::string> env = bb::ShimEnv("sample", kLog);
        if (how == Start::kForeground) {
            foreground_ = std::make_unique<bb::ForegroundService>(env);
            pid = foreground_->pid();
            return;
        }
        startStatus = bb::StartDaemon(env);
        pid = RegisteredPid();
    }
    ~Running() {
        if (!foreground_) bb::KillDetached(pid);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    pid_t pid = -1;
    int startStatus = 0;  // the starter's, for a detaching start

private:
    std::unique_ptr<bb::ForegroundService> foreground_;
};

class Daemon : public ::testing::Test {
protected:
    void SetUp() override {
        unlink(bb::kPipe);
        Fresh();
    }
    void TearDown() override { unlink(bb::kPipe); }

    // A new shim log and system log, for the next start.
    void Fresh() {
        unlink(kLog.c_str());
        syslog.reset();  // its socket goes before the next one takes the path
        syslog = std::make_unique<bb::SyslogCapture>();
    }

    std::unique_ptr<bb::SyslogCapture> syslog;
};

TEST_F(Daemon, NoControllerMeansThreeAttemptsARefusalOneThenThePipeIsGone) {
    struct Case {
        const char* mode;
        const char* cause;  // the library's code (BMCCACHE_SHIM_CAUSE), "" for the shim's default
        const char* told;   // what each attempt's log line says
        int nAttempts;
    } cases[] = {
        {"none", "", "SYSMGMT_ERR_NO_INTERFACE (0x00200003): shim: no controller here", 3},
        {"none", "0x00200005", "SYSMGMT_ERR_TIMEOUT (0x00200005): shim: no controller here", 3},
        {"none", "0x00200006", "SYSMGMT_ERR_TRANSPORT (0x00200006): shim: no controller here", 3},
        // Refusals that no second attempt mends: the settings file, the
        // session's credentials.
        {"none", "0x00200002", "SYSMGMT_ERR_SETTINGS (0x00200002): shim: no controller here", 1},
        {"throw", "", "SYSMGMT_ERR_CONNECT (0x00200004)", 1},
    };
    for (Start how : kBothStarts) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << NameOf(how) << ", library mode " << c.mode << " " << c.cause);
            Fresh();
            std::vector<std::string> env = bb::ShimEnv(c.mode, kLog);
            if (*c.cause != '\0') env.push_back(std::string("BMCCACHE_SHIM_CAUSE=") + c.cause);
            EXPECT_EQ(StatusOfFailedStart(how, env), 2) << "no controller opened";
            EXPECT_EQ(ShimCalls("unregister"), ProcessesOf(how)) << "the start ends once the service has cleaned up\n"
                                                                 << bb::ReadFile(kLog);
            EXPECT_EQ(ShimCalls("register"), 1);
            EXPECT_EQ(ShimCalls("create"), c.nAttempts);
            EXPECT_EQ(ShimCalls("destroy"), 0);
            EXPECT_NE(access(bb::kPipe, F_OK), 0) << "the failed start removes its pipe";
            std::string told;
            for (int n = 1; n <= c.nAttempts; ++n) {
                const std::string line = "start attempt " + std::to_string(n) + " of 3 failed: " + c.told;
                EXPECT_EQ(syslog->Count(line), 1) << line << "\n" << syslog->All();
                told += "bmccache: " + line + "\n";
            }
            EXPECT_EQ(StartErrors(), told) << "the starter sees each attempt's cause as the log does";
            EXPECT_EQ(syslog->Count("bmccache["), c.nAttempts) << "one line per attempt, with the ident\n"
                                                               << syslog->All();
        }
    }
}

TEST_F(Daemon, ServesWithQuietStdioAndCloseOnExecDescriptors) {
    for (Start how : kBothStarts) {
        SCOPED_TRACE(NameOf(how));
        Fresh();
        // A descriptor that the starter leaves open, far above the usual ones.
        const int hInherited = open("/dev/null", O_RDONLY);
        const int hHigh = hInherited >= 0 ? dup2(hInherited, 251) : -1;
        if (hInherited >= 0) close(hInherited);
        ASSERT_EQ(hHigh, 251);
        Running service(how);
        close(251);
        ASSERT_EQ(service.startStatus, 0) << "the starter returns 0 once the service serves";
        ASSERT_TRUE(bb::WaitServed());
        ASSERT_GT(service.pid, 0);

        struct stat st;
        ASSERT_EQ(lstat(bb::kPipe, &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);

        const std::string proc = "/proc/" + std::to_string(service.pid);
        for (int h = 0; h < 3; ++h) {
            char target[256] = {};
            ASSERT_GT(readlink((proc + "/fd/" + std::to_string(h)).c_str(), target, sizeof(target) - 1), 0);
            EXPECT_STREQ(target, "/dev/null") << "descriptor " << h << ": the library's prints go nowhere";
        }
        EXPECT_NE(access((proc + "/fd/251").c_str(), F_OK), 0) << "an inherited descriptor stays open";
        // The answer can arrive before the service has closed the reply pipe.
        EXPECT_TRUE(bb::WaitFor([&] { return bb::OpenDescriptors(service.pid) == 5; }, 10000))
            << "0 to 2, the request pipe and the lock, but:\n"
            << bb::DescriptorTargets(service.pid);
        EXPECT_NE(bb::DescriptorTargets(service.pid).find(kLockFile), std::string::npos)
            << bb::DescriptorTargets(service.pid);
        for (int h = 0; h < 100; ++h) {
            std::string info = bb::ReadFile(proc + "/fdinfo/" + std::to_string(h));
            if (info.empty()) continue;
            unsigned long flags = std::strtoul(info.substr(info.find("flags:") + 6).c_str(), nullptr, 8);
            EXPECT_TRUE(flags & O_CLOEXEC) << "descriptor " << h << " is close-on-exec";
        }
        // Detached: a session of its own. In the foreground: the child that
        // was started, in its starter's session.
        if (how == Start::kDetached) {
            EXPECT_EQ(getsid(service.pid), service.pid);
        } else {
            EXPECT_EQ(getsid(service.pid), getsid(0));
        }
        EXPECT_EQ(syslog->All(), "") << "a service that starts well logs nothing";
    }
}

// A starter with its standard streams closed hands the service the end of
// the pipe it waits on among descriptors 0 to 2; the service must not
// cover it with /dev/null, or the starter waits forever.
TEST_F(Daemon, DetachedStartReturnsWhenItsStandardStreamsWereClosed) {
    const std::string out =
        bb::Shell("env LD_LIBRARY_PATH=" BMCCACHE_SHIM_DIR " BMCCACHE_SHIM_MODE=sample BMCCACHE_SHIM_LOG=" + kLog +
                  " timeout 30 " BMCCACHE_BIN " <&- >&- 2>&-; echo exit=$?");
    struct KillOnExit {
        ~KillOnExit() { bb::KillDetached(pid); }
        pid_t pid;
    } service{RegisteredPid()};
    EXPECT_EQ(out, "exit=0\n") << "124: the starter waited until timeout killed it";
    EXPECT_TRUE(bb::WaitServed());
}

TEST_F(Daemon, OtherArgumentsAreAUsageError) {
    for (const char* args : {"-x", "-f -f", "--foreground", "f", "-f extra"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(bb::Shell(std::string(BMCCACHE_BIN) + " " + args + " 2>&1; echo exit=$?"),
                  "usage: bmccache [-f]\nexit=2\n");
        EXPECT_NE(access(bb::kPipe, F_OK), 0) << "nothing made";
    }
    EXPECT_EQ(syslog->All(), "");
}

// A removed pipe is made again; one replaced by a file or a link of someone
// else's is left alone and the service waits, without spinning, until the
// path is free again.
TEST_F(Daemon, VanishedPipeIsMadeAgainAndAPlantedOneRefused) {
    struct Case {
        const char* name;
        int plant;  // 0 nothing, 1 a regular file, 2 a symbolic link
    } cases[] = {{"removed", 0}, {"regular file", 1}, {"symbolic link", 2}};
    bb::ForegroundService service(bb::ShimEnv("sample", kLog));
    ASSERT_TRUE(bb::WaitServed());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        ASSERT_EQ(unlink(bb::kPipe), 0);
        if (c.plant == 1) std::ofstream(bb::kPipe) << "planted";
        if (c.plant == 2) {
            ASSERT_EQ(symlink("/tmp/elsewhere", bb::kPipe), 0);
        }
        if (c.plant != 0) {
            EXPECT_TRUE(syslog->WaitFor("request pipe lost and not made again", 10000)) << syslog->All();
            // Waiting costs the service next to nothing: three retries, each
            // after a pause it waits out, take a few milliseconds of CPU at
            // most (each takes well under one).
            const bb::ProcessCounters before = bb::CountersOf(service.pid());
            ASSERT_TRUE(bb::WaitFor([&] { return bb::CountersOf(service.pid()).waits >= before.waits + 3; }, 30000))
                << "the service pauses between retries";
            const bb::ProcessCounters after = bb::CountersOf(service.pid());
            EXPECT_LT(after.cpuSeconds - before.cpuSeconds, 0.15)
                << "CPU seconds over " << after.waits - before.waits << " retries";
            EXPECT_EQ(syslog->Count("request pipe lost"), 1) << "logged once\n" << syslog->All();
            struct stat st;
            ASSERT_EQ(lstat(bb::kPipe, &st), 0);
            EXPECT_EQ(c.plant == 1 ? S_ISREG(st.st_mode) : S_ISLNK(st.st_mode), true) << "left alone";
            ASSERT_EQ(unlink(bb::kPipe), 0);
        }
        EXPECT_TRUE(bb::WaitFor(
            [] {
                struct stat st;
                return lstat(bb::kPipe, &st) == 0 && S_ISFIFO(st.st_mode) && (st.st_mode & 07777) == 0700;
            },
            10000))
            << "made again";
        EXPECT_TRUE(syslog->WaitFor("request pipe /var/dozadive/pipe.in was gone; made it again", 10000))
            << syslog->All();
        EXPECT_TRUE(bb::WaitServed());
    }
}

// One service at a time: a second start, either way, is refused before it
// touches the pipe or the controller, and says which process serves.
TEST_F(Daemon, ASecondServiceIsRefusedAndTheFirstServesOn) {
    bb::ForegroundService first(bb::ShimEnv("sample", kLog));
    ASSERT_TRUE(bb::WaitServed());
    struct stat before;
    ASSERT_EQ(lstat(bb::kPipe, &before), 0);
    for (Start how : kBothStarts) {
        SCOPED_TRACE(NameOf(how));
        Fresh();
        EXPECT_EQ(StatusOfFailedStart(how, bb::ShimEnv("sample", kLog)), 4);
        const std::string told = "start failed: already running (PID " + std::to_string(first.pid()) + ")";
        EXPECT_EQ(StartErrors(), "bmccache: " + told + "\n");
        EXPECT_EQ(syslog->Count(told), 1) << syslog->All();
        EXPECT_EQ(ShimCalls("register"), 0) << "no second session to the controller";
        struct stat after;
        ASSERT_EQ(lstat(bb::kPipe, &after), 0) << "the first service's pipe stays";
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_TRUE(bb::WaitServed()) << "the first one serves on";
    }
    EXPECT_EQ(bb::ReadFile(kLockFile), std::to_string(first.pid()) + "\n");
}

// The lock goes with the killed process: nothing of it blocks the next start.
TEST_F(Daemon, SecondStartAfterSigkillReusesThePipe) {
    auto first = std::make_unique<bb::ForegroundService>(bb::ShimEnv("sample", kLog));
    ASSERT_TRUE(bb::WaitServed());
    first->Kill();
    struct stat st;
    ASSERT_EQ(lstat(bb::kPipe, &st), 0) << "a killed service leaves its pipe";
    const ino_t inode = st.st_ino;

    bb::ForegroundService second(bb::ShimEnv("sample", kLog));
    ASSERT_TRUE(bb::WaitServed());
    ASSERT_EQ(lstat(bb::kPipe, &st), 0);
    EXPECT_EQ(st.st_ino, inode) << "the same FIFO serves again";
}

TEST_F(Daemon, ForeignFileAtThePipePathFailsTheStartAndStays) {
    for (Start how : kBothStarts) {
        SCOPED_TRACE(NameOf(how));
        Fresh();
        std::ofstream(bb::kPipe) << "not a pipe";
        EXPECT_EQ(StatusOfFailedStart(how, bb::ShimEnv("sample", kLog)), 1);
        EXPECT_EQ(ShimCalls("unregister"), ProcessesOf(how)) << bb::ReadFile(kLog);
        EXPECT_EQ(ShimCalls("register"), 0) << "no controller is touched";
        EXPECT_EQ(bb::ReadFile(bb::kPipe), "not a pipe");
        EXPECT_EQ(syslog->Count("start failed: no request pipe: /var/dozadive/pipe.in is a regular file"), 1)
            << syslog->All();
        EXPECT_EQ(StartErrors(),
                  "bmccache: start failed: no request pipe: /var/dozadive/pipe.in is a regular file, not the "
                  "service's FIFO\n");
        unlink(bb::kPipe);
    }
}

// Requests the service takes and cannot answer are told in the system log
// with their cause: the first at once, those within the next minute not
// at all until it has passed (the count's line is the unit tests' to see,
// with a clock they can turn). Nothing of a client's path reaches the log
// as it stands.
TEST_F(Daemon, DroppedRequestsAreLoggedAtMostOnceAMinute) {
    bb::ForegroundService service(bb::ShimEnv("sample", kLog));
    ASSERT_TRUE(bb::WaitServed());
    std::ofstream("/tmp/victim") << "intact";
    // One message naming path, the bare way: open, one write, close.
    const auto sendBare = [](const char* path) {
        char message[59] = {};
        std::memcpy(message, path, std::strlen(path) + 1);
        const RequestBlock rq = bmcclient::MakeRequest(OP_GET_IPMI_INFO);
        std::memcpy(message + 27, &rq, sizeof(rq));
        const int h = open(bb::kPipe, O_WRONLY | O_CLOEXEC);
        const bool fSent = h >= 0 && write(h, message, sizeof(message)) == 59;
        if (h >= 0) close(h);
        return fSent;
    };
    bmcclient::Client client(bb::kPipe, 10000);
    // The first alone, the others after it has been taken: a client served
    // after a message has its answer only once that message was taken.
    for (const std::vector<const char*>& paths :
         {std::vector<const char*>{"/tmp/no\nsuch"}, std::vector<const char*>{"/tmp/victim", "/tmp/missing"}}) {
        for (const char* path : paths) ASSERT_TRUE(sendBare(path)) << path;
        ResponseBlock rsp;
        ASSERT_EQ(client.Query(bmcclient::MakeRequest(OP_GET_SENSOR_READING, 0, 1), &rsp), bmcclient::Result::kOk);
        EXPECT_EQ(rsp.data.tReadings.tAnalog.bRawReading, 11);
    }
    EXPECT_EQ(bb::ReadFile("/tmp/victim"), "intact");

    ASSERT_TRUE(syslog->WaitFor("dropped", 10000)) << syslog->All();
    EXPECT_EQ(syslog->Count("dropped a request without an answer: reply path /tmp/no\\x0Asuch: No such file or "
                            "directory"),
              1)
        << syslog->All();
    EXPECT_EQ(syslog->Count("dropped"), 1) << "the others wait for the minute to pass\n" << syslog->All();
    EXPECT_EQ(syslog->Count("bmccache["), 1) << syslog->All();
}

// A service of an earlier release answers opcode 13 with status 0 and
// nothing in it; bmcquery then asks opcode 12 and still names the sensor.
TEST_F(Daemon, BmcqueryFallsBackToOpcode12WithAnOlderService) {
    ASSERT_EQ(mkfifo(bb::kPipe, 0700), 0);
    const int hPipe = open(bb::kPipe, O_RDWR | O_CLOEXEC);
    ASSERT_GE(hPipe, 0);
    std::atomic<int> nRecord13{0};
    std::thread older([&] {
        unsigned char message[59];
        while (read(hPipe, message, sizeof(message)) == 59) {
            RequestBlock rq;
            std::memcpy(&rq, message + 27, sizeof(rq));
            if (rq.opCode == 0xDEAD) break;
            ResponseBlock rsp{};
            rsp.opCode = rq.opCode;
            switch (rq.opCode) {
            case OP_GET_IPMI_INFO:
                rsp.cbData = 16;
                rsp.data.IpmiData.nPackages = 1;
                break;
            case OP_GET_PACKAGE_INFO:
                rsp.cbData = 29;
                rsp.data.PkgData.nSensors = 1;
                break;
            case OP_GET_SENSOR_READING:
                rsp.cbData = 26;
                rsp.data.tReadings.ReadingType = SYSMGMT_READING_ANALOG;
                rsp.data.tReadings.tAnalog.SensorUnitsBase = 1;
                rsp.data.tReadings.tAnalog.rConvertedReading = 21.5;
                break;
            case OP_GET_SENSOR_SDR:
                rsp.cbData = 41;
                rsp.data.tSdr.sensorNumber = 0x42;
                rsp.data.tSdr.sensorUnits2 = 1;
                rsp.data.tSdr.nameTypeLength = 0xC0 | 10;
                std::memcpy(rsp.data.tSdr.name, "Old Record", 10);
                break;
            default: ++nRecord13; break;  // as an older service: status 0, cbData 0
            }
            char reply[28] = {};
            std::memcpy(reply, message, 27);
            const int h = open(reply, O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (h < 0) continue;
            if (write(h, &rsp, sizeof(rsp)) < 0) {}
            close(h);
        }
    });
    const std::string sdr = bb::Shell(std::string(BMCQUERY_BIN) + " sdr 0 0; echo exit=$?");
    const std::string table = bb::Shell(std::string(BMCQUERY_BIN) + " sensors; echo exit=$?");
    // Stop the thread with a message it recognises.
    unsigned char stop[59] = {};
    RequestBlock rq{};
    rq.opCode = 0xDEAD;
    std::memcpy(stop + 27, &rq, sizeof(rq));
    if (write(hPipe, stop, sizeof(stop)) != 59) std::abort();
    older.join();
    close(hPipe);
    EXPECT_NE(sdr.find("Old Record"), std::string::npos) << sdr;
    EXPECT_NE(sdr.find("0x42"), std::string::npos) << sdr;
    EXPECT_NE(sdr.find("exit=0"), std::string::npos) << sdr;
    EXPECT_NE(table.find("0x42 Old Record"), std::string::npos) << table;
    EXPECT_NE(table.find("exit=0"), std::string::npos) << table;
    EXPECT_EQ(nRecord13, 2) << "each bmcquery asked 13 once, then only 12";
}

TEST(NoVarDir, StarterSeesOneAndNothingIsServed) {
    ASSERT_NE(access("/var/dozadive", F_OK), 0) << "run in a sandbox without /var/dozadive";
    for (Start how : kBothStarts) {
        SCOPED_TRACE(NameOf(how));
        unlink(kLog.c_str());
        bb::SyslogCapture syslog;
        EXPECT_EQ(StatusOfFailedStart(how, bb::ShimEnv("sample", kLog)), 1);
        EXPECT_EQ(syslog.Count("start failed: no request pipe: cannot create /var/dozadive/pipe.in: No such file or "
                               "directory"),
                  1)
            << syslog.All();
        EXPECT_EQ(StartErrors(),
                  "bmccache: start failed: no request pipe: cannot create /var/dozadive/pipe.in: No such file or "
                  "directory\n");
        EXPECT_EQ(ShimCalls("unregister"), ProcessesOf(how)) << bb::ReadFile(kLog);
        EXPECT_EQ(ShimCalls("register"), 0);
        EXPECT_EQ(ShimCalls("create"), 0);
        bmcclient::Client client(bb::kPipe, 300);
        ResponseBlock rsp;
        EXPECT_EQ(client.Query(bmcclient::MakeRequest(OP_GET_IPMI_INFO), &rsp), bmcclient::Result::kNoService);
    }
}

}  // namespace
