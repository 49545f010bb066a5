// sysprobe: names the machine's Vantix model and says whether the machine
// belongs to the family; "-i" prints the bare model number, "-w" records it
// in the registry for two other management products.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "registry.h"
#include "sysidapi.h"

static char fullname[4095] = "/usr/dozadive/etc/sysid.dat";
static char line[80];

static char gszQuillonKey[] = "SOFTWARE\\Norvane\\Quillon=SpuNum";
static char gszPathmarkKey[] = "SOFTWARE\\Norvane\\Pathmark=SpuNum";

// Prints the model-name file's line for sysid, or says why there is none.
void print_machinename(unsigned long sysid) {
    bool fPrinted = false;
    // "e": the descriptor must not leak into anything this process starts.
    std::FILE* hf = std::fopen(fullname, "re");
    if (hf == nullptr) {
        std::printf("file not found: %s\n", fullname);
    } else {
        // A line longer than the buffer is matched by its first piece; the
        // rest of it is skipped, or a fragment that happens to begin with
        // digits would be printed as the name of a model.
        while (std::fgets(line, sizeof line, hf) != nullptr) {
            char* pszEnd = line;
            unsigned long ulNumber = std::strtoul(line, &pszEnd, 10);
            if (pszEnd != line && ulNumber == sysid) {
                std::fputs(line, stdout);
                fPrinted = true;
                break;
            }
            if (std::strchr(line, '\n') == nullptr) {
                int ch;
                while ((ch = std::getc(hf)) != EOF && ch != '\n') {}
            }
        }
        std::fclose(hf);
    }
    if (!fPrinted) std::printf("can't get machine name for id  = %ld (%#lx)\n", static_cast<long>(sysid), sysid);
}

ULONG check_sysid(unsigned long* p_sysid) {
    unsigned long ulLocal = 0;
    unsigned long* pSysid = p_sysid != nullptr ? p_sysid : &ulLocal;
    if (IdentifyVantix(pSysid) != 0) {
        std::printf("it's NOT a vantix...\n");
        return 1;
    }
    print_machinename(*pSysid);
    if (IsVantixFamilyModel(*pSysid)) {
        std::printf("it's a vantix...\n");
        return 0;
    }
    std::printf("it's NOT a vantix...\n");
    return 1;
}

// Both products read the number as 4 bytes, least significant first.
ULONG write_registry(unsigned long sysid) {
    ULONG ulValue = static_cast<ULONG>(sysid);
    Byte ab[4] = {static_cast<Byte>(ulValue), static_cast<Byte>(ulValue >> 8), static_cast<Byte>(ulValue >> 16),
                  static_cast<Byte>(ulValue >> 24)};
    if (SetRegData(gszQuillonKey, ab, sizeof ab) != 0) return 1;
    if (SetRegData(gszPathmarkKey, ab, sizeof ab) != 0) return 1;
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 1) return static_cast<int>(check_sysid(nullptr));
    if (argc == 2 && std::strcmp(argv[1], "-w") == 0) {
        unsigned long ulSysid = 0;
        ULONG status = IdentifyVantix(&ulSysid);
        if (status != 0) return static_cast<int>(status);
        return static_cast<int>(write_registry(ulSysid));
    }
    if (argc == 2 && std::strcmp(argv[1], "-i") == 0) {
        unsigned long ulSysid = 0;
        if (IdentifyVantix(&ulSysid) != 0) return -1;
        std::printf("%ld\n", static_cast<long>(ulSysid));
        return 0;
    }
    std::printf("usage: sysprobe [-w]\n");
    return 1;
}
