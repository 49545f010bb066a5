// The fixed-width type names that the registry store (stdtypes.h) and the
// controller data cache service (svccomn.h) share: one definition, which
// both headers include, so that the two can never mean different widths.
//
// Every width is spelled out so that the code means the same on the 32-bit
// x86 servers it targets and on 64-bit build and test machines: nothing here
// may depend on the width of `long`. Installed with the pipe protocol's
// headers, as svccomn.h names it; it includes nothing but <cstdint>.
#ifndef VANTIX_FIXEDTYPES_H
#define VANTIX_FIXEDTYPES_H

#include <cstdint>

typedef std::uint8_t Byte;        // 8-bit unsigned
typedef std::uint16_t Word;       // 16-bit unsigned
typedef std::uint16_t Address;    // 16-bit unsigned
typedef std::uint16_t Selector;   // 16-bit unsigned
typedef std::int16_t Integer;     // 16-bit signed
typedef std::uint32_t Dword;      // 32-bit unsigned
typedef std::uint32_t DWord;      // 32-bit unsigned
typedef std::uint32_t Quad;       // 32-bit unsigned
typedef std::uint32_t Index;      // 32-bit unsigned count or index
typedef std::uint32_t ErrorType;  // 32-bit status, 0 = success
typedef std::int32_t Flag;        // 0 = false, anything else = true
typedef void* Handle;
typedef void* Pointer;

#endif
