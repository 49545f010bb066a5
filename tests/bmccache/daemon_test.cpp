// The real daemon's lifecycle, with a test build of the library loaded in
// the real one's place: failed starts, restarts, and what the detached
// process holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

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
    }
    void TearDown() override { unlink(bb::kPipe); }
};

TEST_F(Daemon, NoControllerMeansThreeAttemptsThenThePipeIsGone) {
    for (const char* mode : {"none", "throw"}) {
        SCOPED_TRACE(mode);
        unlink(kLog.c_str());
        EXPECT_EQ(bb::StartDaemon(bb::ShimEnv(mode, kLog)), 2) << "the starter hears that no controller opened";
        EXPECT_TRUE(ServiceEnded()) << "the starter returns once the service has cleaned up\n" << bb::ReadFile(kLog);
        std::vector<std::string> log = bb::Lines(bb::ReadFile(kLog));
        EXPECT_EQ(Count(log, "register"), 1);
        EXPECT_EQ(Count(log, "create"), 3);
        EXPECT_EQ(Count(log, "destroy"), 0);
        EXPECT_NE(access(bb::kPipe, F_OK), 0) << "the failed start removes its pipe";
    }
}

TEST_F(Daemon, ServesWithQuietStdioAndCloseOnExecDescriptors) {
    ASSERT_EQ(bb::StartDaemon(bb::ShimEnv("sample", kLog)), 0);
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
}

TEST(NoVarDir, StarterSeesOneAndNothingIsServed) {
    ASSERT_NE(access("/var/dozadive", F_OK), 0) << "run in a sandbox without /var/dozadive";
    unlink(kLog.c_str());
    EXPECT_EQ(bb::StartDaemon(bb::ShimEnv("sample", kLog)), 1);
    EXPECT_TRUE(ServiceEnded()) << bb::ReadFile(kLog);
    std::vector<std::string> log = bb::Lines(bb::ReadFile(kLog));
    EXPECT_EQ(Count(log, "register"), 0);
    EXPECT_EQ(Count(log, "create"), 0);
    bmcclient::Client client(bb::kPipe, 300);
    ResponseBlock rsp;
    EXPECT_EQ(client.Query(bmcclient::MakeRequest(OP_GET_IPMI_INFO), &rsp), bmcclient::Result::kNoService);
}

}  // namespace
