// Fixed-width type names of the registry store and its callers: the names it
// shares with the service (fixedtypes.h), and its own counted buffer.
#ifndef VANTIX_STDTYPES_H
#define VANTIX_STDTYPES_H

#include "fixedtypes.h"

// A counted byte buffer, passed by value.
struct sdType {
    Byte* pb;  // first byte
    Index cb;  // number of bytes
};

#endif
