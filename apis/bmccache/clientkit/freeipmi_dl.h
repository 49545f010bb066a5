// freeipmi_dl: FreeIPMI's library loaded at run time, for the parts of the
// client kit that call it (event log texts, discrete states' names, a
// site's interpretation rules): a program that never needs them never pays
// for loading it. Internal to the kit;
// built only where FreeIPMI was found (CLIENTKIT_HAVE_FREEIPMI).
//
//   std::string error;
//   void* h = OpenFreeIpmi(&error);              // dlclose(h) when done
//   if (h == nullptr || !BindFreeIpmi(h, "ipmi_sel_ctx_create", &create, &error)) -> error says why
#ifndef VANTIX_BMCCACHE_CLIENTKIT_FREEIPMI_DL_H
#define VANTIX_BMCCACHE_CLIENTKIT_FREEIPMI_DL_H

#include <string>

#include <dlfcn.h>

#include "bmcunitnames.h"

namespace bmcclient {

// The soname the build found, opened; null with *pError set.
inline void* OpenFreeIpmi(std::string* pError) {
    void* h = dlopen(unitnames::kFreeIpmiLibrary, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char* why = dlerror();
        *pError = why != nullptr ? why : std::string("cannot load ") + unitnames::kFreeIpmiLibrary;
    }
    return h;
}

// *pFn as the library's name, typed by the caller (decltype of FreeIPMI's
// own declaration); false with *pError naming the missing call.
template <typename Fn>
bool BindFreeIpmi(void* hLibrary, const char* name, Fn* pFn, std::string* pError) {
    void* p = dlsym(hLibrary, name);
    if (p == nullptr) {
        *pError = std::string(unitnames::kFreeIpmiLibrary) + " has no " + name;
        return false;
    }
    *pFn = reinterpret_cast<Fn>(p);
    return true;
}

}  // namespace bmcclient

#endif
