/*
 * Prepares what the web configuration tests read from disk: a temporary directory, files with
 * exact modes, keys and certificates, a password hash and YAML text. MakePki writes a shell script
 * into the directory and runs it there, and WebYaml refers to the server files by the names that
 * script gives them. MakePki therefore has to run before a configuration made with TLS can load.
 * Failures in making these throw, so a test does not go on with half a fixture.
 */
#include "web_fixture.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <crypt.h>
#include <sys/stat.h>

namespace webfix {

Dir::Dir(const std::string& stem) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, so path_
    // then holds the real name.
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + stem + ".XXXXXX";
    if (mkdtemp(&path_[0]) == nullptr) throw std::runtime_error("mkdtemp " + path_);
    chmod(path_.c_str(), 0755);
}

Dir::~Dir() {
    const std::string cmd = "rm -rf -- '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) {
        // Left behind under the temporary directory: nothing else to do.
    }
}

std::string Dir::Write(const std::string& name, const std::string& text, mode_t mode) const {
    std::string path = *this / name;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + path);
    }
    // A new file's mode is cut by the umask and a rewritten file keeps its old one, so only this
    // call gives exactly the mode asked for, such as 0666.
    chmod(path.c_str(), mode);
    return path;
}

void MakePki(const Dir& dir) {
    const std::string d = "'" + dir.path() + "'";
    // Without -nodes, openssl would ask for a passphrase to encrypt each new key.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    // With set -e the first failing openssl command ends the script with an error, and what
    // openssl prints goes to openssl.log, which the exception names.
    const std::string script =
        "set -e; cd " + d +
        "; exec 2>openssl.log\n"
        "openssl req -x509 " +
        ec +
        " -keyout ca.key -out ca.crt -days 2 -subj /CN=test-ca\n"
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext\n"
        "openssl req " +
        ec +
        " -keyout server.key -out server.csr -subj /CN=127.0.0.1\n"
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out "
        "server.crt\n"
        "openssl req " +
        ec +
        " -keyout client.key -out client.csr -subj /CN=prometheus\n"
        "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out client.crt\n"
        "openssl req -x509 " +
        ec +
        " -keyout stranger.key -out stranger.crt -days 2 -subj /CN=stranger\n"
        "openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-256 -out other.key\n"
        "chmod 644 *.key\n";
    const std::string file = dir.Write("make-pki.sh", script, 0755);
    if (std::system(("bash '" + file + "'").c_str()) != 0)
        throw std::runtime_error("openssl failed: see " + dir / "openssl.log");
}

std::string Bcrypt(const std::string& password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // With no random bytes passed in, the library takes the salt from the system, so two hashes of
    // one password differ.
    if (crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof(setting)) == nullptr)
        throw std::runtime_error("crypt_gensalt_rn");
    crypt_data data{};
    const char* hash = crypt_rn(password.c_str(), setting, &data, sizeof(data));
    // The library can report failure by a string that starts with an asterisk as well as by null.
    if (hash == nullptr || hash[0] == '*') throw std::runtime_error("crypt_rn");
    return hash;
}

// The TLS part ends inside its two-space block, so a caller can append further indented keys to it
// as long as no user follows.
std::string WebYaml(const Dir& pki, bool fTls, const std::string& user, const std::string& hash) {
    std::string yaml;
    if (fTls)
        yaml += "tls_server_config:\n  cert_file: " + pki / "server.crt" + "\n  key_file: " + pki / "server.key" + "\n";
    if (!user.empty()) yaml += "basic_auth_users:\n  " + user + ": '" + hash + "'\n";
    return yaml;
}

}  // namespace webfix
