// A client's bytes on one connection, read as the exporter's server reads
// them: every request taken must be one the server can route, a refusal
// must end the connection, and the router and basic auth's decoding must
// hold on whatever came.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks the header limit, so that small limits are hit.
    const std::uint32_t limit = 256u + 64u * data[0];
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<bmcexport::HttpRequest> got;
    bmcexport::HttpResponse refusal;
    const bool fClean = bmcexport::ParseRequests(bytes, limit, &got, &refusal);
    Check(fClean || refusal.fClose);
    Check(fClean || refusal.status == 0 || (refusal.status >= 400 && refusal.status < 500));
    static bmcexport::Router router = [] {
        bmcexport::Router r;
        r.Add("GET", "/", [](const bmcexport::HttpRequest&, const bmcexport::Respond&) {});
        r.Add("GET", "/metrics", [](const bmcexport::HttpRequest&, const bmcexport::Respond&) {});
        return r;
    }();
    for (const bmcexport::HttpRequest& r : got) {
        Check(!r.path.empty() && r.path[0] == '/' && r.path.find('?') == std::string::npos);
        bmcexport::HttpResponse answer;
        if (router.Find(r, &answer) == nullptr) Check(answer.status == 404 || answer.status == 405);
    }
    std::string user, password;
    if (bmcexport::DecodeBasicAuth(bytes, &user, &password)) Check(user.find(':') == std::string::npos);
    return 0;
}
