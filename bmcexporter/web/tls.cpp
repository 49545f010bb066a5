/*
 * Builds one OpenSSL server context from the TLS part of a web configuration, or gives up with a
 * reason that starts with the configuration's path. Make works in a fixed order: minimum version,
 * readability of the files, certificate, key, client CAs, then the client policy. Once the context
 * exists the TlsContext owns it, so an early return frees it through the destructor. SslReason
 * turns OpenSSL's error queue into the message's tail and leaves the queue empty for whatever this
 * thread does next.
 */
#include "tls.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace bmcexport {

namespace {

// OpenSSL's reason for the last failure, its queue emptied.
std::string SslReason() {
    // The queue hands out its oldest entry first, so the value kept at the end is the most recent
    // failure.
    unsigned long code = 0, last = 0;
    while ((code = ERR_get_error()) != 0) last = code;
    if (last == 0) return "unknown error";
    // Null for a code that has no text registered; the bare number is given then.
    const char* reason = ERR_reason_error_string(last);
    return reason != nullptr ? reason : "error " + std::to_string(last);
}

// open() tells the cause that OpenSSL reports as a bare "system lib".
bool Readable(const std::string& key, const std::string& file, std::string* pWhy) {
    const int h = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (h < 0) {
        *pWhy = "tls_server_config." + key + ": cannot read " + file + ": " + std::strerror(errno);
        return false;
    }
    // The descriptor only proves access; OpenSSL opens the file again by its name.
    close(h);
    return true;
}

// An encrypted key would ask for its passphrase on the terminal of a
// service: it is refused instead.
int NoPassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) { return 0; }

// Policies that ask for a certificate but leave it unchecked.
int AcceptAny(int /*preverify*/, X509_STORE_CTX* /*store*/) { return 1; }

}  // namespace

std::unique_ptr<TlsContext> TlsContext::Make(const WebConfig& config, std::string* pWhy) {
    const std::string prefix = "web configuration " + config.path + ": ";
    const TlsServerConfig& c = config.tls;
    std::string why;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        *pWhy = prefix + "no TLS context: " + SslReason();
        return nullptr;
    }
    std::unique_ptr<TlsContext> tls(new TlsContext(ctx));
    // Has to be set before the key is loaded: OpenSSL's default callback would prompt on the
    // terminal.
    SSL_CTX_set_default_passwd_cb(ctx, NoPassphrase);
    if (SSL_CTX_set_min_proto_version(ctx, c.minVersion) != 1) {
        *pWhy = prefix + "tls_server_config.min_version: " + SslReason();
        return nullptr;
    }
    if (!Readable("cert_file", c.certFile, &why) || !Readable("key_file", c.keyFile, &why) ||
        (!c.clientCaFile.empty() && !Readable("client_ca_file", c.clientCaFile, &why))) {
        *pWhy = prefix + why;
        return nullptr;
    }
    // The first certificate in the file is the server's own, those after it are its chain. It is
    // loaded before the key so that the key can be compared with it.
    if (SSL_CTX_use_certificate_chain_file(ctx, c.certFile.c_str()) != 1) {
        *pWhy = prefix + "tls_server_config.cert_file: " + c.certFile + " holds no usable certificate: " + SslReason();
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, c.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        // Peeked, not taken, because SslReason empties the queue and the mismatch could no longer
        // be told from an unreadable key.
        const unsigned long code = ERR_peek_last_error();
        const bool fMismatch = ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH;
        std::string reason = SslReason();
        *pWhy = prefix + "tls_server_config.key_file: " + c.keyFile +
                (fMismatch ? " is not the private key of the certificate in " + c.certFile
                           : " holds no usable private key (an unencrypted PEM key is needed): " + reason);
        return nullptr;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        // Called only to empty the queue; its text is dropped because the cause is already known.
        SslReason();
        *pWhy = prefix + "tls_server_config.key_file: " + c.keyFile + " is not the private key of the certificate in " +
                c.certFile;
        return nullptr;
    }
    if (!c.clientCaFile.empty()) {
        // The CA file is read twice for two uses: these names are sent to clients as a hint which
        // certificate to choose, while the verify locations are what a client's chain is checked
        // against.
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(c.clientCaFile.c_str());
        if (names == nullptr || SSL_CTX_load_verify_locations(ctx, c.clientCaFile.c_str(), nullptr) != 1) {
            if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
            *pWhy = prefix + "tls_server_config.client_ca_file: " + c.clientCaFile +
                    " holds no usable certificate: " + SslReason();
            return nullptr;
        }
        // The context takes ownership of names here, which is why only the failure branch above
        // frees them.
        SSL_CTX_set_client_CA_list(ctx, names);
    }
    // VERIFY_PEER asks for a certificate, and FAIL_IF_NO_PEER_CERT ends the handshake when none
    // comes. A null callback keeps OpenSSL's verdict on the chain, whereas AcceptAny overrides it:
    // with kRequireAny a self-signed certificate passes, but no certificate does not.
    switch (c.clientAuth) {
    case ClientAuth::kNone: SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr); break;
    case ClientAuth::kRequest: SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, AcceptAny); break;
    case ClientAuth::kRequireAny:
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAny);
        break;
    case ClientAuth::kVerifyIfGiven: SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr); break;
    case ClientAuth::kRequireAndVerify:
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        break;
    }
    // Resumed sessions keep the client's certificate check only with an ID
    // context of the server's.
    static const unsigned char kSessionContext[] = "bmcexporter";
    // The length leaves out the closing NUL: 11 bytes, within OpenSSL's limit of 32.
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof(kSessionContext) - 1);
    return tls;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

}  // namespace bmcexport
