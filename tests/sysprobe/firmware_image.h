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

// Builds an image from command-line items (see make_firmware_image):
//   smbios:ENTRY:TABLE:SPU   entry point, table with BIOS, system and OEM structures
//   dmi20:HEADER:SPU         "_DMI20_NT_" header listing two structures, the OEM one second
//   legacy:HEADER:SPU        "$DMI" header with its extension right behind it
//   bytes:ADDRESS:HEX        raw bytes
// Numbers take C syntax (0x for hexadecimal). Throws std::invalid_argument.
Image FromItems(const std::vector<std::string>& items);

}  // namespace fwimage

#endif
