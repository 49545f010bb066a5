// Fixed-width type names shared by the registry store and its callers.
//
// Every width is spelled out so that the code means the same on the 32-bit
// x86 servers it targets and on 64-bit build and test machines: nothing here
// may depend on the width of `long`.
#ifndef VANTIX_STDTYPES_H
#define VANTIX_STDTYPES_H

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

// A counted byte buffer, passed by value.
struct sdType {
    Byte* pb;  // first byte
    Index cb;  // number of bytes
};

#endif
