// The LAN session's socket, its waits and the host's resolution.
#include "lanlink.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "sysmgmt_errors.h"

namespace ctlbus {
namespace lan {

namespace {

// What is left until `end`, for ppoll; null for "no end".
const timespec* Remaining(Clock::time_point end, timespec* pts) {
    if (end == Clock::time_point::max()) return nullptr;
    const auto now = Clock::now();
    std::int64_t ns = end <= now ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(end - now).count();
    pts->tv_sec = static_cast<time_t>(ns / 1000000000);
    pts->tv_nsec = static_cast<long>(ns % 1000000000);
    return pts;
}

bool Readable(short revents) { return (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0; }

}  // namespace

Wake WaitReadable(int fd, const Bound& bound, Clock::time_point until) {
    const Clock::time_point end = std::min(until, bound.end);
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {bound.cancelFd, POLLIN, 0}};
        const nfds_t n = bound.cancelFd >= 0 ? 2 : 1;
        timespec ts;
        const int rc = ppoll(fds, n, Remaining(end, &ts), nullptr);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return Wake::kFailed;
        // Cancellation first: a caller who cancels wants no more work done,
        // even with an answer waiting.
        if (n == 2 && Readable(fds[1].revents)) return Wake::kCancelled;
        if (rc > 0 && fds[0].revents != 0) return Wake::kReadable;
        if (Clock::now() >= end) return Wake::kTimedOut;
    }
}

bool IsCancelled(int cancelFd) {
    if (cancelFd < 0) return false;
    pollfd p = {cancelFd, POLLIN, 0};
    int rc;
    do rc = poll(&p, 1, 0);
    while (rc < 0 && errno == EINTR);
    return rc > 0 && Readable(p.revents);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
}

int UniqueFd::Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::Reset(int fd) {
    // Never retried on EINTR: on Linux the descriptor is gone either way.
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

namespace {

// One name lookup in flight, shared by its caller and the resolver's
// notification, so that a caller who gives up before the resolver is done
// leaves it memory to finish with.
struct Lookup {
    std::string host;
    std::string service;
    addrinfo hints{};
    gaicb request{};
    UniqueFd done;  // an eventfd the notification writes

    ~Lookup() {
        if (request.ar_result != nullptr) freeaddrinfo(request.ar_result);
    }
};

void LookupDone(sigval value) {
    auto* pLookup = static_cast<std::shared_ptr<Lookup>*>(value.sival_ptr);
    const std::uint64_t one = 1;
    if (write((*pLookup)->done.get(), &one, sizeof one) < 0) {
        // Nothing to do: the caller's wait then ends at its bound.
    }
    delete pLookup;
}

void CopyAddresses(const addrinfo* pList, std::vector<Address>* pAddresses) {
    for (const addrinfo* p = pList; p != nullptr; p = p->ai_next) {
        if ((p->ai_family != AF_INET && p->ai_family != AF_INET6) || p->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address a;
        std::memcpy(&a.storage, p->ai_addr, p->ai_addrlen);
        a.length = p->ai_addrlen;
        pAddresses->push_back(a);
    }
}

std::uint32_t LookupFailed(int gai, const std::string& host, std::string* pWhy) {
    if (pWhy != nullptr) *pWhy = "cannot resolve " + host + ": " + gai_strerror(gai);
    return gai == EAI_NONAME || gai == EAI_NODATA || gai == EAI_FAIL ? SYSMGMT_ERR_CONNECT : SYSMGMT_ERR_TRANSPORT;
}

// A name: looked up by the resolver's own threads, while this thread waits
// for its notification, the bound and the cancel descriptor.
std::uint32_t LookUpName(const std::string& host, const std::string& service, const Bound& bound,
                         std::vector<Address>* pAddresses, std::string* pWhy) {
    auto lookup = std::make_shared<Lookup>();
    lookup->host = host;
    lookup->service = service;
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_DGRAM;
    lookup->hints.ai_flags = AI_NUMERICSERV;
    lookup->request.ar_name = lookup->host.c_str();
    lookup->request.ar_service = lookup->service.c_str();
    lookup->request.ar_request = &lookup->hints;
    lookup->done.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (lookup->done.get() < 0) {
        if (pWhy != nullptr) *pWhy = std::string("eventfd: ") + std::strerror(errno);
        return SYSMGMT_ERR_TRANSPORT;
    }
    auto* pNotified = new std::shared_ptr<Lookup>(lookup);
    sigevent notify{};
    notify.sigev_notify = SIGEV_THREAD;
    notify.sigev_value.sival_ptr = pNotified;
    notify.sigev_notify_function = LookupDone;
    gaicb* list[1] = {&lookup->request};
    const int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &notify);
    if (rc != 0) {
        delete pNotified;
        return LookupFailed(rc, host, pWhy);
    }
    const Wake wake = WaitReadable(lookup->done.get(), bound, Clock::time_point::max());
    if (wake != Wake::kReadable) {
        // Not waited for any longer. A request that never started is taken
        // back and will not notify; one in progress notifies later and
        // frees its share then.
        if (gai_cancel(&lookup->request) == EAI_CANCELED) delete pNotified;
        if (pWhy != nullptr)
            *pWhy = wake == Wake::kCancelled ? "cancelled while resolving " + host
                                             : "no address for " + host + " within the bound";
        return wake == Wake::kCancelled  ? SYSMGMT_ERR_CANCELLED
               : wake == Wake::kTimedOut ? SYSMGMT_ERR_TIMEOUT
                                         : SYSMGMT_ERR_TRANSPORT;
    }
    const int gai = gai_error(&lookup->request);
    if (gai != 0) return LookupFailed(gai, host, pWhy);
    CopyAddresses(lookup->request.ar_result, pAddresses);
    return 0;
}

}  // namespace

std::uint32_t Resolve(const std::string& host, std::uint16_t port, const Bound& bound, std::vector<Address>* pAddresses,
                      std::string* pWhy) {
    pAddresses->clear();
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* pList = nullptr;
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &pList);
    std::uint32_t err = 0;
    if (rc == 0) {
        CopyAddresses(pList, pAddresses);
        freeaddrinfo(pList);
    } else if (rc == EAI_NONAME) {
        err = LookUpName(host, service, bound, pAddresses, pWhy);
    } else {
        err = LookupFailed(rc, host, pWhy);
    }
    if (err == 0 && pAddresses->empty()) {
        if (pWhy != nullptr) *pWhy = "no IPv4 or IPv6 address for " + host;
        err = SYSMGMT_ERR_CONNECT;
    }
    return err;
}

std::string HostAndPort(const std::string& host, std::uint16_t port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

std::uint32_t Link::Connect(const Address& address, std::string* pWhy) {
    address_ = address;
    return Reconnect(pWhy);
}

std::uint32_t Link::Reconnect(std::string* pWhy) {
    fd_.Reset(socket(address_.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd_.get() < 0) {
        if (pWhy != nullptr) *pWhy = std::string("socket: ") + std::strerror(errno);
        return SYSMGMT_ERR_TRANSPORT;
    }
    if (connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address_.storage), address_.length) != 0) {
        if (pWhy != nullptr) *pWhy = std::string("connect: ") + std::strerror(errno);
        fd_.Reset();
        return SYSMGMT_ERR_TRANSPORT;
    }
    return 0;
}

bool Link::Send(const std::uint8_t* pb, std::size_t cb) {
    for (int tries = 0; tries < 3; ++tries) {
        if (send(fd_.get(), pb, cb, MSG_NOSIGNAL) == static_cast<ssize_t>(cb)) return true;
        // An ICMP error of an earlier datagram is reported on the next
        // call, once; EINTR is no error of this datagram either.
        if (errno != ECONNREFUSED && errno != EINTR) return false;
    }
    return false;
}

int Link::Receive(std::uint8_t* pb, std::size_t cap) {
    for (;;) {
        const ssize_t n = recv(fd_.get(), pb, cap, MSG_TRUNC);
        if (n >= 0) {
            // Empty, or larger than any IPMI message: no one's answer.
            if (n == 0 || static_cast<std::size_t>(n) > cap) continue;
            return static_cast<int>(n);
        }
        if (errno == EINTR) continue;
        if (errno == ECONNREFUSED) return -1;
        return 0;
    }
}

}  // namespace lan
}  // namespace ctlbus
