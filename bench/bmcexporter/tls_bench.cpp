// What TLS and basic authentication cost a scrape: bmcexporter on the
// six-sensor fixture, once with a web configuration that asks for nothing
// (plain HTTP, keep-alive) and once with TLS and basic auth, each scraped
// over one kept-alive connection as Prometheus does. Target: the secure
// scrape at most 1 ms slower (the median of many, the two taken in
// alternation so that a loaded machine slows both alike). A new connection
// per scrape (a TLS handshake each time) is printed beside it, for
// information.
//
// Runs inside the sandbox (bench/bmcexporter/run-tls.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "daemon_fixture.h"
#include "peer_fixture.h"
#include "vantix_test_paths.h"
#include "web_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& why) {
    std::fprintf(stderr, "tls_bench: %s\n", why.c_str());
    std::exit(1);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One HTTP/1.1 connection, with TLS or without, kept across requests.
class Connection {
public:
    Connection(int port, SSL_CTX* tls) {
        h_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (h_ < 0 || connect(h_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) Die("connect");
        const int one = 1;
        setsockopt(h_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (tls != nullptr) {
            ssl_ = SSL_new(tls);
            SSL_set_fd(ssl_, h_);
            SSL_set1_host(ssl_, "127.0.0.1");
            if (SSL_connect(ssl_) != 1) Die("TLS handshake failed");
        }
    }
    ~Connection() {
        if (ssl_ != nullptr) SSL_free(ssl_);
        close(h_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // One GET; the body's size, or dies.
    size_t Get(const std::string& auth) {
        const std::string rq = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n";
        if (Write(rq.data(), rq.size()) != static_cast<long>(rq.size())) Die("write");
        std::string in;
        size_t end = std::string::npos, length = 0;
        char buf[16384];
        for (;;) {
            if (end == std::string::npos) {
                end = in.find("\r\n\r\n");
                if (end != std::string::npos) {
                    if (in.compare(0, 12, "HTTP/1.1 200") != 0) Die("not 200: " + in.substr(0, in.find('\r')));
                    const size_t at = in.find("Content-Length: ");
                    if (at == std::string::npos || at > end) Die("no Content-Length");
                    length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
                }
            }
            if (end != std::string::npos && in.size() >= end + 4 + length) return length;
            const long n = Read(buf, sizeof(buf));
            if (n <= 0) Die("connection closed mid-answer");
            in.append(buf, static_cast<size_t>(n));
        }
    }

private:
    long Write(const char* p, size_t n) {
        return ssl_ != nullptr ? SSL_write(ssl_, p, static_cast<int>(n)) : write(h_, p, n);
    }
    long Read(char* p, size_t n) { return ssl_ != nullptr ? SSL_read(ssl_, p, static_cast<int>(n)) : read(h_, p, n); }
    int h_ = -1;
    SSL* ssl_ = nullptr;
};

struct Exporter {
    Exporter(const std::string& config, const std::string& log) : port(peer::FreePort()) {
        child = std::make_unique<peer::Child>(
            std::vector<std::string>{BMCEXPORTER_BIN, "--web.config.file=" + config,
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port)},
            std::vector<std::string>{}, log);
        if (!bb::WaitFor(
                [&] {
                    return bb::Shell("ss -Hltn 'sport = :" + std::to_string(port) + "'").find("LISTEN") !=
                           std::string::npos;
                },
                20000))
            Die("bmcexporter did not start: " + bb::ReadFile(log));
    }
    int port;
    std::unique_ptr<peer::Child> child;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    const int scrapes = argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : 300;
    if (scrapes < 10) Die("usage: tls_bench [SCRAPES >= 10]");
    unlink(bb::kPipe);
    bb::Sim sim;
    bb::ForegroundService daemon;
    if (!bb::WaitServed(30000)) Die("bmccache did not start");

    webfix::Dir pki("tls-bench");
    webfix::MakePki(pki);
    const std::string plainConfig = pki.Write("plain.yml", "", 0600);
    const std::string secureConfig =
        pki.Write("secure.yml", webfix::WebYaml(pki, true, "prom", webfix::Bcrypt("s3cret-pass")), 0600);
    Exporter plain(plainConfig, pki / "plain.log");
    Exporter secure(secureConfig, pki / "secure.log");

    SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
    if (tls == nullptr || SSL_CTX_load_verify_locations(tls, (pki / "ca.crt").c_str(), nullptr) != 1) Die("client TLS");
    SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, nullptr);
    const std::string auth = "Authorization: Basic cHJvbTpzM2NyZXQtcGFzcw==\r\n";  // prom:s3cret-pass

    Connection plainConn(plain.port, nullptr), secureConn(secure.port, tls);
    // Warm: clients made, the bcrypt outcome remembered.
    for (int i = 0; i < 10; ++i) {
        plainConn.Get("");
        secureConn.Get(auth);
    }
    std::vector<double> plainMs, secureMs, plainNewMs, secureNewMs;
    for (int i = 0; i < scrapes; ++i) {
        auto t0 = Clock::now();
        plainConn.Get("");
        auto t1 = Clock::now();
        secureConn.Get(auth);
        auto t2 = Clock::now();
        plainMs.push_back(Ms(t1 - t0));
        secureMs.push_back(Ms(t2 - t1));
        if (i % 5 == 0) {
            t0 = Clock::now();
            Connection(plain.port, nullptr).Get("");
            t1 = Clock::now();
            Connection(secure.port, tls).Get(auth);
            t2 = Clock::now();
            plainNewMs.push_back(Ms(t1 - t0));
            secureNewMs.push_back(Ms(t2 - t1));
        }
    }
    SSL_CTX_free(tls);
    const double p = Median(plainMs), s = Median(secureMs);
    const double pn = Median(plainNewMs), sn = Median(secureNewMs);
    std::printf("scrape of six sensors, median of %d over one kept-alive connection:\n", scrapes);
    std::printf(
        "  plain HTTP %.3f ms, TLS and basic auth %.3f ms: ratio %.2f, difference %.3f ms, target <= 1 ms: %s\n", p, s,
        s / p, s - p, s - p <= 1.0 ? "met" : "MISSED");
    std::printf(
        "  (a new connection per scrape: plain %.3f ms, TLS handshake and basic auth %.3f ms, difference %.3f ms)\n",
        pn, sn, sn - pn);
    return s - p <= 1.0 ? 0 : 1;
}
