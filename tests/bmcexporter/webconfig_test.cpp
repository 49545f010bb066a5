// The web configuration as an operator writes it, the TLS context made from
// it, basic auth and the privilege drop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "privsep.h"
#include "tls.h"
#include "web_fixture.h"
#include "webconfig.h"

namespace {

using bmcexport::LoadWebConfig;
using bmcexport::TlsContext;
using bmcexport::WebConfig;

class WebConfigTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki = new webfix::Dir("webconfig-pki");
        webfix::MakePki(*pki);
        hash = new std::string(webfix::Bcrypt("s3cret-pass"));
    }
    static void TearDownTestSuite() {
        // Deleting the directory object also removes the files on disk, so no test may use a path
        // from it after this.
        delete pki;
        delete hash;
    }
    static webfix::Dir* pki;
    static std::string* hash;
};
webfix::Dir* WebConfigTest::pki = nullptr;
std::string* WebConfigTest::hash = nullptr;

// What starting with the file gives: "" when it would serve, else the
// message; the TLS context is made as at start.
std::string StartWith(const std::string& path, WebConfig* config) {
    // Loading comes first, as the context is made from the loaded configuration. Faults in the
    // YAML, the mode or the keys are expected from either step, and the caller sees one message
    // whichever step refused.
    std::string why;
    if (!LoadWebConfig(path, config, &why)) return why;
    // The context itself is not kept; what counts is whether it can be made.
    if (config->fTls && !TlsContext::Make(*config, &why)) return why;
    return "";
}

TEST_F(WebConfigTest, EachConfigurationStartsOrIsRefusedWithItsReason) {
    const std::string& p = pki->path();
    struct Case {
        const char* what;
        std::string yaml;
        mode_t mode;
        std::string want;  // "" starts; else every piece, separated by '|', is in the message
        // This and the number of users are compared only for cases that start.
        bool fTls;
        size_t nUsers;
    } cases[] = {
        {"empty file: plain HTTP", "", 0600, "", false, 0},
        {"valid TLS", webfix::WebYaml(*pki, true), 0600, "", true, 0},
        {"valid basic auth", webfix::WebYaml(*pki, false, "prom", *hash), 0644, "", false, 1},
        {"both", webfix::WebYaml(*pki, true, "prom", *hash), 0640, "", true, 1},
        {"relative paths from the file's folder",
         "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n", 0600, "", true, 0},
        {"client certificates verified",
         webfix::WebYaml(*pki, true) + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " + p +
             "/ca.crt\n  min_version: TLS13\n",
         0600, "", true, 0},
        {"plain-text password", "basic_auth_users:\n  prom: hunter2-plain\n", 0600,
         "basic_auth_users.prom|not a bcrypt hash", false, 0},
        {"unknown key", "tls_server_config:\n  cert_file: a\n  key_file: b\n  certfile: c\n", 0600,
         "tls_server_config.certfile|unknown key", false, 0},
        {"unknown top key", "basic_auth:\n  prom: x\n", 0600, "basic_auth|unknown key", false, 0},
        {"toolkit key not implemented", webfix::WebYaml(*pki, true) + "  max_version: TLS13\n", 0600,
         "tls_server_config.max_version|not supported", false, 0},
        {"missing key file", "tls_server_config:\n  cert_file: " + p + "/server.crt\n  key_file: " + p + "/gone.key\n",
         0600, "tls_server_config.key_file|" + p + "/gone.key|No such file", false, 0},
        {"certificate without its key", "tls_server_config:\n  cert_file: " + p + "/server.crt\n", 0600,
         "tls_server_config.key_file|missing", false, 0},
        {"certificate and key that do not match",
         "tls_server_config:\n  cert_file: " + p + "/server.crt\n  key_file: " + p + "/other.key\n", 0600,
         "tls_server_config.key_file|" + p + "/other.key|not the private key of the certificate", false, 0},
        {"a key where the certificate belongs",
         "tls_server_config:\n  cert_file: " + p + "/server.key\n  key_file: " + p + "/server.key\n", 0600,
         "tls_server_config.cert_file|no usable certificate", false, 0},
        {"mode 0666 file", webfix::WebYaml(*pki, true), 0666, "mode 0666|others", false, 0},
        {"group-writable file", webfix::WebYaml(*pki, true), 0620, "mode 0620|group", false, 0},
        {"client CA without a verifying policy", webfix::WebYaml(*pki, true) + "  client_ca_file: " + p + "/ca.crt\n",
         0600, "tls_server_config.client_ca_file|checks no client certificate", false, 0},
        {"unknown policy", webfix::WebYaml(*pki, true) + "  client_auth_type: Sometimes\n", 0600,
         "client_auth_type|unknown policy Sometimes", false, 0},
        {"unknown TLS version", webfix::WebYaml(*pki, true) + "  min_version: SSL3\n", 0600,
         "min_version|unknown version SSL3", false, 0},
        {"TLS of nothing", "tls_server_config: {}\n", 0600, "cert_file and key_file missing", false, 0},
        {"TLS without a value", "tls_server_config:\n", 0600, "cert_file and key_file missing", false, 0},
        {"TLS with a version alone", "tls_server_config:\n  min_version: TLS13\n", 0600,
         "cert_file and key_file missing", false, 0},
        {"not YAML", "tls_server_config: [\n", 0600, "not valid YAML", false, 0},
        {"a key twice", webfix::WebYaml(*pki, false, "prom", *hash) + webfix::WebYaml(*pki, false, "other", *hash),
         0600, "basic_auth_users is on line 1 and again on line 3; give it once", false, 0},
        {"a user twice", "basic_auth_users:\n  prom: '" + *hash + "'\n  prom: '" + *hash + "'\n", 0600,
         "basic_auth_users: prom is on line 2 and again on line 3", false, 0},
        {"a file twice", webfix::WebYaml(*pki, true) + "  cert_file: " + p + "/other.crt\n", 0600,
         "tls_server_config: cert_file is on line 2 and again on line 4", false, 0},
        {"a quote left open", "tls_server_config:\n  cert_file: \"" + p + "/server.crt\n  key_file: x\n", 0600,
         "line 2: the quote opened here is never closed", false, 0},
        {"a tab that indents", "tls_server_config:\n\tcert_file: a\n", 0600, "line 2: a tab indents this line", false,
         0},
        {"not a map", "- a\n- b\n", 0600, "must be a map", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The file lands beside the certificates, which is why the case with relative paths finds
        // server.crt and server.key.
        const std::string path = pki->Write("web.yml", c.yaml, c.mode);
        WebConfig config;
        const std::string got = StartWith(path, &config);
        if (c.want.empty()) {
            EXPECT_EQ(got, "");
            EXPECT_EQ(config.fTls, c.fTls);
            EXPECT_EQ(config.users.size(), c.nUsers);
            continue;
        }
        // An operator must be able to tell which file is at fault, so each refusal has to hold the
        // path.
        EXPECT_NE(got.find(path), std::string::npos) << got << ": names the file";
        size_t start = 0;
        // Splits the expected text at the bars. For mode 0666|others the first bar is at 9, which
        // gives the piece mode 0666; the search goes on from 10, finds no further bar, and others
        // is the last piece. The pieces may stand in the message in any order.
        while (start <= c.want.size()) {
            const size_t bar = c.want.find('|', start);
            const std::string piece = c.want.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
            EXPECT_NE(got.find(piece), std::string::npos) << got << ": lacks " << piece;
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        // One case gives a password in plain text, and the refusal has to name the user's key
        // without repeating the password. The check runs for the other refusals too, where it
        // costs nothing.
        EXPECT_EQ(got.find("hunter2"), std::string::npos) << got << ": shows the secret";
    }
}

// Covers the headers an operator may add to the answers and those refused because the server sets
// them itself. Header names are compared without regard to case: transfer-encoding is refused in
// lower case, and x-frame-options counts as a repeat of X-Frame-Options.
TEST_F(WebConfigTest, HttpServerConfigsHeadersAreKeptAndHttp2Said) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* what;
        std::string yaml;
        // A list of pairs, not a map, so the comparison also fixes the order of the headers and
        // the spelling of their names. A header with an empty value must be kept.
        Headers headers;  // when it loads
        // HTTP/2 switched on is no refusal: the configuration loads with one warning. Switched
        // off, or not mentioned, it gives none.
        size_t nWarnings;
        std::string want;  // else pieces of the refusal, separated by '|'
    } cases[] = {
        {"headers and HTTP/2",
         "http_server_config:\n  http2: true\n  headers:\n    X-Frame-Options: deny\n"
         "    Strict-Transport-Security: 'max-age=31536000; includeSubDomains'\n    X-Empty: ''\n",
         {{"X-Frame-Options", "deny"},
          {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
          {"X-Empty", ""}},
         1,
         ""},
        {"HTTP/2 off", "http_server_config:\n  http2: false\n", {}, 0, ""},
        {"nothing in it", "http_server_config:\n", {}, 0, ""},
        {"the answers' length",
         "http_server_config:\n  headers:\n    Content-Length: '10'\n",
         {},
         0,
         "http_server_config.headers.Content-Length (line 3): not one to add to every answer|frames every answer"},
        {"their coding, in lower case",
         "http_server_config:\n  headers:\n    transfer-encoding: chunked\n",
         {},
         0,
         "headers.transfer-encoding|frames every answer"},
        {"the connection's",
         "http_server_config:\n  headers:\n    Connection: close\n",
         {},
         0,
         "headers.Connection|speaks of the connection"},
        {"the format's",
         "http_server_config:\n  headers:\n    Content-Type: text/html\n",
         {},
         0,
         "headers.Content-Type|sets it for each answer"},
        {"one header twice, in two cases",
         "http_server_config:\n  headers:\n    X-Frame-Options: deny\n    x-frame-options: sameorigin\n",
         {},
         0,
         "headers.x-frame-options (line 4): the same header as X-Frame-Options (line 3)"},
        {"a name that is no token",
         "http_server_config:\n  headers:\n    'X Frame': deny\n",
         {},
         0,
         "http_server_config.headers (line 3): a header's name is"},
        {"a value that splits the head",
         "http_server_config:\n  headers:\n    X-A: \"a\\r\\nSet-Cookie: b\"\n",
         {},
         0,
         "headers.X-A (line 3): its value holds a line break"},
        {"a value that is a list",
         "http_server_config:\n  headers:\n    X-A: [a, b]\n",
         {},
         0,
         "headers.X-A (line 3): must be a single value"},
        {"headers as a list",
         "http_server_config:\n  headers: [X-A]\n",
         {},
         0,
         "http_server_config.headers (line 2): must map header names to values"},
        {"HTTP/2 of words",
         "http_server_config:\n  http2: sometimes\n",
         {},
         0,
         "http_server_config.http2 (line 2): \"sometimes\" is not true or false"},
        {"a key the toolkit lacks",
         "http_server_config:\n  http3: true\n",
         {},
         0,
         "http_server_config.http3|unknown key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = pki->Write("web.yml", c.yaml, 0600);
        WebConfig config;
        const std::string got = StartWith(path, &config);
        if (c.want.empty()) {
            EXPECT_EQ(got, "");
            EXPECT_EQ(config.headers, c.headers);
            // An assertion, because the checks below read the first warning and must not do so
            // when there is none.
            ASSERT_EQ(config.warnings.size(), c.nWarnings);
            if (c.nWarnings != 0) {
                EXPECT_NE(config.warnings[0].find(path), std::string::npos) << config.warnings[0];
                EXPECT_NE(config.warnings[0].find("speaks HTTP/1.1"), std::string::npos) << config.warnings[0];
            }
            continue;
        }
        // Searching backwards from position 0 can match only at the start, so this demands that
        // the message begins with the path.
        EXPECT_EQ(got.rfind("web configuration " + path + ": ", 0), 0u) << got;
        // Takes the pieces between the bars as the test above does. After the last piece bar is
        // npos, and the loop ends before the wrapped start is used.
        for (size_t start = 0, bar = 0; bar != std::string::npos; start = bar + 1) {
            bar = c.want.find('|', start);
            const std::string piece = c.want.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
            EXPECT_NE(got.find(piece), std::string::npos) << got << ": lacks " << piece;
        }
        // The value with a line break holds Set-Cookie in its second half; the refusal may name
        // the header X-A but must not repeat what was given for it.
        EXPECT_EQ(got.find("Set-Cookie"), std::string::npos) << "the value is shown: " << got;
    }
}

TEST_F(WebConfigTest, BasicAuthChecksTheHashAndRemembersOutcomes) {
    // Two users with different passwords, so that a password right for one can be tried for the
    // other.
    bmcexport::BasicAuth auth({{"prom", *hash}, {"other", webfix::Bcrypt("another")}});
    struct Case {
        const char* user;
        std::string password;
        bool fOk;
    } cases[] = {
        {"prom", "s3cret-pass", true},
        {"prom", "s3cret-pas", false},
        {"prom", "s3cret-pass ", false},
        {"prom", "", false},
        {"other", "s3cret-pass", false},
        {"nobody", "s3cret-pass", false},
        {"prom", std::string("s3cret-pass\0x", 13), false},
        {"other", "another", true},
    };
    // The same table runs twice on one object: the first round has to work out the hashes, the
    // second may answer from what was remembered, and both must agree. A memory that ignored the
    // user would show here, as s3cret-pass is right for prom and wrong for other.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            // The password goes into the trace so that near misses, such as the one with a
            // trailing space, can be told apart when a case fails.
            SCOPED_TRACE(std::string(c.user) + ":" + c.password + (round == 0 ? " (computed)" : " (remembered)"));
            EXPECT_EQ(auth.Check(c.user, c.password), c.fOk);
        }
    }
    // With no users configured, a check must refuse and not let the caller in.
    EXPECT_FALSE(bmcexport::BasicAuth({}).Check("prom", "s3cret-pass"));
}

// Known answers from memory alone: 1 for a password remembered as right, 0 for one remembered as
// wrong, and -1 when nothing is remembered. The right password is checked once before the flood,
// so its outcome has to outlive a thousand later ones.
TEST_F(WebConfigTest, AFloodOfWrongPasswordsNeverPushesOutTheRightOne) {
    bmcexport::BasicAuth auth({{"prom", *hash}});
    EXPECT_EQ(auth.Known("prom", "s3cret-pass"), -1) << "nothing remembered yet";
    ASSERT_TRUE(auth.Check("prom", "s3cret-pass"));
    // Each guess is new and so needs a hash of its own; the low cost of the fixture's hash keeps a
    // thousand of them quick.
    for (int i = 0; i < 1000; ++i) ASSERT_FALSE(auth.Check("prom", "guess-" + std::to_string(i)));
    EXPECT_EQ(auth.Known("prom", "s3cret-pass"), 1) << "answered without a hash";
    // The last guess made, number 999, is still remembered as wrong, so the flood has not stopped
    // new failures from being kept.
    EXPECT_EQ(auth.Known("prom", "guess-999"), 0);
    // The password is one remembered for prom, but under another name it must count as unknown.
    EXPECT_EQ(auth.Known("eve", "s3cret-pass"), -1);
}

TEST(BcryptHash, OnlyHashesTheSystemReadsPass) {
    const std::string good = webfix::Bcrypt("x");
    EXPECT_TRUE(bmcexport::IsBcryptHash(good));
    // The first four characters are the $2b$ prefix; the rest is kept, so only the variant letter
    // changes and the hash must still pass.
    EXPECT_TRUE(bmcexport::IsBcryptHash("$2y$" + good.substr(4)));
    // This has the prefix of SHA-512 crypt, and its 8 + 52 characters make 60, the length of a
    // bcrypt hash, so a check of length alone would let it through.
    EXPECT_FALSE(bmcexport::IsBcryptHash("$6$salt$" + std::string(52, 'a')));
    // One character short of the full 60.
    EXPECT_FALSE(bmcexport::IsBcryptHash(good.substr(0, 59)));
    // The first seven characters hold the prefix and the cost, here replaced by 99; bcrypt costs
    // end at 31, so the form is right but the number is not.
    EXPECT_FALSE(bmcexport::IsBcryptHash("$2b$99$" + good.substr(7)));
    EXPECT_FALSE(bmcexport::IsBcryptHash("password"));
}

TEST(Privileges, UsersOfNoUseAreRefused) {
    bmcexport::User user;
    std::string why;
    // An exporter that dropped to root would drop nothing, so root is refused by name and, below,
    // as 0.
    EXPECT_FALSE(bmcexport::LookUpUser("root", &user, &why));
    EXPECT_NE(why.find("is root"), std::string::npos) << why;
    EXPECT_FALSE(bmcexport::LookUpUser("0", &user, &why));
    EXPECT_FALSE(bmcexport::LookUpUser("no-such-user-vantix", &user, &why));
    EXPECT_NE(why.find("no such user"), std::string::npos) << why;
}

TEST(Privileges, DropLeavesNothingOfRoot) {
    // Changing to another user needs root to begin with, so an ordinary test run skips this.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    bmcexport::User user;
    std::string why;
    ASSERT_TRUE(bmcexport::LookUpUser("nobody", &user, &why)) << why;
    // Dropping privileges cannot be undone, so a child does it and the test process keeps its own
    // for the tests and the clean-up that follow.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string reason;
        // Taken before the drop, when the process is still root: the check must find something
        // here, or its success afterwards would prove nothing.
        const bool fNotYet = !bmcexport::HoldsNothingOfRoot(&reason);
        const bool fDropped = bmcexport::DropPrivileges(user, &reason);
        // The child reports by its exit status alone. It leaves with _exit so that it does not run
        // the exit handlers or flush the output buffers it inherited from the test process.
        _exit(fNotYet && fDropped && getuid() == user.uid && getgid() == user.gid ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status, so a crash during the drop also fails the
    // test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
