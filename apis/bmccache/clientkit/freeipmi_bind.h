// The FreeIPMI library loaded at run time, and its symbols typed by its
// own header; error names what failed.
#ifndef VANTIX_BMCCACHE_FREEIPMI_BIND_H
#define VANTIX_BMCCACHE_FREEIPMI_BIND_H

#include <string>

#include <dlfcn.h>

#include "bmcunitnames.h"

namespace bmcclient {

// FreeIPMI by the soname the build found; null, with dlerror's words in
// *error, when it cannot be loaded.
inline void* OpenFreeIpmi(std::string* error) {
    void* h = dlopen(unitnames::kFreeIpmiLibrary, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char* why = dlerror();
        *error = why != nullptr ? why : std::string("cannot load ") + unitnames::kFreeIpmiLibrary;
    }
    return h;
}

template <typename Fn>
bool BindFreeIpmi(void* hLibrary, const char* name, Fn* pFn, std::string* error) {
    void* p = dlsym(hLibrary, name);
    if (p == nullptr) {
        *error = std::string(unitnames::kFreeIpmiLibrary) + " has no " + name;
        return false;
    }
    *pFn = reinterpret_cast<Fn>(p);
    return true;
}

}  // namespace bmcclient

#endif
