#include "http_client.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon_fixture.h"
#include "peer_fixture.h"
#include "vantix_test_paths.h"

namespace benchweb {

void Die(const std::string& why) {
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    std::exit(1);
}

const char kAuthHeader[] = "Authorization: Basic cHJvbTpzM2NyZXQtcGFzcw==\r\n";

SSL_CTX* ClientTls(const std::string& caFile) {
    SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
    if (tls == nullptr || SSL_CTX_load_verify_locations(tls, caFile.c_str(), nullptr) != 1) Die("client TLS");
    SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, nullptr);
    return tls;
}

Connection::Connection(int port, SSL_CTX* tls) {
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

Connection::~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    close(h_);
}

std::size_t Connection::Get(const std::string& more, const std::string& path) {
    const std::string rq = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + more + "\r\n";
    if (Write(rq.data(), rq.size()) != static_cast<long>(rq.size())) Die("write");
    std::string in;
    std::size_t end = std::string::npos, length = 0;
    char buf[16384];
    for (;;) {
        if (end == std::string::npos) {
            end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                if (in.compare(0, 12, "HTTP/1.1 200") != 0) Die("not 200: " + in.substr(0, in.find('\r')));
                const std::size_t at = in.find("Content-Length: ");
                if (at == std::string::npos || at > end) Die("no Content-Length");
                length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
            }
        }
        if (end != std::string::npos && in.size() >= end + 4 + length) return length;
        const long n = Read(buf, sizeof(buf));
        if (n <= 0) Die("connection closed mid-answer");
        in.append(buf, static_cast<std::size_t>(n));
    }
}

long Connection::Write(const char* p, std::size_t n) {
    return ssl_ != nullptr ? SSL_write(ssl_, p, static_cast<int>(n)) : write(h_, p, n);
}

long Connection::Read(char* p, std::size_t n) {
    return ssl_ != nullptr ? SSL_read(ssl_, p, static_cast<int>(n)) : read(h_, p, n);
}

struct Exporter::Child {
    std::unique_ptr<peer::Child> child;
};

Exporter::Exporter(const std::vector<std::string>& args, const std::string& log)
    : port(peer::FreePort()), child_(new Child) {
    std::vector<std::string> argv{BMCEXPORTER_BIN, "--web.listen-address=127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    child_->child = std::make_unique<peer::Child>(argv, std::vector<std::string>{}, log);
    if (!bb::WaitFor(
            [&] {
                return bb::Shell("ss -Hltn 'sport = :" + std::to_string(port) + "'").find("LISTEN") !=
                       std::string::npos;
            },
            20000))
        Die("bmcexporter did not start: " + bb::ReadFile(log));
}

Exporter::~Exporter() = default;

pid_t Exporter::pid() const { return child_->child->pid(); }

IpmiExporter::IpmiExporter(const std::string& simDir, const std::string& collectors) : child_(new Exporter::Child) {
    char dir[] = "/tmp/peer-home.XXXXXX";
    if (mkdtemp(dir) == nullptr) Die("mkdtemp");
    home = dir;
    std::ofstream(home + "/ipmi.yml")
        << "modules:\n  sim:\n    user: \"" << bb::Lines(bb::ReadFile(simDir + "/user")).at(0) << "\"\n    pass: \""
        << bb::ReadFile(simDir + "/password")
        << "\"\n    driver: \"LAN_2_0\"\n    privilege: \"admin\"\n    workaround_flags: [\"opensesspriv\"]\n"
           "    collectors: "
        << collectors << "\n    custom_args:\n      ipmi: [\"--bridge-sensors\"]\n";
    port = peer::FreePort();
    child_->child = std::make_unique<peer::Child>(
        std::vector<std::string>{"prometheus-ipmi-exporter", "--config.file=" + home + "/ipmi.yml",
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port)},
        std::vector<std::string>{"HOME=" + home}, home + "/log");
    if (!peer::WaitHttp(port, Target(bb::Lines(bb::ReadFile(simDir + "/port")).at(0)), 30000))
        Die("ipmi_exporter did not answer");
}

IpmiExporter::~IpmiExporter() = default;

std::string IpmiExporter::Target(const std::string& bmcPort) const {
    return "/ipmi?target=127.0.0.1:" + bmcPort + "&module=sim";
}

void IpmiExporter::Stop() { child_->child.reset(); }

}  // namespace benchweb
