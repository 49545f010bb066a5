// Error codes of the management access library.
//
// They form a family of their own, 0x0020xxxx, apart from the service's
// 0x0010xxxx, so that a status always says which side failed. A controller's
// completion code CC comes back as SYSMGMT_ERR_COMPLETION_BASE | CC.
#ifndef VANTIX_SYSMGMT_ERRORS_H
#define VANTIX_SYSMGMT_ERRORS_H

#include <cstdint>

enum : std::uint32_t {
    SYSMGMT_ERR_NOT_REGISTERED = 0x00200001,
    SYSMGMT_ERR_SETTINGS = 0x00200002,
    SYSMGMT_ERR_NO_INTERFACE = 0x00200003,
    SYSMGMT_ERR_CONNECT = 0x00200004,
    SYSMGMT_ERR_TIMEOUT = 0x00200005,
    SYSMGMT_ERR_TRANSPORT = 0x00200006,
    SYSMGMT_ERR_BAD_RESPONSE = 0x00200007,
    SYSMGMT_ERR_READING_UNAVAILABLE = 0x00200008,
    SYSMGMT_ERR_SCANNING_DISABLED = 0x00200009,
    SYSMGMT_ERR_NO_RECORD = 0x0020000A,
    SYSMGMT_ERR_COMPLETION_BASE = 0x00210000,
};

// Names a code of this family ("SYSMGMT_ERR_TIMEOUT", "completion code C9h"
// style for completion codes); null for a code outside the family.
__attribute__((visibility("default"))) const char* SysMgmtErrorName(std::uint32_t code);

#endif
