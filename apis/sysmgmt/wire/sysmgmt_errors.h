// Error codes of the management access library.
//
// They form a family of their own, 0x0020xxxx, apart from the service's
// 0x0010xxxx, so that a status always says which side failed. A controller's
// completion code CC comes back as SYSMGMT_ERR_COMPLETION_BASE | CC.
#ifndef VANTIX_SYSMGMT_ERRORS_H
#define VANTIX_SYSMGMT_ERRORS_H

#include <cstdint>
#include <cstdio>

enum : std::uint32_t {
    SYSMGMT_ERR_NOT_REGISTERED = 0x00200001,       // CreateIPMSystem before RegisterWithAPI
    SYSMGMT_ERR_SETTINGS = 0x00200002,             // settings file malformed or not private
    SYSMGMT_ERR_NO_INTERFACE = 0x00200003,         // no in-band IPMI device found
    SYSMGMT_ERR_CONNECT = 0x00200004,              // LAN session refused (user, password, privilege)
    SYSMGMT_ERR_TIMEOUT = 0x00200005,              // the controller did not answer within the bound
    SYSMGMT_ERR_TRANSPORT = 0x00200006,            // any other failure of the connection
    SYSMGMT_ERR_BAD_RESPONSE = 0x00200007,         // an answer too short or not for the request
    SYSMGMT_ERR_READING_UNAVAILABLE = 0x00200008,  // the sensor says its reading is unavailable
    SYSMGMT_ERR_SCANNING_DISABLED = 0x00200009,    // the sensor is not being scanned
    SYSMGMT_ERR_NO_RECORD = 0x0020000A,            // the repository is empty or unreadable
    SYSMGMT_ERR_BRIDGE = 0x0020000B,               // a bridged request found no controller
    SYSMGMT_ERR_INVALID_ARGUMENT = 0x0020000C,     // a null pointer or an index out of range
    SYSMGMT_ERR_BAD_RECORD = 0x0020000D,           // the sensor's record cannot be decoded
    SYSMGMT_ERR_NOT_SUPPORTED = 0x0020000E,        // the controller does not offer this command
    SYSMGMT_ERR_CANCELLED = 0x0020000F,            // the caller's cancel descriptor ended the call
    SYSMGMT_ERR_COMPLETION_BASE = 0x00210000,      // | the controller's completion code
};

// The symbolic name of one of the codes above, completion codes aside; null
// for any other value. Inline, so that clients that only decode statuses
// (and do not link the library) name the codes exactly as it does.
inline const char* SysMgmtErrorCodeName(std::uint32_t code) {
    switch (code) {
    case SYSMGMT_ERR_NOT_REGISTERED: return "SYSMGMT_ERR_NOT_REGISTERED";
    case SYSMGMT_ERR_SETTINGS: return "SYSMGMT_ERR_SETTINGS";
    case SYSMGMT_ERR_NO_INTERFACE: return "SYSMGMT_ERR_NO_INTERFACE";
    case SYSMGMT_ERR_CONNECT: return "SYSMGMT_ERR_CONNECT";
    case SYSMGMT_ERR_TIMEOUT: return "SYSMGMT_ERR_TIMEOUT";
    case SYSMGMT_ERR_TRANSPORT: return "SYSMGMT_ERR_TRANSPORT";
    case SYSMGMT_ERR_BAD_RESPONSE: return "SYSMGMT_ERR_BAD_RESPONSE";
    case SYSMGMT_ERR_READING_UNAVAILABLE: return "SYSMGMT_ERR_READING_UNAVAILABLE";
    case SYSMGMT_ERR_SCANNING_DISABLED: return "SYSMGMT_ERR_SCANNING_DISABLED";
    case SYSMGMT_ERR_NO_RECORD: return "SYSMGMT_ERR_NO_RECORD";
    case SYSMGMT_ERR_BRIDGE: return "SYSMGMT_ERR_BRIDGE";
    case SYSMGMT_ERR_INVALID_ARGUMENT: return "SYSMGMT_ERR_INVALID_ARGUMENT";
    case SYSMGMT_ERR_BAD_RECORD: return "SYSMGMT_ERR_BAD_RECORD";
    case SYSMGMT_ERR_NOT_SUPPORTED: return "SYSMGMT_ERR_NOT_SUPPORTED";
    case SYSMGMT_ERR_CANCELLED: return "SYSMGMT_ERR_CANCELLED";
    default: return nullptr;
    }
}

// The words with which the library's text of a refused session open
// (SYSMGMT_ERR_CONNECT) begins its cause when the BMC had no session slot
// free: RMCP+ status 01h or 10h at Open Session or RAKP, LAN 1.5 Get
// Session Challenge C4h or Activate Session 81h to 83h. A caller that
// acts on a full session table looks for them.
#define SYSMGMT_NO_SLOT_WORDS "the BMC has no session slot free"
// And the words with which it names a step the BMC did not answer
// (SYSMGMT_ERR_TIMEOUT): "no answer to Open Session before the caller's
// deadline".
#define SYSMGMT_NO_ANSWER_WORDS "no answer to "

// True for SYSMGMT_ERR_COMPLETION_BASE | CC.
inline bool SysMgmtIsCompletionCode(std::uint32_t code) { return (code & 0xFFFFFF00u) == SYSMGMT_ERR_COMPLETION_BASE; }

// Writes the name of a code of this family into szOut (at most cbOut
// bytes): the symbolic name, or "completion code C9h" for a controller's
// completion code. False, and szOut untouched, for a code outside the family.
inline bool SysMgmtFormatErrorName(std::uint32_t code, char* szOut, std::size_t cbOut) {
    if (const char* psz = SysMgmtErrorCodeName(code)) {
        std::snprintf(szOut, cbOut, "%s", psz);
        return true;
    }
    if (SysMgmtIsCompletionCode(code)) {
        std::snprintf(szOut, cbOut, "completion code %02Xh", static_cast<unsigned>(code & 0xFF));
        return true;
    }
    return false;
}

// Names a code of this family ("SYSMGMT_ERR_TIMEOUT", "completion code C9h"
// style for completion codes); null for a code outside the family.
__attribute__((visibility("default"))) const char* SysMgmtErrorName(std::uint32_t code);

#endif
