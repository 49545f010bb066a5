/*
 * Drives a steady load of HTTP GETs at one loopback port from a single thread and records how each
 * one ended. A queue of due times starts requests, an epoll loop moves each connection through
 * connecting, writing, reading and idle, and finished connections are reused for later requests.
 * ScrapeLoad owns the loop and its thread. Other threads touch only the records, under a mutex,
 * the atomic connection count and the eventfd that ends the loop. The rest of the state belongs to
 * the loop's thread and has no lock.
 */
#include "scrape_load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <queue>
#include <random>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

// The body, inflated when it came gzipped; false when it does not inflate.
bool Inflate(const std::string& packed, std::string* out) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of a zlib
    // one.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    char buf[16384];
    int rc = Z_OK;
    // Truncated input ends the loop too: with no input left inflate returns Z_BUF_ERROR, not Z_OK,
    // and the result is false. What was inflated before that stays in out, so the caller clears
    // it.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out->append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END;
}

// ipmi_up lines that say 1, and those that say 0.
void CountUp(const std::string& text, int* pUp, int* pDown) {
    // The leading newline anchors the name to the start of a line, which skips HELP and TYPE
    // lines. The caller puts a newline before the body so that a sample on its first line counts
    // too.
    for (std::size_t at = text.find("\nipmi_up{"); at != std::string::npos; at = text.find("\nipmi_up{", at + 1)) {
        const std::size_t end = text.find('\n', at + 1);
        // The value is what follows the last blank of the line, so blanks inside label values do
        // no harm. On a last line without a newline, end is npos and both calls run to the end of
        // the text.
        const std::size_t blank = text.rfind(' ', end);
        const std::string value = text.substr(blank + 1, end - blank - 1);
        if (value == "1") ++*pUp;
        if (value == "0") ++*pDown;
    }
}

// Only the head is lowered, so name and value must be passed in lower case. The value matches as a
// prefix, and the CRLF in front keeps a name from matching inside another header's.
bool HeaderIs(const std::string& head, const char* name, const char* value) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find(std::string("\r\n") + name + ": " + value) != std::string::npos;
}

}  // namespace

// The epoll data pointer tells events apart: null is the stop eventfd, anything else the Conn it
// belongs to.
class ScrapeLoad::Loop {
public:
    Loop(int port, std::vector<std::string> paths, const LoadSettings& s)
        : port_(port),
          paths_(std::move(paths)),
          s_(s),
          epoll_(epoll_create1(EPOLL_CLOEXEC)),
          stop_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (epoll_ < 0 || stop_ < 0) throw std::runtime_error("scrape load: epoll or eventfd");
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_, &ev);
    }
    ~Loop() {
        for (Conn& c : conns_) close(c.fd);
        close(epoll_);
        close(stop_);
    }

    void Run() {
        start_ = Clock::now();
        std::mt19937 random(s_.seed);
        // Needs intervalMs of at least 1. With 15000 the offsets run from 0 to 14999 ms, and the
        // fixed seed gives the same spread on each run.
        std::uniform_int_distribution<int> offset(0, s_.intervalMs - 1);
        for (std::size_t i = 0; i < paths_.size(); ++i)
            due_.push({start_ + std::chrono::milliseconds(offset(random)), i});
        epoll_event events[256];
        for (;;) {
            const Clock::time_point now = Clock::now();
            // The next turn counts from the due time, not from now, so lateness does not add up:
            // an offset of 4200 ms gives 4200, 19200, 34200. After a long stall the missed turns
            // are all started at once, and a target is started again even while its last scrape is
            // in flight.
            while (!due_.empty() && due_.top().first <= now) {
                const auto next = due_.top();
                due_.pop();
                Begin(next.second, now);
                due_.push({next.first + std::chrono::milliseconds(s_.intervalMs), next.second});
            }
            GiveUpLate(now);
            auto wake = due_.empty() ? now + std::chrono::milliseconds(100) : due_.top().first;
            // Waking at least every 100 ms lets GiveUpLate notice timeouts when no socket stirs,
            // so a give-up may be recorded about that much late.
            wake = std::min(wake, now + std::chrono::milliseconds(100));
            const int ms = static_cast<int>(std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::microseconds>(wake - now).count() / 1000));
            const int n = epoll_wait(epoll_, events, 256, ms);
            for (int i = 0; i < n; ++i) {
                if (events[i].data.ptr == nullptr) return;
                Serve(*static_cast<Conn*>(events[i].data.ptr), events[i].events);
            }
        }
    }

    // Called from another thread. The loop never reads the eventfd, so it stays readable and the
    // wake-up cannot be missed. Requests still in flight are left without a record.
    void Stop() {
        const std::uint64_t one = 1;
        if (write(stop_, &one, sizeof one) != sizeof one) {}
    }

    std::vector<ScrapeRecord> Records() const {
        std::lock_guard<std::mutex> hold(lock_);
        return records_;
    }
    long Connections() const { return opened_.load(); }

private:
    enum class State { kIdle, kConnecting, kWriting, kReading };
    struct Conn {
        int fd = -1;
        State state = State::kIdle;
        bool fReused = false;
        std::size_t target = 0;
        Clock::time_point started, giveUp;
        std::string out, in;
        std::size_t written = 0;
        // The connection's own place in conns_, so that Drop can erase it without a search.
        std::list<Conn>::iterator self;
    };

    void Watch(Conn& c, std::uint32_t events, int op) {
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = &c;
        epoll_ctl(epoll_, op, c.fd, &ev);
    }

    Conn* Open() {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A non-blocking connect normally reports EINPROGRESS. The outcome comes later, when the
        // socket turns writable and Serve reads SO_ERROR.
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
            close(fd);
            return nullptr;
        }
        ++opened_;
        conns_.emplace_front();
        Conn& c = conns_.front();
        c.self = conns_.begin();
        c.fd = fd;
        c.state = State::kConnecting;
        Watch(c, EPOLLOUT, EPOLL_CTL_ADD);
        return &c;
    }

    void Begin(std::size_t target, Clock::time_point now, Clock::time_point started = {}) {
        Conn* c = nullptr;
        if (!idle_.empty()) {
            // Takes the connection that went idle last, so under light load the same few are
            // reused.
            c = idle_.back();
            idle_.pop_back();
            c->fReused = true;
            c->state = State::kWriting;
        } else {
            c = Open();
            if (c == nullptr) return Record(target, now, now, 0, false);
            c->fReused = false;
        }
        c->target = target;
        // A retry passes its first start, so the timeout and the recorded time cover both
        // attempts: one that fails after 300 ms of 10000 has 9700 ms left.
        c->started = started == Clock::time_point{} ? now : started;
        c->giveUp = c->started + std::chrono::milliseconds(s_.timeoutMs);
        char timeout[32];
        // In seconds without trailing zeros: 10000 ms gives "10", 2500 gives "2.5".
        std::snprintf(timeout, sizeof timeout, "%g", s_.timeoutMs / 1000.0);
        c->out = "GET " + paths_[target] + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                 "\r\nUser-Agent: Prometheus/2.42.0\r\nAccept: text/plain;version=0.0.4;q=1,*/*;q=0.1\r\n"
                 "Accept-Encoding: gzip\r\nX-Prometheus-Scrape-Timeout-Seconds: " +
                 timeout + "\r\n\r\n";
        c->written = 0;
        c->in.clear();
        // Must come before Write, which can fail and free c; a push after it would leave a
        // dangling pointer in inFlight_.
        inFlight_.push_back(c);
        // A new connection is still connecting here; its request goes out from Serve once the
        // connect is done.
        if (c->state == State::kWriting) {
            Watch(*c, EPOLLOUT, EPOLL_CTL_MOD);
            Write(*c);
        }
    }

    // Sends as much as the socket takes. On EAGAIN the EPOLLOUT watch stays and Serve calls again,
    // going on from written. On failure c is gone when this returns, so callers must not touch it
    // afterwards.
    void Write(Conn& c) {
        while (c.written < c.out.size()) {
            const ssize_t n = send(c.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN) return;
                return Fail(c);
            }
            c.written += static_cast<std::size_t>(n);
        }
        c.state = State::kReading;
        Watch(c, EPOLLIN, EPOLL_CTL_MOD);
    }

    void Serve(Conn& c, std::uint32_t events) {
        if (c.state == State::kIdle) {
            // The exporter closed a kept-alive connection.
            char b[64];
            if (recv(c.fd, b, sizeof b, MSG_DONTWAIT) <= 0) Drop(c);
            return;
        }
        if (c.state == State::kConnecting) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0 || (events & (EPOLLERR | EPOLLHUP)) != 0) return Fail(c);
            c.state = State::kWriting;
        }
        if (c.state == State::kWriting) return Write(c);
        char buf[65536];
        for (;;) {
            const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
            if (n == 0) return Fail(c);
            if (n < 0) {
                if (errno == EAGAIN) break;
                return Fail(c);
            }
            c.in.append(buf, static_cast<std::size_t>(n));
        }
        const std::size_t headEnd = c.in.find("\r\n\r\n");
        if (headEnd == std::string::npos) return;
        const std::string head = c.in.substr(0, headEnd);
        std::string lower(head);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        const std::size_t cl = lower.find("\r\ncontent-length: ");
        // The 18 is the length of the searched text, CRLF and blank included. Lowering keeps
        // positions, so an index into lower fits head.
        const std::size_t length = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 18));
        // Waits for more until the whole answer is in: a head of 100 bytes and a length of 2000
        // need 2104, with 4 for the blank line.
        if (c.in.size() < headEnd + 4 + length) return;
        // In "HTTP/1.1 200 OK" the first blank is at 8, so the number is read from 9 and strtol
        // stops at the next blank.
        const int status = static_cast<int>(std::strtol(head.c_str() + head.find(' ') + 1, nullptr, 10));
        std::string body = c.in.substr(headEnd + 4, length);
        if (HeaderIs(head, "content-encoding", "gzip")) {
            std::string text;
            if (!Inflate(body, &text)) text.clear();
            body = std::move(text);
        }
        int up = 0, down = 0;
        CountUp("\n" + body, &up, &down);
        const Clock::time_point now = Clock::now();
        // Recorded while c still exists, since Drop below may free it.
        Record(c.target, c.started, now, status, status == 200 && up == s_.expectedUp && down == 0);
        Unfly(c);
        if (HeaderIs(head, "connection", "close") || idle_.size() >= s_.maxIdle) return Drop(c);
        c.state = State::kIdle;
        Watch(c, EPOLLIN, EPOLL_CTL_MOD);
        idle_.push_back(&c);
    }

    // A request that failed: on a reused connection before any answer (the
    // exporter closed it as the request went out), once more on a new one,
    // as Go's client does; else recorded without an answer.
    void Fail(Conn& c) {
        const bool fRetry = c.fReused && c.in.empty();
        // Copied out first because Drop destroys c.
        const std::size_t target = c.target;
        const Clock::time_point started = c.started;
        Unfly(c);
        Drop(c);
        // Begin takes an idle connection when there is one and opens another only when there is
        // none.
        if (fRetry) return Begin(target, Clock::now(), started);
        Record(target, started, Clock::now(), 0, false);
    }

    void GiveUpLate(Clock::time_point now) {
        for (std::size_t i = 0; i < inFlight_.size();) {
            Conn* c = inFlight_[i];
            if (c->giveUp > now) {
                ++i;
                continue;
            }
            // No step forward after this: Unfly moves the last entry into slot i, and that one has
            // to be checked next.
            Record(c->target, c->started, now, 0, false);
            Unfly(*c);
            Drop(*c);
        }
    }

    void Unfly(Conn& c) {
        const auto it = std::find(inFlight_.begin(), inFlight_.end(), &c);
        if (it != inFlight_.end()) {
            *it = inFlight_.back();
            inFlight_.pop_back();
        }
    }

    // Frees the Conn, so c and pointers to it are invalid afterwards. It clears only idle_; a
    // connection in flight must go through Unfly first.
    void Drop(Conn& c) {
        const auto it = std::find(idle_.begin(), idle_.end(), &c);
        if (it != idle_.end()) idle_.erase(it);
        epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        conns_.erase(c.self);
    }

    void Record(std::size_t target, Clock::time_point started, Clock::time_point now, int status, bool fWhole) {
        ScrapeRecord r;
        r.target = target;
        r.startSeconds = std::chrono::duration<double>(started - start_).count();
        r.seconds = std::chrono::duration<double>(now - started).count();
        r.status = status;
        r.fWhole = fWhole;
        std::lock_guard<std::mutex> hold(lock_);
        records_.push_back(r);
    }

    const int port_;
    const std::vector<std::string> paths_;
    const LoadSettings s_;
    const int epoll_, stop_;
    Clock::time_point start_;
    using Due = std::pair<Clock::time_point, std::size_t>;
    // std::greater puts the earliest due time on top; equal times go by target index.
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due_;
    // A list, because epoll, idle_ and inFlight_ hold raw pointers to its elements, which must not
    // move when others come or go.
    std::list<Conn> conns_;
    std::vector<Conn*> idle_, inFlight_;
    std::atomic<long> opened_{0};
    mutable std::mutex lock_;
    std::vector<ScrapeRecord> records_;
};

ScrapeLoad::ScrapeLoad(int port, std::vector<std::string> paths, const LoadSettings& settings)
    : loop_(std::make_unique<Loop>(port, std::move(paths), settings)) {}

// The thread must be joined before loop_ goes, as it runs inside it, and destroying a joinable
// std::thread ends the process.
ScrapeLoad::~ScrapeLoad() { Stop(); }

void ScrapeLoad::Start() {
    thread_ = std::thread([this] { loop_->Run(); });
}

// Does nothing when the thread was never started or is already joined, so calling it before the
// destructor does is fine. Records stay readable afterwards.
void ScrapeLoad::Stop() {
    if (!thread_.joinable()) return;
    loop_->Stop();
    thread_.join();
}

std::vector<ScrapeRecord> ScrapeLoad::Records() const { return loop_->Records(); }

long ScrapeLoad::Connections() const { return loop_->Connections(); }
