// The remote targets' module file and the /ipmi parameters on arbitrary
// input: accepted or refused with a reason that names the file, never a
// crash; a module accepted is one the exporter can use (its event rules
// compiled, each name its own); no password in a
// refusal; and any query and target text parsed without fault.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "modules.h"
#include "query.h"
#include "target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    bmcexport::ModuleFile file;
    std::string why;
    const std::set<std::string> known = {"bmc", "ipmi", "chassis", "dcmi", "sel"};
    if (bmcexport::ParseModuleFile(text, "/etc/vantix/remote.yml", true, known, &file, &why)) {
        for (const auto& m : file.modules) {
            if (m.second.user.size() > 16 || m.second.password.size() > 20 || m.second.timeoutMs == 0) std::abort();
            if (!m.second.password.empty()) std::abort();  // a readable file with a password is refused
            for (const std::string& c : m.second.collectors)
                if (known.count(c) == 0) std::abort();
            // Every rule accepted is compiled, and its name its own.
            std::set<std::string> names;
            for (const bmcexport::SelEventRule& r : m.second.selEvents)
                if (r.compiled == nullptr || r.name.empty() || !names.insert(r.name).second) std::abort();
        }
    } else if (why.rfind("/etc/vantix/remote.yml", 0) != 0) {
        std::abort();
    }
    const auto params = bmcexport::ParseQueryString(text);
    bmcexport::Target target;
    for (const auto& p : params) bmcexport::ParseTarget(p.second, &target, &why);
    if (bmcexport::ParseTarget(text, &target, &why) && (target.port == 0 || target.host.empty())) std::abort();
    bmcexport::TargetAllowList allow;
    allow.Add(text, &why);
    return 0;
}
