// Names of the library's error codes.
#include <cstdio>

#include "sysmgmt_errors.h"

const char* SysMgmtErrorName(std::uint32_t code) {
    if (const char* psz = SysMgmtErrorCodeName(code)) return psz;
    if (SysMgmtIsCompletionCode(code)) {
        // One fixed string per completion code, built once.
        static char names[256][24];
        static bool built = [] {
            for (int cc = 0; cc < 256; ++cc) std::snprintf(names[cc], sizeof names[cc], "completion code %02Xh", cc);
            return true;
        }();
        (void)built;
        return names[code & 0xff];
    }
    return nullptr;
}
