// The web configuration's text: accepted or refused with a reason that
// names the file, never a crash, and never a password shown.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "webconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    bmcexport::WebConfig config;
    std::string why;
    if (bmcexport::ParseWebConfig(text, "/etc/vantix/web.yml", &config, &why)) {
        // Both files or neither would serve plain HTTP: only both is TLS.
        if (config.fTls && (config.tls.certFile.empty() || config.tls.keyFile.empty())) std::abort();
        for (const auto& user : config.users)
            if (!bmcexport::IsBcryptHash(user.second)) std::abort();
    } else if (why.find("/etc/vantix/web.yml") == std::string::npos) {
        std::abort();
    }
    return 0;
}
