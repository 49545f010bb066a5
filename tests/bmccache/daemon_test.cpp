// The real daemon's lifecycle, with a test build of the library loaded in
// the real one's place: failed starts, restarts, and what the detached
// process holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bmcclient.h"
#include "daemon_fixture.h"

namespace {

const std::string kLog = "/tmp/shim.log";

int Count(const std::vector<std::string>& lines, const std::string& what) {
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(what + " ", 0) == 0; }));
}

// The detached service's teardown logs "unregister" after the starter's
// own: two of them mean the service process has ended.
bool ServiceEnded() { return Count(bb::Lines(bb::ReadFile(kLog)), "unregister") >= 2; }

class Daemon : public ::testing::Test {
protected:
    void SetUp() override {
        unlink(kLog.c_str());
        unlink(bb::kPipe);
        syslog.reset();  // its socket goes before the next one takes the path
        syslog = std::make_unique<bb::SyslogCapture>();
    }
    void TearDown() override { unlink(bb::kPipe); }

    std::unique_ptr<bb::SyslogCapture> syslog;
};

TEST_F(Daemon, NoControllerMeansThreeAttemptsThenThePipeIsGone) {
    struct Case {
        const char* mode;
        const char* cause;  // what each attempt's log line says
    } cases[] = {
        {"none", "SYSMGMT_ERR_NO_INTERFACE (0x00200003): shim: no controller here"},
        {"throw", "SYSMGMT_ERR_CONNECT (0x00200004)"},
    };
    for (const Case& c : cases) {
        const char* mode = c.mode;
        SCOPED_TRACE(mode);
        unlink(kLog.c_str());
        syslog.reset();  // its socket goes before the next one takes the path
        syslog = std::make_unique<bb::SyslogCapture>();
        EXPECT_EQ(bb::StartDaemon(bb::ShimEnv(mode, kLog)), 2) << "the starter hears that no controller opened";
        EXPECT_TRUE(ServiceEnded()) << "the starter returns once the service has cleaned up\n" << bb::ReadFile(kLog);
        std::vector<std::string> log = bb::Lines(bb::ReadFile(kLog));
        EXPECT_EQ(Count(log, "register"), 1);
        EXPECT_EQ(Count(log, "create"), 3);
        EXPECT_EQ(Count(log, "destroy"), 0);
        EXPECT_NE(access(bb::kPipe, F_OK), 0) << "the failed start removes its pipe";
        for (int n = 1; n <= 3; ++n) {
            const std::string line = "start attempt " + std::to_string(n) + " of 3 failed: " + c.cause;
            EXPECT_EQ(syslog->Count(line), 1) << line << "\n" << syslog->All();
        }
        EXPECT_EQ(syslog->Count("bmccache["), 3) << "one line per attempt, with the ident\n" << syslog->All();
    }
}

TEST_F(Daemon, ServesWithQuietStdioAndCloseOnExecDescriptors) {
    // A descriptor that the starter leaves open, far above the usual ones.
    const int hInherited = open("/dev/null", O_RDONLY);
    const int hHigh = hInherited >= 0 ? dup2(hInherited, 251) : -1;
    if (hInherited >= 0) close(hInherited);
    ASSERT_EQ(hHigh, 251);
    const int status = bb::StartDaemon(bb::ShimEnv("sample", kLog));
    close(251);
    ASSERT_EQ(status, 0) << "the starter returns 0 once the service serves";
    ASSERT_TRUE(bb::WaitServed());
    bb::DaemonGuard daemon;
    daemon.pid = bb::FindDaemon();
    ASSERT_GT(daemon.pid, 0);

    struct stat st;
    ASSERT_EQ(lstat(bb::kPipe, &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    const std::string proc = "/proc/" + std::to_string(daemon.pid);
    for (int h = 0; h < 3; ++h) {
        char target[256] = {};
        ASSERT_GT(readlink((proc + "/fd/" + std::to_string(h)).c_str(), target, sizeof(target) - 1), 0);
        EXPECT_STREQ(target, "/dev/null") << "descriptor " << h << ": the library's prints go nowhere";
    }
    EXPECT_NE(access((proc + "/fd/251").c_str(), F_OK), 0) << "an inherited descriptor stays open";
    // The answer can arrive before the service has closed the reply pipe.
    EXPECT_TRUE(bb::WaitFor([&] { return bb::OpenDescriptors(daemon.pid) == 4; }, 2000))
        << "0 to 2 and the request pipe, but:\n"
        << bb::DescriptorTargets(daemon.pid);
    for (int h = 0; h < 100; ++h) {
        std::string info = bb::ReadFile(proc + "/fdinfo/" + std::to_string(h));
        if (info.empty()) continue;
        unsigned long flags = std::strtoul(info.substr(info.find("flags:") + 6).c_str(), nullptr, 8);
        EXPECT_TRUE(flags & O_CLOEXEC) << "descriptor " << h << " is close-on-exec";
    }

    // A reply path naming a regular file: nothing written, the next client served.
    std::ofstream("/tmp/victim") << "intact";
    int hRequest = open(bb::kPipe, O_WRONLY | O_CLOEXEC);
    ASSERT_GE(hRequest, 0);
    char message[59] = "/tmp/victim";
    RequestBlock rq = bmcclient::MakeRequest(OP_GET_IPMI_INFO);
    std::memcpy(message + 27, &rq, sizeof(rq));
    ASSERT_EQ(write(hRequest, message, sizeof(message)), 59);
    bmcclient::Client client(bb::kPipe, 5000);
    ResponseBlock rsp;
    ASSERT_EQ(client.Query(bmcclient::MakeRequest(OP_GET_SENSOR_READING, 0, 1), &rsp), bmcclient::Result::kOk);
    EXPECT_EQ(rsp.data.tReadings.tAnalog.bRawReading, 11);
    close(hRequest);
    EXPECT_EQ(bb::ReadFile("/tmp/victim"), "intact");
    EXPECT_EQ(syslog->All(), "") << "a service that starts well logs nothing";
}

// A removed pipe is made again; one replaced by a file or a link of someone
// else's is left alone and the service waits, without spinning, until the
// path is free again.
TEST_F(Daemon, VanishedPipeIsMadeAgainAndAPlantedOneRefused) {
    struct Case {
        const char* name;
        int plant;  // 0 nothing, 1 a regular file, 2 a symbolic link
    } cases[] = {{"removed", 0}, {"regular file", 1}, {"symbolic link", 2}};
    ASSERT_EQ(bb::StartDaemon(bb::ShimEnv("sample", kLog)), 0);
    ASSERT_TRUE(bb::WaitServed());
    bb::DaemonGuard daemon;
    daemon.pid = bb::FindDaemon();
    ASSERT_GT(daemon.pid, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        syslog.reset();  // its socket goes before the next one takes the path
        syslog = std::make_unique<bb::SyslogCapture>();
        ASSERT_EQ(unlink(bb::kPipe), 0);
        if (c.plant == 1) std::ofstream(bb::kPipe) << "planted";
        if (c.plant == 2) {
            ASSERT_EQ(symlink("/tmp/elsewhere", bb::kPipe), 0);
        }
        const auto t0 = std::chrono::steady_clock::now();
        const double cpu0 = bb::CpuSeconds(daemon.pid);
        if (c.plant != 0) {
            EXPECT_TRUE(syslog->WaitFor("request pipe lost and not made again", 2500)) << syslog->All();
            // Waiting costs the service next to nothing.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            EXPECT_LT(bb::CpuSeconds(daemon.pid) - cpu0, 0.05 * wall) << "over " << wall << " s";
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
            2500))
            << "made again within 2 s";
        EXPECT_TRUE(syslog->WaitFor("request pipe /var/dozadive/pipe.in was gone; made it again", 1000))
            << syslog->All();
        EXPECT_TRUE(bb::WaitServed(2000));
    }
}

TEST_F(Daemon, SecondStartAfterSigkillReusesThePipe) {
    ASSERT_EQ(bb::StartDaemon(bb::ShimEnv("sample", kLog)), 0);
    ASSERT_TRUE(bb::WaitServed());
    pid_t first = bb::FindDaemon();
    ASSERT_GT(first, 0);
    bb::KillDaemon(first);
    struct stat st;
    ASSERT_EQ(lstat(bb::kPipe, &st), 0) << "a killed service leaves its pipe";
    const ino_t inode = st.st_ino;

    ASSERT_EQ(bb::StartDaemon(bb::ShimEnv("sample", kLog)), 0);
    ASSERT_TRUE(bb::WaitServed());
    bb::DaemonGuard second;
    second.pid = bb::FindDaemon();
    EXPECT_NE(second.pid, first);
    ASSERT_EQ(lstat(bb::kPipe, &st), 0);
    EXPECT_EQ(st.st_ino, inode) << "the same FIFO serves again";
}

TEST_F(Daemon, ForeignFileAtThePipePathFailsTheStartAndStays) {
    std::ofstream(bb::kPipe) << "not a pipe";
    EXPECT_EQ(bb::StartDaemon(bb::ShimEnv("sample", kLog)), 1);
    EXPECT_TRUE(ServiceEnded()) << bb::ReadFile(kLog);
    EXPECT_EQ(Count(bb::Lines(bb::ReadFile(kLog)), "register"), 0) << "no controller is touched";
    EXPECT_EQ(bb::ReadFile(bb::kPipe), "not a pipe");
    EXPECT_EQ(syslog->Count("start failed: no request pipe: /var/dozadive/pipe.in is a regular file"), 1)
        << syslog->All();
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
    unlink(kLog.c_str());
    bb::SyslogCapture syslog;
    EXPECT_EQ(bb::StartDaemon(bb::ShimEnv("sample", kLog)), 1);
    EXPECT_EQ(syslog.Count("start failed: no request pipe: cannot create /var/dozadive/pipe.in: No such file or "
                           "directory"),
              1)
        << syslog.All();
    EXPECT_TRUE(ServiceEnded()) << bb::ReadFile(kLog);
    std::vector<std::string> log = bb::Lines(bb::ReadFile(kLog));
    EXPECT_EQ(Count(log, "register"), 0);
    EXPECT_EQ(Count(log, "create"), 0);
    bmcclient::Client client(bb::kPipe, 300);
    ResponseBlock rsp;
    EXPECT_EQ(client.Query(bmcclient::MakeRequest(OP_GET_IPMI_INFO), &rsp), bmcclient::Result::kNoService);
}

}  // namespace
