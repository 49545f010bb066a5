// Lookups and reads over arbitrary file bytes. The first input byte sizes
// the caller's buffer, which is allocated to exactly that size so that any
// write past it is caught. The lookups' results and positions are checked
// against a plain model that reads the bytes one at a time, line by line,
// since the store itself passes over lines by searching its stream buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_file.h"
#include "registry.h"

namespace {

// Runs one input through the store and through Model, a byte-at-a-time reader of the same bytes,
// and aborts where they disagree. Each section name is looked up first; a hit gives the start
// position for the value lookups, and a value hit gives the position for a raw read. The results
// of the reads themselves are not compared.
constexpr ErrorType kEnd = 0xFFFFFFFFu;

struct Model {
    const std::string& f;
    std::size_t pos = 0;

    ErrorType Read(Byte* pb) {
        if (pos >= f.size()) return kEnd;
        *pb = static_cast<Byte>(f[pos++]);
        return 0;
    }
    // Consumes through delim or max bytes, whichever comes first, and overwrites the last byte
    // stored with the terminator. With max 128, a longer name keeps 127 characters and loses the
    // 128th. On kEnd the buffer is left unterminated, so callers must not compare it.
    ErrorType ReadTo(Byte delim, char* psz, Index max) {
        Index n = 0;
        for (;;) {
            Byte b;
            if (Read(&b)) return kEnd;
            if (psz) psz[n] = static_cast<char>(b);
            ++n;
            if (b == delim || n == max) break;
        }
        if (psz) psz[n - 1] = 0;
        return 0;
    }
    ErrorType LocateKey(const char* key, long* lfa) {
        pos = 0;
        char name[128];
        for (;;) {
            Byte b;
            if (Read(&b)) return 2;
            bool match = false;
            if (b == '[') {
                if (ReadTo(']', name, 128)) return 2;
                match = std::strcmp(name, key) == 0;
            }
            // The result is ignored so that a section line ending the file without a newline still
            // matches, at the file's size. For "[K]\nV=1", key K gives position 4.
            if (b != '\n') ReadTo('\n', nullptr, 0xFFFFFFFFu);
            if (match) {
                *lfa = long(pos);
                return 0;
            }
        }
    }
    ErrorType LocateValue(long lfaKey, const char* value, long* lfa) {
        pos = std::size_t(lfaKey);
        char name[128];
        for (;;) {
            Byte b;
            if (Read(&b)) return 2;
            // A '[' at the start of a line ends the section, which is told apart from the end of
            // the file (2).
            if (b == '[') return 61;
            if (b == '\r' || b == '\n') continue;
            name[0] = static_cast<char>(b);
            // The first byte is already in name[0], leaving 127. Continuing from 4 above, V
            // matches with position 6, just after '='.
            if (ReadTo('=', name + 1, 127)) return 2;
            if (std::strcmp(name, value) == 0) {
                *lfa = long(pos);
                return 0;
            }
            if (ReadTo('\n', nullptr, 0xFFFFFFFFu)) return 2;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzRegistryFile file;
    if (size == 0) return 0;
    const Index cbBuffer = data[0] % 48;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!file.Write(data + 1, size - 1)) return 0;

    char keys[][8] = {"K", "Base", ""};
    char values[][8] = {"V", "SpuNum", ""};
    CRegistry reg(file.path());
    if (reg.Open(REG_ACCESS_READ) != 0) return 0;
    Model model{bytes};
    for (auto& key : keys) {
        long lfaKey = -1, lfaModel = -1;
        ErrorType result = reg.LocateKey(key, &lfaKey);
        // Positions count only on success; after a failure they may differ freely.
        if (result != model.LocateKey(key, &lfaModel) || (result == 0 && lfaKey != lfaModel)) std::abort();
        if (result != 0) continue;
        for (auto& value : values) {
            long lfaValue = -1, lfaValueModel = -1;
            result = reg.LocateValue(lfaKey, value, &lfaValue);
            if (result != model.LocateValue(lfaKey, value, &lfaValueModel) ||
                (result == 0 && lfaValue != lfaValueModel))
                std::abort();
            if (result != 0) continue;
            std::unique_ptr<Byte[]> buffer(new Byte[cbBuffer ? cbBuffer : 1]);
            reg.ReadValue(lfaValue, cbBuffer ? buffer.get() : nullptr, cbBuffer);
        }
    }
    reg.Close(0);

    std::unique_ptr<Byte[]> buffer(new Byte[cbBuffer + 1]);
    char fullKey[] = "K=V";
    GetRegDataFrom(file.path(), fullKey, buffer.get(), cbBuffer);
    return 0;
}
