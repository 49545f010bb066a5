// Names of the library's error codes.
#include <cstdio>

#include "sysmgmt_errors.h"

const char* SysMgmtErrorName(std::uint32_t code) {
    switch (code) {
    case SYSMGMT_ERR_NOT_REGISTERED: return "SYSMGMT_ERR_NOT_REGISTERED";
    case SYSMGMT_ERR_SETTINGS: return "SYSMGMT_ERR_SETTINGS";
    case SYSMGMT_ERR_NO_INTERFACE: return "SYSMGMT_ERR_NO_INTERFACE";
    case SYSMGMT_ERR_CONNECT: return "SYSMGMT_ERR_CONNECT";
    case SYSMGMT_ERR_TIMEOUT: return "SYSMGMT_ERR_TIMEOUT";
    case SYSMGMT_ERR_TRANSPORT: return "SYSMGMT_ERR_TRANSPORT";
    case SYSMGMT_ERR_BAD_RESPONSE: return "SYSMGMT_ERR_BAD_RESPONSE";
    case SYSMGMT_ERR_READING_UNAVAILABLE: return "SYSMGMT_ERR_READING_UNAVAILABLE";
    case SYSMGMT_ERR_SCANNING_DISABLED: return "SYSMGMT_ERR_SCANNING_DISABLED";
    case SYSMGMT_ERR_NO_RECORD: return "SYSMGMT_ERR_NO_RECORD";
    case SYSMGMT_ERR_BRIDGE: return "SYSMGMT_ERR_BRIDGE";
    case SYSMGMT_ERR_INVALID_ARGUMENT: return "SYSMGMT_ERR_INVALID_ARGUMENT";
    case SYSMGMT_ERR_BAD_RECORD: return "SYSMGMT_ERR_BAD_RECORD";
    default: break;
    }
    if ((code & 0xffffff00u) == SYSMGMT_ERR_COMPLETION_BASE) {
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
