// The web configuration's text: accepted or refused with a reason that
// names the file, never a crash, never a password shown, and never a
// header that would break an answer.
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
        // A header taken is one line of a name and a value: nothing a file
        // holds splits an answer's head or frames it anew.
        for (const auto& h : config.headers) {
            if (h.first.empty() || h.first.find_first_of(":\r\n \t") != std::string::npos ||
                h.second.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
                std::abort();
            std::string lower;
            for (char c : h.first) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection") std::abort();
        }
    } else if (why.find("/etc/vantix/web.yml") == std::string::npos) {
        std::abort();
    }
    return 0;
}
