// bmcexporter beside clients that mean harm, the real programs in the
// sandbox: slow and endless requests, floods of connections and of
// guesses, each beside a real scrape that must still get its answer; and
// each of the server's bounds ending what holds it too long.
#include "websec_fixture.h"

namespace {

using namespace websec;

// A TCP connection to 127.0.0.1:port from the address from; -1 if none.
int Connect(int port, const char* from = "127.0.0.1") {
    const int h = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (h < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    if (bind(h, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(h);
        return -1;
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(h, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(h);
        return -1;
    }
    return h;
}

bool SendAll(int h, const std::string& bytes) {
    for (size_t off = 0; off < bytes.size();) {
        const ssize_t cb = send(h, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (cb <= 0) return false;
        off += static_cast<size_t>(cb);
    }
    return true;
}

// What h gives until the peer closes, want is seen, or ms pass.
std::string Receive(int h, int ms, const std::string& want = "") {
    std::string got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{h, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[65536];
        const ssize_t cb = recv(h, buf, sizeof(buf), 0);
        if (cb <= 0) break;
        got.append(buf, static_cast<size_t>(cb));
        if (!want.empty() && got.find(want) != std::string::npos) break;
    }
    return got;
}

// What a hostile case holds while the real scrape runs: its connections,
// and clients that keep at it until the case ends.
class Holders {
public:
    ~Holders() {
        const uint64_t one = 1;
        if (write(hStop_, &one, sizeof(one)) < 0) {}
        for (std::thread& t : threads_) t.join();
        for (int h : fds_) close(h);
        close(hStop_);
    }
    void Hold(int h) {
        if (h >= 0) fds_.push_back(h);
    }
    const std::vector<int>& fds() const { return fds_; }
    // Runs step every periodMs until the end; the wait between is the
    // client's pace, ended at once by the stop.
    void Every(int periodMs, const std::function<bool()>& step) {
        threads_.emplace_back([this, periodMs, step] {
            while (step()) {
                pollfd p{hStop_, POLLIN, 0};
                if (poll(&p, 1, periodMs) != 0) break;
            }
        });
    }
    bool Stopped() const {
        pollfd p{hStop_, POLLIN, 0};
        return poll(&p, 1, 0) != 0;
    }

private:
    int hStop_ = eventfd(0, EFD_CLOEXEC);
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
};

// A bcrypt hash of the cost a real deployment uses, so that a guess costs
// the exporter what it would there.
std::string CostlyBcrypt(const std::string& password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$2b$", 12, nullptr, 0, salt, sizeof(salt)) == nullptr) return "";
    crypt_data data{};
    const char* out = crypt_rn(password.c_str(), salt, &data, sizeof(data));
    return out != nullptr ? out : "";
}

std::string Base64(const std::string& in) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
        if (i + 1 < in.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
        if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += i + 1 < in.size() ? kDigits[(n >> 6) & 63] : '=';
        out += i + 2 < in.size() ? kDigits[n & 63] : '=';
    }
    return out;
}

std::string Get(const std::string& path, const std::string& more = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + more + "\r\n";
}

TEST_F(ExporterWeb, EveryHostileClientLeavesARealScrapeItsAnswer) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    ASSERT_GE(lim.rlim_cur, 2048u) << "a thousand connections need the descriptors";
    const std::string costly = CostlyBcrypt("s3cret-pass");
    ASSERT_FALSE(costly.empty());

    enum Web { kPlain, kTls, kAuth };
    struct Case {
        const char* what;
        Web web;
        std::function<void(int port, Holders* held)> start;
    } cases[] = {
        {"8 connections held idle", kPlain,
         [](int port, Holders* held) {
             for (int i = 0; i < 8; ++i) held->Hold(Connect(port));
         }},
        {"1000 connections held idle", kPlain,
         [](int port, Holders* held) {
             for (int i = 0; i < 1000; ++i) held->Hold(Connect(port));
             EXPECT_EQ(held->fds().size(), 1000u);
         }},
        {"200 clients dripping header lines", kPlain,
         [](int port, Holders* held) {
             for (int i = 0; i < 200; ++i) {
                 const int h = Connect(port);
                 held->Hold(h);
                 SendAll(h, "GET /metrics HTTP/1.1\r\n");
             }
             const std::vector<int> fds = held->fds();
             held->Every(200, [fds] {
                 for (int h : fds) SendAll(h, "X-Drip: 1\r\n");
                 return true;
             });
         }},
        {"200 TLS connections that never say hello", kTls,
         [](int port, Holders* held) {
             for (int i = 0; i < 200; ++i) held->Hold(Connect(port));
         }},
        {"a header past the limit", kPlain,
         [](int port, Holders* held) {
             const int h = Connect(port);
             held->Hold(h);
             SendAll(h, Get("/metrics", "X-Big: " + std::string(64 * 1024, 'a') + "\r\n"));
             EXPECT_NE(Receive(h, 10000, "\r\n\r\n").find("HTTP/1.1 431"), std::string::npos);
         }},
        {"a 1 MB request line", kPlain,
         [](int port, Holders* held) {
             const int h = Connect(port);
             held->Hold(h);
             std::thread sender([h] { SendAll(h, "GET /" + std::string(1024 * 1024, 'a') + " HTTP/1.1\r\n\r\n"); });
             EXPECT_NE(Receive(h, 10000, "\r\n\r\n").find("HTTP/1.1 431"), std::string::npos);
             shutdown(h, SHUT_RDWR);
             sender.join();
         }},
        {"binary junk", kPlain,
         [](int port, Holders* held) {
             const int h = Connect(port);
             held->Hold(h);
             std::string junk;
             for (int i = 0; i < 4096; ++i) junk.push_back(static_cast<char>((i * 7919) & 0xFF));
             SendAll(h, junk);
             EXPECT_NE(Receive(h, 10000, "\r\n\r\n").find("HTTP/1.1 400"), std::string::npos);
         }},
        {"a chunked body announcing a huge size", kPlain,
         [](int port, Holders* held) {
             const int h = Connect(port);
             held->Hold(h);
             SendAll(h, "POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffff\r\n");
             const std::string got = Receive(h, 10000, "\r\n\r\n");
             EXPECT_TRUE(got.find("HTTP/1.1 413") != std::string::npos || got.find("HTTP/1.1 400") != std::string::npos)
                 << got;
         }},
        {"a huge and a negative Content-Length", kPlain,
         [](int port, Holders* held) {
             for (const char* length : {"99999999999999", "99999999999999999999999999", "-1"}) {
                 const int h = Connect(port);
                 held->Hold(h);
                 SendAll(h, Get("/metrics", std::string("Content-Length: ") + length + "\r\n"));
                 const std::string got = Receive(h, 10000, "\r\n\r\n");
                 EXPECT_TRUE(got.find("HTTP/1.1 413") != std::string::npos ||
                             got.find("HTTP/1.1 400") != std::string::npos)
                     << length << ": " << got;
             }
         }},
        {"pipelined requests on one connection", kPlain,
         [](int port, Holders* held) {
             const int h = Connect(port);
             held->Hold(h);
             SendAll(h, Get("/metrics") + Get("/") + Get("/metrics", "Connection: close\r\n"));
             const std::string got = Receive(h, 20000);
             EXPECT_EQ(Count(got, "HTTP/1.1 200 OK"), 3u) << got.substr(0, 2000);
             EXPECT_EQ(Count(got, "ipmi_up{collector=\"ipmi\"} 1"), 2u);
         }},
        {"a client reading its answers one byte a second", kPlain,
         [](int port, Holders* held) {
             const int h = Connect(port);
             held->Hold(h);
             const int cbBuf = 1;
             setsockopt(h, SOL_SOCKET, SO_RCVBUF, &cbBuf, sizeof(cbBuf));
             std::string many;
             for (int i = 0; i < 50; ++i) many += Get("/metrics");
             SendAll(h, many);
             held->Every(1000, [h] {
                 char c;
                 return recv(h, &c, 1, MSG_DONTWAIT) != 0;
             });
         }},
        {"a flood of wrong passwords beside the right one", kAuth,
         [](int port, Holders* held) {
             for (int t = 0; t < 4; ++t) {
                 auto n = std::make_shared<int>(0);
                 held->Every(0, [port, t, n, held] {
                     const int h = Connect(port);
                     if (h < 0) return !held->Stopped();
                     const std::string guess = "prom:guess-" + std::to_string(t) + "-" + std::to_string((*n)++);
                     SendAll(h, Get("/metrics", "Authorization: Basic " + Base64(guess) + "\r\n"));
                     Receive(h, 20000, "\r\n\r\n");
                     close(h);
                     return true;
                 });
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--web.header-timeout=2m", "--web.idle-timeout=2m"};
        if (c.web != kPlain) {
            const std::string yaml =
                c.web == kTls ? webfix::WebYaml(*pki, true) : webfix::WebYaml(*pki, false, "prom", costly);
            args.push_back("--web.config.file=" + pki->Write("web.yml", yaml, 0600));
        }
        int port = 0;
        std::unique_ptr<Exporter> exporter = Start(args, &port);
        ASSERT_TRUE(exporter->WaitListening(port, 20000)) << exporter->Log();
        {
            Holders held;
            c.start(port, &held);
            // The real scraper, from an address of its own; twice, the
            // second on what the first left (a remembered login).
            for (int i = 0; i < 2; ++i) {
                const Answer a = Curl(*pki, c.web == kTls ? "https" : "http", port,
                                      c.web == kAuth ? "prom:s3cret-pass" : "", "", "127.0.0.2");
                EXPECT_EQ(a.status, 200) << a.headers << exporter->Log();
                EXPECT_EQ(IpmiUp(a.body), 1) << a.body;
            }
        }
        EXPECT_EQ(kill(exporter->pid(), 0), 0) << "still running";
    }
}

// True once the exporter has closed h (a read sees the end), within ms.
bool ClosedWithin(int h, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{h, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buf[4096];
        const ssize_t cb = recv(h, buf, sizeof(buf), 0);
        if (cb <= 0) return true;
    }
}

TEST_F(ExporterWeb, EachBoundEndsWhatHoldsItTooLong) {
    struct Case {
        const char* what;
        bool fTls;
        std::vector<std::string> args;
        // Opens what the bound must end; returns the connection to watch.
        // The other bounds are far, so that only this one can end it.
        std::function<int(int port, Holders* held)> start;
    } cases[] = {
        {"a connection that sends nothing",
         false,
         {"--web.header-timeout=1s"},
         [](int port, Holders*) { return Connect(port); }},
        {"a TLS connection that never says hello",
         true,
         {"--web.header-timeout=1s"},
         [](int port, Holders*) { return Connect(port); }},
        {"a client dripping header lines",
         false,
         {"--web.header-timeout=1s"},
         [](int port, Holders* held) {
             const int h = Connect(port);
             SendAll(h, "GET /metrics HTTP/1.1\r\n");
             held->Every(100, [h] { return SendAll(h, "X-Drip: 1\r\n"); });
             return h;
         }},
        {"a kept-alive connection past its idle time",
         false,
         {"--web.idle-timeout=1s", "--web.header-timeout=2m"},
         [](int port, Holders*) {
             const int h = Connect(port);
             SendAll(h, Get("/"));
             EXPECT_NE(Receive(h, 10000, "</html>").find("200 OK"), std::string::npos);
             return h;
         }},
        {"the longest-idle of the connections held, for a new one",
         false,
         {"--web.max-connections=4", "--web.header-timeout=2m"},
         [](int port, Holders* held) {
             const int oldest = Connect(port);
             for (int i = 0; i < 3; ++i) held->Hold(Connect(port));
             held->Hold(Connect(port));  // the fifth: the oldest goes
             return oldest;
         }},
        {"the slowest reader, when none is idle, for a new one",
         false,
         {"--web.max-connections=1", "--web.header-timeout=2m", "--web.write-timeout=2m"},
         [](int port, Holders* held) {
             const int slow = Connect(port);
             const int cbBuf = 1;
             setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &cbBuf, sizeof(cbBuf));
             std::string many;
             for (int i = 0; i < 50; ++i) many += Get("/metrics");
             SendAll(slow, many);
             // Its answers fill the exporter's send queue, which then stays
             // as it is: the exporter waits in the middle of one.
             long last = -1;
             int nSame = 0;
             EXPECT_TRUE(bb::WaitFor(
                 [port, &last, &nSame] {
                     const std::string queued = bb::Shell(
                         "ss -Htn state established '( sport = :" + std::to_string(port) + " )' | awk '{ print $2 }'");
                     const long cb = std::strtol(queued.c_str(), nullptr, 10);
                     nSame = cb > 0 && cb == last ? nSame + 1 : 0;
                     last = cb;
                     return nSame >= 3;
                 },
                 20000));
             // A send queue that stands still may also be the exporter at
             // work on the next pipelined scrape, which is never closed:
             // new connections until one finds it writing again.
             for (int i = 0; i < 30; ++i) {
                 held->Hold(Connect(port));
                 if (ClosedWithin(slow, 1000)) break;
             }
             return slow;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        if (c.fTls) args.push_back("--web.config.file=" + pki->Write("web.yml", webfix::WebYaml(*pki, true), 0600));
        int port = 0;
        std::unique_ptr<Exporter> exporter = Start(args, &port);
        ASSERT_TRUE(exporter->WaitListening(port, 20000)) << exporter->Log();
        Holders held;
        const int h = c.start(port, &held);
        ASSERT_GE(h, 0);
        EXPECT_TRUE(ClosedWithin(h, 20000)) << "still open";
        close(h);
        const Answer a = Curl(*pki, c.fTls ? "https" : "http", port, "");
        EXPECT_EQ(a.status, 200) << a.headers << exporter->Log();
    }
}

TEST_F(ExporterWeb, PastTheScrapesInFlightTheNextIsRefusedAtOnceAndTheOthersComplete) {
    // A service that takes questions and never answers: every scrape waits
    // its whole bound, in flight.
    daemon.reset();
    const int hHung = open(bb::kPipe, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(hHung, 0);
    int port = 0;
    std::unique_ptr<Exporter> exporter =
        Start({"--bmccache.timeout=1s", "--scrape.timeout=1s", "--web.max-requests=40"}, &port);
    ASSERT_TRUE(exporter->WaitListening(port, 20000)) << exporter->Log();
    std::vector<int> held;
    for (int i = 0; i < 40; ++i) {
        const int h = Connect(port);
        ASSERT_GE(h, 0);
        ASSERT_TRUE(SendAll(h, Get("/metrics")));
        held.push_back(h);
    }
    // Every request read by the exporter, the first questions in the pipe.
    int cbQueued = 0;
    ASSERT_TRUE(bb::WaitFor([&] { return ioctl(hHung, FIONREAD, &cbQueued) == 0 && cbQueued > 0; }, 20000));
    ASSERT_TRUE(bb::WaitFor(
        [&] {
            const std::string queues = bb::Shell("ss -Htn state established '( sport = :" + std::to_string(port) +
                                                 " )' | awk '$1 != 0' | wc -l");
            return std::strtol(queues.c_str(), nullptr, 10) == 0;
        },
        20000));
    const int h = Connect(port);
    ASSERT_GE(h, 0);
    ASSERT_TRUE(SendAll(h, Get("/metrics")));
    const std::string refused = Receive(h, 1000, "later.\n");
    EXPECT_NE(refused.find("HTTP/1.1 503"), std::string::npos) << refused;
    EXPECT_NE(refused.find("Limit of concurrent requests reached (40), try again later.\n"), std::string::npos)
        << refused;
    close(h);
    std::thread drain([hHung] {
        char buf[4096];
        pollfd p{hHung, POLLIN, 0};
        while (poll(&p, 1, 3000) > 0 && read(hHung, buf, sizeof(buf)) > 0) {}
    });
    for (int c : held) {
        const std::string got = Receive(c, 60000, "ipmi_scrape_duration_seconds");
        EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got;
        EXPECT_NE(got.find("ipmi_up{collector=\"ipmi\"} 0"), std::string::npos) << "no service: " << got;
        close(c);
    }
    drain.join();
    close(hHung);
}

}  // namespace
