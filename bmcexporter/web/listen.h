// listen: the sockets bmcexporter serves, opened from its addresses or
// taken from systemd, with every failure said as a user reads it.
//
//   std::vector<bmcexport::Listener> listeners;
//   if (!bmcexport::OpenListeners(addresses, fDroppedRoot, &listeners, &why)) -> exit 1
//   if (!bmcexport::SystemdListeners(&listeners, &why)) -> exit 1
//
// Each Listener owns its descriptor (non-blocking, close-on-exec,
// listening) until it is handed to the server.
#ifndef VANTIX_BMCCACHE_EXPORTER_LISTEN_H
#define VANTIX_BMCCACHE_EXPORTER_LISTEN_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bmcexport {

class Listener {
public:
    Listener(int fd, std::string where) : fd_(fd), where_(std::move(where)) {}
    ~Listener();
    Listener(Listener&& other) noexcept : fd_(other.Release()), where_(std::move(other.where_)) {}
    Listener& operator=(Listener&&) = delete;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int fd() const { return fd_; }
    // HOST:PORT as bound ([V6]:PORT), for the start line.
    const std::string& where() const { return where_; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
    std::string where_;
};

// HOST:PORT, [V6]:PORT or :PORT into its host ("" for all interfaces,
// brackets removed) and port; false with the reason as a user reads it.
bool SplitListenAddress(const std::string& address, std::string* pHost, std::uint16_t* pPort, std::string* pWhy);

// Binds and listens on each address (as the command line checked them).
// fDroppedRoot: --user took root's IDs away, which a port below 1024 needs.
bool OpenListeners(const std::vector<std::string>& addresses, bool fDroppedRoot, std::vector<Listener>* out,
                   std::string* pWhy);

// True if systemd passed this process sockets (a socket unit started it).
bool SystemdPassedSockets();

// The listening stream sockets that systemd passed (LISTEN_FDS).
bool SystemdListeners(std::vector<Listener>* out, std::string* pWhy);

}  // namespace bmcexport

#endif
