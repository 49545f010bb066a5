// Builds memory images that stand in for physical memory 0 to 0x110000:
// every window the firmware table scan maps (up to the 128 KiB at 0xF0000)
// lies inside, at the same offsets, whether the image is mmap()ed as
// /dev/mem or served from memory by a test.
#ifndef VANTIX_TESTS_SYSPROBE_FIRMWARE_IMAGE_H
#define VANTIX_TESTS_SYSPROBE_FIRMWARE_IMAGE_H

#include <cstdint>
#include <string>
#include <vector>

namespace fwimage {

constexpr std::uint32_t kImageSize = 0x110000;

using Bytes = std::vector<std::uint8_t>;

// One SMBIOS structure: a 4-byte header (type, length, handle), `data` as
// the rest of the formatted area, then its strings. No strings gives the
// double zero right after the formatted area.
struct Structure {
    std::uint8_t type = 0;
    std::uint16_t handle = 0;
    Bytes data;
    std::vector<std::string> strings;
};

// The family's OEM structure (type 128): signature, model number, one spare.
Structure Oem(std::uint8_t spu, const std::string& signature = "NV");
// A plain structure of `type` with a few data bytes and the given strings.
Structure Plain(std::uint8_t type, std::vector<std::string> strings = {});

// Structures laid out one after another, each with its string set.
Bytes Serialize(const std::vector<Structure>& structures);

// The 31-byte SMBIOS 2.x entry point (version 2.4) naming a table of
// `num_structures` structures in `table_length` bytes at `table_address`,
// with valid checksums and the intermediate "_DMI_" anchor, so that other
// readers of the tables accept it.
Bytes Smbios2Entry(std::uint32_t table_address, std::uint16_t num_structures, std::uint16_t table_length);

// The kernel's copy of the tables, as /sys/firmware/dmi/tables shows them:
// smbios_entry_point holds the entry point alone, DMI the structure table
// alone, from offset 0, whatever address the entry point names.
struct KernelTables {
    Bytes entry;
    Bytes table;
};

// An SMBIOS 2.x copy: the structures and an end-of-table structure (type
// 127), and an entry point that counts them and names them at 0xF1000.
KernelTables Smbios2Tables(const std::vector<Structure>& structures);
// An SMBIOS 3.0 copy: the structures and an end-of-table structure, and the
// 24-byte entry point (version 3.2) whose maximum size is the table's size
// and whose table address lies above 4 GiB, beyond any /dev/mem window.
KernelTables Smbios3Tables(const std::vector<Structure>& structures);
// Offsets of the entry points' fields that tests change.
constexpr std::size_t kEntry2Length = 5;
constexpr std::size_t kEntry2Count = 28;  // NumStructures, 16 bits
constexpr std::size_t kEntry3Length = 6;
constexpr std::size_t kEntry3MaxSize = 12;  // 32 bits
constexpr std::size_t kEntry3Address = 16;  // 64 bits
// Makes the checksums of an entry point (both, for 2.x) right again after a
// field was changed; the checksums cover `length` bytes of a 3.0 entry point
// or of a 2.x one (0: its length byte).
void Reseal(Bytes& entry, std::size_t length = 0);
// A structure list of a server's size (about 4 KiB, more than a page) with
// the OEM structure near its end, as a real BIOS lays it out.
std::vector<Structure> ServerStructures(std::uint8_t spu);

// The same tables in dmidecode's dump layout (what its --dump-bin writes and
// --from-dump reads): the entry point at offset 0, naming its table at
// offset 32, where the table follows. The checksum that covers the address
// is adjusted by the change, as dmidecode does, so a bad one stays bad.
Bytes DumpFile(const KernelTables& tables);

// Writes bytes as the whole file at path; throws std::runtime_error.
void WriteBytes(const std::string& path, const Bytes& bytes);

class Image {
public:
    Image();  // all zero

    void Put(std::uint32_t address, const Bytes& bytes);
    void Put(std::uint32_t address, const std::string& text);
    void Put16(std::uint32_t address, std::uint16_t value);
    void Put32(std::uint32_t address, std::uint32_t value);

    // An SMBIOS 2.x entry point at `address` (any alignment) with valid
    // checksums and the intermediate "_DMI_" anchor, so that other readers
    // of the tables accept it.
    void SmbiosEntry(std::uint32_t address, std::uint32_t table_address, std::uint16_t num_structures,
                     std::uint16_t table_length);
    // An entry point at `address` and its table at `table_address`: the
    // structures followed by an end-of-table structure (type 127).
    void Smbios(std::uint32_t address, std::uint32_t table_address, const std::vector<Structure>& structures);
    // A "_DMI20_NT_" header whose list holds `offsets` (relative to 0xF0000)
    // and then a zero word.
    void Dmi20(std::uint32_t address, const std::vector<std::uint16_t>& offsets);
    // A structure placed at a physical address.
    void PutStructure(std::uint32_t address, const Structure& structure);
    // A "$DMI" header whose extension lies `extension_offset` bytes into
    // its 64 KiB window.
    void Legacy(std::uint32_t address, std::uint16_t extension_offset);
    // The OEM extension that a "$DMI" header points to.
    void NvExtension(std::uint32_t address, std::uint8_t spu, const std::string& signature = "NV");

    const Bytes& bytes() const { return bytes_; }
    // Throws std::runtime_error when the file cannot be written whole.
    void WriteFile(const std::string& path) const;

private:
    Bytes bytes_;
};

// Builds the kernel's copy from a command-line item (see make_firmware_image):
//   smbios2:SPU | smbios3:SPU   BIOS, system and OEM structures
//   server2:SPU | server3:SPU   ServerStructures(SPU)
// Throws std::invalid_argument.
KernelTables KernelTablesFromItem(const std::string& item);

// Builds an image from command-line items (see make_firmware_image):
//   smbios:ENTRY:TABLE:SPU   entry point, table with BIOS, system and OEM structures
//   dmi20:HEADER:SPU         "_DMI20_NT_" header listing two structures, the OEM one second
//   legacy:HEADER:SPU        "$DMI" header with its extension right behind it
//   bytes:ADDRESS:HEX        raw bytes
// Numbers take C syntax (0x for hexadecimal). Throws std::invalid_argument.
Image FromItems(const std::vector<std::string>& items);

}  // namespace fwimage

#endif
