// An update of an arbitrary file: change a value, add one, add a section.
#include <cstdint>
#include <cstring>

#include "fuzz_file.h"
#include "registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzRegistryFile file;
    if (size == 0) return 0;
    // First byte: how many of the following bytes are the new value's data.
    std::size_t cbValue = data[0] % 16;
    if (cbValue > size - 1) cbValue = size - 1;
    Byte value[16] = {};
    std::memcpy(value, data + 1, cbValue);
    if (!file.Write(data + 1 + cbValue, size - 1 - cbValue)) return 0;

    // A read after each update walks the file the update wrote. (Round trips
    // are not asserted: a hand-broken section line such as "[K" swallows the
    // lines up to the next "]" for every reader, the new section included.)
    char keys[][8] = {"K=V", "K=W", "L=V"};
    for (auto& key : keys) {
        SetRegDataIn(file.path(), key, value, static_cast<Quad>(cbValue));
        Byte back[17];
        GetRegDataFrom(file.path(), key, back, sizeof back);
    }
    return 0;
}
