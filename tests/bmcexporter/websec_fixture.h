// The real bmcexporter on a production network's terms, for the tests of
// its web side: the program as a child whose exit status a test reads, a
// GET with curl over TLS and basic auth, and the fixture of a sim, the
// service and a test PKI.
#ifndef VANTIX_TESTS_EXPORTER_WEBSEC_FIXTURE_H
#define VANTIX_TESTS_EXPORTER_WEBSEC_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon_fixture.h"
#include "peer_fixture.h"
#include "vantix_test_paths.h"
#include "web_fixture.h"

namespace websec {

using Clock = std::chrono::steady_clock;

// bmcexporter as a child whose exit status the test reads.
class Exporter {
public:
    Exporter(const std::vector<std::string>& args, const std::string& log) : log_(log) {
        pid_ = fork();
        if (pid_ == 0) {
            const int h = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (h >= 0) {
                dup2(h, 1);
                dup2(h, 2);
            }
            std::vector<char*> argv{const_cast<char*>(BMCEXPORTER_BIN)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(BMCEXPORTER_BIN, argv.data());
            _exit(127);
        }
    }
    ~Exporter() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        if (WaitExit(5000) < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Exporter(const Exporter&) = delete;
    Exporter& operator=(const Exporter&) = delete;
    pid_t pid() const { return pid_; }
    std::string Log() const { return bb::ReadFile(log_); }
    // The exit status once it has ended within ms, else -1.
    int WaitExit(int ms) {
        int status = 0;
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Until it serves (a TCP connection is taken) or ends.
    bool WaitListening(int port, int ms) {
        return bb::WaitFor(
            [&] {
                return bb::Shell("ss -Hltn 'sport = :" + std::to_string(port) + "' 2>/dev/null").find("LISTEN") !=
                       std::string::npos;
            },
            ms);
    }

private:
    std::string log_;
    pid_t pid_ = -1;
};

struct Answer {
    int status = 0;
    std::string headers, body;
};

// One GET with curl: scheme http or https (checked against the test CA),
// credentials "user:password" or "", the client certificate of the PKI
// ("client", "stranger") or "".
// from: the client's own address ("" any), for limits per client.
inline Answer Curl(const webfix::Dir& pki, const std::string& scheme, int port, const std::string& credentials,
                   const std::string& cert = "", const std::string& from = "") {
    const std::string out = pki / "curl.body", head = pki / "curl.head";
    std::string cmd = "curl -s --max-time 20 -o '" + out + "' -D '" + head + "' -w '%{http_code}' ";
    if (!from.empty()) cmd += "--interface " + from + " ";
    if (scheme == "https") cmd += "--cacert '" + pki / "ca.crt" + "' ";
    if (!credentials.empty()) cmd += "-u '" + credentials + "' ";
    if (!cert.empty()) cmd += "--cert '" + pki / (cert + ".crt") + "' --key '" + pki / (cert + ".key") + "' ";
    cmd += scheme + "://127.0.0.1:" + std::to_string(port) + "/metrics";
    Answer a;
    a.status = static_cast<int>(std::strtol(bb::Shell(cmd).c_str(), nullptr, 10));
    a.headers = bb::ReadFile(head);
    a.body = bb::ReadFile(out);
    return a;
}

class ExporterWeb : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki = new webfix::Dir("web-pki");
        webfix::MakePki(*pki);
        hash = new std::string(webfix::Bcrypt("s3cret-pass"));
    }
    static void TearDownTestSuite() {
        delete pki;
        delete hash;
    }

    void SetUp() override {
        unlink(bb::kPipe);
        sim = std::make_unique<bb::Sim>();
        StartService();
    }

    void StartService() {
        daemon = std::make_unique<bb::ForegroundService>();
        ASSERT_TRUE(bb::WaitServed(30000)) << "the daemon did not come up against the sim";
    }

    std::unique_ptr<Exporter> Start(std::vector<std::string> args, int* pPort) {
        *pPort = peer::FreePort();
        args.push_back("--web.listen-address=127.0.0.1:" + std::to_string(*pPort));
        return std::make_unique<Exporter>(args, *pki / "exporter.log");
    }

    inline static webfix::Dir* pki = nullptr;
    inline static std::string* hash = nullptr;
    std::unique_ptr<bb::Sim> sim;
    std::unique_ptr<bb::ForegroundService> daemon;
};

inline size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

inline double IpmiUp(const std::string& body) {
    const std::vector<peer::Sample> up = peer::Select(peer::Parse(body), "ipmi_up", {{"collector", "ipmi"}});
    return up.size() == 1 ? up[0].value : std::nan("");
}

}  // namespace websec

#endif
