// Writes a memory image, or the kernel's copy of the tables, for sysprobe's
// tests, benchmark and demo.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "firmware_image.h"

// Builds test input for the scan and writes it to disk in one of two modes chosen by the first
// argument. Normally the remaining items become one memory image in the named file; with --sysfs a
// single item becomes an entry point file, a table file and a dump, all from the same tables. Bad
// usage exits with 2, and an exception from building or writing is printed and exits with 1.
int main(int argc, char** argv) {
    bool kernel = argc == 4 && std::strcmp(argv[1], "--sysfs") == 0;
    // With the wrong number of arguments, --sysfs leaves kernel false and its leading dash then
    // leads here, so it is never taken for an output file name.
    if (argc < 2 || (!kernel && argv[1][0] == '-')) {
        std::fprintf(stderr,
                     "usage: make_firmware_image OUTPUT [ITEM...]\n"
                     "  smbios:ENTRY:TABLE:SPU  SMBIOS 2.x entry point and table with the OEM structure\n"
                     "  dmi20:HEADER:SPU        \"_DMI20_NT_\" header and its structure list\n"
                     "  legacy:HEADER:SPU       \"$DMI\" header and its extension\n"
                     "  bytes:ADDRESS:HEX       raw bytes\n"
                     "       make_firmware_image --sysfs DIR KIND:SPU\n"
                     "  writes DIR/smbios_entry_point and DIR/DMI as the kernel shows them, and the same\n"
                     "  tables as DIR/dump.bin for dmidecode --from-dump; KIND is smbios2 or smbios3 (BIOS,\n"
                     "  system and OEM structures) or server2 or server3 (a server's 4 KiB table)\n");
        return 2;
    }
    try {
        if (kernel) {
            fwimage::KernelTables tables = fwimage::KernelTablesFromItem(argv[3]);
            const std::string dir = argv[2];
            fwimage::WriteBytes(dir + "/smbios_entry_point", tables.entry);
            fwimage::WriteBytes(dir + "/DMI", tables.table);
            fwimage::WriteBytes(dir + "/dump.bin", fwimage::DumpFile(tables));
        } else {
            fwimage::FromItems(std::vector<std::string>(argv + 2, argv + argc)).WriteFile(argv[1]);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_firmware_image: %s\n", e.what());
        return 1;
    }
    return 0;
}
