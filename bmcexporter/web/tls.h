// tls: the TLS side of the web configuration, for civetweb under
// prometheus-cpp's Exposer.
//
//   std::string why;
//   std::unique_ptr<bmcexport::TlsContext> tls = bmcexport::TlsContext::Make(config, &why);
//   CivetCallbacks callbacks{};
//   tls->Install(&callbacks);          // then Exposer(options, &callbacks)
//
// Make reads the certificate (with its chain), the private key and the
// client CAs at once, while the process may still read root's files, and
// checks that the key belongs to the certificate; civetweb is then handed
// the finished context, so it reads no file of its own and the listening
// threads, which start later and unprivileged, need none. The context must
// outlive the Exposer. One TlsContext is installed per process.
#ifndef VANTIX_BMCCACHE_EXPORTER_TLS_H
#define VANTIX_BMCCACHE_EXPORTER_TLS_H

#include <memory>
#include <string>

#include "webconfig.h"

struct ssl_ctx_st;
struct mg_callbacks;

namespace bmcexport {

class TlsContext {
public:
    // Null with the reason (naming the file and the key) on failure.
    static std::unique_ptr<TlsContext> Make(const WebConfig& config, std::string* pWhy);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Sets civetweb's callback that hands it this context.
    void Install(mg_callbacks* callbacks);

    ssl_ctx_st* get() const { return ctx_; }

private:
    explicit TlsContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
    ssl_ctx_st* ctx_;
};

}  // namespace bmcexport

#endif
