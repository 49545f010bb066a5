// webconfig: the web configuration file of Prometheus exporters
// (--web.config.file), as the exporter toolkit reads it:
//
//   tls_server_config:
//     cert_file: server.crt          # relative paths: from the file's folder
//     key_file: server.key
//     client_auth_type: RequireAndVerifyClientCert   # default NoClientCert
//     client_ca_file: clients.crt
//     min_version: TLS12             # TLS10 .. TLS13, default TLS12
//   basic_auth_users:
//     prometheus: $2y$10$...         # bcrypt hashes only
//   http_server_config:
//     headers:                       # added to every answer
//       Strict-Transport-Security: max-age=31536000
//     http2: true                    # accepted; this server speaks HTTP/1.1
//
//   bmcexport::WebConfig config;
//   std::string why;
//   if (!bmcexport::LoadWebConfig(path, &config, &why)) -> refuse to start
//   bmcexport::BasicAuth auth(config.users);   // if !config.users.empty()
//   auth.Check(user, password)
//
// LoadWebConfig refuses, with a reason that names the file and the key and
// never a secret: a file that group or others may write (it says who may
// scrape), YAML that ParseYaml (configfile.h) refuses (a key twice, a
// quote left open, a tab that indents), a key the toolkit does not know,
// one of the toolkit's keys this exporter does not implement, a header
// that is not a token with a one-line value or that the answers' framing
// or meaning rests on (Content-Length, Transfer-Encoding, Connection,
// Content-Type, ...), a password that is not a bcrypt hash, one
// of cert_file and key_file without the other, a tls_server_config with
// neither (it would serve plain HTTP to one who asked for TLS), a client
// CA without a client
// policy that verifies, an unknown policy or version. The certificate and
// key themselves are read by TlsContext (tls.h). An empty file is valid and
// means plain HTTP without authentication.
#ifndef VANTIX_BMCCACHE_EXPORTER_WEBCONFIG_H
#define VANTIX_BMCCACHE_EXPORTER_WEBCONFIG_H

#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace bmcexport {

enum class ClientAuth {
    kNone,              // NoClientCert
    kRequest,           // RequestClientCert: asked for, not checked
    kRequireAny,        // RequireAnyClientCert: required, not checked
    kVerifyIfGiven,     // VerifyClientCertIfGiven
    kRequireAndVerify,  // RequireAndVerifyClientCert
};

struct TlsServerConfig {
    std::string certFile;  // absolute, or made so from the file's folder
    std::string keyFile;
    ClientAuth clientAuth = ClientAuth::kNone;
    std::string clientCaFile;
    int minVersion = 0x0303;  // TLS 1.2, as the toolkit's default (wire form: 0x0301 TLS 1.0 .. 0x0304 TLS 1.3)
};

struct WebConfig {
    std::string path;  // the file it came from
    bool fTls = false;
    TlsServerConfig tls;
    std::map<std::string, std::string> users;  // name -> bcrypt hash
    // http_server_config.headers, as written: on every answer.
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> warnings;  // each a sentence naming the file, for the start
};

bool LoadWebConfig(const std::string& path, WebConfig* out, std::string* pWhy);

// The same checks on text, as if read from path (which relative file names
// are taken from); the file's own mode is not looked at.
bool ParseWebConfig(const std::string& text, const std::string& path, WebConfig* out, std::string* pWhy);

// True if hash is a bcrypt hash ($2a$, $2b$ or $2y$) that the system's
// crypt accepts.
bool IsBcryptHash(const std::string& hash);

// Checks a user's password against its bcrypt hash. bcrypt costs tens of
// milliseconds by design, and Prometheus sends the same credentials on
// every scrape: outcomes are remembered by a digest of user, password and
// hash (never the password itself), as the exporter toolkit does, so that
// only the first scrape pays. An unknown user costs a hash as well, so
// that timing does not tell which names exist. Safe from several threads.
//
// Successes and failures are remembered apart: a flood of made-up
// credentials can push out only other failures, never the real scraper's.
class BasicAuth {
public:
    explicit BasicAuth(std::map<std::string, std::string> users);
    bool Check(const std::string& user, const std::string& password);
    // The remembered outcome, without a hash: 1 right, 0 wrong, -1 not known.
    int Known(const std::string& user, const std::string& password);

private:
    // The user's hash (an unknown user: some hash, so that it costs the
    // same) and the digest that outcomes are remembered by.
    std::string DigestOf(const std::string& user, const std::string& password, const std::string** ppHash,
                         bool* pfUser) const;

    std::map<std::string, std::string> users_;
    std::mutex lock_;
    std::unordered_set<std::string> right_, wrong_;  // digests
};

}  // namespace bmcexport

#endif
