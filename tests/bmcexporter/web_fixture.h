// Files for web configuration tests: certificates made by the openssl
// command, bcrypt hashes made by the system's crypt, and files of a given
// mode, all in a fresh directory.
#ifndef VANTIX_TESTS_EXPORTER_WEB_FIXTURE_H
#define VANTIX_TESTS_EXPORTER_WEB_FIXTURE_H

#include <sys/types.h>

#include <string>

namespace webfix {

// A fresh directory under $TMPDIR (or /tmp), mode 0755 so that an
// unprivileged exporter can read what a test puts there; removed with all
// in it when this goes.
class Dir {
public:
    explicit Dir(const std::string& stem);
    ~Dir();
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Writes name (mode applied after the write) and returns its path.
    std::string Write(const std::string& name, const std::string& text, mode_t mode = 0644) const;

private:
    std::string path_;
};

// In dir: ca.crt; server.crt (for 127.0.0.1, signed by the CA) with
// server.key; other.key, a key of no certificate here; client.crt and
// client.key, signed by the CA; stranger.crt and stranger.key, self-signed.
void MakePki(const Dir& dir);

// A bcrypt hash of password ($2b$, cost 4: fast for tests).
std::string Bcrypt(const std::string& password);

// A web configuration: tls_server_config with the PKI's server files when
// fTls, and basic_auth_users with one user when user is not empty.
std::string WebYaml(const Dir& pki, bool fTls, const std::string& user = "", const std::string& hash = "");

}  // namespace webfix

#endif
