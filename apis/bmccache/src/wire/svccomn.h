// Fixed-width type names of the controller data cache service: the names it
// shares with the registry store (fixedtypes.h, installed beside this one,
// so that the service builds without the store), and its own DWORD.
#ifndef VANTIX_BMCCACHE_SVCCOMN_H
#define VANTIX_BMCCACHE_SVCCOMN_H

#include <cstdint>

#include "fixedtypes.h"

typedef std::uint32_t DWORD;  // 32-bit unsigned: transport results and counts

#endif
