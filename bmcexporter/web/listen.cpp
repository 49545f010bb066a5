/*
 * Turns listen addresses into bound, non-blocking sockets, or takes over the descriptors systemd
 * passed, and hands both on as Listener objects. An address is split into host and port, resolved,
 * bound and put into listening state; systemd's descriptors arrive bound and are only checked.
 * Either way the result gathers in a local vector that is moved to the caller's at the very end,
 * so a failure leaves the caller's vector alone and the Listener destructors close what was
 * gathered. The reason for a failure goes to *pWhy.
 */
#include "listen.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>

namespace bmcexport {

// Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:9291" splits at index
// 5 into "[::1]" and "9291", and the host then loses its brackets. *pHost and *pPort are written
// only on success.
bool SplitListenAddress(const std::string& address, std::string* pHost, std::uint16_t* pPort, std::string* pWhy) {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon + 1 >= address.size()) {
        *pWhy = "--web.listen-address needs HOST:PORT or :PORT, not " + address;
        return false;
    }
    const std::string port = address.substr(colon + 1);
    // Digits only, because strtol would also take a sign or leading blanks and would stop quietly
    // at trailing text.
    for (char c : port) {
        if (c < '0' || c > '9') {
            *pWhy = "--web.listen-address " + address;
            *pWhy += ": the port " + port + " is not a number";
            return false;
        }
    }
    // More than six digits become 0, which the range check below refuses, so strtol never sees a
    // number that could overflow. "000080" still gives 80.
    const long n = port.size() > 6 ? 0 : std::strtol(port.c_str(), nullptr, 10);
    if (n < 1 || n > 65535) {
        *pWhy = "--web.listen-address " + address + ": the port " + port + " is outside 1-65535";
        return false;
    }
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // After the outer pair is gone, a bracket left over means an unbalanced one, as in
    // "[::1:9291". A colon in a host that did not start with a bracket is a bare IPv6 address:
    // "::1:9291" would otherwise pass as host "::1".
    if (host.find_first_of("[]") != std::string::npos ||
        (host.find(':') != std::string::npos && address.front() != '[')) {
        *pWhy = "--web.listen-address " + address + ": an IPv6 address goes in brackets, as [::1]:9291";
        return false;
    }
    *pHost = host;
    *pPort = static_cast<std::uint16_t>(n);
    return true;
}

Listener::~Listener() {
    // A Listener that was moved from or released holds -1, so the descriptor is closed by its last
    // owner only.
    if (fd_ >= 0) close(fd_);
}

namespace {

// The bound address of h as HOST:PORT, [V6]:PORT.
std::string BoundAddress(int h) {
    sockaddr_storage ss{};
    socklen_t cb = sizeof(ss);
    // Asked of the kernel rather than copied from the command line, so it also works for sockets
    // that systemd bound.
    if (getsockname(h, reinterpret_cast<sockaddr*>(&ss), &cb) != 0) return "?";
    char host[INET6_ADDRSTRLEN] = "?";
    std::uint16_t port = 0;
    if (ss.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
        port = ntohs(a->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
        port = ntohs(a->sin6_port);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    return "?";
}

// Opens one address and appends its Listener to *out; on failure nothing is appended and no
// descriptor stays open.
bool OpenOne(const std::string& address, bool fDroppedRoot, std::vector<Listener>* out, std::string* pWhy) {
    std::string host;
    std::uint16_t port = 0;
    if (!SplitListenAddress(address, &host, &port, pWhy)) return false;
    const std::string prefix = "cannot listen on " + address + ": ";
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // With a null host AI_PASSIVE yields the wildcard address; with a host given it has no effect.
    hints.ai_flags = AI_PASSIVE;
    // All interfaces: IPv4's, as before; an address of either family as given.
    if (host.empty()) hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        *pWhy = prefix + (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL || rc == EAI_AGAIN
                              ? "the host name " + host + " does not resolve to an address"
                              : std::string(gai_strerror(rc)));
        return false;
    }
    // Only the first address found is used, so a name with several addresses still gets one
    // socket.
    const addrinfo* a = found;
    const int h = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The errno is kept in err at once, since freeaddrinfo and close below may overwrite it.
    int err = h < 0 ? errno : 0;
    const int one = 1;
    // Lets a restarted server bind while connections of the previous run linger in TIME_WAIT. On
    // Linux it does not let two listeners share the port.
    if (h >= 0) setsockopt(h, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (h >= 0 && (bind(h, a->ai_addr, a->ai_addrlen) != 0 || listen(h, SOMAXCONN) != 0)) err = errno;
    // Only now, because a points into this list and bind reads the address from it.
    freeaddrinfo(found);
    if (err != 0) {
        // No Listener owns the socket yet, so it has to be closed by hand.
        if (h >= 0) close(h);
        if (err == EADDRINUSE) {
            *pWhy = prefix + "the address is in use (another program listens on port " + service + ")";
        } else if (err == EACCES && port < 1024 && fDroppedRoot) {
            *pWhy = prefix + "port " + service +
                    " is below 1024, which only root may open, and --user has dropped root; "
                    "let systemd open it (bmcexporter.socket, --web.systemd-socket)";
        } else if (err == EACCES && port < 1024) {
            *pWhy = prefix + "port " + service + " is below 1024, which only root may open";
        } else if (err == EADDRNOTAVAIL) {
            *pWhy = prefix + host + " is not an address of this machine";
        } else {
            *pWhy = prefix + std::strerror(err);
        }
        return false;
    }
    out->emplace_back(h, BoundAddress(h));
    return true;
}

}  // namespace

bool OpenListeners(const std::vector<std::string>& addresses, bool fDroppedRoot, std::vector<Listener>* out,
                   std::string* pWhy) {
    std::vector<Listener> listeners;
    for (const std::string& address : addresses)
        if (!OpenOne(address, fDroppedRoot, &listeners, pWhy)) return false;
    *out = std::move(listeners);
    return true;
}

// The argument 0 leaves systemd's environment variables in place, so that SystemdListeners can
// still read them afterwards.
bool SystemdPassedSockets() { return sd_listen_fds(0) > 0; }

bool SystemdListeners(std::vector<Listener>* out, std::string* pWhy) {
    // The argument 1 removes the variables, so child processes do not take the sockets for theirs.
    // A second call would find none.
    const int n = sd_listen_fds(1);
    if (n <= 0) {
        *pWhy =
            "--web.systemd-socket: systemd passed no socket; start bmcexporter through its socket unit "
            "(systemctl start bmcexporter.socket)";
        // A negative count is an errno with its sign turned; zero has no error to add.
        if (n < 0) *pWhy += ": " + std::string(std::strerror(-n));
        return false;
    }
    std::vector<Listener> listeners;
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + n; ++fd) {
        // Wrapped before the check, so that a descriptor refused below is closed with the others.
        listeners.emplace_back(fd, BoundAddress(fd));
        // The last argument asks for a socket already listening. Zero means another kind of
        // descriptor and a negative value a failed check; both are refused.
        if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0) {
            *pWhy = "--web.systemd-socket: descriptor " + std::to_string(fd) +
                    " from systemd is not a listening TCP socket (ListenStream= in the socket unit)";
            return false;
        }
    }
    *out = std::move(listeners);
    return true;
}

}  // namespace bmcexport
