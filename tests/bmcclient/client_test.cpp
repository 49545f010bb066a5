// The client library against the real serve turns on real FIFOs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bmcclient.h"
#include "pipe_fixture.h"

using bmcclient::Client;
using bmcclient::MakeRequest;
using bmcclient::Result;
using bmctest::TempDir;

namespace {

// is_empty throws when the path does not exist, so a directory that vanished fails the test
// instead of passing as empty.
bool IsEmptyDir(const std::string& path) { return std::filesystem::is_empty(std::filesystem::path(path)); }

// Request pipes live in dir and reply FIFOs in replies, so that an empty replies directory proves
// a client cleaned up after itself.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override { bmctest::StartSampleInventory(); }
    TempDir dir;
    TempDir replies;  // the clients' private directories go here
};

TEST_F(ClientTest, AnswersEveryOpcodeAndLeavesNothingBehind) {
    bmctest::ServiceThread service(dir / "pipe.in");
    // Held by pointer so that the test can destroy the client before it looks at what is left on
    // disk.
    auto client = std::make_unique<Client>(dir / "pipe.in", 5000, replies.path());
    ResponseBlock rsp;
    ASSERT_EQ(client->Query(MakeRequest(OP_GET_IPMI_INFO), &rsp), Result::kOk);
    EXPECT_EQ(rsp.status, 0u);
    EXPECT_EQ(rsp.data.IpmiData.nSensors, 4u);
    ASSERT_EQ(client->Query(MakeRequest(OP_GET_PACKAGE_INFO, 1), &rsp), Result::kOk);
    EXPECT_EQ(rsp.data.PkgData.bAddr, 0x30);
    ASSERT_EQ(client->Query(MakeRequest(OP_GET_SENSOR_READING, 0, 2), &rsp), Result::kOk);
    const double reading = rsp.data.tReadings.tAnalog.rConvertedReading;  // packed: copied, not bound
    EXPECT_EQ(reading, 12.0);
    ASSERT_EQ(client->Query(MakeRequest(OP_GET_SENSOR_SDR, 1, 0), &rsp), Result::kOk);
    // Query returns kOk because an answer came back; the refusal for package 1, sensor 0 is in the
    // answer's own status. Callers must check both.
    EXPECT_EQ(rsp.status, ERR_NO_SENSOR);
    size_t n = 0;
    // Counted while the client is still alive: after four queries there is one directory, not
    // four.
    for (auto& e : std::filesystem::directory_iterator(replies.path())) n += e.is_directory();
    EXPECT_EQ(n, 1u) << "one reply FIFO serves every query of a client";
    client.reset();
    EXPECT_TRUE(IsEmptyDir(replies.path())) << "reply FIFOs and their directories are removed";
}

TEST_F(ClientTest, FailuresAreBoundedAndCleanUp) {
    ResponseBlock rsp;
    {
        // Far below the timeout, which a client that waited for the pipe
        // would reach.
        Client client(dir / "absent", 30000, replies.path());
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(client.Query(MakeRequest(OP_GET_IPMI_INFO), &rsp), Result::kNoService);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6)) << "a missing pipe fails at once";
    }
    // A FIFO that exists but has no reader must give kNoService, while one with a silent reader,
    // further down, gives kTimeout.
    ASSERT_EQ(mkfifo((dir / "idle").c_str(), 0700), 0);
    {
        Client client(dir / "idle", 200, replies.path());
        EXPECT_EQ(client.Query(MakeRequest(OP_GET_IPMI_INFO), &rsp), Result::kNoService) << "nobody reads the pipe";
        // Checked with the client still in scope, so a failed query must leave nothing itself and
        // not rely on the destructor.
        EXPECT_TRUE(IsEmptyDir(replies.path()));
    }
    {
        // A reader that never answers: the client gives up at its timeout.
        bmctest::FdGuard reader(open((dir / "idle").c_str(), O_RDWR | O_CLOEXEC));
        // O_RDWR opens a FIFO without waiting for a peer on Linux, and makes this test the reader
        // the client needs to find.
        ASSERT_GE(reader.h, 0);
        Client client(dir / "idle", 200, replies.path());
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(client.Query(MakeRequest(OP_GET_IPMI_INFO), &rsp), Result::kTimeout);
        // 10 ms under the 200 ms timeout, as slack for rounding between clocks.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(190));
    }
    {
        // The reader of the block above is gone, yet the result is kSystem and not kNoService: the
        // unusable reply path is what fails first.
        Client client(dir / "idle", 200, replies.path() + "/far/too/long/for/the/field");
        EXPECT_EQ(client.Query(MakeRequest(OP_GET_IPMI_INFO), &rsp), Result::kSystem);
    }
    EXPECT_TRUE(IsEmptyDir(replies.path()));
}

// A request pipe full of other clients' messages, whose reader reads none:
// by path and on a shared descriptor alike, the write waits for room until
// the deadline, or ends at once when the caller cancels.
TEST_F(ClientTest, AFullRequestPipeIsWaitedOnUntilTheDeadlineOrTheCancel) {
    ASSERT_EQ(mkfifo((dir / "full").c_str(), 0700), 0);
    // The reader has to be opened first: a non-blocking open for writing fails with ENXIO on a
    // FIFO that nobody reads.
    bmctest::FdGuard reader(open((dir / "full").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(reader.h, 0);
    bmctest::FdGuard shared(open((dir / "full").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(shared.h, 0);
    const std::vector<unsigned char> filler(4096, 0);
    // Writes of up to 4096 bytes are atomic on Linux, so each goes in whole or fails. A pipe of
    // 65536 bytes takes 16 of them and has no byte left for even a small request.
    while (write(shared.h, filler.data(), filler.size()) > 0) {}
    ASSERT_EQ(errno, EAGAIN);
    int cancel[2];
    // Non-blocking so that the loop that empties this pipe after each case ends with EAGAIN
    // instead of hanging.
    ASSERT_EQ(pipe2(cancel, O_CLOEXEC | O_NONBLOCK), 0);
    bmctest::FdGuard cancelRead(cancel[0]), cancelWrite(cancel[1]);

    struct Case {
        const char* what;
        bool fShared, fCancelled;
        int expectedErrno;
    } cases[] = {
        {"by path, the deadline", false, false, 0},
        {"shared, the deadline", true, false, 0},
        {"by path, cancelled", false, true, ECANCELED},
        {"shared, cancelled", true, true, ECANCELED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fCancelled) {
            // Written before Send, so the cancel is already pending when the client starts to
            // wait.
            ASSERT_EQ(write(cancelWrite.h, "x", 1), 1);
        }
        // The cancelled cases get 30 s, so that a quick return can come only from the cancel and
        // not from the deadline.
        Client client(dir / "full", c.fCancelled ? 30000 : 200, replies.path());
        if (c.fShared) client.UseRequestDescriptor(shared.h);
        client.SetCancelDescriptor(cancelRead.h);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(client.Send(MakeRequest(OP_GET_IPMI_INFO)), Result::kTimeout);
        if (c.fCancelled) {
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << "not the 30 s timeout";
        } else {
            EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(190));
        }
        // Deadline and cancel both return kTimeout; ECANCELED in LastErrno tells them apart. A 0
        // in the table means the errno is not checked.
        if (c.expectedErrno != 0) {
            EXPECT_EQ(client.LastErrno(), c.expectedErrno);
        }
        char b;
        // Takes the cancel byte back, or it would cancel the cases that follow.
        while (read(cancelRead.h, &b, 1) == 1) {}
    }
}

TEST_F(ClientTest, ConcurrentClientsEachGetTheirOwnAnswers) {
    bmctest::ServiceThread service(dir / "pipe.in");
    std::vector<std::thread> threads;
    threads.reserve(4);
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            Client client(dir / "pipe.in", 5000, replies.path());
            for (int i = 0; i < 200; ++i) {
                ResponseBlock rsp;
                // The answer reveals which sensor it is for: client 1 at i = 1 asks for the
                // reading of unit 2 and must see raw value 12. Clients 0 and 3 ask for the same
                // units, the others for different ones, so a swapped answer shows up as a wrong
                // number.
                Index unit = static_cast<Index>((i + t) % 3);
                Index op = i % 2 ? OP_GET_SENSOR_READING : OP_GET_SENSOR_SDR;
                if (client.Query(MakeRequest(op, 0, unit), &rsp) != Result::kOk || rsp.status != 0) {
                    ++wrong;
                    continue;
                }
                bool right = op == OP_GET_SENSOR_READING ? rsp.data.tReadings.tAnalog.bRawReading == 10 + unit
                                                         : rsp.data.tSdr.sensorNumber == 0x30 + unit;
                if (!right) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, 0);
    // Each client was destroyed as its thread ended, so after the joins no reply directory may
    // remain.
    EXPECT_TRUE(IsEmptyDir(replies.path()));
}

}  // namespace
