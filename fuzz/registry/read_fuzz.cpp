// Lookups and reads over arbitrary file bytes. The first input byte sizes
// the caller's buffer, which is allocated to exactly that size so that any
// write past it is caught.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_file.h"
#include "registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static FuzzRegistryFile file;
    if (size == 0)
        return 0;
    const Index cbBuffer = data[0] % 48;
    if (!file.Write(data + 1, size - 1))
        return 0;

    char keys[][8] = {"K", "Base", ""};
    char values[][8] = {"V", "SpuNum", ""};
    CRegistry reg(file.path());
    if (reg.Open(REG_ACCESS_READ) != 0)
        return 0;
    for (auto& key : keys) {
        long lfaKey = -1;
        if (reg.LocateKey(key, &lfaKey) != 0)
            continue;
        for (auto& value : values) {
            long lfaValue = -1;
            if (reg.LocateValue(lfaKey, value, &lfaValue) != 0)
                continue;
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
