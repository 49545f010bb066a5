// The code of the management library's exception that a call throws.
#ifndef VANTIX_TESTS_SUPPORT_CAUGHT_CODE_H
#define VANTIX_TESTS_SUPPORT_CAUGHT_CODE_H

#include <cstdint>
#include <functional>

#include "sysmgmt.h"

namespace testsupport {

// GetErrorCode() of the CIPMExceptionExport* that fn throws, or 0 when it
// throws none: CaughtCode([&] { controller->GetDeviceId(); }).
inline std::uint32_t CaughtCode(const std::function<void()>& fn) {
    try {
        fn();
    } catch (CIPMExceptionExport* e) {
        return e->GetErrorCode();
    }
    return 0;
}

}  // namespace testsupport

#endif
