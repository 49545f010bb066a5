// bmcexporter on a production network, the real programs in the sandbox:
// the web configuration as a scraper meets it (TLS, basic auth, refusals
// at start), the drop to an unprivileged user and what it means for the
// request pipe, a stop within a second, and a real Prometheus scraping over
// TLS with basic auth and firing a shipped alert.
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

namespace {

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
Answer Curl(const webfix::Dir& pki, const std::string& scheme, int port, const std::string& credentials,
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

    static webfix::Dir* pki;
    static std::string* hash;
    std::unique_ptr<bb::Sim> sim;
    std::unique_ptr<bb::ForegroundService> daemon;
};
webfix::Dir* ExporterWeb::pki = nullptr;
std::string* ExporterWeb::hash = nullptr;

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

double IpmiUp(const std::string& body) {
    const std::vector<peer::Sample> up = peer::Select(peer::Parse(body), "ipmi_up", {{"collector", "ipmi"}});
    return up.size() == 1 ? up[0].value : std::nan("");
}

TEST_F(ExporterWeb, EachWebConfigurationGivesWhatAUserExpects) {
    const std::string p = pki->path();
    struct Scrape {
        const char* scheme;
        std::string credentials;
        int status;
        std::string cert = "";  // none
    };
    struct Case {
        const char* what;
        std::string yaml;
        mode_t mode;
        std::vector<Scrape> scrapes;       // when it serves
        std::vector<std::string> refusal;  // else pieces of its start-up message
    } cases[] = {
        {"valid TLS", webfix::WebYaml(*pki, true), 0600, {{"https", "", 200}, {"http", "", 0}}, {}},
        {"valid basic auth",
         webfix::WebYaml(*pki, false, "prom", *hash),
         0600,
         {{"http", "prom:s3cret-pass", 200},
          {"http", "", 401},
          {"http", "prom:wrong", 401},
          {"http", "eve:s3cret-pass", 401}},
         {}},
        {"both",
         webfix::WebYaml(*pki, true, "prom", *hash),
         0644,
         {{"https", "prom:s3cret-pass", 200}, {"https", "prom:wrong", 401}, {"https", "", 401}},
         {}},
        {"client certificates required and verified",
         webfix::WebYaml(*pki, true) + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " + p +
             "/ca.crt\n",
         0600,
         {{"https", "", 200, "client"}, {"https", "", 0, ""}, {"https", "", 0, "stranger"}},
         {}},
        {"plain-text password",
         "basic_auth_users:\n  prom: hunter2-plain\n",
         0600,
         {},
         {"basic_auth_users.prom", "not a bcrypt hash"}},
        {"missing key file",
         "tls_server_config:\n  cert_file: " + p + "/server.crt\n  key_file: " + p + "/gone.key\n",
         0600,
         {},
         {"tls_server_config.key_file", "No such file or directory"}},
        {"certificate and key that do not match",
         "tls_server_config:\n  cert_file: " + p + "/server.crt\n  key_file: " + p + "/other.key\n",
         0600,
         {},
         {"tls_server_config.key_file", "not the private key"}},
        {"mode 0666 file", webfix::WebYaml(*pki, true), 0666, {}, {"mode 0666"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = pki->Write("web.yml", c.yaml, c.mode);
        int port = 0;
        std::unique_ptr<Exporter> exporter = Start({"--web.config.file=" + file}, &port);
        if (!c.refusal.empty()) {
            EXPECT_EQ(exporter->WaitExit(20000), 1);
            const std::string log = exporter->Log();
            EXPECT_NE(log.find(file), std::string::npos) << log;
            for (const std::string& piece : c.refusal) EXPECT_NE(log.find(piece), std::string::npos) << log;
            EXPECT_EQ(log.find("hunter2"), std::string::npos) << "the secret is shown: " << log;
            continue;
        }
        ASSERT_TRUE(exporter->WaitListening(port, 20000)) << exporter->Log();
        for (const Scrape& s : c.scrapes) {
            SCOPED_TRACE(std::string(s.scheme) + " " + s.credentials + " " + s.cert);
            const Answer a = Curl(*pki, s.scheme, port, s.credentials, s.cert);
            EXPECT_EQ(a.status, s.status) << a.headers;
            if (s.status == 200) {
                EXPECT_EQ(IpmiUp(a.body), 1) << a.body;
            }
            if (s.status == 401) {
                EXPECT_NE(a.headers.find("WWW-Authenticate: Basic"), std::string::npos) << a.headers;
                EXPECT_EQ(a.body.find("ipmi_"), std::string::npos) << "no scrape behind a failed login";
            }
        }
    }
}

TEST_F(ExporterWeb, EachStartThatCannotServeIsRefusedInWords) {
    const std::string& p = pki->path();
    const int busy = peer::FreePort();
    // Someone else's listener on busy, closed when the test ends.
    struct Held {
        int h;
        ~Held() { close(h); }
    } busyListener{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    const int hBusy = busyListener.h;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(busy));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(bind(hBusy, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(hBusy, 1), 0);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> pieces;
    } cases[] = {
        {"tls_server_config of nothing",
         {"--web.config.file=" + pki->Write("empty-tls.yml", "tls_server_config: {}\n", 0600)},
         1,
         {"empty-tls.yml", "cert_file and key_file missing"}},
        {"tls_server_config with a version alone",
         {"--web.config.file=" + pki->Write("version-tls.yml", "tls_server_config:\n  min_version: TLS13\n", 0600)},
         1,
         {"version-tls.yml", "cert_file and key_file missing"}},
        {"address in use", {"--web.listen-address=127.0.0.1:" + std::to_string(busy)}, 1, {"is in use"}},
        {"host that does not resolve",
         {"--web.listen-address=no-such-host.invalid:9291"},
         1,
         {"no-such-host.invalid", "does not resolve"}},
        {"port outside the range", {"--web.listen-address=:70000"}, 2, {"70000", "outside 1-65535"}},
        {"port zero", {"--web.listen-address=127.0.0.1:0"}, 2, {"outside 1-65535"}},
        {"privileged port after the drop",
         {"--web.listen-address=127.0.0.1:80", "--user=nobody"},
         1,
         {"below 1024", "--user", "bmcexporter.socket"}},
        {"systemd's socket, none passed", {"--web.systemd-socket"}, 1, {"systemd passed no socket"}},
        {"systemd's socket and an address",
         {"--web.systemd-socket", "--web.listen-address=:9291"},
         2,
         {"--web.systemd-socket", "--web.listen-address"}},
        {"a count that is not one", {"--web.max-requests=-1"}, 2, {"--web.max-requests"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Exporter exporter(c.args, p + "/refusal.log");
        EXPECT_EQ(exporter.WaitExit(20000), c.status);
        const std::string log = exporter.Log();
        for (const std::string& piece : c.pieces) EXPECT_NE(log.find(piece), std::string::npos) << log;
        EXPECT_EQ(log.find("Civet"), std::string::npos) << log;
    }
}

TEST_F(ExporterWeb, TheStartLineSaysTheSchemeAndWarnsOfPasswordsInClear) {
    struct Case {
        const char* what;
        std::string yaml;
        const char* scheme;
        bool fWarns;
    } cases[] = {
        {"plain", "", "http://", false},
        {"TLS", webfix::WebYaml(*pki, true), "https://", false},
        {"basic auth without TLS", webfix::WebYaml(*pki, false, "prom", *hash), "http://", true},
        {"basic auth over TLS", webfix::WebYaml(*pki, true, "prom", *hash), "https://", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int port = 0, second = peer::FreePort();
        std::vector<std::string> args = {"--web.listen-address=127.0.0.1:" + std::to_string(second)};
        if (!c.yaml.empty()) args.push_back("--web.config.file=" + pki->Write("web.yml", c.yaml, 0600));
        std::unique_ptr<Exporter> exporter = Start(args, &port);
        ASSERT_TRUE(exporter->WaitListening(port, 20000)) << exporter->Log();
        // Its word comes once both listen.
        ASSERT_TRUE(bb::WaitFor(
            [&] {
                const std::string log = exporter->Log();
                return Count(log, "serving") == 2 && (!c.fWarns || Count(log, "in clear") != 0);
            },
            20000))
            << exporter->Log();
        const std::string log = exporter->Log();
        for (int at : {port, second}) {
            EXPECT_NE(log.find("serving /metrics on " + std::string(c.scheme) + "127.0.0.1:" + std::to_string(at)),
                      std::string::npos)
                << log;
        }
        EXPECT_EQ(Count(log, "in clear"), c.fWarns ? 1u : 0u) << log;
    }
}

TEST_F(ExporterWeb, EachPathAndMethodGetsItsAnswer) {
    int port = 0;
    std::unique_ptr<Exporter> exporter = Start({"--web.telemetry-path=/sensors"}, &port);
    ASSERT_TRUE(exporter->WaitListening(port, 20000)) << exporter->Log();
    struct Case {
        const char* curl;  // method and path
        int status;
        std::vector<std::string> pieces;  // in the headers and body
        std::vector<std::string> absent = {};
    } cases[] = {
        {"/", 200, {"text/html", "href=\"/sensors\""}},
        {"/sensors", 200, {"text/plain; version=0.0.4", "ipmi_up{collector=\"ipmi\"} 1"}},
        {"-I /sensors", 200, {"Content-Length: "}, {"ipmi_up"}},
        {"--compressed /sensors", 200, {"Content-Encoding: gzip", "ipmi_up{collector=\"ipmi\"} 1"}},
        {"-X POST /sensors", 405, {"Allow: GET, HEAD"}},
        {"-X DELETE /", 405, {"Allow: GET, HEAD"}},
        {"/metrics", 404, {}},
        {"/sensors/", 404, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.curl);
        const std::string target = c.curl;
        const size_t slash = target.rfind(' ');
        const std::string options = slash == std::string::npos ? "" : target.substr(0, slash);
        const std::string path = slash == std::string::npos ? target : target.substr(slash + 1);
        std::string cmd = "curl -s -i --max-time 20 " + options;
        cmd += " 'http://127.0.0.1:" + std::to_string(port) + path + "'";
        const std::string got = bb::Shell(cmd);
        EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << got.substr(0, 300);
        for (const std::string& piece : c.pieces) EXPECT_NE(got.find(piece), std::string::npos) << got;
        for (const std::string& piece : c.absent) EXPECT_EQ(got.find(piece), std::string::npos) << got;
    }
}

TEST_F(ExporterWeb, ServesTheSocketsSystemdPasses) {
    // As a socket unit starts it: the port held by the activator, which
    // starts the exporter with it on the first connection.
    struct Case {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {{"--web.systemd-socket", {"--web.systemd-socket"}}, {"the service's own command line", {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int port = peer::FreePort();
        std::vector<std::string> argv = {"systemd-socket-activate", "-l", "127.0.0.1:" + std::to_string(port),
                                         BMCEXPORTER_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const std::string log = *pki / "activated.log";
        peer::Child activator(argv, {}, log);
        ASSERT_TRUE(bb::WaitFor(
            [&] {
                return bb::Shell("ss -Hltn 'sport = :" + std::to_string(port) + "'").find("LISTEN") !=
                       std::string::npos;
            },
            20000));
        const Answer a = Curl(*pki, "http", port, "");
        EXPECT_EQ(a.status, 200) << bb::ReadFile(log);
        EXPECT_EQ(IpmiUp(a.body), 1) << a.body;
        EXPECT_NE(bb::ReadFile(log).find("serving /metrics on http://127.0.0.1:" + std::to_string(port)),
                  std::string::npos)
            << bb::ReadFile(log);
    }
}

// Series names and labels, without the HTTP server's own and the timing.
std::set<std::string> SeriesKeys(const std::string& body) {
    std::set<std::string> keys;
    for (const peer::Sample& s : peer::Parse(body)) {
        if (s.name.rfind("exposer_", 0) == 0 || s.name == "ipmi_scrape_duration_seconds") continue;
        std::string key = s.name;
        for (const auto& l : s.labels) key += " " + l.first + "=" + l.second;
        keys.insert(key);
    }
    return keys;
}

// The named field of a /proc status file ("Uid:\t65534\t65534...").
std::string StatusField(const std::string& status, const std::string& field) {
    for (const std::string& line : bb::Lines(status))
        if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
    return "(none)";
}

TEST_F(ExporterWeb, UnprivilegedForEveryThreadAndTheServiceReachedThroughTheHeldPipe) {
    int rootPort = 0, port = 0;
    std::unique_ptr<Exporter> asRoot = Start({}, &rootPort);
    ASSERT_TRUE(asRoot->WaitListening(rootPort, 20000)) << asRoot->Log();
    const std::string config = pki->Write("web.yml", webfix::WebYaml(*pki, true, "prom", *hash), 0600);
    std::unique_ptr<Exporter> exporter = Start({"--web.config.file=" + config, "--user", "nobody"}, &port);
    ASSERT_TRUE(exporter->WaitListening(port, 20000)) << exporter->Log();

    const Answer a = Curl(*pki, "https", port, "prom:s3cret-pass");
    ASSERT_EQ(a.status, 200);
    const std::set<std::string> expected = SeriesKeys(peer::Get(rootPort, "/metrics").body);
    EXPECT_EQ(SeriesKeys(a.body), expected) << "every series, as root's exporter gives them";
    EXPECT_EQ(IpmiUp(a.body), 1);

    const std::string nobody = bb::Shell("id -u nobody") + bb::Shell("id -g nobody");
    const std::vector<std::string> ids = bb::Lines(nobody);
    ASSERT_EQ(ids.size(), 2u);
    const std::string tasks = bb::Shell("ls /proc/" + std::to_string(exporter->pid()) + "/task");
    ASSERT_GT(bb::Lines(tasks).size(), 1u) << "the server's threads run";
    for (const std::string& tid : bb::Lines(tasks)) {
        SCOPED_TRACE("thread " + tid);
        const std::string status =
            bb::ReadFile("/proc/" + std::to_string(exporter->pid()) + "/task/" + tid + "/status");
        EXPECT_EQ(StatusField(status, "Uid"), "\t" + ids[0] + "\t" + ids[0] + "\t" + ids[0] + "\t" + ids[0]);
        EXPECT_EQ(StatusField(status, "Gid"), "\t" + ids[1] + "\t" + ids[1] + "\t" + ids[1] + "\t" + ids[1]);
        EXPECT_EQ(bb::Shell("printf '%s' '" + StatusField(status, "Groups") + "' | tr -d ' \\t'"), "")
            << "no supplementary group";
        for (const char* cap : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
            EXPECT_EQ(StatusField(status, cap), "\t0000000000000000") << cap;
    }
    // Its reply FIFOs are its own.
    for (const std::string& dir : bb::Lines(bb::Shell("ls -d /tmp/bmc.* 2>/dev/null"))) {
        struct stat st;
        if (stat(dir.c_str(), &st) == 0 && st.st_uid != 0) {
            EXPECT_EQ(std::to_string(st.st_uid), ids[0]) << dir;
            EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
        }
    }

    // The service restarted on the same FIFO: scrapes go on.
    daemon.reset();
    EXPECT_EQ(IpmiUp(Curl(*pki, "https", port, "prom:s3cret-pass").body), 0) << "no service";
    StartService();
    EXPECT_EQ(IpmiUp(Curl(*pki, "https", port, "prom:s3cret-pass").body), 1) << "the service is back";

    // The FIFO made anew: the exporter cannot open it and says so.
    daemon.reset();
    ASSERT_EQ(unlink(bb::kPipe), 0);
    StartService();
    EXPECT_EQ(exporter->WaitExit(20000), 1);
    EXPECT_NE(exporter->Log().find("was made anew"), std::string::npos) << exporter->Log();
    // Root's exporter opens the pipe by path each time and goes on.
    EXPECT_EQ(IpmiUp(peer::Get(rootPort, "/metrics").body), 1);
}

TEST_F(ExporterWeb, StopsWithinASecondMidScrape) {
    // A service that takes questions and never answers: each would wait
    // the whole --bmccache.timeout.
    daemon.reset();
    const int hHung = open(bb::kPipe, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(hHung, 0);
    const std::string fifosBefore = bb::Shell("ls -d /tmp/bmc.* 2>/dev/null");
    struct Case {
        const char* what;
        bool fSecure;
    } cases[] = {{"plain HTTP, root", false}, {"TLS and basic auth, unprivileged", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--bmccache.timeout=30s", "--scrape.timeout=60s"};
        if (c.fSecure) {
            args.push_back("--web.config.file=" +
                           pki->Write("web.yml", webfix::WebYaml(*pki, true, "prom", *hash), 0600));
            args.push_back("--user=nobody");
        }
        int port = 0;
        std::unique_ptr<Exporter> exporter = Start(args, &port);
        ASSERT_TRUE(exporter->WaitListening(port, 20000)) << exporter->Log();
        std::thread scraper(
            [&] { Curl(*pki, c.fSecure ? "https" : "http", port, c.fSecure ? "prom:s3cret-pass" : ""); });
        // Mid-scrape: its first question waits in the pipe.
        int cbQueued = 0;
        EXPECT_TRUE(bb::WaitFor([&] { return ioctl(hHung, FIONREAD, &cbQueued) == 0 && cbQueued > 0; }, 20000));
        const auto start = Clock::now();
        kill(exporter->pid(), SIGTERM);
        EXPECT_EQ(exporter->WaitExit(10000), 0) << exporter->Log();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
        scraper.join();
        char drain[4096];
        while (read(hHung, drain, sizeof(drain)) > 0) {}
    }
    close(hHung);
    EXPECT_EQ(bb::Shell("ls -d /tmp/bmc.* 2>/dev/null"), fifosBefore) << "reply FIFOs left behind";
}

// /api/v1/alerts of a Prometheus: whether alertname is firing for a sensor.
bool Firing(int promPort, const std::string& alertname, const std::string& sensor, std::string* pBody) {
    *pBody = peer::Get(promPort, "/api/v1/alerts", 2000).body;
    const std::regex alert("\\{\"labels\":\\{[^}]*\"alertname\":\"" + alertname +
                           "\"[^}]*\\}[^{]*\\{[^}]*\\}[^}]*\"state\":\"firing\"");
    std::smatch m;
    return std::regex_search(*pBody, m, alert) && m.str().find("\"name\":\"" + sensor + "\"") != std::string::npos;
}

TEST_F(ExporterWeb, PrometheusScrapesOverTlsWithBasicAuthAndFiresAShippedRule) {
    int port = 0;
    const std::string config = pki->Write("web.yml", webfix::WebYaml(*pki, true, "prom", *hash), 0600);
    std::unique_ptr<Exporter> exporter = Start({"--web.config.file=" + config, "--user=nobody"}, &port);
    ASSERT_TRUE(exporter->WaitListening(port, 20000)) << exporter->Log();

    webfix::Dir dir("prometheus");
    const std::string password = pki->Write("prom.password", "s3cret-pass", 0600);
    std::ofstream(dir / "prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
           "rule_files: ['"
        << RULES_FILE
        << "']\n"
           "scrape_configs:\n  - job_name: bmc\n    scheme: https\n    tls_config:\n      ca_file: "
        << pki->path() << "/ca.crt\n    basic_auth:\n      username: prom\n      password_file: " << password
        << "\n    static_configs:\n      - targets: ['127.0.0.1:" << port << "']\n";
    const int promPort = peer::FreePort();
    peer::Child prometheus(
        {"prometheus", "--config.file=" + dir / "prometheus.yml", "--storage.tsdb.path=" + dir / "data",
         "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
        {}, dir / "log");
    // Scraped, authenticated and over TLS: the target is up with its sensors.
    const std::string query = "/api/v1/query?query=ipmi_temperature_celsius%7Bname%3D%22CPU%20Temp%22%7D";
    ASSERT_TRUE(
        bb::WaitFor([&] { return peer::Get(promPort, query, 2000).body.find("\"45\"") != std::string::npos; }, 60000))
        << bb::ReadFile(dir / "log") << peer::Get(promPort, "/api/v1/targets", 2000).body;
    std::string alerts;
    EXPECT_FALSE(Firing(promPort, "IpmiTemperatureCritical", "CPU Temp", &alerts)) << alerts;

    // Above its upper critical threshold of 90.
    sim->Console("sensor_set_value 0x20 0x00 0x01 0x5f 0x00");
    EXPECT_TRUE(bb::WaitFor([&] { return Firing(promPort, "IpmiTemperatureCritical", "CPU Temp", &alerts); }, 60000))
        << alerts;
    EXPECT_NE(alerts.find("Temperature sensor CPU Temp on 127.0.0.1:" + std::to_string(port) + " is critical"),
              std::string::npos)
        << alerts;
    prometheus.Stop();
}

// ---- Clients that mean harm, each beside a real scrape.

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
    std::unique_ptr<Exporter> exporter = Start({"--bmccache.timeout=1s", "--scrape.timeout=1s"}, &port);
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
