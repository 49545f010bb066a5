// bmcexporter on a production network, the real programs in the sandbox:
// the web configuration as a scraper meets it (TLS, basic auth, refusals
// at start), the drop to an unprivileged user and what it means for the
// request pipe, a stop within a second, and a real Prometheus scraping over
// TLS with basic auth and firing a shipped alert.
#include "websec_fixture.h"

namespace {

using namespace websec;

// Each case writes its YAML to web.yml, starts an exporter of its own on it and goes one of two
// ways: with refusal pieces the child must end with status 1 and a message, without them it must
// listen and give each scrape the expected answer. The unique_ptr ends the child at the close of
// each round, before the next one rewrites the file.
TEST_F(ExporterWeb, EachWebConfigurationGivesWhatAUserExpects) {
    const std::string p = pki->path();
    // Status 0 stands for no HTTP answer at all: when the connection or the TLS handshake fails,
    // curl writes 000 for %{http_code}, and Curl turns that into 0. Plain http to the TLS port and
    // a client certificate that is refused are both expected to end so, unlike a wrong password,
    // which gets a real 401.
    struct Scrape {
        const char* scheme;
        std::string credentials;
        int status;
        std::string cert = "";  // none
    };
    // A case fills either scrapes or refusal. An empty refusal is what makes the loop expect a
    // server, so a case meant to be refused needs at least one piece.
    struct Case {
        const char* what;
        std::string yaml;
        mode_t mode;
        std::vector<Scrape> scrapes;            // when it serves
        std::vector<std::string> refusal;       // else pieces of its start-up message
        std::vector<std::string> onEvery = {};  // headers on every answer
        std::string warns = "";                 // once in its log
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
        {"headers of its own, and HTTP/2 asked for",
         webfix::WebYaml(*pki, true, "prom", *hash) +
             "http_server_config:\n  http2: true\n  headers:\n    X-Frame-Options: deny\n"
             "    Strict-Transport-Security: max-age=31536000\n",
         0600,
         {{"https", "prom:s3cret-pass", 200}, {"https", "prom:wrong", 401}},
         {},
         {"X-Frame-Options: deny", "Strict-Transport-Security: max-age=31536000"},
         "http_server_config.http2 (line 7): this server speaks HTTP/1.1"},
        {"a header that would break the answers' framing",
         "http_server_config:\n  headers:\n    Transfer-Encoding: chunked\n",
         0600,
         {},
         {"http_server_config.headers.Transfer-Encoding (line 3)", "frames every answer"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = pki->Write("web.yml", c.yaml, c.mode);
        int port = 0;
        std::unique_ptr<Exporter> exporter = Start({"--web.config.file=" + file}, &port);
        // A refused start must exit by itself: WaitExit gives -1 if the child still runs after 20
        // seconds, which fails the comparison with 1. The log has to name the file as well as the
        // pieces, so that a user knows which configuration to mend.
        if (!c.refusal.empty()) {
            EXPECT_EQ(exporter->WaitExit(20000), 1);
            const std::string log = exporter->Log();
            EXPECT_NE(log.find(file), std::string::npos) << log;
            for (const std::string& piece : c.refusal) EXPECT_NE(log.find(piece), std::string::npos) << log;
            // The password of the plain-text case starts with hunter2, so this line bites there:
            // the message may name the user entry but not repeat its value.
            EXPECT_EQ(log.find("hunter2"), std::string::npos) << "the secret is shown: " << log;
            continue;
        }
        ASSERT_TRUE(exporter->WaitListening(port, 20000)) << exporter->Log();
        if (!c.warns.empty()) {
            EXPECT_EQ(Count(exporter->Log(), c.warns), 1u) << exporter->Log();
        }
        for (const Scrape& s : c.scrapes) {
            SCOPED_TRACE(std::string(s.scheme) + " " + s.credentials + " " + s.cert);
            const Answer a = Curl(*pki, s.scheme, port, s.credentials, s.cert);
            EXPECT_EQ(a.status, s.status) << a.headers;
            // The CRLF ties the match to the end of the header line, so a longer value that merely
            // starts with the expected one fails. The check runs for the 401 as well as the 200,
            // since configured headers belong on refused requests too.
            for (const std::string& h : c.onEvery)
                EXPECT_NE(a.headers.find(h + "\r\n"), std::string::npos) << a.headers;
            if (s.status == 200) {
                EXPECT_EQ(IpmiUp(a.body), 1) << a.body;
            }
            // A 401 has to carry the Basic challenge, and its body may hold no text starting with
            // ipmi_, or sensor data would reach a client that failed to log in.
            if (s.status == 401) {
                EXPECT_NE(a.headers.find("WWW-Authenticate: Basic"), std::string::npos) << a.headers;
                EXPECT_EQ(a.body.find("ipmi_"), std::string::npos) << "no scrape behind a failed login";
            }
        }
    }
}

// The expected statuses fall in two groups: 2 where the command line itself is wrong, such as port
// 70000 or two options that exclude each other, and 1 where the arguments parse but the
// configuration or the system stands in the way, such as a port in use.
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
    // Nothing accepts on this socket. That the port is held and listening is enough to make the
    // exporter's own bind fail in the "address in use" case.
    ASSERT_EQ(listen(hBusy, 1), 0);
    // The Write calls in the table run while the array is built, before the first exporter starts.
    // The configurations therefore need different file names, or the later one would overwrite the
    // earlier.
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
        // The child is built directly and not with Start, which would add a listen address of its
        // own. That would give the cases about bad addresses a second, good one, and turn
        // "systemd's socket, none passed" into the case of two options that exclude each other.
        Exporter exporter(c.args, p + "/refusal.log");
        // A start that wrongly succeeds shows up as -1 after 20 seconds, and one that crashes as
        // 128 plus the signal, 139 for a segmentation fault, so neither can pass for a refusal
        // with 1 or 2.
        EXPECT_EQ(exporter.WaitExit(20000), c.status);
        const std::string log = exporter.Log();
        for (const std::string& piece : c.pieces) EXPECT_NE(log.find(piece), std::string::npos) << log;
        EXPECT_EQ(log.find("Civet"), std::string::npos) << log;
    }
}

// Each exporter gets two listen addresses, one given here and one added by Start. That shows that
// there is one "serving" line per address with the right scheme, while the warning about passwords
// in clear comes once for the process and not once per address.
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
                // WaitListening has looked at one port and says nothing of the log, so the test
                // waits for the text itself. The warning is part of the condition where one is
                // due, because it may be written after the second "serving" line and the log read
                // below would miss it.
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
        // The exact count also covers the cases without a warning: TLS alone, basic auth over TLS
        // and the plain server must all give 0.
        EXPECT_EQ(Count(log, "in clear"), c.fWarns ? 1u : 0u) << log;
    }
}

// The metrics path is moved to /sensors, so the table can show that the landing page links to the
// new path, that the default /metrics is then unknown, and that a trailing slash makes a different
// path.
TEST_F(ExporterWeb, EachPathAndMethodGetsItsAnswer) {
    int port = 0;
    std::unique_ptr<Exporter> exporter = Start({"--web.telemetry-path=/sensors"}, &port);
    ASSERT_TRUE(exporter->WaitListening(port, 20000)) << exporter->Log();
    struct Case {
        // Options and path share one string, and the last space divides them. The path itself must
        // therefore hold no space.
        const char* curl;  // method and path
        int status;
        std::vector<std::string> pieces;  // in the headers and body
        // For the HEAD request the length header must be there while ipmi_up must not, which shows
        // that the answer came without its body.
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
        {"/ipmi?target=10.1.2.3", 400, {"remote targets need a module file: start bmcexporter with --config.file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.curl);
        const std::string target = c.curl;
        // "-X POST /sensors" gives the options "-X POST" and the path "/sensors". "/metrics" has
        // no space, so rfind gives npos and the whole string is the path.
        const size_t slash = target.rfind(' ');
        const std::string options = slash == std::string::npos ? "" : target.substr(0, slash);
        const std::string path = slash == std::string::npos ? target : target.substr(slash + 1);
        // With -i curl prints the headers ahead of the body, so one string serves for the pieces
        // of both. In the --compressed case curl unpacks the body but still shows the
        // Content-Encoding header, which is why the gzip header and readable metrics can be
        // expected together.
        std::string cmd = "curl -s -i --max-time 20 " + options;
        cmd += " 'http://127.0.0.1:" + std::to_string(port) + path + "'";
        const std::string got = bb::Shell(cmd);
        // rfind from position 0 is a test for a prefix: the answer must begin with, say, "HTTP/1.1
        // 405 ", so the same digits further down in a body do not count.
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
        // The listener seen here belongs to the activator. The exporter does not run yet, as the
        // first connection is what starts it.
        ASSERT_TRUE(bb::WaitFor(
            [&] {
                return bb::Shell("ss -Hltn 'sport = :" + std::to_string(port) + "'").find("LISTEN") !=
                       std::string::npos;
            },
            20000));
        // This one request does two jobs: it makes the activator start the exporter, and it waits
        // in the socket's queue until the exporter accepts it. Curl's limit of 20 seconds thus
        // covers the whole start.
        const Answer a = Curl(*pki, "http", port, "");
        EXPECT_EQ(a.status, 200) << bb::ReadFile(log);
        EXPECT_EQ(IpmiUp(a.body), 1) << a.body;
        // The exporter inherits the activator's output, so its start line lands in the same log.
        // It must name the port of the socket it was handed, since no address was given on its
        // command line.
        EXPECT_NE(bb::ReadFile(log).find("serving /metrics on http://127.0.0.1:" + std::to_string(port)),
                  std::string::npos)
            << bb::ReadFile(log);
    }
}

// Series names and labels, without the HTTP server's own and the timing.
std::set<std::string> SeriesKeys(const std::string& body) {
    // Values are left out because the two exporters compared are scraped at different moments. A
    // key looks like "ipmi_up collector=ipmi", with the labels in the order Parse gives them.
    // Being a set, it ignores the order of the series and folds repeated ones into one.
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
    // The colon keeps a field from matching a longer name that starts the same way. What comes
    // back still has the tab after the colon, so callers compare with "\t" in front. A missing
    // field gives "(none)", which equals none of the values expected below and so fails the check.
    for (const std::string& line : bb::Lines(status))
        if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
    return "(none)";
}

// An exporter that stays root serves as the reference for the one under --user nobody. The steps
// on the service go from mild to fatal: first a restart that keeps the FIFO, which the
// unprivileged exporter must survive, then a new FIFO, which ends it. That step has to come last,
// as there is nothing left to scrape over TLS afterwards.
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

    // Each id command ends its output with a newline, so the joined text splits into two lines:
    // ids[0] is the user, ids[1] the group.
    const std::string nobody = bb::Shell("id -u nobody") + bb::Shell("id -g nobody");
    const std::vector<std::string> ids = bb::Lines(nobody);
    ASSERT_EQ(ids.size(), 2u);
    // On Linux the kernel keeps user, groups and capabilities per thread, so looking at the
    // process alone could miss a thread that stayed root. The task folder has one entry for each
    // thread.
    const std::string tasks = bb::Shell("ls /proc/" + std::to_string(exporter->pid()) + "/task");
    ASSERT_GT(bb::Lines(tasks).size(), 1u) << "the server's threads run";
    for (const std::string& tid : bb::Lines(tasks)) {
        SCOPED_TRACE("thread " + tid);
        const std::string status =
            bb::ReadFile("/proc/" + std::to_string(exporter->pid()) + "/task/" + tid + "/status");
        // The four numbers are the real, effective, saved and filesystem ids. All must be
        // nobody's: a saved id of 0 would let the process become root again.
        EXPECT_EQ(StatusField(status, "Uid"), "\t" + ids[0] + "\t" + ids[0] + "\t" + ids[0] + "\t" + ids[0]);
        EXPECT_EQ(StatusField(status, "Gid"), "\t" + ids[1] + "\t" + ids[1] + "\t" + ids[1] + "\t" + ids[1]);
        EXPECT_EQ(bb::Shell("printf '%s' '" + StatusField(status, "Groups") + "' | tr -d ' \\t'"), "")
            << "no supplementary group";
        for (const char* cap : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
            EXPECT_EQ(StatusField(status, cap), "\t0000000000000000") << cap;
    }
    // Its reply FIFOs are its own.
    for (const std::string& dir : bb::Lines(bb::Shell("ls -d /tmp/bmc.* 2>/dev/null"))) {
        // Folders owned by root are passed over, since the root exporter runs beside this one and
        // may have its own. One that vanishes between ls and stat is passed over too.
        struct stat st;
        if (stat(dir.c_str(), &st) == 0 && st.st_uid != 0) {
            EXPECT_EQ(std::to_string(st.st_uid), ids[0]) << dir;
            EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
        }
    }

    // The service restarted on the same FIFO: scrapes go on.
    daemon.reset();
    // With the service gone the scrape itself must still succeed and report ipmi_up 0. If there
    // were no answer, IpmiUp would give NaN, which does not equal 0, so the check tells the two
    // apart.
    EXPECT_EQ(IpmiUp(Curl(*pki, "https", port, "prom:s3cret-pass").body), 0) << "no service";
    StartService();
    EXPECT_EQ(IpmiUp(Curl(*pki, "https", port, "prom:s3cret-pass").body), 1) << "the service is back";

    // The FIFO made anew: the exporter cannot open it and says so.
    daemon.reset();
    // The pipe is removed while no service runs, so the next one has to make a new FIFO. The
    // exporter's descriptor still refers to the old one, although the path is the same.
    ASSERT_EQ(unlink(bb::kPipe), 0);
    StartService();
    EXPECT_EQ(exporter->WaitExit(20000), 1);
    EXPECT_NE(exporter->Log().find("was made anew"), std::string::npos) << exporter->Log();
    // Root's exporter opens the pipe by path each time and goes on.
    EXPECT_EQ(IpmiUp(peer::Get(rootPort, "/metrics").body), 1);
}

// Under --user every reload reads the module file and its pass_files as
// that user: a start whose reloads could not read them is refused with the
// commands that let them, and once those are run it serves and reloads.
TEST_F(ExporterWeb, UnprivilegedReloadsReadTheFilesAsTheUserOrTheStartSaysWhatLetsThem) {
    char tmpl[] = "/tmp/remote.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string modules = dir + "/remote.yml", password = dir + "/bmc.pass";
    const std::string nogroup = bb::Lines(bb::Shell("id -gn nobody")).at(0);
    const gid_t gid = static_cast<gid_t>(std::stoul(bb::Shell("id -g nobody")));
    // In each case one step on the way to the files is shut for nobody and the others are open, so
    // the message has a single file and a single remedy to name. The fix is compared as text and
    // then run.
    struct Case {
        const char* what;
        mode_t dirMode;
        mode_t modulesMode;
        gid_t modulesGroup;
        mode_t passMode;
        gid_t passGroup;
        std::string file;  // the one the start names, and what lets nobody read it
        std::string fix;
    } cases[] = {
        {"a folder it cannot enter", 0700, 0640, gid, 0640, gid, modules, "chmod o+x " + dir},
        {"a module file of root's group", 0755, 0600, 0, 0640, gid, modules,
         "chgrp " + nogroup + " " + modules + " && chmod g+r " + modules},
        {"a module file its group may not read", 0755, 0600, gid, 0640, gid, modules, "chmod g+r " + modules},
        {"a pass_file of root's", 0750, 0640, gid, 0600, 0, password,
         "chgrp " + nogroup + " " + password + " && chmod g+r " + password},
    };
    const std::string reload = "curl -s -X POST http://127.0.0.1:%d/-/reload";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Writing to a file that exists keeps its owner and mode, and the previous round's fix has
        // changed those. All three owners and modes are therefore set afresh below. Each stream is
        // a temporary, closed and flushed at the end of its statement.
        std::ofstream(modules) << "modules:\n  m:\n    user: monitor\n    pass_file: bmc.pass\n";
        std::ofstream(password) << "s3cret\n";
        // The folder gets nobody's group in the 0750 case alone, where group access is what lets
        // nobody in. With 0755 the bits for others do that, and with 0700 nothing does, which is
        // the point of the first case.
        ASSERT_EQ(chown(dir.c_str(), 0, c.dirMode == 0750 ? gid : 0), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.dirMode), 0);
        ASSERT_EQ(chown(modules.c_str(), 0, c.modulesGroup), 0);
        ASSERT_EQ(chmod(modules.c_str(), c.modulesMode), 0);
        ASSERT_EQ(chown(password.c_str(), 0, c.passGroup), 0);
        ASSERT_EQ(chmod(password.c_str(), c.passMode), 0);
        int port = 0;
        const std::vector<std::string> args = {"--config.file=" + modules, "--user=nobody"};
        std::unique_ptr<Exporter> refused = Start(args, &port);
        EXPECT_EQ(refused->WaitExit(20000), 1);
        // The match runs through the closing quote and the newline, so the fix must be the last
        // thing in the message: a further command after it would fail the test.
        EXPECT_NE(refused->Log().find("--user nobody cannot read " + c.file +
                                      " (Permission denied), which every reload (SIGHUP, POST /-/reload) reads "
                                      "again as that user: " +
                                      c.fix + "\"\n"),
                  std::string::npos)
            << refused->Log();
        // What it said, as an operator pastes it.
        ASSERT_EQ(bb::Shell(c.fix + " && echo mended"), "mended\n");
        std::unique_ptr<Exporter> mended = Start(args, &port);
        ASSERT_TRUE(mended->WaitListening(port, 20000)) << mended->Log();
        char cmd[128];
        std::snprintf(cmd, sizeof(cmd), reload.c_str(), port);
        // A start that works is not enough, as the reload is what runs with nobody's rights. The
        // count of 1 is the single module m written above.
        EXPECT_EQ(bb::Shell(cmd), "read the module file again: 1 module\n") << mended->Log();
    }
    bb::Shell("rm -rf " + dir);
}

TEST_F(ExporterWeb, StopsWithinASecondMidScrape) {
    // A service that takes questions and never answers: each would wait
    // the whole --bmccache.timeout.
    daemon.reset();
    // Opening a FIFO for both reading and writing does not wait for a partner on Linux, and it
    // leaves a reader in place so the exporter's questions are accepted. O_NONBLOCK lets the drain
    // below end on an empty pipe, and O_CLOEXEC keeps the exporter from inheriting this end.
    const int hHung = open(bb::kPipe, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(hHung, 0);
    const std::string fifosBefore = bb::Shell("ls -d /tmp/bmc.* 2>/dev/null");
    struct Case {
        const char* what;
        bool fSecure;
    } cases[] = {{"plain HTTP, root", false}, {"TLS and basic auth, unprivileged", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both timeouts are far above the one second allowed, so a quick exit can come from the
        // signal alone and not from a question that ran out of time.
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
        // Bytes in the pipe prove that the scrape is under way before the signal is sent. This
        // must stay an EXPECT: an ASSERT would return with the scraper thread not yet joined, and
        // destroying a joinable std::thread ends the whole test program.
        EXPECT_TRUE(bb::WaitFor([&] { return ioctl(hHung, FIONREAD, &cbQueued) == 0 && cbQueued > 0; }, 20000));
        const auto start = Clock::now();
        kill(exporter->pid(), SIGTERM);
        // Status 0 means the exporter handled SIGTERM and left in order. Had the signal killed it,
        // WaitExit would give 143, which is 128 plus 15.
        EXPECT_EQ(exporter->WaitExit(10000), 0) << exporter->Log();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
        scraper.join();
        char drain[4096];
        // The unanswered question has to go, or the next case would find bytes queued at once and
        // send its signal before its own scrape had begun.
        while (read(hHung, drain, sizeof(drain)) > 0) {}
    }
    close(hHung);
    EXPECT_EQ(bb::Shell("ls -d /tmp/bmc.* 2>/dev/null"), fifosBefore) << "reply FIFOs left behind";
}

// /api/v1/alerts of a Prometheus: whether alertname is firing for a sensor.
bool Firing(int promPort, const std::string& alertname, const std::string& sensor, std::string* pBody) {
    *pBody = peer::Get(promPort, "/api/v1/alerts", 2000).body;
    // The pattern walks through one alert of the JSON: its labels object with the alertname, then
    // the annotations object, then the state. The classes that exclude braces keep it from pairing
    // the name of one alert with the state of another.
    const std::regex alert("\\{\"labels\":\\{[^}]*\"alertname\":\"" + alertname +
                           "\"[^}]*\\}[^{]*\\{[^}]*\\}[^}]*\"state\":\"firing\"");
    std::smatch m;
    // The sensor is sought in the matched text and not in the whole body, so the same sensor in
    // some other alert does not count.
    return std::regex_search(*pBody, m, alert) && m.str().find("\"name\":\"" + sensor + "\"") != std::string::npos;
}

TEST_F(ExporterWeb, PrometheusScrapesOverTlsWithBasicAuthAndFiresAShippedRule) {
    int port = 0;
    const std::string config = pki->Write("web.yml", webfix::WebYaml(*pki, true, "prom", *hash), 0600);
    std::unique_ptr<Exporter> exporter = Start({"--web.config.file=" + config, "--user=nobody"}, &port);
    ASSERT_TRUE(exporter->WaitListening(port, 20000)) << exporter->Log();

    webfix::Dir dir("prometheus");
    const std::string password = pki->Write("prom.password", "s3cret-pass", 0600);
    peer::Prometheus prometheus(
        dir.path(),
        "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nrule_files: ['" + std::string(RULES_FILE) +
            "']\nscrape_configs:\n  - job_name: bmc\n    scheme: https\n    tls_config:\n      ca_file: " +
            pki->path() + "/ca.crt\n    basic_auth:\n      username: prom\n      password_file: " + password +
            "\n    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(port) + "']\n");
    const int promPort = prometheus.port();
    // Scraped, authenticated and over TLS: the target is up with its sensors.
    const std::string query = "/api/v1/query?query=ipmi_temperature_celsius%7Bname%3D%22CPU%20Temp%22%7D";
    ASSERT_TRUE(
        bb::WaitFor([&] { return peer::Get(promPort, query, 2000).body.find("\"45\"") != std::string::npos; }, 60000))
        << prometheus.Log() << peer::Get(promPort, "/api/v1/targets", 2000).body;
    std::string alerts;
    // The alert must be quiet at 45 degrees, or its firing later would not show that the raised
    // reading caused it.
    EXPECT_FALSE(Firing(promPort, "IpmiTemperatureCritical", "CPU Temp", &alerts)) << alerts;

    // Above its upper critical threshold of 90.
    sim->Console("sensor_set_value 0x20 0x00 0x01 0x5f 0x00");
    // 0x5f is 95 in decimal, above the threshold of 90. The wait is long because a scrape has to
    // pick up the new value and a rule evaluation has to follow before the state can change.
    EXPECT_TRUE(bb::WaitFor([&] { return Firing(promPort, "IpmiTemperatureCritical", "CPU Temp", &alerts); }, 60000))
        << alerts;
    // Each poll of Firing refills alerts, so this reads the answer in which the alert was found
    // firing. The text must name the sensor and the scraped address, which shows that the rule's
    // template was filled from the labels of this target.
    EXPECT_NE(alerts.find("Temperature sensor CPU Temp on 127.0.0.1:" + std::to_string(port) + " is critical"),
              std::string::npos)
        << alerts;
    prometheus.Stop();
}

}  // namespace
