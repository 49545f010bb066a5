// Writes a memory image for sysprobe's tests, benchmark and demo.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "firmware_image.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: make_firmware_image OUTPUT [ITEM...]\n"
                     "  smbios:ENTRY:TABLE:SPU  SMBIOS 2.x entry point and table with the OEM structure\n"
                     "  dmi20:HEADER:SPU        \"_DMI20_NT_\" header and its structure list\n"
                     "  legacy:HEADER:SPU       \"$DMI\" header and its extension\n"
                     "  bytes:ADDRESS:HEX       raw bytes\n");
        return 2;
    }
    try {
        fwimage::FromItems(std::vector<std::string>(argv + 2, argv + argc)).WriteFile(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_firmware_image: %s\n", e.what());
        return 1;
    }
    return 0;
}
