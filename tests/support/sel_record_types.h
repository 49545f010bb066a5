// Which event log record types carry a time stamp in bytes 3 to 6, for the
// tests of every reader of the log: they must all agree.
#ifndef VANTIX_TESTS_SEL_RECORD_TYPES_H
#define VANTIX_TESTS_SEL_RECORD_TYPES_H

#include <cstdint>

namespace fixture {

struct SelRecordType {
    const char* what;
    std::uint8_t type;
    bool fStamped;
};

constexpr SelRecordType kSelRecordTypes[] = {
    {"reserved 00h", 0x00, false},
    {"reserved 01h", 0x01, false},
    {"system event 02h", 0x02, true},
    {"reserved 03h", 0x03, false},
    {"reserved BFh, the last before the OEM types", 0xBF, false},
    {"OEM C0h, the first timestamped", 0xC0, true},
    {"OEM DFh, the last timestamped", 0xDF, true},
    {"OEM E0h, the first without a time stamp", 0xE0, false},
    {"OEM FFh", 0xFF, false},
};

}  // namespace fixture

#endif
