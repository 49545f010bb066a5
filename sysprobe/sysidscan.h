// The firmware table scan's inner operations, and the seams through which it
// gets its windows of physical memory and the kernel's copy of the tables.
// For this module's command, tests, fuzzers and benchmarks; other tools use
// sysidapi.h alone.
//
// Every window is read-only and unmapped, with the length it was mapped
// with, before the operation that mapped it returns.
#ifndef VANTIX_SYSPROBE_SYSIDSCAN_H
#define VANTIX_SYSPROBE_SYSIDSCAN_H

#include <cstddef>

#include "compat.h"

// Firmware records; their layouts live with the scan in sysidapi.cpp.
struct DMI_Header_21;
struct DMI_Header_20;
typedef DMI_Header_21 DMIHEADER_21;
typedef DMI_Header_20 DMIHEADER_20;

// Maps bytesnum bytes of physical memory at base_addr (through /dev/mem,
// opened read-only on first use and kept open). Null on failure, after a
// perror-style "open()" or "mmap()" report on stderr. notused is ignored.
void* MmMapIoSpace(PHYSICAL_ADDRESS base_addr, std::size_t bytesnum, BOOLEAN notused);
int MmUnmapIoSpace(void* memptr, std::size_t bytesnum);

// Anchor scan of the 128 KiB at 0xE0000. 0 after a search (*pSpuNum is the
// model number or 0), 1 when the window cannot be mapped.
NTSTATUS GetDMISpu_2x(unsigned long* pSpuNum);
// Walks the SMBIOS structure table that the entry point at dmiHdr21 names.
unsigned long DMI_21(DMIHEADER_21* dmiHdr21);
// Follows the structure list of the "_DMI20_NT_" header at dmiHdr20, which
// lies inside the 128 KiB window starting at MemPtr (physical 0xE0000).
unsigned long DMI_20(UCHAR* MemPtr, DMIHEADER_20* dmiHdr20);
// Paragraph scan of one mapped 64 KiB legacy window for "$DMI".
unsigned long GetDMISpu_10(UCHAR* MemPtr);

namespace sysid {

// A stand-in for /dev/mem. map returns the first byte of a readable copy of
// physical [base, base + length), or null with errno set; unmap gets back
// what map returned, with the same length.
struct PhysicalMemorySource {
    void* (*map)(void* context, std::uint32_t base, std::size_t length);
    void (*unmap)(void* context, void* window, std::size_t length);
    void* context;
};

// Every later mapping goes to source (which must outlive its use); null
// goes back to /dev/mem.
void UsePhysicalMemorySource(const PhysicalMemorySource* source);

// The kernel's copy of the firmware tables, read when /dev/mem cannot serve:
// the entry point alone, and the structure table alone, starting at offset 0.
inline constexpr char kSmbiosEntryPointPath[] = "/sys/firmware/dmi/tables/smbios_entry_point";
inline constexpr char kDmiTablePath[] = "/sys/firmware/dmi/tables/DMI";

// A stand-in for those two files. open returns a readable descriptor for
// pszPath (one of the two paths above), which the scan reads to its end and
// closes, or -1 with errno set.
struct KernelTableSource {
    int (*open)(void* context, const char* pszPath);
    void* context;
};

// Every later read of the kernel's tables goes to source (which must
// outlive its use); null goes back to the files. Returns the source used
// until now, so that a caller can put it back.
const KernelTableSource* UseKernelTableSource(const KernelTableSource* source);

// Why the kernel's tables could not serve: the file, and either a system
// error number or, for a file that was read but is not what it must be, a
// reason of the scan's own.
struct KernelTableFailure {
    const char* pszPath = nullptr;
    int nErrno = 0;
    const char* pszReason = nullptr;
};

// The kernel's files hold at most this much: an entry point is at most 32
// bytes long; a table is far smaller than 1 MiB on any machine.
constexpr std::size_t kMaxEntryPointFile = 32;
constexpr std::size_t kMaxTableFile = 0x100000;

// Checks the entry point image pbEntry (cbEntry bytes, as read from
// smbios_entry_point) and walks the structure table image pbTable (cbTable
// bytes, as read from DMI) that it describes. Null after a walk, with
// *pSpuNum the model number or 0; otherwise why the entry point is refused
// (*pSpuNum is then 0).
const char* SpuFromKernelTables(const UCHAR* pbEntry, std::size_t cbEntry, const UCHAR* pbTable, std::size_t cbTable,
                                unsigned long* pSpuNum);

}  // namespace sysid

// Reads the kernel's copy of the tables. 0 after a walk (*pSpuNum is the
// model number or 0); 1 when they cannot serve (a file is missing or cannot
// be read whole, or the entry point is refused), *pFailure saying why.
NTSTATUS GetDMISpu_Sysfs(unsigned long* pSpuNum, sysid::KernelTableFailure* pFailure);

#endif
