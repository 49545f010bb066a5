// Firmware table scan: finds the model number that the BIOS of the Vantix
// family keeps in an OEM structure (type 128, signature "NV") of the
// DMI/SMBIOS tables, reading physical memory through /dev/mem (needs root)
// or, where that cannot serve, the kernel's copy of the tables in
// /sys/firmware/dmi/tables (root only as well).
//
// The model number is one firmware byte widened to unsigned long; 0 means
// none was found. Not thread-safe: the /dev/mem descriptor, opened by the
// first search, is kept (close-on-exec) for the life of the process.
#ifndef VANTIX_SYSPROBE_SYSIDAPI_H
#define VANTIX_SYSPROBE_SYSIDAPI_H

#include "compat.h"

extern "C" {

// Searches the SMBIOS 2.x / "_DMI20_NT_" tables (whichever anchor lies
// lower in 0xE0000-0xFFF7F), then the "$DMI" tables at 0xF0000 and 0xE0000.
// When that finds no model number, or a window cannot be mapped, the
// kernel's copy (an SMBIOS 2.x or 3.0 entry point, checksums verified) is
// walked by the same rule.
// 0: a search ran, *pSpuNum holds the model number or 0.
// 1: /dev/mem could not be opened or a search window could not be mapped
//    (reported perror-style on stderr as "open()" or "mmap()"), and the
//    kernel's copy could not serve either (one more stderr line: its file
//    and why); *pSpuNum is 0.
ULONG IdentifyVantix(unsigned long* pSpuNum);

// Reads back the model number that "sysprobe -w" recorded under
// "SOFTWARE\Norvane\Pathmark=SpuNum". 0 on success, 1 when the registry
// value could not be read (*pSpuNum is then 0). Touches no firmware memory.
ULONG IdentifyVantixReg(unsigned long* pSpuNum);

// 1 when IdentifyVantix succeeds with a model number of the family, else 0.
ULONG IsVantixId(void);

}  // extern "C"

// The family set: 55, 59-69, 71-73, 75, 82-89.
bool IsVantixFamilyModel(unsigned long ulSpuNum);

#endif
