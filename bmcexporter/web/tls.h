// tls: the TLS side of the web configuration.
//
//   std::string why;
//   std::unique_ptr<bmcexport::TlsContext> tls = bmcexport::TlsContext::Make(config, &why);
//   HttpServer server(limits, tls->get(), auth);
//
// Make reads the certificate (with its chain), the private key and the
// client CAs at once, while the process may still read root's files, and
// checks that the key belongs to the certificate; the server is then handed
// the finished context, so it reads no file of its own and its threads,
// which start later and unprivileged, need none.
#ifndef VANTIX_BMCCACHE_EXPORTER_TLS_H
#define VANTIX_BMCCACHE_EXPORTER_TLS_H

#include <memory>
#include <string>

#include "webconfig.h"

struct ssl_ctx_st;

namespace bmcexport {

class TlsContext {
public:
    // Null with the reason (naming the file and the key) on failure.
    static std::unique_ptr<TlsContext> Make(const WebConfig& config, std::string* pWhy);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    ssl_ctx_st* get() const { return ctx_; }

private:
    explicit TlsContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
    ssl_ctx_st* ctx_;
};

}  // namespace bmcexport

#endif
