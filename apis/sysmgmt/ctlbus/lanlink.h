// The LAN session's wire: one UDP socket connected to the BMC, the host
// resolved within the call's bound, and the one wait everything else waits
// through.
//
// Every wait here ends at Bound::end, and at once when Bound::cancelFd is
// readable (or hung up); nothing here blocks otherwise. The socket is
// non-blocking and close-on-exec, and connected, so that the kernel drops
// datagrams from anyone but the BMC's address and port.
#ifndef VANTIX_CTLBUS_LANLINK_H
#define VANTIX_CTLBUS_LANLINK_H

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ctlbus {
namespace lan {

using Clock = std::chrono::steady_clock;

// What one call may wait for: its end (the caller's deadline or the
// settings' session timeout, whichever comes first) and the caller's cancel
// descriptor (-1 for none). fCallerEnd says that the end is the caller's
// deadline rather than the session timeout, for the one step that reads
// silence as a refusal (a wrong password at Activate Session).
struct Bound {
    Clock::time_point end = Clock::time_point::max();
    int cancelFd = -1;
    bool fCallerEnd = false;
};

enum class Wake {
    kReadable,   // the socket has a datagram (or an error) to read
    kTimedOut,   // `until` (or the bound's end) came first
    kCancelled,  // the cancel descriptor is readable
    kFailed,     // poll itself failed
};

// Waits for fd to become readable, at most until `until` and the bound's end.
Wake WaitReadable(int fd, const Bound& bound, Clock::time_point until);
// Whether the cancel descriptor is readable now (never waits).
bool IsCancelled(int cancelFd);

// A descriptor that closes once, on destruction or Reset().
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    int Release();
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

// One resolved address of the BMC.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// Resolves host (a name, or an IPv4 or IPv6 literal without brackets, with
// an optional %zone) and port into the addresses to try, in the resolver's
// order, both families. A literal resolves at once; a name is looked up
// without blocking the caller past the bound. 0, SYSMGMT_ERR_CONNECT (no
// such host), SYSMGMT_ERR_TIMEOUT, SYSMGMT_ERR_CANCELLED or
// SYSMGMT_ERR_TRANSPORT, with *pWhy saying which.
std::uint32_t Resolve(const std::string& host, std::uint16_t port, const Bound& bound, std::vector<Address>* pAddresses,
                      std::string* pWhy);

// "host:port", or "[v6]:port" for a host that holds a ':'.
std::string HostAndPort(const std::string& host, std::uint16_t port);

// The socket of one session.
class Link {
public:
    // A new socket connected to address; 0, or SYSMGMT_ERR_TRANSPORT with
    // *pWhy naming the call that failed (an address of a family this
    // machine has no route for fails here).
    std::uint32_t Connect(const Address& address, std::string* pWhy);
    // The same address from a new socket, and so a new source port.
    std::uint32_t Reconnect(std::string* pWhy);
    void Close() { fd_.Reset(); }
    bool IsConnected() const { return fd_.get() >= 0; }
    int fd() const { return fd_.get(); }

    // Sends one datagram; false when the kernel refused it (an unreachable
    // network, say). A refusal left behind by an earlier ICMP error is
    // skipped once.
    bool Send(const std::uint8_t* pb, std::size_t cb);
    // The next waiting datagram: its length, 0 when none is waiting, or -1
    // when the kernel reports that the BMC's port refused one (ICMP port
    // unreachable). Datagrams longer than cap are dropped whole.
    int Receive(std::uint8_t* pb, std::size_t cap);

private:
    UniqueFd fd_;
    Address address_;
};

}  // namespace lan
}  // namespace ctlbus

#endif
