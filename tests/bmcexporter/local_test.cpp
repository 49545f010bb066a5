// The service's request pipe held from before root is dropped, and the
// client library's shared request descriptor and cancel on it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "bmcclient.h"
#include "local.h"
#include "web_fixture.h"

namespace {

// A FIFO at a path of a temporary directory, as the service's request pipe.
class SharedPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        pipe = dir / "pipe.in";
        ASSERT_EQ(mkfifo(pipe.c_str(), 0700), 0);
    }
    webfix::Dir dir{"shared-pipe"};
    std::string pipe;
};

TEST_F(SharedPipeTest, HeldDescriptorTellsAStoppedServiceAndCarriesAnswers) {
    bmcexport::RequestPipe held;
    std::string why;
    ASSERT_TRUE(held.Open(pipe, &why)) << why;
    ASSERT_GE(held.fd(), 0) << "opened though nobody reads";
    EXPECT_FALSE(held.Changed(&why));

    bmcclient::Client client(pipe, 2000, "/tmp");
    client.UseRequestDescriptor(held.fd());
    ResponseBlock rsp{};
    EXPECT_EQ(client.Query(bmcclient::MakeRequest(OP_GET_IPMI_INFO), &rsp), bmcclient::Result::kNoService);
    EXPECT_EQ(client.LastErrno(), EPIPE);

    // A service: answers one request with status 0 on the reply path.
    const int hService = open(pipe.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(hService, 0);
    std::thread service([hService] {
        unsigned char message[kRequestMessageSize];
        if (read(hService, message, sizeof(message)) != static_cast<ssize_t>(sizeof(message))) return;
        char reply[kReplyPathField + 1] = {};
        std::memcpy(reply, message, kReplyPathField);
        RequestBlock rq;
        std::memcpy(&rq, message + kReplyPathField, sizeof(rq));
        ResponseBlock answer{};
        answer.opCode = rq.opCode;
        const int h = open(reply, O_WRONLY | O_CLOEXEC);
        if (h >= 0 && write(h, &answer, sizeof(answer)) < 0) {}
        if (h >= 0) close(h);
    });
    EXPECT_EQ(client.Query(bmcclient::MakeRequest(OP_GET_IPMI_INFO), &rsp), bmcclient::Result::kOk);
    service.join();
    close(hService);

    // Made anew at the path: the held descriptor no longer reaches it.
    ASSERT_EQ(unlink(pipe.c_str()), 0);
    EXPECT_FALSE(held.Changed(&why)) << "removed, not yet made again";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0700), 0);
    EXPECT_TRUE(held.Changed(&why));
    EXPECT_NE(why.find("made anew"), std::string::npos) << why;
}

TEST_F(SharedPipeTest, AMissingPipeIsNoErrorUntilItAppears) {
    ASSERT_EQ(unlink(pipe.c_str()), 0);
    bmcexport::RequestPipe held;
    std::string why;
    ASSERT_TRUE(held.Open(pipe, &why)) << why;
    EXPECT_EQ(held.fd(), -1);
    EXPECT_FALSE(held.Changed(&why));
    ASSERT_EQ(mkfifo(pipe.c_str(), 0700), 0);
    EXPECT_TRUE(held.Changed(&why));
    EXPECT_NE(why.find("appeared"), std::string::npos) << why;

    const std::string file = dir.Write("plain", "");
    EXPECT_FALSE(held.Open(file, &why));
    EXPECT_NE(why.find("not a FIFO"), std::string::npos) << why;
}

TEST_F(SharedPipeTest, CancelEndsAWaitAtOnce) {
    // A service that takes the question and never answers.
    const int hService = open(pipe.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(hService, 0);
    bmcexport::RequestPipe held;
    std::string why;
    ASSERT_TRUE(held.Open(pipe, &why)) << why;
    const int hCancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(hCancel, 0);
    bmcclient::Client client(pipe, 60000, "/tmp");
    client.UseRequestDescriptor(held.fd());
    client.SetCancelDescriptor(hCancel);
    ASSERT_EQ(client.Send(bmcclient::MakeRequest(OP_GET_IPMI_INFO)), bmcclient::Result::kOk);
    std::thread canceller([hCancel] {
        const uint64_t one = 1;
        EXPECT_EQ(write(hCancel, &one, sizeof(one)), 8);
    });
    const auto start = std::chrono::steady_clock::now();
    ResponseBlock rsp{};
    EXPECT_EQ(client.Wait(&rsp), bmcclient::Result::kTimeout);
    EXPECT_EQ(client.LastErrno(), ECANCELED);
    // Far below the 60 s timeout: the cancel ended it, not the clock.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    canceller.join();
    close(hCancel);
    close(hService);
}

}  // namespace
