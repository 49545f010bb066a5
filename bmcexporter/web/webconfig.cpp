/*
 * Turns the YAML text of a web configuration into a WebConfig, and answers whether a user's
 * password is right. LoadWebConfig reads the file and hands its text to ParseWebConfig, which
 * sends each top-level section to its own parser and stops at the first refusal. The parsers
 * return false with a reason, and the caller's WebConfig is written only when all of them agree.
 * BasicAuth then works from the parsed users: Check asks Known for a remembered outcome and runs
 * bcrypt only when there is none. Its two sets of digests are shared between threads under one
 * lock, which is not held while hashing.
 */
#include "webconfig.h"

#include <cctype>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include <crypt.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include "configfile.h"

namespace bmcexport {

namespace {

// Keys of the toolkit's format that this exporter does not implement:
// refused by name rather than ignored, so that nobody believes them applied.
const std::set<std::string> kToolkitTlsKeys = {
    "max_version", "cipher_suites", "curve_preferences", "prefer_server_cipher_suites", "client_allowed_sans",
    "cert",        "key",           "client_ca"};

std::string Where(const YAML::Mark& mark) {
    if (mark.is_null()) return "";
    return " (line " + std::to_string(mark.line + 1) + ")";
}

// A scalar's text; false with the reason for anything else.
bool Scalar(const YAML::Node& node, const std::string& key, std::string* out, std::string* pWhy) {
    // A key with nothing after it counts as empty text, not as an error; whether empty will do is
    // for the caller to decide.
    if (node.IsNull()) {
        out->clear();
        return true;
    }
    if (!node.IsScalar()) {
        *pWhy = key + Where(node.Mark()) + ": must be a single value";
        return false;
    }
    *out = node.Scalar();
    return true;
}

// Named when tls_server_config gives neither file: the toolkit would then
// serve plain HTTP to someone who asked for TLS.
const char kNoTlsFiles[] =
    "tls_server_config: cert_file and key_file missing; without them nothing would be encrypted (remove "
    "tls_server_config to serve plain HTTP)";

// The client certificate policy and the CA file it needs, or refuses.
bool ClientAuthOf(const std::string& clientAuth, TlsServerConfig* out, std::string* pWhy) {
    // An absent client_auth_type arrives here as empty text and means the same as NoClientCert.
    // Names are matched exactly, case included.
    const std::map<std::string, ClientAuth> policies = {
        {"", ClientAuth::kNone},
        {"NoClientCert", ClientAuth::kNone},
        {"RequestClientCert", ClientAuth::kRequest},
        {"RequireAnyClientCert", ClientAuth::kRequireAny},
        {"VerifyClientCertIfGiven", ClientAuth::kVerifyIfGiven},
        {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerify},
    };
    const auto policy = policies.find(clientAuth);
    if (policy == policies.end()) {
        *pWhy = "tls_server_config.client_auth_type: unknown policy " + clientAuth +
                " (NoClientCert, RequestClientCert, RequireAnyClientCert, VerifyClientCertIfGiven or "
                "RequireAndVerifyClientCert)";
        return false;
    }
    out->clientAuth = policy->second;
    // Only these two policies check a chain, so only they need a CA file. Both mismatches are
    // refused: RequireAndVerifyClientCert without client_ca_file has nothing to check against, and
    // RequestClientCert with one would look as if it checked.
    const bool fVerifies =
        out->clientAuth == ClientAuth::kVerifyIfGiven || out->clientAuth == ClientAuth::kRequireAndVerify;
    if (fVerifies && out->clientCaFile.empty()) {
        *pWhy = "tls_server_config.client_ca_file: missing (client_auth_type " + clientAuth +
                " checks client certificates against it)";
        return false;
    }
    if (!fVerifies && !out->clientCaFile.empty()) {
        *pWhy = "tls_server_config.client_ca_file: given, but client_auth_type " +
                (clientAuth.empty() ? std::string("NoClientCert") : clientAuth) +
                " checks no client certificate against it";
        return false;
    }
    return true;
}

// The numbers are the protocol's wire versions, which TlsContext::Make passes to OpenSSL
// unchanged. Empty text gives 0x0303, the same as the default in TlsServerConfig, so a min_version
// left out and one left blank agree.
bool MinVersionOf(const std::string& minVersion, TlsServerConfig* out, std::string* pWhy) {
    const std::map<std::string, int> versions = {
        {"", 0x0303}, {"TLS10", 0x0301}, {"TLS11", 0x0302}, {"TLS12", 0x0303}, {"TLS13", 0x0304}};
    const auto version = versions.find(minVersion);
    if (version == versions.end()) {
        *pWhy = "tls_server_config.min_version: unknown version " + minVersion + " (TLS10, TLS11, TLS12 or TLS13)";
        return false;
    }
    out->minVersion = version->second;
    return true;
}

bool ParseTls(const YAML::Node& tls, const std::string& dir, TlsServerConfig* out, bool* pfTls, std::string* pWhy) {
    // A bare "tls_server_config:" is refused, unlike the other two sections, which may be empty:
    // passing it over would leave the server on plain HTTP.
    if (tls.IsNull()) {
        *pWhy = kNoTlsFiles;
        return false;
    }
    if (!tls.IsMap()) {
        *pWhy = "tls_server_config" + Where(tls.Mark()) + ": must be a map of keys";
        return false;
    }
    // Held back until the loop has ended, because the policy can be judged only once
    // client_ca_file is known, and the keys may come in any order.
    std::string clientAuth, minVersion;
    for (const auto& entry : tls) {
        // Throws when the key is itself a list or a map; ParseWebConfig catches that for all the
        // section parsers.
        const std::string key = entry.first.as<std::string>();
        const std::string name = "tls_server_config." + key;
        std::string value;
        // Asked before the test for unknown keys, so that a valid toolkit key such as
        // cipher_suites is called unsupported rather than unknown.
        if (kToolkitTlsKeys.count(key) != 0) {
            *pWhy = name + Where(entry.first.Mark()) + ": not supported by bmcexporter";
            return false;
        }
        if (key != "cert_file" && key != "key_file" && key != "client_auth_type" && key != "client_ca_file" &&
            key != "min_version") {
            *pWhy = name + Where(entry.first.Mark()) + ": unknown key";
            return false;
        }
        if (!Scalar(entry.second, name, &value, pWhy)) return false;
        if (key == "cert_file") out->certFile = ResolveBeside(dir, value);
        if (key == "key_file") out->keyFile = ResolveBeside(dir, value);
        if (key == "client_ca_file") out->clientCaFile = ResolveBeside(dir, value);
        if (key == "client_auth_type") clientAuth = value;
        if (key == "min_version") minVersion = value;
    }
    // Both missing is tested first, since that deserves the message about encryption; the two
    // tests after it can then each blame the one file that is absent.
    if (out->certFile.empty() && out->keyFile.empty()) {
        *pWhy = kNoTlsFiles;
        return false;
    }
    if (out->certFile.empty()) {
        *pWhy = "tls_server_config.cert_file: missing (key_file needs its certificate)";
        return false;
    }
    if (out->keyFile.empty()) {
        *pWhy = "tls_server_config.key_file: missing (cert_file needs its private key)";
        return false;
    }
    // The TLS flag is raised only past this line, so a section that was refused never counts as
    // TLS switched on.
    if (!ClientAuthOf(clientAuth, out, pWhy) || !MinVersionOf(minVersion, out, pWhy)) return false;
    *pfTls = true;
    return true;
}

// Headers that an answer's own framing and meaning rest on, which a fixed
// value for every answer would break; by lower-case name.
struct ReservedHeader {
    const char* name;
    const char* why;
};
const char kFraming[] =
    "the server frames every answer itself, and a second word on its length or coding would have clients misread "
    "where an answer ends";
const char kHopByHop[] =
    "it speaks of the connection, not of the answer, and the server says itself whether a connection stays open";
const char kPerAnswer[] =
    "the server sets it for each answer (the exposition's format, gzip for a scraper that asks for it, basic "
    "auth's challenge, the methods of a path)";
// ParseHeaders compares these with the lowered name, so an entry written here with a capital
// letter would never match.
const ReservedHeader kReservedHeaders[] = {
    {"content-length", kFraming},
    {"transfer-encoding", kFraming},
    {"connection", kHopByHop},
    {"keep-alive", kHopByHop},
    {"proxy-connection", kHopByHop},
    {"upgrade", kHopByHop},
    {"te", kHopByHop},
    {"trailer", kHopByHop},
    {"content-type", kPerAnswer},
    {"content-encoding", kPerAnswer},
    {"vary", kPerAnswer},
    {"www-authenticate", kPerAnswer},
    {"allow", kPerAnswer},
};

// Changes ASCII letters alone, whatever the locale: "Content-Type" becomes "content-type", and
// bytes above 0x7F stay as they are.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A field name is an HTTP token.
bool IsToken(const std::string& s) {
    static const char kOthers[] = "!#$%&'*+-.^_`|~";
    if (s.empty()) return false;
    // The bytes are taken as unsigned because isalnum is undefined for negative values. NUL is
    // ruled out by itself, since strchr would find it as the end of kOthers and so let it pass.
    for (unsigned char c : s)
        if (std::isalnum(c) == 0 && (c == 0 || std::strchr(kOthers, c) == nullptr)) return false;
    return true;
}

// A field value of visible bytes, spaces and tabs: a line break would end
// the header there and start another of the value's choosing.
bool IsFieldValue(const std::string& s) {
    // Unsigned here as well: as signed chars, the bytes of UTF-8 text would be negative, fall
    // below 0x20 and be refused. An empty value passes.
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

bool ParseHeaders(const YAML::Node& headers, std::vector<std::pair<std::string, std::string>>* out, std::string* pWhy) {
    if (headers.IsNull()) return true;
    if (!headers.IsMap()) {
        *pWhy = "http_server_config.headers" + Where(headers.Mark()) + ": must map header names to values";
        return false;
    }
    // Catches names that differ only in case, which are different keys to YAML but one header to
    // HTTP. The spelling and position of the first are kept for the message about the second.
    std::map<std::string, std::pair<std::string, YAML::Mark>> seen;  // lower case -> as written, where
    for (const auto& entry : headers) {
        const std::string name = entry.first.as<std::string>();
        const std::string key = "http_server_config.headers." + name;
        if (!IsToken(name)) {
            *pWhy = "http_server_config.headers" + Where(entry.first.Mark()) +
                    ": a header's name is letters, digits and !#$%&'*+-.^_`|~ alone";
            return false;
        }
        const std::string lower = Lower(name);
        for (const ReservedHeader& r : kReservedHeaders) {
            if (lower != r.name) continue;
            *pWhy = key + Where(entry.first.Mark()) + ": not one to add to every answer: " + r.why;
            return false;
        }
        const auto taken = seen.emplace(lower, std::make_pair(name, entry.first.Mark()));
        if (!taken.second) {
            *pWhy = key + Where(entry.first.Mark()) + ": the same header as " + taken.first->second.first +
                    Where(taken.first->second.second) + " (names are compared without case); give it once";
            return false;
        }
        std::string value;
        if (!Scalar(entry.second, key, &value, pWhy)) return false;
        if (!IsFieldValue(value)) {
            *pWhy = key + Where(entry.second.Mark()) +
                    ": its value holds a line break or another control byte, which would end the header there";
            return false;
        }
        // Stored as written and in the file's order; the lowered name serves only for comparing.
        out->emplace_back(name, value);
    }
    return true;
}

// http_server_config: the headers honoured; http2 accepted and, where it
// asks for HTTP/2, said to change nothing.
bool ParseHttp(const YAML::Node& http, WebConfig* out, std::string* pWhy) {
    if (http.IsNull()) return true;
    if (!http.IsMap()) {
        *pWhy = "http_server_config" + Where(http.Mark()) + ": must be a map of keys (headers, http2)";
        return false;
    }
    for (const auto& entry : http) {
        const std::string key = entry.first.as<std::string>();
        if (key == "headers") {
            if (!ParseHeaders(entry.second, &out->headers, pWhy)) return false;
        } else if (key == "http2") {
            std::string value;
            if (!Scalar(entry.second, "http_server_config.http2", &value, pWhy)) return false;
            // YAML's other words for true and false are taken too, in any case: "Yes" gives the
            // warning and "OFF" passes silently. A blank value is neither and is refused.
            const std::string lower = Lower(value);
            if (lower == "true" || lower == "yes" || lower == "on") {
                // Relies on out->path, which ParseWebConfig sets before it calls any section
                // parser.
                out->warnings.push_back("web configuration " + out->path + ": http_server_config.http2" +
                                        Where(entry.second.Mark()) +
                                        ": this server speaks HTTP/1.1, which Prometheus scrapes over as well; "
                                        "HTTP/2 is not offered");
            } else if (lower != "false" && lower != "no" && lower != "off") {
                *pWhy = "http_server_config.http2" + Where(entry.second.Mark()) + ": \"" + value +
                        "\" is not true or false";
                return false;
            }
        } else {
            *pWhy = "http_server_config." + key + Where(entry.first.Mark()) + ": unknown key";
            return false;
        }
    }
    return true;
}

bool ParseUsers(const YAML::Node& users, std::map<std::string, std::string>* out, std::string* pWhy) {
    if (users.IsNull()) return true;
    if (!users.IsMap()) {
        *pWhy = "basic_auth_users" + Where(users.Mark()) + ": must map user names to bcrypt hashes";
        return false;
    }
    for (const auto& entry : users) {
        const std::string user = entry.first.as<std::string>();
        const std::string name = "basic_auth_users." + user;
        std::string hash;
        // Basic authentication sends "user:password" and the first colon ends the name, so a user
        // called "a:b" could never log in.
        if (user.empty() || user.find(':') != std::string::npos) {
            *pWhy = "basic_auth_users" + Where(entry.first.Mark()) + ": a user name must be non-empty, without ':'";
            return false;
        }
        // A blank value comes back as empty text and is then refused as no bcrypt hash, so no user
        // ends up without a password.
        if (!Scalar(entry.second, name, &hash, pWhy)) return false;
        if (!IsBcryptHash(hash)) {
            // The value itself may be a password: never shown.
            *pWhy = name + Where(entry.second.Mark());
            *pWhy += ": not a bcrypt hash (a plain-text password?); give the hash, as `htpasswd -nBC 10 ";
            *pWhy += user;
            *pWhy += "` prints it";
            return false;
        }
        (*out)[user] = hash;
    }
    return true;
}

// SHA-256 of the parts, each with its length, so that no two different
// triples meet.
std::string Digest(const std::vector<const std::string*>& parts) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int cb = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool fOk = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    for (const std::string* p : parts) {
        // The length prefix keeps the borders between parts: "ab" and "c" are hashed as "2:ab1:c",
        // "a" and "bc" as "1:a2:bc", where plain joining would give "abc" for both.
        const std::string len = std::to_string(p->size()) + ":";
        fOk = fOk && EVP_DigestUpdate(ctx, len.data(), len.size()) == 1 &&
              EVP_DigestUpdate(ctx, p->data(), p->size()) == 1;
    }
    // Once a step has failed, the later ones are skipped and fOk stays false down to the return;
    // the context is freed either way.
    fOk = fOk && EVP_DigestFinal_ex(ctx, md, &cb) == 1;
    EVP_MD_CTX_free(ctx);
    // The 32 raw bytes, not hex. Empty means that hashing failed: Known then answers -1 and Check
    // remembers nothing, so such a login still works but pays for bcrypt.
    return fOk ? std::string(reinterpret_cast<const char*>(md), cb) : std::string();
}

// Remembered outcomes; a burst of made-up credentials only empties it.
constexpr size_t kMaxKnown = 256;

}  // namespace

bool IsBcryptHash(const std::string& hash) {
    // By its form alone: hashing anything with it would cost what its cost
    // factor says, up to 2^31 rounds, at every start.
    if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$' ||
        (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y'))
        return false;
    // The length test above makes the fixed positions valid: 7 characters of prefix, as in
    // "$2y$10$", then 22 of salt and 31 of hash make 60.
    if (hash[4] < '0' || hash[4] > '3' || hash[5] < '0' || hash[5] > '9') return false;
    // "10" gives 1 * 10 + 0 = 10. The digit test alone would still let "03" and "39" through;
    // bcrypt's range of 4 to 31 stops both.
    const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    if (cost < 4 || cost > 31) return false;
    // bcrypt's own base64: 22 characters of salt, 31 of hash.
    static const char kAlphabet[] = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // The search starts at 7, past the prefix, whose '$' signs are not in the alphabet.
    return hash.find_first_not_of(kAlphabet, 7) == std::string::npos;
}

bool ParseWebConfig(const std::string& text, const std::string& path, WebConfig* out, std::string* pWhy) {
    std::string why;
    // Filled apart from the caller's object and moved there only at the end, so a refused
    // configuration leaves *out untouched.
    WebConfig config;
    config.path = path;
    const std::string dir = FolderOf(path);
    YAML::Node root;
    bool fOk = ParseYaml(text, {}, &root, &why);
    // The try also covers the section parsers, whose own key conversions throw in the same way.
    try {
        // A null root is an empty file or one of comments alone. It passes, and the loop below,
        // which needs a map, then leaves config at its defaults.
        if (fOk && !root.IsNull() && !root.IsMap()) {
            why = "must be a map of keys (tls_server_config, basic_auth_users, http_server_config)";
            fOk = false;
        }
        // fOk in the condition ends the walk at the first section refused, so why keeps that
        // section's reason and is not overwritten by a later one.
        for (auto it = root.begin(); fOk && root.IsMap() && it != root.end(); ++it) {
            const std::string key = it->first.as<std::string>();
            if (key == "tls_server_config") {
                fOk = ParseTls(it->second, dir, &config.tls, &config.fTls, &why);
            } else if (key == "basic_auth_users") {
                fOk = ParseUsers(it->second, &config.users, &why);
            } else if (key == "http_server_config") {
                // Takes the whole config rather than one member, because it adds both headers and
                // warnings.
                fOk = ParseHttp(it->second, &config, &why);
            } else {
                why = key + Where(it->first.Mark()) + ": unknown key";
                fOk = false;
            }
        }
    } catch (const YAML::Exception& e) {
        // The one conversion that can fail here: a key that is a list or a map.
        why = "a key" + Where(e.mark) + " is not a single value";
        fOk = false;
    }
    if (!fOk) {
        *pWhy = "web configuration " + path + ": " + why;
        return false;
    }
    *out = std::move(config);
    return true;
}

bool LoadWebConfig(const std::string& path, WebConfig* out, std::string* pWhy) {
    ConfigFile file;
    std::string why;
    // It says who may read the sensors and which key serves them: refused
    // when others could have changed it.
    if (!ReadConfigFile(path, &file, &why)) {
        *pWhy = "web configuration " + path + ": " + why;
        return false;
    }
    // pWhy goes straight through: ParseWebConfig puts the "web configuration" prefix on its
    // reasons itself, and adding it here would double it.
    return ParseWebConfig(file.text, path, out, pWhy);
}

// users_ is not changed after this, so DigestOf may read it without the lock and hand out pointers
// into it.
BasicAuth::BasicAuth(std::map<std::string, std::string> users) : users_(std::move(users)) {}

// Needs at least one user, because an unknown name borrows the first entry's hash; Known's test
// for empty users guards both callers. With the hash as part of the digest, an outcome is tied to
// the very hash it was found with.
std::string BasicAuth::DigestOf(const std::string& user, const std::string& password, const std::string** ppHash,
                                bool* pfUser) const {
    const auto found = users_.find(user);
    *pfUser = found != users_.end();
    // An unknown name costs a hash too, so that the time taken does not
    // tell which names exist.
    *ppHash = *pfUser ? &found->second : &users_.begin()->second;
    return Digest({&user, &password, *ppHash});
}

int BasicAuth::Known(const std::string& user, const std::string& password) {
    // With no users every login is wrong. As this is a definite 0 and not -1, Check returns on it
    // and never gets as far as DigestOf with an empty map.
    if (users_.empty()) return 0;
    const std::string* hash = nullptr;
    bool fUser = false;
    const std::string digest = DigestOf(user, password, &hash, &fUser);
    if (digest.empty()) return -1;
    // Taken after the digest is made, so threads wait for each other only during the two lookups.
    std::lock_guard<std::mutex> guard(lock_);
    if (right_.count(digest) != 0) return fUser ? 1 : 0;
    if (wrong_.count(digest) != 0) return 0;
    return -1;
}

bool BasicAuth::Check(const std::string& user, const std::string& password) {
    const int known = Known(user, password);
    // Only -1 goes on to the costly part. Two threads that bring the same new credentials at once
    // may both hash them; they reach the same outcome, and the second insert changes nothing.
    if (known >= 0) return known == 1;
    const std::string* hash = nullptr;
    bool fUser = false;
    const std::string digest = DigestOf(user, password, &hash, &fUser);
    // A password with a NUL in it can never be what was hashed.
    bool fOk = password.find('\0') == std::string::npos;
    if (fOk) {
        // Working space of this call's own, zeroed as crypt_rn expects before first use, so that
        // threads can hash at the same time.
        crypt_data data{};
        // The stored hash doubles as the setting: crypt_rn takes the variant, cost and salt from
        // its start. It returns null on failure, where crypt may return a failure string instead.
        const char* computed = crypt_rn(password.c_str(), hash->c_str(), &data, sizeof(data));
        // The lengths must agree before the comparison, which reads hash->size() bytes from both
        // sides. CRYPTO_memcmp takes the same time wherever the first difference lies.
        fOk = computed != nullptr && std::strlen(computed) == hash->size() &&
              CRYPTO_memcmp(computed, hash->data(), hash->size()) == 0;
        // Only after the comparison, since computed points into data. Unlike a plain memset, this
        // wipe is not optimised away.
        OPENSSL_cleanse(&data, sizeof(data));
    }
    // An unknown name was checked against the first user's hash, so that user's password would
    // match here; without fUser it would open the door to any name.
    fOk = fOk && fUser;
    if (!digest.empty()) {
        std::lock_guard<std::mutex> guard(lock_);
        // This known is the set to write to and hides the integer above. Each set is emptied when
        // it holds 256 digests and takes the new one after that, so it never grows past 256; the
        // cost of emptying is one more bcrypt run for each login forgotten.
        std::unordered_set<std::string>& known = fOk ? right_ : wrong_;
        if (known.size() >= kMaxKnown) known.clear();
        known.insert(digest);
    }
    return fOk;
}

}  // namespace bmcexport
