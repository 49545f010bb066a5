// Type names in which the firmware table scan is written.
//
// Every width is fixed so that the scan reads the same bytes on the 32-bit
// servers and on 64-bit build machines.
#ifndef VANTIX_SYSPROBE_COMPAT_H
#define VANTIX_SYSPROBE_COMPAT_H

#include <cstdint>

#include "stdtypes.h"

typedef std::int32_t BOOLEAN;  // 0 = false, anything else = true
typedef std::uint8_t UCHAR;
typedef std::uint16_t USHORT;
typedef std::uint32_t ULONG;
typedef std::uint64_t ULONGLONG;
typedef ErrorType NTSTATUS;  // 0 = success

// A physical address, used as the file offset into /dev/mem.
struct PHYSICAL_ADDRESS {
    std::int32_t QuadPart;
};

#endif
