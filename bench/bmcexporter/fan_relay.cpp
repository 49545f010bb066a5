#include "fan_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace {

using Clock = std::chrono::steady_clock;

// An upstream socket unused this long is closed: longer than a scrape
// interval, and short enough that ipmi_exporter's thousands of sessions a
// minute, each from a socket of its own, leave few behind.
constexpr auto kUpstreamIdle = std::chrono::seconds(20);
constexpr auto kSweepEvery = std::chrono::seconds(5);
// Datagrams read from one socket before the others get their turn.
constexpr int kBurst = 64;

sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int UdpSocket() {
    const int h = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (h < 0) throw std::runtime_error(std::string("fan relay: socket: ") + std::strerror(errno));
    return h;
}

bool IsOpenSessionRequest(const unsigned char* pb, std::size_t cb) {
    // RMCP's 4 bytes, then RMCP+'s authentication type 06h and the payload
    // type 10h.
    return cb > 5 && pb[4] == 0x06 && (pb[5] & 0x3f) == 0x10;
}

}  // namespace

class FanRelay::Shard {
public:
    explicit Shard(int delayUs) : delay_(std::chrono::microseconds(delayUs)) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epoll_ < 0 || timer_ < 0 || stop_ < 0) throw std::runtime_error("fan relay: epoll, timerfd or eventfd");
        Watch(stop_, &stopMark_);
        Watch(timer_, &timerMark_);
    }
    ~Shard() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            if (write(stop_, &one, sizeof one) != sizeof one) {}
            thread_.join();
        }
        for (auto& f : fronts_) close(f->fd);
        for (auto& u : upstreams_) close(u.second->fd);
        close(epoll_);
        close(timer_);
        close(stop_);
    }
    Shard(const Shard&) = delete;
    Shard& operator=(const Shard&) = delete;

    // A new front port towards upstreamPort; its port number.
    int AddFront(int upstreamPort) {
        auto e = std::make_unique<Endpoint>();
        e->fd = UdpSocket();
        sockaddr_in a = Loopback(0);
        socklen_t len = sizeof a;
        if (bind(e->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(e->fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error(std::string("fan relay: bind: ") + std::strerror(errno));
        e->fFront = true;
        e->front = fronts_.size();
        e->upstreamPort = upstreamPort;
        Watch(e->fd, e.get());
        fronts_.push_back(std::move(e));
        silent_.emplace_back(false);
        return ntohs(a.sin_port);
    }
    void Start() {
        thread_ = std::thread([this] { Run(); });
    }
    void Silence(std::size_t i, bool f) { silent_.at(i).store(f); }
    long Datagrams() const { return datagrams_.load(); }
    long Opens() const { return opens_.load(); }
    long Lost() const { return lost_.load(); }

private:
    struct Endpoint {
        int fd = -1;
        bool fFront = false;
        std::size_t front = 0;  // its front port's index (for an upstream one, where it answers from)
        int upstreamPort = 0;   // a front port's
        sockaddr_in client{};   // an upstream one's client
        Clock::time_point lastUsed;
    };
    struct Held {
        Clock::time_point due;
        int fd;
        bool fConnected;  // sent on a connected socket: no address
        sockaddr_in to;
        std::vector<unsigned char> bytes;
    };

    void Watch(int fd, void* mark) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = mark;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) throw std::runtime_error("fan relay: epoll_ctl");
    }

    Endpoint* UpstreamFor(const Endpoint& front, const sockaddr_in& client, Clock::time_point now) {
        const std::uint64_t key = static_cast<std::uint64_t>(front.front) << 48 |
                                  static_cast<std::uint64_t>(ntohl(client.sin_addr.s_addr) & 0xffffffffu) << 16 |
                                  ntohs(client.sin_port);
        auto it = upstreams_.find(key);
        if (it == upstreams_.end()) {
            auto e = std::make_unique<Endpoint>();
            e->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            const sockaddr_in to = Loopback(front.upstreamPort);
            if (e->fd < 0 || connect(e->fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
                // Out of descriptors: the datagram is lost, as on a wire.
                if (e->fd >= 0) close(e->fd);
                ++lost_;
                return nullptr;
            }
            e->front = front.front;
            e->client = client;
            Watch(e->fd, e.get());
            it = upstreams_.emplace(key, std::move(e)).first;
        }
        it->second->lastUsed = now;
        return it->second.get();
    }

    void Drain(Endpoint* e, Clock::time_point now) {
        for (int i = 0; i < kBurst; ++i) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(e->fd, buf_, sizeof buf_, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) return;
            if (silent_[e->front].load()) continue;
            const auto cb = static_cast<std::size_t>(n);
            Held h{now + delay_, -1, false, {}, std::vector<unsigned char>(buf_, buf_ + cb)};
            if (e->fFront) {
                ++datagrams_;
                if (IsOpenSessionRequest(buf_, cb)) ++opens_;
                const Endpoint* up = UpstreamFor(*e, from, now);
                if (up == nullptr) continue;
                h.fd = up->fd;
                h.fConnected = true;
            } else {
                e->lastUsed = now;
                h.fd = fronts_[e->front]->fd;
                h.to = e->client;
            }
            held_.push_back(std::move(h));
        }
    }

    void Flush(Clock::time_point now) {
        while (!held_.empty() && held_.front().due <= now) {
            const Held& h = held_.front();
            if (h.fConnected) {
                send(h.fd, h.bytes.data(), h.bytes.size(), 0);
            } else {
                sendto(h.fd, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&h.to), sizeof h.to);
            }
            held_.pop_front();
        }
    }

    void Arm() {
        itimerspec t{};
        if (!held_.empty()) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(held_.front().due.time_since_epoch());
            t.it_value.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
            t.it_value.tv_nsec = static_cast<long>(ns.count() % 1000000000);
            if (t.it_value.tv_sec == 0 && t.it_value.tv_nsec == 0) t.it_value.tv_nsec = 1;
        }
        timerfd_settime(timer_, TFD_TIMER_ABSTIME, &t, nullptr);
    }

    void Sweep(Clock::time_point now) {
        for (auto it = upstreams_.begin(); it != upstreams_.end();) {
            if (now - it->second->lastUsed > kUpstreamIdle) {
                epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second->fd, nullptr);
                close(it->second->fd);
                it = upstreams_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void Run() {
        epoll_event events[256];
        Clock::time_point nextSweep = Clock::now() + kSweepEvery;
        for (;;) {
            const int n = epoll_wait(epoll_, events, 256, 1000);
            const Clock::time_point now = Clock::now();
            for (int i = 0; i < n; ++i) {
                void* p = events[i].data.ptr;
                if (p == &stopMark_) return;
                if (p == &timerMark_) {
                    std::uint64_t ticks;
                    if (read(timer_, &ticks, sizeof ticks) < 0) {}
                    continue;
                }
                Drain(static_cast<Endpoint*>(p), now);
            }
            Flush(Clock::now());
            Arm();
            if (now >= nextSweep) {
                Sweep(now);
                nextSweep = now + kSweepEvery;
            }
        }
    }

    const Clock::duration delay_;
    int epoll_ = -1, timer_ = -1, stop_ = -1;
    char stopMark_ = 0, timerMark_ = 0;
    std::vector<std::unique_ptr<Endpoint>> fronts_;
    std::deque<std::atomic<bool>> silent_;
    std::unordered_map<std::uint64_t, std::unique_ptr<Endpoint>> upstreams_;
    std::deque<Held> held_;
    unsigned char buf_[65536] = {};
    std::atomic<long> datagrams_{0}, opens_{0}, lost_{0};
    std::thread thread_;
};

FanRelay::FanRelay(const std::vector<int>& upstreamOf, int delayUs, int threads) {
    const std::size_t nShards = static_cast<std::size_t>(threads < 1 ? 1 : threads);
    for (std::size_t i = 0; i < nShards; ++i) shards_.push_back(std::make_unique<Shard>(delayUs));
    for (std::size_t i = 0; i < upstreamOf.size(); ++i) {
        const std::size_t s = i % nShards;
        shardOf_.push_back(s);
        indexInShard_.push_back(i / nShards);
        ports_.push_back(shards_[s]->AddFront(upstreamOf[i]));
    }
    for (auto& s : shards_) s->Start();
}

FanRelay::~FanRelay() = default;

void FanRelay::Silence(std::size_t i, bool fSilent) { shards_.at(shardOf_.at(i))->Silence(indexInShard_[i], fSilent); }

long FanRelay::Datagrams() const {
    long n = 0;
    for (const auto& s : shards_) n += s->Datagrams();
    return n;
}

long FanRelay::Lost() const {
    long n = 0;
    for (const auto& s : shards_) n += s->Lost();
    return n;
}

long FanRelay::Opens() const {
    long n = 0;
    for (const auto& s : shards_) n += s->Opens();
    return n;
}
