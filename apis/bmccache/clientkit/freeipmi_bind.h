// One symbol of the FreeIPMI library loaded at run time, typed by its own
// header; error names the one missing.
#ifndef VANTIX_BMCCACHE_FREEIPMI_BIND_H
#define VANTIX_BMCCACHE_FREEIPMI_BIND_H

#include <string>

#include <dlfcn.h>

#include "bmcunitnames.h"

namespace bmcclient {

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
