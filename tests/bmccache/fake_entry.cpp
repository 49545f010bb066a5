// The library's entry points over the fake: counted in fakelib::g_calls,
// CreateIPMSystem answered by fakelib::g_create, the cause of its failure by
// fakelib::g_createError.
#include "fake_sysmgmt.h"

// The library's entry points, as the service under test sees them.
void RegisterWithAPI() { ++fakelib::g_calls.registered; }
void UnRegisterWithAPI() { ++fakelib::g_calls.unregistered; }
CIPMSystemExport* CreateIPMSystem() {
    ++fakelib::g_calls.created;
    return fakelib::g_create ? fakelib::g_create() : nullptr;
}
void DestroyIPMSystem(CIPMSystemExport* pSystem) {
    if (fakelib::g_onDestroy) fakelib::g_onDestroy(pSystem);
    fakelib::g_calls.destroyed.push_back(pSystem);
}
std::uint32_t SysMgmtLastCreateError() { return fakelib::g_createError; }
const char* SysMgmtLastCreateErrorText() { return fakelib::g_createErrorText.c_str(); }
