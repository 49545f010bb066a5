// The firmware table scan's inner operations, and the seam through which it
// gets its windows of physical memory. For this module's command, tests,
// fuzzers and benchmarks; other tools use sysidapi.h alone.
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

}  // namespace sysid

#endif
