// A test build of the management access library, loaded in the real one's
// place (LD_LIBRARY_PATH) by the black-box tests, so that the real daemon
// can be watched through start-ups the real library cannot stage. It
// appends one line per entry-point call ("register", "create", ...) to the
// file named by BMCCACHE_SHIM_LOG, and answers CreateIPMSystem as
// BMCCACHE_SHIM_MODE says: "none" (the default) null, "sample" the fake
// sample system, "throw" a library failure; the cause of a null it names
// as BMCCACHE_SHIM_CAUSE says (a number), SYSMGMT_ERR_NO_INTERFACE by
// default. It also prints on standard
// output and error, as a chatty library might: the daemon must send that
// nowhere.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "fake_sysmgmt.h"

namespace {

void Log(const char* what) {
    std::printf("shim: %s\n", what);
    std::fflush(stdout);
    std::fprintf(stderr, "shim: %s\n", what);
    const char* path = std::getenv("BMCCACHE_SHIM_LOG");
    if (path == nullptr) return;
    if (FILE* f = std::fopen(path, "ae")) {
        std::fprintf(f, "%s %d\n", what, static_cast<int>(getpid()));
        std::fclose(f);
    }
}

fakelib::TestException gFailure{SYSMGMT_ERR_CONNECT};

}  // namespace

void RegisterWithAPI() { Log("register"); }
void UnRegisterWithAPI() { Log("unregister"); }
CIPMSystemExport* CreateIPMSystem() {
    Log("create");
    const char* mode = std::getenv("BMCCACHE_SHIM_MODE");
    if (mode != nullptr && std::strcmp(mode, "sample") == 0) return fakelib::MakeSampleSystem().release();
    if (mode != nullptr && std::strcmp(mode, "throw") == 0) throw static_cast<CIPMExceptionExport*>(&gFailure);
    return nullptr;
}
void DestroyIPMSystem(CIPMSystemExport* pSystem) {
    Log("destroy");
    delete static_cast<fakelib::FakeSystem*>(pSystem);
}
std::uint32_t SysMgmtLastCreateError() {
    const char* cause = std::getenv("BMCCACHE_SHIM_CAUSE");
    return cause != nullptr ? static_cast<std::uint32_t>(std::strtoul(cause, nullptr, 0)) : SYSMGMT_ERR_NO_INTERFACE;
}
const char* SysMgmtLastCreateErrorText() {
    const char* mode = std::getenv("BMCCACHE_SHIM_MODE");
    return mode == nullptr || std::strcmp(mode, "none") == 0 ? "shim: no controller here" : "";
}
const char* SysMgmtErrorName(std::uint32_t code) { return SysMgmtErrorCodeName(code); }
