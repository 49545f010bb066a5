// Fixed-width type names of the controller data cache service.
//
// The same names and meanings as the registry store's, repeated here so that
// the service builds without it. Every width is spelled out: the service runs
// on 32-bit x86 and is tested on 64-bit machines, so nothing may depend on
// the width of `long`.
#ifndef VANTIX_BMCCACHE_SVCCOMN_H
#define VANTIX_BMCCACHE_SVCCOMN_H

#include <cstdint>

typedef std::uint8_t Byte;        // 8-bit unsigned
typedef std::uint16_t Word;       // 16-bit unsigned
typedef std::uint16_t Address;    // 16-bit unsigned
typedef std::uint16_t Selector;   // 16-bit unsigned
typedef std::int16_t Integer;     // 16-bit signed
typedef std::uint32_t Dword;      // 32-bit unsigned
typedef std::uint32_t DWord;      // 32-bit unsigned
typedef std::uint32_t DWORD;      // 32-bit unsigned: transport results and counts
typedef std::uint32_t Quad;       // 32-bit unsigned
typedef std::uint32_t Index;      // 32-bit unsigned count or index
typedef std::uint32_t ErrorType;  // 32-bit status, 0 = success
typedef std::int32_t Flag;        // 0 = false, anything else = true
typedef void* Handle;
typedef void* Pointer;

#endif
