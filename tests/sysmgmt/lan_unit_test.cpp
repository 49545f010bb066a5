// The LAN session's waits and host resolution on their own, without a BMC:
// what ends a wait early, a name lookup given up while the resolver still
// works on it, and the retransmission timeout that a BMC's round trips
// give.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "lanexchange.h"
#include "lanlink.h"
#include "sysmgmt_errors.h"

namespace {

using ctlbus::lan::Bound;
using ctlbus::lan::Clock;
using ctlbus::lan::Wake;

// A cancel descriptor in each of the states a caller may leave it in.
struct CancelFd {
    const char* name;
    int fd = -1;
    int other = -1;  // the pipe's write end, when it stays open
    ~CancelFd() {
        if (fd >= 0) close(fd);
        if (other >= 0) close(other);
    }
};

void MakeCancelled(int kind, CancelFd* p) {
    int fds[2];
    switch (kind) {
    case 0: {
        p->name = "an eventfd written to";
        p->fd = eventfd(1, EFD_CLOEXEC);
        break;
    }
    case 1:
        p->name = "a pipe with a byte in it";
        ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
        ASSERT_EQ(1, write(fds[1], "x", 1));
        p->fd = fds[0];
        p->other = fds[1];
        break;
    default:
        p->name = "a pipe whose writer closed it";
        ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
        close(fds[1]);
        p->fd = fds[0];
        break;
    }
}

TEST(LanWait, EachWayOfCancellingEndsAWaitAtOnceAndALookupWithIt) {
    int sockets[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sockets));
    for (int kind = 0; kind < 3; ++kind) {
        CancelFd cancel;
        MakeCancelled(kind, &cancel);
        SCOPED_TRACE(cancel.name);
        ASSERT_GE(cancel.fd, 0);
        Bound bound;
        bound.cancelFd = cancel.fd;
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(Wake::kCancelled, ctlbus::lan::WaitReadable(sockets[0], bound, start + std::chrono::seconds(10)));
        EXPECT_TRUE(ctlbus::lan::IsCancelled(cancel.fd));
        // A name goes to the resolver's threads; the caller is not kept
        // waiting for them, and what they still do with it is theirs.
        std::vector<ctlbus::lan::Address> addresses;
        std::string why;
        EXPECT_EQ(SYSMGMT_ERR_CANCELLED, ctlbus::lan::Resolve("localhost", 623, bound, &addresses, &why));
        EXPECT_NE(std::string::npos, why.find("cancelled while resolving localhost")) << why;
        // An address literal needs no lookup and no wait.
        EXPECT_EQ(0u, ctlbus::lan::Resolve("2001:db8::10", 623, bound, &addresses, &why)) << why;
        ASSERT_EQ(1u, addresses.size());
        EXPECT_EQ(AF_INET6, addresses[0].storage.ss_family);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(50));
    }
    // Without a cancel descriptor the wait ends at its time, or at the
    // bound's end when that comes first.
    Bound bound;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(Wake::kTimedOut, ctlbus::lan::WaitReadable(sockets[0], bound, start + std::chrono::milliseconds(20)));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));
    bound.end = Clock::now() + std::chrono::milliseconds(20);
    start = Clock::now();
    EXPECT_EQ(Wake::kTimedOut, ctlbus::lan::WaitReadable(sockets[0], bound, Clock::time_point::max()));
    EXPECT_GE(Clock::now(), bound.end);
    ASSERT_EQ(1, write(sockets[1], "x", 1));
    EXPECT_EQ(Wake::kReadable, ctlbus::lan::WaitReadable(sockets[0], Bound(), Clock::time_point::max()));
    close(sockets[0]);
    close(sockets[1]);
}

}  // namespace

namespace {

TEST(LanRoundTrip, TheRetransmissionTimeoutFollowsTheBmcsOwnPace) {
    using std::chrono::milliseconds;
    auto times = [](int n, milliseconds each) { return std::vector<milliseconds>(static_cast<std::size_t>(n), each); };
    auto then = [](std::vector<milliseconds> a, const std::vector<milliseconds>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        std::vector<milliseconds> samples;
        std::uint32_t ceilingMs;
        std::uint32_t retransmitMs;
    } cases[] = {
        {"before any answer: the settings' timeout", {}, 500, 500},
        {"a fast BMC: the floor, not its 3 ms", {milliseconds(1)}, 500, ctlbus::lan::kMinRetransmitMs},
        {"a slow first answer, under the settings' timeout", {milliseconds(200)}, 500, 500},
        {"a slow first answer: three times it", {milliseconds(200)}, 2000, 600},
        {"a steady 100 ms: hardly more", times(20, milliseconds(100)), 500, 101},
        {"one slow answer among fast ones: up at once", then(times(10, milliseconds(5)), {milliseconds(300)}), 2000,
         338},
        {"and down again as fast ones follow",
         then(then(times(10, milliseconds(5)), {milliseconds(300)}), times(30, milliseconds(5))), 2000,
         ctlbus::lan::kMinRetransmitMs},
    };
    for (const Case& c : cases) {
        ctlbus::lan::RoundTrip rtt;
        for (milliseconds m : c.samples) rtt.Sample(m);
        EXPECT_EQ(c.retransmitMs, rtt.RetransmitMs(c.ceilingMs)) << c.name;
    }
}

}  // namespace
