// Names of the library's error codes.
#include "sysmgmt_errors.h"

const char* SysMgmtErrorName(std::uint32_t code) {
    if (const char* psz = SysMgmtErrorCodeName(code)) return psz;
    if (SysMgmtIsCompletionCode(code)) {
        // One fixed string per completion code, built once.
        static char names[256][24];
        static bool built = [] {
            for (std::uint32_t cc = 0; cc < 256; ++cc)
                SysMgmtFormatErrorName(SYSMGMT_ERR_COMPLETION_BASE | cc, names[cc], sizeof names[cc]);
            return true;
        }();
        (void)built;
        return names[code & 0xff];
    }
    return nullptr;
}
