// The whole model search over arbitrary firmware memory. Byte 0 of the input
// chooses how windows are refused; the rest stands at both 0xE0000 and
// 0xF0000, so that anchors, tables, structure lists and "$DMI" headers all
// come from the input whichever window reads them. Every window is a heap
// copy of exactly its length, so a read past it is caught.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sysidapi.h"
#include "sysidscan.h"

namespace {

constexpr std::size_t kImageSize = 0x110000;
constexpr std::size_t kSegment = 0x10000;

struct Memory {
    std::vector<std::uint8_t> image = std::vector<std::uint8_t>(kImageSize, 0);
    std::uint8_t flags = 0;
    int maps = 0;
};

void* Map(void* context, std::uint32_t base, std::size_t length) {
    auto* m = static_cast<Memory*>(context);
    int nth = m->maps++;
    // bit 0: refuse windows past 1 MiB, as STRICT_DEVMEM kernels do;
    // bit 1: refuse the third mapping, whichever it is.
    if (base > kImageSize || length > kImageSize - base || ((m->flags & 1) && base + length > 0x100000) ||
        ((m->flags & 2) && nth == 2)) {
        errno = EPERM;
        return nullptr;
    }
    auto* window = new std::uint8_t[length];
    std::memcpy(window, m->image.data() + base, length);
    return window;
}

void Unmap(void*, void* window, std::size_t) { delete[] static_cast<std::uint8_t*>(window); }

// The kernel's copy is fuzzed by its own target; here it is absent, so that
// a search without a model never reads the host's.
int OpenNothing(void*, const char*) {
    errno = ENOENT;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Memory memory;
    static const sysid::PhysicalMemorySource source = {&Map, &Unmap, &memory};
    static const sysid::KernelTableSource no_copy = {&OpenNothing, nullptr};
    if (size == 0) return 0;
    memory.flags = data[0];
    memory.maps = 0;
    std::size_t n = size - 1;
    if (n > 2 * kSegment) n = 2 * kSegment;
    std::memcpy(memory.image.data() + 0xE0000, data + 1, n);
    std::memcpy(memory.image.data() + 0xF0000, data + 1, n < kSegment ? n : kSegment);

    sysid::UsePhysicalMemorySource(&source);
    sysid::UseKernelTableSource(&no_copy);
    unsigned long spu = 0;
    if (IdentifyVantix(&spu) == 0 && spu > 0xFF) __builtin_trap();
    sysid::UsePhysicalMemorySource(nullptr);
    sysid::UseKernelTableSource(nullptr);

    std::memset(memory.image.data() + 0xE0000, 0, 0x30000);
    return 0;
}
