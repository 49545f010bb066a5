// Little-endian loads of the fields that the pipe blocks and the IPMI
// records carry. Byte by byte, never through a cast to a wider type: packed
// fields sit at any address, and the host's byte order is not the wire's.
#ifndef VANTIX_SYSMGMT_WIREBYTES_H
#define VANTIX_SYSMGMT_WIREBYTES_H

#include <cstdint>

inline std::uint16_t LoadLe16(const std::uint8_t* pb) {
    return static_cast<std::uint16_t>(pb[0] | (static_cast<unsigned>(pb[1]) << 8));
}

inline std::uint32_t LoadLe32(const std::uint8_t* pb) {
    return static_cast<std::uint32_t>(pb[0]) | static_cast<std::uint32_t>(pb[1]) << 8 |
           static_cast<std::uint32_t>(pb[2]) << 16 | static_cast<std::uint32_t>(pb[3]) << 24;
}

#endif
