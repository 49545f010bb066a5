/*
 * Relays datagrams between clients and one upstream port on a single thread, which Run keeps in a
 * loop of sending what is due, sleeping in ppoll and draining the sockets. A client's datagram is
 * checked for forgotten sessions, then goes through Take, which applies the direction's faults,
 * and into a queue ordered by due time. Replies arrive on the client's own upstream socket and
 * leave by the listening one. The queue, the socket maps and the session sets belong to the relay
 * thread and have no lock; the lanes are shared under lanesMutex_, and the counters are atomic.
 */
#include "udp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>

namespace {

// How long a datagram held back for reordering waits for a successor.
constexpr auto kMaxHoldBack = std::chrono::milliseconds(100);

sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Port 0 lets the kernel pick a free port. The socket must be non-blocking, since Run reads each
// one until recvfrom fails.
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

// The parts of an IPMI LAN packet the relay reads: RMCP's 4 bytes, then an
// IPMI 1.5 session header (authentication type, sequence number, session
// ID, a 16-byte code unless the type is none, message length) or an RMCP+
// one (0x06, payload type, session ID, sequence number, 2-byte length).
constexpr std::size_t kRmcp = 4;
constexpr unsigned char kRmcpPlus = 0x06;

// The caller must have checked that at + 3 is inside b. The cast keeps a top byte of 80h or more
// from being shifted into an int's sign bit: 01 02 03 80 gives 80030201h.
std::uint32_t Le32(const std::vector<unsigned char>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The two's complement of the sum, so that bytes and checksum add up to 0 modulo 256: 81h + 1Ch =
// 9Dh gives 63h.
unsigned char Checksum(const unsigned char* p, std::size_t n) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += p[i];
    return static_cast<unsigned char>(-sum);
}

// Where the LAN message of an in-session request starts, and its length;
// false when it is none, or is sealed (RMCP+ encrypted).
bool InSessionMessage(const std::vector<unsigned char>& b, std::size_t* pAt, std::size_t* pLength, bool* pfPlus,
                      std::uint32_t* pSession = nullptr) {
    // 10 bytes are the IPMI 1.5 header without a code, the shorter of the two forms; it also
    // covers the session ID reads below.
    if (b.size() < kRmcp + 10) return false;
    if (b[kRmcp] == kRmcpPlus) {
        // The low six bits are the payload type, 0 for an IPMI message, and 80h marks encryption.
        // An authenticated but unencrypted packet (40h) is accepted.
        if (b.size() < kRmcp + 12 || (b[kRmcp + 1] & 0x3f) != 0 || (b[kRmcp + 1] & 0x80) != 0) return false;
        if (Le32(b, kRmcp + 2) == 0) return false;
        if (pSession != nullptr) *pSession = Le32(b, kRmcp + 2);
        *pAt = kRmcp + 12;
        *pLength = b[kRmcp + 10] | b[kRmcp + 11] << 8;
        *pfPlus = true;
    } else {
        if (Le32(b, kRmcp + 5) == 0) return false;
        if (pSession != nullptr) *pSession = Le32(b, kRmcp + 5);
        // Index of the message length byte: 4 + 9 = 13 for type none, 29 with the 16-byte code.
        // The message starts one byte later.
        const std::size_t length = kRmcp + 9 + (b[kRmcp] != 0 ? 16 : 0);
        if (b.size() <= length) return false;
        *pAt = length + 1;
        *pLength = b[length];
        *pfPlus = false;
    }
    // The shortest LAN message has 7 bytes: two addresses, network function, sequence, command and
    // two checksums. Callers rely on this to read up to b[at + 5] unchecked. Bytes after the
    // message, such as an RMCP+ trailer, are allowed.
    return *pLength >= 7 && *pAt + *pLength <= b.size();
}

}  // namespace

UdpRelay::UdpRelay(int upstreamPort, int delayUs) : upstream_(Loopback(upstreamPort)), delayUs_(delayUs) {
    hListen_ = BoundSocket();
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    // The kernel chose the port at bind, so it has to be asked for.
    getsockname(hListen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (pipe2(hStop_, O_CLOEXEC) != 0) throw std::runtime_error("relay: pipe");
    // Started last, because Run uses the listening socket and the stop pipe at once.
    thread_ = std::thread([this] { Run(); });
}

UdpRelay::~UdpRelay() {
    const char stop = 1;
    // The byte makes the pipe readable, which ends Run's ppoll. The sockets are closed only after
    // the join, as the thread uses them until then; datagrams still queued are discarded.
    if (write(hStop_[1], &stop, 1) != 1) {}
    thread_.join();
    for (const auto& c : clientOf_) close(c.first);
    close(hListen_);
    close(hStop_[0]);
    close(hStop_[1]);
}

void UdpRelay::SetFaults(RelayDirection direction, const RelayFaults& faults) {
    std::lock_guard<std::mutex> lock(lanesMutex_);
    Lane& lane = lanes_[static_cast<int>(direction)];
    lane.faults = faults;
    // Reseeding and restarting the count make a run repeatable from this call on: with dropEvery
    // 3, the third datagram after it is the first to go.
    lane.random.seed(faults.seed);
    lane.count = 0;
}

void UdpRelay::SetMangle(RelayDirection direction, Mangle fn) {
    // Take calls the function with this mutex held, so the function must not call SetFaults or
    // SetMangle itself.
    std::lock_guard<std::mutex> lock(lanesMutex_);
    lanes_[static_cast<int>(direction)].mangle = std::move(fn);
}

bool UdpRelay::WaitForRequests(long n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(countMutex_);
    return counted_.wait_for(lock, timeout, [&] { return requests_.load() >= n; });
}

int UdpRelay::UpstreamFor(const sockaddr_in& client) {
    // Address and port stay in network byte order, since they serve only as a key. A client that
    // comes back from the same address and port gets its old socket, which stays open until the
    // destructor.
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

bool UdpRelay::IsOpen(const std::vector<unsigned char>& b) {
    // Payload type 10h is the Open Session Request. An RMCP+ datagram is decided here and never
    // looked at for Activate Session.
    if (b.size() > kRmcp + 1 && b[kRmcp] == kRmcpPlus) return (b[kRmcp + 1] & 0x3f) == 0x10;
    std::size_t at, length;
    bool fPlus;
    // Activate Session: network function application, command 3Ah.
    return InSessionMessage(b, &at, &length, &fPlus) && (b[at + 1] >> 2) == 0x06 && b[at + 5] == 0x3a;
}

std::optional<std::vector<unsigned char>> UdpRelay::ForgottenAnswer(const std::vector<unsigned char>& b) {
    // The session a request names, readable in the clear even when its
    // message is sealed.
    if (b.size() < kRmcp + 10) return std::nullopt;
    const bool fPlus = b[kRmcp] == kRmcpPlus;
    if (fPlus && (b[kRmcp + 1] & 0x3f) != 0) return std::nullopt;
    // The session ID is at byte 6 in RMCP+ and at byte 9 in IPMI 1.5, both inside the 14 bytes
    // checked above.
    const std::uint32_t session = Le32(b, fPlus ? kRmcp + 2 : kRmcp + 5);
    if (session == 0) return std::nullopt;
    std::size_t at = 0, length = 0;
    bool fInClear = false;
    const bool fReadable = InSessionMessage(b, &at, &length, &fInClear);
    // Activate Session names the temporary session the challenge made:
    // that one the relay lets through.
    if (fReadable && (b[at + 1] >> 2) == 0x06 && b[at + 5] == 0x3a) return std::nullopt;
    // Recorded after the Activate Session exception, so temporary session IDs do not enter the
    // set. Forgotten IDs stay in it, so a second ForgetSessions still covers them.
    seenSessions_.insert(session);
    if (forgottenSessions_.count(session) == 0) return std::nullopt;
    // A BMC that forgot silently, or a request the relay cannot read to
    // answer: dropped.
    if (!fForgetAnswers_ || !fReadable) return std::vector<unsigned char>();
    // The answer swaps the two addresses and the two LUNs, keeps the sequence number and makes the
    // network function odd. A request 20 18 .. 81 04 01 is answered with 81 1C 63 20 04 01 D4 07.
    const unsigned char rsAddr = b[at], netFnLun = b[at + 1], rqAddr = b[at + 3], rqSeqLun = b[at + 4], cmd = b[at + 5];
    // An error outside any session: "insufficient privilege", as a BMC
    // that finds no session for the request may say.
    unsigned char message[8] = {rqAddr,
                                static_cast<unsigned char>(((netFnLun >> 2) + 1) << 2 | (rqSeqLun & 3)),
                                0,
                                rsAddr,
                                static_cast<unsigned char>((rqSeqLun & 0xfc) | (netFnLun & 3)),
                                cmd,
                                0xd4,
                                0};
    message[2] = Checksum(message, 2);
    message[7] = Checksum(message + 3, 4);
    std::vector<unsigned char> out(b.begin(), b.begin() + kRmcp);
    // The header has to be of the request's own form. Session ID and sequence number are 0, which
    // puts the answer outside any session; the length is in bytes 10 and 11 here, in byte 9 below.
    if (fPlus) {
        const unsigned char hdr[12] = {kRmcpPlus, 0, 0, 0, 0, 0, 0, 0, 0, 0, sizeof message, 0};
        out.insert(out.end(), hdr, hdr + sizeof hdr);
    } else {
        const unsigned char hdr[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, sizeof message};
        out.insert(out.end(), hdr, hdr + sizeof hdr);
    }
    out.insert(out.end(), message, message + sizeof message);
    return out;
}

void UdpRelay::Queue(Held h) {
    // Datagrams drained in one round share their due time, so this number alone decides which of
    // them leaves first.
    h.order = order_++;
    held_.push(std::move(h));
}

void UdpRelay::Take(RelayDirection direction, Held h) {
    std::lock_guard<std::mutex> lock(lanesMutex_);
    Lane& lane = lanes_[static_cast<int>(direction)];
    const RelayFaults& f = lane.faults;
    // Dropped datagrams count too, and the caller's function sees them before they are dropped.
    ++lane.count;
    if (lane.mangle) lane.mangle(&h.bytes);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Evaluation stops at the first reason to drop, so a random number is drawn only if
    // dropFraction is set and nothing before it applied. Changing one fault can thus shift the
    // random choices of the others.
    if (f.silence || (f.dropEvery != 0 && lane.count % f.dropEvery == 0) ||
        (f.dropFraction > 0 && unit(lane.random) < f.dropFraction)) {
        ++dropped_;
        return;
    }
    const bool fTwice = f.duplicateFraction > 0 && unit(lane.random) < f.duplicateFraction;
    if (fTwice) ++duplicated_;
    if (f.reorderEvery != 0 && lane.count % f.reorderEvery == 0 && !lane.heldBack) {
        ++heldBack_;
        // Of a datagram both doubled and held back, one copy is queued now and only the other
        // waits.
        if (fTwice) Queue(h);
        lane.heldBack = std::move(h);
        lane.heldSince = Clock::now();
        return;
    }
    if (fTwice) Queue(h);
    Queue(std::move(h));
    if (lane.heldBack) {
        Queue(std::move(*lane.heldBack));
        lane.heldBack.reset();
    }
}

void UdpRelay::Run() {
    unsigned char buf[65536];
    for (;;) {
        // Everything that is due goes out first.
        auto now = Clock::now();
        {
            // Locked only for this step and not while sending or sleeping, so SetFaults never
            // waits for a ppoll to end.
            std::lock_guard<std::mutex> lock(lanesMutex_);
            for (Lane& lane : lanes_) {
                if (lane.heldBack && now - lane.heldSince >= kMaxHoldBack) {
                    Queue(std::move(*lane.heldBack));
                    lane.heldBack.reset();
                }
            }
        }
        while (!held_.empty() && held_.top().due <= now) {
            // h refers into the queue, so the datagram must be sent before the pop.
            const Held& h = held_.top();
            sendto(h.hFrom, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&h.to), sizeof(h.to));
            held_.pop();
        }
        // Rebuilt each round because UpstreamFor may have added sockets. The stop pipe stays at
        // index 0, which the check after ppoll relies on.
        std::vector<pollfd> fds{{hStop_[0], POLLIN, 0}, {hListen_, POLLIN, 0}};
        for (const auto& c : clientOf_) fds.push_back({c.first, POLLIN, 0});
        Clock::time_point wake = Clock::now() + std::chrono::seconds(1);
        if (!held_.empty()) wake = std::min(wake, held_.top().due);
        {
            std::lock_guard<std::mutex> lock(lanesMutex_);
            // Without this, a held-back datagram's time limit could pass while ppoll sleeps on for
            // up to a second.
            for (const Lane& lane : lanes_)
                if (lane.heldBack) wake = std::min(wake, lane.heldSince + kMaxHoldBack);
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - Clock::now()).count();
        // A wake time already past gives a zero wait, so ppoll only looks and returns; 2.5 ms
        // gives {0, 2500000}.
        timespec wait{ns > 0 ? static_cast<time_t>(ns / 1000000000) : 0,
                      ns > 0 ? static_cast<long>(ns % 1000000000) : 0};
        // After EINTR the revents are still the zeros set above, so the round does nothing and the
        // loop starts again.
        if (ppoll(fds.data(), fds.size(), &wait, nullptr) < 0 && errno != EINTR) return;
        if (fds[0].revents != 0) return;
        // Taken once per round; a new delay applies to datagrams read later, not to those already
        // queued.
        const auto due = Clock::now() + std::chrono::microseconds(delayUs_.load());
        for (size_t i = 1; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0) continue;
            for (;;) {
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                const ssize_t n = recvfrom(fds[i].fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0) break;
                const long cutAt = cutAt_.load();
                // Cut datagrams are still read, so they do not pile up in the socket and come
                // through after Mend. With 10 requests counted, CutAfter(3) sets 13: three more
                // pass, then nothing is taken in either way.
                if (cutAt >= 0 && requests_.load() >= cutAt) continue;
                Held h;
                h.due = due;
                h.order = 0;
                h.bytes.assign(buf, buf + n);
                if (fds[i].fd == hListen_) {
                    if (IsOpen(h.bytes)) ++opens_;
                    // The exchange takes the flag exactly once. It comes before ForgottenAnswer
                    // records this datagram's session, so a session first seen now is not
                    // forgotten.
                    if (fForgetNow_.exchange(false)) forgottenSessions_ = seenSessions_;
                    std::optional<std::vector<unsigned char>> forgotten = ForgottenAnswer(h.bytes);
                    if (forgotten) {
                        ++forgotten_;
                        if (!forgotten->empty()) {
                            h.hFrom = hListen_;
                            h.to = from;
                            h.bytes = std::move(*forgotten);
                            // The relay's own answer meets the delay and faults of the direction
                            // from the BMC, but is not counted in Replies().
                            Take(RelayDirection::kFromBmc, std::move(h));
                        }
                    } else {
                        h.hFrom = UpstreamFor(from);
                        h.to = upstream_;
                        Take(RelayDirection::kToBmc, std::move(h));
                    }
                    {
                        // Counting under the mutex keeps WaitForRequests from missing the wake-up
                        // between its check and its wait. It comes after Take, so a waiter already
                        // finds this datagram in the other counters.
                        std::lock_guard<std::mutex> lock(countMutex_);
                        ++requests_;
                    }
                    counted_.notify_all();
                } else {
                    h.hFrom = hListen_;
                    // The socket a reply arrived on identifies its client; the reply leaves by the
                    // listening socket, so the client sees it come from the port it sent to.
                    h.to = clientOf_[fds[i].fd];
                    ++replies_;
                    Take(RelayDirection::kFromBmc, std::move(h));
                }
            }
        }
    }
}
