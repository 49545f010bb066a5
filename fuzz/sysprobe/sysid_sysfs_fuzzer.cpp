// The kernel's copy of the firmware tables, as read from
// /sys/firmware/dmi/tables: byte 0 of the input gives the length of the
// entry point file (0 to 32 bytes, as many as the scan reads of it), the
// bytes after it are that file, and the rest is the structure table. Each
// is a heap copy of exactly its length, so a read past either is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "sysidscan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t cbEntry = data[0] % (sysid::kMaxEntryPointFile + 1);
    if (cbEntry > size - 1) cbEntry = size - 1;
    std::size_t cbTable = size - 1 - cbEntry;
    std::unique_ptr<UCHAR[]> entry(new UCHAR[cbEntry]);
    std::unique_ptr<UCHAR[]> table(new UCHAR[cbTable]);
    std::memcpy(entry.get(), data + 1, cbEntry);
    std::memcpy(table.get(), data + 1 + cbEntry, cbTable);

    unsigned long spu = 0xDEAD;
    const char* pszRefusal = sysid::SpuFromKernelTables(entry.get(), cbEntry, table.get(), cbTable, &spu);
    // A refused entry point gives no model; a walk gives one byte at most.
    if ((pszRefusal != nullptr && spu != 0) || spu > 0xFF) __builtin_trap();
    return 0;
}
