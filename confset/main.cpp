// confset: reads or writes one registry value from the command line.
//
//   confset -g <key> <type>           prints the value
//   confset -s <key> <type> <value>   stores the value
//
// <key> is the full key path, "KEY\PATH=ValueName", handed to the store as it
// stands; <type> is "integer" (4 bytes, least significant first) or
// "string". The exit status is 0, 1 for a usage error or an unknown type, or
// the store's error number. The store serialises writers; this command keeps
// no state and takes no lock of its own.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "decimal.h"
#include "registry.h"
#include "stdtypes.h"

namespace {

// Bytes of a get of a string, the terminating NUL included when there is room.
constexpr Index kStringBufferSize = 1024;

// Integers travel to and from the store as 4 little-endian bytes, whatever
// the byte order of the machine.
std::uint32_t load_le32(const Byte* pb) {
    return static_cast<std::uint32_t>(pb[0]) | static_cast<std::uint32_t>(pb[1]) << 8 |
           static_cast<std::uint32_t>(pb[2]) << 16 | static_cast<std::uint32_t>(pb[3]) << 24;
}

void store_le32(Byte* pb, std::uint32_t dw) {
    pb[0] = static_cast<Byte>(dw);
    pb[1] = static_cast<Byte>(dw >> 8);
    pb[2] = static_cast<Byte>(dw >> 16);
    pb[3] = static_cast<Byte>(dw >> 24);
}

std::int32_t as_signed32(std::uint32_t dw) {
    std::int32_t n;
    std::memcpy(&n, &dw, sizeof n);
    return n;
}

// A result line that never reached standard output (a full disk, say) must
// not be reported as a successful get.
ErrorType FinishOutput() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return errno != 0 ? errno : EIO;
    return 0;
}

// The system keeps only the low eight bits of an exit status; an error
// number that is a multiple of 256 would otherwise read as success.
int ExitStatusOf(ErrorType nResult) {
    if (nResult == 0) return 0;
    int nStatus = static_cast<int>(nResult & 0xFF);
    return nStatus != 0 ? nStatus : 255;
}

}  // namespace

void Usage() {
    std::fputs(
        "CONFSET - NV Get/Set Registry Data\n"
        "Reads or writes one value of the server registry.\n"
        "\n"
        "Usage: confset <cmd> <key> <type> [ <value> ]\n"
        "\n"
        "Where:\n"
        "\t<cmd>:\t-g (get) or -s (set)\n"
        "\t<key>:\tThe full registry key in the format \"key=value\"\n"
        "\t<type>:\tThe type of value (integer or string)\n"
        "\t<value>:\tThe new value\n"
        "\n",
        stdout);
}

ErrorType GetRegistry(char* szKey, char* szType) {
    ErrorType nResult = 1;
    if (std::strcmp(szType, "integer") == 0) {
        // dwValue as bytes: a stored value shorter than 4 bytes fills the low
        // bytes and leaves the rest zero.
        Byte rgbValue[4] = {0, 0, 0, 0};
        nResult = GetRegData(szKey, rgbValue, sizeof rgbValue);
        if (nResult == 0) {
            const Dword dwValue = load_le32(rgbValue);
            std::printf("%ld\n", static_cast<long>(as_signed32(dwValue)));
            nResult = FinishOutput();
        }
    } else if (std::strcmp(szType, "string") == 0) {
        char szBuffer[kStringBufferSize];
        nResult = GetRegData(szKey, szBuffer, kStringBufferSize);
        if (nResult == 0) {
            // A value of 1024 bytes or more fills the buffer with no NUL behind
            // it: print the buffer's bytes and never look past its end.
            const void* pNul = std::memchr(szBuffer, '\0', kStringBufferSize);
            const std::size_t cb = pNul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(pNul) - szBuffer)
                                                   : kStringBufferSize;
            std::fwrite(szBuffer, 1, cb, stdout);
            std::fputc('\n', stdout);
            nResult = FinishOutput();
        }
    } else {
        std::fprintf(stderr, "Unknown type: %s\n", szType);
    }
    return nResult;
}

ErrorType SetRegistry(char* szKey, char* szType, char* szValue) {
    ErrorType nResult = 1;
    if (std::strcmp(szType, "integer") == 0) {
        Byte rgbValue[4];
        store_le32(rgbValue, static_cast<std::uint32_t>(confset::ParseClampedInt32(szValue)));
        nResult = SetRegData(szKey, rgbValue, sizeof rgbValue);
    } else if (std::strcmp(szType, "string") == 0) {
        nResult = SetRegData(szKey, szValue, static_cast<Quad>(std::strlen(szValue)));
    } else {
        std::fprintf(stderr, "Unknown type: %s\n", szType);
    }
    return nResult;
}

int main(int argc, char** argv) {
    // Whole, case-sensitive comparisons: -G, -gx or --get are no commands.
    if (argc == 4 && std::strcmp(argv[1], "-g") == 0) {
        return ExitStatusOf(GetRegistry(argv[2], argv[3]));
    }
    if (argc == 5 && std::strcmp(argv[1], "-s") == 0) {
        return ExitStatusOf(SetRegistry(argv[2], argv[3], argv[4]));
    }
    Usage();
    return 1;
}
