// How many sessions a BMC holds, as Get Session Info on one of them (which
// counts itself) says.
#ifndef VANTIX_TESTS_SUPPORT_SESSION_COUNT_H
#define VANTIX_TESTS_SUPPORT_SESSION_COUNT_H

#include <cstdint>
#include <vector>

#include "ctlbus.h"

namespace testsupport {

// The active sessions of the BMC that bus is a session of; -1 when it
// cannot be read.
inline int ActiveSessions(ctlbus::Bus& bus) {
    ctlbus::Request rq;
    rq.bNetFn = 0x06;  // application
    rq.bCmd = 0x3d;    // Get Session Info
    const std::uint8_t current = 0x00;
    rq.pbData = &current;
    rq.cbData = 1;
    std::vector<std::uint8_t> rs;
    if (bus.Send(rq, &rs) != 0 || rs.size() < 4 || rs[0] != 0) return -1;
    return rs[3] & 0x3f;
}

}  // namespace testsupport

#endif
