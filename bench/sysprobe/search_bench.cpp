// The anchor search over a 2.x window that holds no anchor, against one
// memchr pass over the same 128 KiB; and the whole search, legacy windows
// included, for scale. Windows are served straight from the buffer, so only
// the scan is timed.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sysidapi.h"
#include "sysidscan.h"

namespace {

constexpr std::size_t kImageSize = 0x110000;
constexpr std::size_t kWindow = 0x20000;
constexpr std::uint32_t kSearchBase = 0xE0000;

// Firmware-like contents: mostly zero, with option-ROM style text (some of
// it with underscores) every 2 KiB, and no anchor.
std::vector<std::uint8_t> MakeImage() {
    std::vector<std::uint8_t> image(kImageSize, 0);
    const char* words[] = {"_32_", "$PnP", "_MP_", "IBM COMPATIBLE", "PCI_DATA", "$PIR", "_RSD PTR"};
    std::size_t k = 0;
    for (std::size_t a = kSearchBase + 0x300; a + 16 < 0x100000; a += 0x800, ++k) {
        const char* w = words[k % (sizeof words / sizeof *words)];
        std::memcpy(image.data() + a, w, std::strlen(w));
    }
    return image;
}

std::vector<std::uint8_t>& Image() {
    static std::vector<std::uint8_t> image = MakeImage();
    return image;
}

void* Map(void*, std::uint32_t base, std::size_t) { return Image().data() + base; }
void Unmap(void*, void*, std::size_t) {}

const sysid::PhysicalMemorySource kSource = {&Map, &Unmap, nullptr};

// Without a model in memory the search asks for the kernel's copy: absent
// here, so that only the memory search is timed and the host's is not read.
int OpenNothing(void*, const char*) {
    errno = ENOENT;
    return -1;
}
const sysid::KernelTableSource kNoCopy = {&OpenNothing, nullptr};

void BM_MemchrPass(benchmark::State& state) {
    const std::uint8_t* window = Image().data() + kSearchBase;
    for (auto _ : state) {
        const void* p = std::memchr(window, 0xFF, kWindow);  // absent: one whole pass
        benchmark::DoNotOptimize(p);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kWindow));
}
BENCHMARK(BM_MemchrPass);

void BM_AnchorSearch(benchmark::State& state) {
    sysid::UsePhysicalMemorySource(&kSource);
    for (auto _ : state) {
        unsigned long spu = 0;
        benchmark::DoNotOptimize(GetDMISpu_2x(&spu));
        benchmark::DoNotOptimize(spu);
    }
    sysid::UsePhysicalMemorySource(nullptr);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kWindow));
}
BENCHMARK(BM_AnchorSearch);

void BM_WholeSearch(benchmark::State& state) {
    sysid::UsePhysicalMemorySource(&kSource);
    sysid::UseKernelTableSource(&kNoCopy);
    for (auto _ : state) {
        unsigned long spu = 0;
        benchmark::DoNotOptimize(IdentifyVantix(&spu));
        benchmark::DoNotOptimize(spu);
    }
    sysid::UseKernelTableSource(nullptr);
    sysid::UsePhysicalMemorySource(nullptr);
}
BENCHMARK(BM_WholeSearch);

}  // namespace

BENCHMARK_MAIN();
