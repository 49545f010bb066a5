// A million requests to the real daemon from four clients that speak the
// protocol bare, with four busy processes beside them: none may be lost,
// and the service's descriptors and memory stay flat.
//
// Each client does what bmccache(8) tells a client in any language to do:
// per request a fresh reply FIFO, opened for reading without blocking, one
// write of 59 bytes, select() for up to 10 s, a read of 53 bytes. A FIFO
// held only for reading can be reported readable (hung up) for a moment
// while the service opens its end, and the read then finds nothing yet: as
// the manual says, the client then waits again for the rest of its time.
// Those wake-ups are counted and shown, not failed: they are the kernel's,
// and a client that gave up on them lost about six answers in a million.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon_fixture.h"
#include "pipedata.h"

namespace {

constexpr int kClients = 4;
constexpr int kBusy = 4;
constexpr long kRequestsPerClient = 250000;
constexpr int kTimeoutSeconds = 10;

// What one client saw.
struct Tally {
    long asked = 0;
    long answered = 0;  // whole and right
    long lost = 0;      // no answer within the timeout, or the pipe ended without one
    long wrong = 0;     // an answer of another size, opcode or content
    long wakeups = 0;   // reported readable, nothing to read yet
    long failedSends = 0;
};

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The i-th request of the mix: every served opcode and one that is not.
RequestBlock RequestNumber(long i) {
    static const Index ops[] = {OP_GET_IPMI_INFO,  OP_GET_PACKAGE_INFO,  OP_GET_SENSOR_READING,
                                OP_GET_SENSOR_SDR, OP_GET_SENSOR_RECORD, 7};
    RequestBlock rq{};
    rq.opCode = ops[i % 6];
    rq.cbMaxSize = sizeof(ResponseBlock::data);
    rq.iPackage = rq.opCode == OP_GET_PACKAGE_INFO ? static_cast<Index>(i / 6 % 2) : 0;
    rq.iUnit = static_cast<Index>(i / 6 % 3);
    rq.params.param1 = static_cast<Index>(i);
    return rq;
}

// Whether rsp is the test library's sample system's answer to rq.
bool RightAnswer(const RequestBlock& rq, const ResponseBlock& rsp) {
    if (rsp.opCode != rq.opCode || rsp.status != 0) return false;
    switch (rq.opCode) {
    case OP_GET_IPMI_INFO: return rsp.cbData == 16 && rsp.data.IpmiData.nPackages == 2;
    case OP_GET_PACKAGE_INFO: return rsp.cbData == 29 && rsp.data.PkgData.bAddr == (rq.iPackage == 0 ? 0x20 : 0x30);
    case OP_GET_SENSOR_READING: return rsp.cbData == 26 && rsp.data.tReadings.tAnalog.bRawReading == 10 + rq.iUnit;
    case OP_GET_SENSOR_SDR:
    case OP_GET_SENSOR_RECORD:
        return rsp.cbData == 41 && rsp.data.tSdr.recordId == rq.iUnit + 1 &&
               rsp.data.tSdr.sensorNumber == 0x30 + rq.iUnit;
    default: return true;
    }
}

// One request the bare way, into the tally.
void Ask(const char* pszReply, const RequestBlock& rq, Tally* t) {
    ++t->asked;
    if (mkfifo(pszReply, 0600) != 0) {
        ++t->failedSends;
        return;
    }
    const int hReply = open(pszReply, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    unsigned char message[kRequestMessageSize] = {};
    std::memcpy(message, pszReply, std::strlen(pszReply) + 1);  // a short path, its zero byte in the field
    std::memcpy(message + kReplyPathField, &rq, sizeof(rq));
    const int hRequest = open(bb::kPipe, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const bool fSent = hReply >= 0 && hRequest >= 0 && write(hRequest, message, sizeof(message)) == sizeof(message);
    if (hRequest >= 0) close(hRequest);
    if (!fSent) {
        ++t->failedSends;
    } else {
        const double deadline = Now() + kTimeoutSeconds;
        for (;;) {
            const double left = deadline - Now();
            if (left <= 0) {
                ++t->lost;
                break;
            }
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(hReply, &readable);
            timeval tv{static_cast<time_t>(left), static_cast<suseconds_t>((left - static_cast<long>(left)) * 1e6)};
            const int n = select(hReply + 1, &readable, nullptr, nullptr, &tv);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ++t->lost;
                break;
            }
            ResponseBlock rsp;
            const ssize_t cb = read(hReply, &rsp, sizeof(rsp));
            if (cb < 0 && errno == EAGAIN) {
                ++t->wakeups;  // not yet: wait again
                continue;
            }
            if (cb == 0) {
                ++t->lost;  // the service closed its end without an answer
            } else if (cb != static_cast<ssize_t>(sizeof(rsp)) || !RightAnswer(rq, rsp)) {
                ++t->wrong;
            } else {
                ++t->answered;
            }
            break;
        }
    }
    if (hReply >= 0) close(hReply);
    unlink(pszReply);
}

// A client process: its requests, then its tally written to hResult.
[[noreturn]] void Client(int c, long nRequests, int hResult) {
    char dir[] = "/tmp/rs.XXXXXX";
    Tally t;
    if (mkdtemp(dir) != nullptr) {
        char reply[32];
        std::snprintf(reply, sizeof(reply), "%s/r", dir);
        for (long i = 0; i < nRequests; ++i) {
            Ask(reply, RequestNumber(i + c), &t);
            // Each is a failure already, and a service that is gone would
            // cost every later request its whole timeout: a few end the run.
            if (t.lost + t.failedSends >= 3) break;
        }
        rmdir(dir);
    }
    const bool fWritten = write(hResult, &t, sizeof(t)) == sizeof(t);
    _exit(fWritten ? 0 : 1);
}

pid_t Fork(const std::function<void()>& child) {
    const pid_t pid = fork();
    if (pid == 0) {
        child();
        _exit(0);
    }
    return pid;
}

class RawSoak : public ::testing::Test {
protected:
    void SetUp() override { unlink(bb::kPipe); }
    void TearDown() override { unlink(bb::kPipe); }
};

TEST_F(RawSoak, AMillionBareRequestsBesideBusyProcessesAreAllAnswered) {
    bb::ForegroundService service(bb::ShimEnv("sample", "/tmp/shim.log"));
    ASSERT_TRUE(bb::WaitServed());
    // A first round touches every path once, so that what the C runtime
    // takes on first use does not count as growth.
    {
        Tally warm;
        for (long i = 0; i < 6000; ++i) Ask("/tmp/warm", RequestNumber(i), &warm);
        ASSERT_EQ(warm.answered, 6000) << "lost " << warm.lost << ", wrong " << warm.wrong;
    }
    ASSERT_TRUE(bb::WaitFor([&] { return !bb::HoldsReplyPipe(service.pid()); }, 10000));
    const int fdsBefore = bb::OpenDescriptors(service.pid());
    const long rssBefore = bb::ResidentKiB(service.pid());

    std::vector<pid_t> busy;
    busy.reserve(kBusy);
    for (int b = 0; b < kBusy; ++b)
        busy.push_back(Fork([] {
            for (volatile unsigned long n = 0;; n = n + 1) {}
        }));
    int hResults[2];
    ASSERT_EQ(pipe2(hResults, O_CLOEXEC), 0);
    const double t0 = Now();
    std::vector<pid_t> clients;
    clients.reserve(kClients);
    for (int c = 0; c < kClients; ++c)
        clients.push_back(Fork([&, c] {
            close(hResults[0]);
            Client(c, kRequestsPerClient, hResults[1]);
        }));
    close(hResults[1]);
    Tally all;
    for (int c = 0; c < kClients; ++c) {
        Tally t;
        if (read(hResults[0], &t, sizeof(t)) != sizeof(t)) break;
        all.asked += t.asked;
        all.answered += t.answered;
        all.lost += t.lost;
        all.wrong += t.wrong;
        all.wakeups += t.wakeups;
        all.failedSends += t.failedSends;
    }
    close(hResults[0]);
    const double seconds = Now() - t0;
    for (pid_t pid : clients) waitpid(pid, nullptr, 0);
    for (pid_t pid : busy) kill(pid, SIGKILL);
    for (pid_t pid : busy) waitpid(pid, nullptr, 0);

    std::printf(
        "%ld requests in %.1f s: %ld answered, %ld lost, %ld wrong, %ld not sent; "
        "%ld wake-ups with nothing to read yet, waited out\n",
        all.asked, seconds, all.answered, all.lost, all.wrong, all.failedSends, all.wakeups);
    RecordProperty("wakeups_without_data", static_cast<int>(all.wakeups));
    EXPECT_EQ(all.asked, kClients * kRequestsPerClient);
    EXPECT_EQ(all.lost, 0);
    EXPECT_EQ(all.wrong, 0);
    EXPECT_EQ(all.failedSends, 0);
    EXPECT_EQ(all.answered, kClients * kRequestsPerClient);

    EXPECT_TRUE(bb::WaitFor([&] { return bb::OpenDescriptors(service.pid()) <= fdsBefore; }, 10000))
        << fdsBefore << " before, now:\n"
        << bb::DescriptorTargets(service.pid());
#if !defined(__SANITIZE_ADDRESS__)
    // Resident memory moves in pages: a few, far below what keeping even a
    // byte per request would take. (AddressSanitizer's quarantine grows
    // with every allocation; only a plain build can tell.)
    EXPECT_LE(bb::ResidentKiB(service.pid()), rssBefore + 128) << "resident KiB before " << rssBefore;
#else
    (void)rssBefore;
#endif
}

}  // namespace
