/*
 * Forwards UDP datagrams between clients and one upstream port, holding each for the set delay. A
 * single thread reads the listening socket and one upstream socket per client, puts what it reads
 * into a queue ordered by due time, and sends what is due at the top of each round. The socket
 * maps and the queue belong to that thread until it is joined; the counters, the delay and the cut
 * mark are atomics because callers use them while it runs.
 */
#include "udp_relay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <ctime>
#include <stdexcept>

namespace {

sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Port 0 lets the kernel choose a free port. The socket must not block, because Run reads each
// ready socket until recvfrom fails.
int BoundSocket() {
    const int h = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (h < 0) throw std::runtime_error("relay: socket");
    sockaddr_in a = Loopback(0);
    if (bind(h, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(h);
        throw std::runtime_error("relay: bind");
    }
    return h;
}

}  // namespace

// The thread starts last, since Run needs the listening socket and the stop pipe from its first
// round.
UdpRelay::UdpRelay(int upstreamPort, int delayUs) : upstream_(Loopback(upstreamPort)), delayUs_(delayUs) {
    hListen_ = BoundSocket();
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(hListen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (pipe2(hStop_, O_CLOEXEC) != 0) throw std::runtime_error("relay: pipe");
    thread_ = std::thread([this] { Run(); });
}

// A byte in the pipe wakes the poll, and the sockets are closed only after the join, when the
// thread can no longer use them. Datagrams still held are dropped.
UdpRelay::~UdpRelay() {
    const char stop = 1;
    if (write(hStop_[1], &stop, 1) != 1) {}
    thread_.join();
    for (const auto& c : clientOf_) close(c.first);
    close(hListen_);
    close(hStop_[0]);
    close(hStop_[1]);
}

// The address and port stay in network byte order, as the key is only compared. Filling both maps
// lets a reply read from the upstream socket find its client.
int UdpRelay::UpstreamFor(const sockaddr_in& client) {
    const auto key =
        std::make_pair(static_cast<unsigned>(client.sin_addr.s_addr), static_cast<unsigned>(client.sin_port));
    const auto it = upstreamOf_.find(key);
    if (it != upstreamOf_.end()) return it->second;
    const int h = BoundSocket();
    upstreamOf_[key] = h;
    ++clients_;
    clientOf_[h] = client;
    return h;
}

void UdpRelay::Run() {
    unsigned char buf[65536];
    for (;;) {
        // Everything that is due goes out first.
        const auto now = Clock::now();
        while (!held_.empty() && held_.top().due <= now) {
            const Held& h = held_.top();
            sendto(h.hFrom, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&h.to), sizeof(h.to));
            held_.pop();
        }
        std::vector<pollfd> fds{{hStop_[0], POLLIN, 0}, {hListen_, POLLIN, 0}};
        for (const auto& c : clientOf_) fds.push_back({c.first, POLLIN, 0});
        timespec wait{1, 0};
        if (!held_.empty()) {
            // Sleeps no longer than until the next datagram is due: 2.5 ms left gives 0 s and
            // 2500000 ns, and a time already past gives no wait.
            const auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(held_.top().due - Clock::now()).count();
            wait.tv_sec = ns > 0 ? static_cast<time_t>(ns / 1000000000) : 0;
            wait.tv_nsec = ns > 0 ? static_cast<long>(ns % 1000000000) : 0;
        }
        if (ppoll(fds.data(), fds.size(), &wait, nullptr) < 0 && errno != EINTR) return;
        if (fds[0].revents != 0) return;
        const auto due = Clock::now() + std::chrono::microseconds(delayUs_.load());
        for (size_t i = 1; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0) continue;
            for (;;) {
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                const ssize_t n = recvfrom(fds[i].fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0) break;
                const long cutAt = cutAt_.load();
                // With 10 requests passed, CutAfter(3) sets the mark to 13, so three more go
                // through. Later datagrams are read and discarded, but those already queued still
                // leave.
                if (cutAt >= 0 && requests_.load() >= cutAt) continue;
                Held h;
                h.due = due;
                h.bytes.assign(buf, buf + n);
                if (fds[i].fd == hListen_) {
                    h.hFrom = UpstreamFor(from);
                    h.to = upstream_;
                    ++requests_;
                } else {
                    h.hFrom = hListen_;
                    h.to = clientOf_[fds[i].fd];
                    ++replies_;
                }
                held_.push(std::move(h));
            }
        }
    }
}
