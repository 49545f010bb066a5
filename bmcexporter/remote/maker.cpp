/*
 * Translates a module's settings into the management library's own and opens a system object for
 * one target with them. Loading a module file runs each module's workaround flags through the
 * library's parser and stops at the first refusal. Opening parses the flags again, with the same
 * driver mapping, to get the bits the session needs.
 */
#include "maker.h"

#include <algorithm>

#include "sysmgmt.h"

namespace bmcexport {

namespace {

std::uint8_t DriverOf(const RemoteModule& m) {
    return m.driver == Driver::kLan ? SYSMGMT_DRIVER_LAN : SYSMGMT_DRIVER_LAN_2_0;
}

std::uint8_t PrivilegeOf(const RemoteModule& m) {
    switch (m.privilege) {
    case Privilege::kUser: return SYSMGMT_PRIVILEGE_USER;
    case Privilege::kOperator: return SYSMGMT_PRIVILEGE_OPERATOR;
    case Privilege::kAdmin: return SYSMGMT_PRIVILEGE_ADMIN;
    }
    // Reached only by a value outside the enumerators; with no default label, a compiler can still
    // warn of an enumerator left out above.
    return SYSMGMT_PRIVILEGE_OPERATOR;
}

// What the library takes of a command's bound.
constexpr std::uint32_t kMinSessionTimeoutMs = 500, kMaxSessionTimeoutMs = 60000;

}  // namespace

CIPMSystemExport* MakeRemoteSystem(const Target& target, const RemoteModule& module, const CallBound& bound,
                                   std::string* pWhy) {
    SysmgmtSettings s;
    s.host = target.host;
    s.port = target.port;
    s.user = module.user;
    s.password = module.password;
    s.privilege = PrivilegeOf(module);
    s.driver = DriverOf(module);
    // The scrape's deadline bounds every call and the opening itself; the
    // module's timeout bounds a call where nothing else does.
    s.sessionTimeoutMs = std::clamp(module.timeoutMs, kMinSessionTimeoutMs, kMaxSessionTimeoutMs);
    // Capped at half the session timeout, so a retransmission falls due before the session gives
    // up: a module timeout of 300 is clamped to 500, which holds this to 250 at most.
    s.retransmissionTimeoutMs = std::min<std::uint32_t>(s.retransmissionTimeoutMs, s.sessionTimeoutMs / 2);
    s.openDeadlineNs = bound.deadlineNs;
    s.cancelFd = bound.cancelFd;
    std::string why;
    if (SysMgmtParseWorkaroundFlags(s.driver, module.workaroundFlags, &s.workarounds, nullptr, &why) != 0) {
        *pWhy = why;
        return nullptr;
    }
    SysmgmtError error;
    CIPMSystemExport* p = CreateIPMSystemFor(s, &error);
    // An error without text still yields a reason, built from its code.
    if (p == nullptr) *pWhy = !error.text.empty() ? error.text : "the library's code " + std::to_string(error.code);
    return p;
}

bool CheckModule(const RemoteModule& module, std::vector<std::string>* pIgnored, std::string* pWhy) {
    std::uint32_t flags = 0;
    return SysMgmtParseWorkaroundFlags(DriverOf(module), module.workaroundFlags, &flags, pIgnored, pWhy) == 0;
}

bool LoadRemoteModules(const std::string& path, const std::set<std::string>& knownCollectors,
                       std::shared_ptr<const ModuleFile>* out, std::string* pWhy) {
    // Filled in privately and handed over only at the end, so a refusal leaves *out as it was.
    auto file = std::make_shared<ModuleFile>();
    if (!LoadModuleFile(path, knownCollectors, file.get(), pWhy)) return false;
    for (const auto& m : file->modules) {
        std::vector<std::string> ignored;
        std::string why;
        const std::string where = path + ": module " + m.first;
        if (!CheckModule(m.second, &ignored, &why)) {
            *pWhy = where + ": workaround_flags: ";
            *pWhy += why;
            return false;
        }
        // Ignored flags don't fail the load; each adds one warning, while the file can still be
        // changed.
        for (const std::string& flag : ignored) {
            std::string warning = where + ": workaround flag ";
            warning += flag + " changes nothing for its driver here";
            file->warnings.push_back(warning);
        }
    }
    *out = std::move(file);
    return true;
}

}  // namespace bmcexport
