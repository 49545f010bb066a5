/*
 * Builds SMBIOS and older DMI firmware tables byte by byte, for use as a memory image, as a pair
 * of kernel files or as a dump. Structures are first described as values, then Serialize flattens
 * them into one table. The entry point comes after that, because it states the table's size and,
 * for 2.x, its structure count, and its checksums are computed last of all. Image is a
 * bounds-checked flat buffer indexed by physical address, where a later write replaces an earlier
 * one. The two item parsers at the end turn short text descriptions into these same calls and
 * throw on malformed input.
 */
#include "firmware_image.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace fwimage {

namespace {

// Returns the byte that brings the sum of the range to 0 modulo 256. The checksum field lies
// inside the range, so it must be zero beforehand. A sum of 0x1F0 gives 0x10; a sum that is
// already a multiple of 256 gives 0x100, which the cast turns into 0.
std::uint8_t Checksum(const std::uint8_t* p, std::size_t n) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += p[i];
    return static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
}

// Base 0 lets the prefix choose the radix, so "0x10" is 16 and "010" is octal 8. The item is
// passed along only for the error text.
std::uint32_t Number(const std::string& text, const std::string& item) {
    char* end = nullptr;
    // strtoul leaves errno alone on success, so a stale value would reject a good number.
    errno = 0;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    // Empty text needs its own test: strtoul stops at the terminator there, just as it does after
    // a complete number. The upper limit matters where unsigned long has 64 bits.
    if (text.empty() || *end != '\0' || errno != 0 || v > 0xFFFFFFFFul)
        throw std::invalid_argument("bad number '" + text + "' in " + item);
    return static_cast<std::uint32_t>(v);
}

Bytes Hex(const std::string& text, const std::string& item) {
    if (text.size() % 2 != 0) throw std::invalid_argument("odd hex length in " + item);
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        std::string pair = text.substr(i, 2);
        unsigned long v = std::strtoul(pair.c_str(), &end, 16);
        // A pair such as "4g" stops at the g and is refused instead of being taken as 4.
        if (*end != '\0') {
            std::string why = "bad hex '" + pair + "'";
            why.append(" in ").append(item);
            throw std::invalid_argument(why);
        }
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

// Keeps empty parts, so "a::b" gives three and an empty string gives one; callers can therefore
// tell items apart by their exact field count.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = s.find(sep, start);
        // For the last part `at` is npos, and substr cuts the oversized count at the end of the
        // string.
        parts.push_back(s.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

}  // namespace

// Seen from the start of the serialized structure, the signature is at offsets 4 and 5 and the
// model number at 6. A signature shorter than two characters is filled with zeros, and characters
// after the second are dropped.
Structure Oem(std::uint8_t spu, const std::string& signature) {
    Structure s;
    s.type = 0x80;
    s.handle = 0x0080;
    s.data = {static_cast<std::uint8_t>(signature.size() > 0 ? signature[0] : 0),
              static_cast<std::uint8_t>(signature.size() > 1 ? signature[1] : 0), spu, 0x00};
    return s;
}

// The handle repeats the type, so two structures of one type share a handle unless the caller
// renumbers them. String numbers count from 1, and 0 means no string.
Structure Plain(std::uint8_t type, std::vector<std::string> strings) {
    Structure s;
    s.type = type;
    s.handle = type;
    // The first bytes name the first strings, as in real structures.
    s.data = {static_cast<std::uint8_t>(strings.size() > 0 ? 1 : 0),
              static_cast<std::uint8_t>(strings.size() > 1 ? 2 : 0),
              0x00,
              0x00,
              0x00,
              0x00};
    // Moved only now, since the data bytes above depend on the number of strings.
    s.strings = std::move(strings);
    return s;
}

// The length byte covers header and data but not the strings, so data may hold at most 251 bytes.
// Plain(1, {"Vantix", "Server"}) takes 4 + 6 bytes, then 7 + 7 for the strings and 1 to close the
// set, 25 in all. An empty string in the list would read as the end of the set.
Bytes Serialize(const std::vector<Structure>& structures) {
    Bytes out;
    for (const Structure& s : structures) {
        out.push_back(s.type);
        out.push_back(static_cast<std::uint8_t>(4 + s.data.size()));
        out.push_back(static_cast<std::uint8_t>(s.handle));
        out.push_back(static_cast<std::uint8_t>(s.handle >> 8));
        out.insert(out.end(), s.data.begin(), s.data.end());
        for (const std::string& str : s.strings) {
            out.insert(out.end(), str.begin(), str.end());
            out.push_back(0);
        }
        if (s.strings.empty()) out.push_back(0);
        out.push_back(0);
    }
    return out;
}

Image::Image() : bytes_(kImageSize, 0) {}

void Image::Put(std::uint32_t address, const Bytes& bytes) {
    // Subtracting after the first test cannot wrap. Bytes may end exactly at the image's end: two
    // at 0x10FFFE fit, three do not.
    if (address > kImageSize || bytes.size() > kImageSize - address) throw std::out_of_range("bytes beyond the image");
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + address);
}

void Image::Put(std::uint32_t address, const std::string& text) { Put(address, Bytes(text.begin(), text.end())); }

void Image::Put16(std::uint32_t address, std::uint16_t value) {
    Put(address, Bytes{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)});
}

void Image::Put32(std::uint32_t address, std::uint32_t value) {
    Put(address, Bytes{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                       static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)});
}

Bytes Smbios2Entry(std::uint32_t table_address, std::uint16_t num_structures, std::uint16_t table_length) {
    Bytes e(0x1F, 0);
    std::memcpy(e.data(), "_SM_", 4);
    e[kEntry2Length] = 0x1F;
    e[6] = 2;  // version 2.4
    e[7] = 4;
    e[8] = 0x40;  // largest structure
    std::memcpy(e.data() + 16, "_DMI_", 5);
    e[22] = static_cast<std::uint8_t>(table_length);
    e[23] = static_cast<std::uint8_t>(table_length >> 8);
    for (int i = 0; i < 4; ++i) e[24 + i] = static_cast<std::uint8_t>(table_address >> (8 * i));
    e[kEntry2Count] = static_cast<std::uint8_t>(num_structures);
    e[kEntry2Count + 1] = static_cast<std::uint8_t>(num_structures >> 8);
    e[30] = 0x24;  // BCD revision
    // Has to follow every field above, and relies on the length byte being set.
    Reseal(e);
    return e;
}

// "_SM3_" fails the four-byte comparison at its '3' and so takes the second branch. Entries
// shorter than 24 bytes are left unchanged.
void Reseal(Bytes& entry, std::size_t length) {
    if (entry.size() >= 31 && std::memcmp(entry.data(), "_SM_", 4) == 0) {
        // The inner checksum over bytes 16 to 30 goes first, because the outer one also covers
        // byte 21.
        entry[21] = 0;
        entry[21] = Checksum(entry.data() + 16, 15);
        if (length == 0) length = entry[kEntry2Length];
        entry[4] = 0;
        // The minimum keeps a length greater than the entry from reading past its buffer.
        entry[4] = Checksum(entry.data(), std::min(length, entry.size()));
    } else if (entry.size() >= 24) {
        if (length == 0) length = entry[kEntry3Length];
        entry[5] = 0;
        entry[5] = Checksum(entry.data(), std::min(length, entry.size()));
    }
}

namespace {

// Works on a copy, so the caller's list stays as it was. The count includes the added structure:
// three structures give 4, and the table grows by 6 bytes, a header and two zeros.
Bytes WithEndOfTable(const std::vector<Structure>& structures, std::size_t* count) {
    std::vector<Structure> all = structures;
    Structure end;
    end.type = 127;
    end.handle = 0xFEFF;
    all.push_back(end);
    *count = all.size();
    return Serialize(all);
}

void PutLe(Bytes& bytes, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t GetLe(const Bytes& bytes, std::size_t at, int width) {
    std::uint64_t v = 0;
    // Widened before the shift, since a byte promotes only to int and could not be shifted by 32
    // or more.
    for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
    return v;
}

}  // namespace

// The 2.x entry point stores count and size in 16 bits, so the serialized table must stay below 64
// KiB.
KernelTables Smbios2Tables(const std::vector<Structure>& structures) {
    std::size_t count = 0;
    KernelTables t;
    t.table = WithEndOfTable(structures, &count);
    t.entry = Smbios2Entry(0xF1000, static_cast<std::uint16_t>(count), static_cast<std::uint16_t>(t.table.size()));
    return t;
}

// The count is dropped here, as this entry point has no field for it; a reader is bounded by the
// maximum size and the end-of-table structure.
KernelTables Smbios3Tables(const std::vector<Structure>& structures) {
    std::size_t count = 0;
    KernelTables t;
    t.table = WithEndOfTable(structures, &count);
    t.entry.assign(24, 0);
    std::memcpy(t.entry.data(), "_SM3_", 5);
    t.entry[kEntry3Length] = 24;
    t.entry[7] = 3;  // version 3.2.0
    t.entry[8] = 2;
    t.entry[10] = 1;  // entry point revision
    PutLe(t.entry, kEntry3MaxSize, t.table.size(), 4);
    PutLe(t.entry, kEntry3Address, 0x0000000123456000ull, 8);
    Reseal(t.entry);
    return t;
}

// Gives 104 structures, with the OEM one at index 102 and a single structure after it.
std::vector<Structure> ServerStructures(std::uint8_t spu) {
    std::vector<Structure> s = {Plain(0, {"Vantix", "2.17.1", "03/14/2024"}), Plain(1, {"Vantix", "Server 8400"}),
                                Plain(2, {"Vantix", "Board 84"}), Plain(3, {"Vantix", "Rack 2U"})};
    for (int cpu = 0; cpu < 2; ++cpu) s.push_back(Plain(4, {"CPU" + std::to_string(cpu), "Processor 16 cores"}));
    for (int cache = 0; cache < 6; ++cache) s.push_back(Plain(7, {"L" + std::to_string(cache % 3 + 1) + " Cache"}));
    for (int port = 0; port < 12; ++port)
        s.push_back(Plain(8, {"J" + std::to_string(port), "USB " + std::to_string(port)}));
    for (int slot = 0; slot < 8; ++slot) s.push_back(Plain(9, {"PCIe Slot " + std::to_string(slot)}));
    s.push_back(Plain(11, {"Vantix OEM string 1", "Vantix OEM string 2"}));
    s.push_back(Plain(16));
    for (int dimm = 0; dimm < 32; ++dimm) {
        Structure device = Plain(17, {"DIMM " + std::to_string(dimm), "Bank " + std::to_string(dimm / 8), "Maker",
                                      "SN" + std::to_string(100000 + dimm), "Asset", "Part 16GB DDR4"});
        // Keeps the six bytes from Plain and pads to 80, so the length byte becomes 84. The 32
        // devices thus add 2688 bytes before their strings.
        device.data.resize(0x50, 0);  // a memory device's formatted area since SMBIOS 3.2
        s.push_back(device);
    }
    for (int map = 0; map < 32; ++map) s.push_back(Plain(20));
    s.push_back(Plain(32));
    s.push_back(Plain(38));
    s.push_back(Plain(39, {"PSU1", "Vantix", "SN-PSU-1"}));
    s.push_back(Plain(39, {"PSU2", "Vantix", "SN-PSU-2"}));
    s.push_back(Oem(spu));
    s.push_back(Plain(136));
    // Replaces the type-based handles, which repeat, with the position in the list; the OEM
    // structure ends up with handle 102.
    for (std::size_t i = 0; i < s.size(); ++i) s[i].handle = static_cast<std::uint16_t>(i);
    return s;
}

// The entry point is padded to 32 bytes so that the table starts where the new address says.
// Checksums are shifted by the change in the address bytes' sum, not recomputed.
Bytes DumpFile(const KernelTables& tables) {
    Bytes dump(32, 0);
    std::copy_n(tables.entry.begin(), std::min<std::size_t>(tables.entry.size(), 32), dump.begin());
    if (std::memcmp(dump.data(), "_SM3_", 5) == 0) {
        std::uint64_t old = GetLe(dump, kEntry3Address, 8);
        unsigned delta = 0;
        for (int i = 0; i < 8; ++i) delta += static_cast<std::uint8_t>(old >> (8 * i));
        PutLe(dump, kEntry3Address, 32, 8);
        // The new address bytes add up to 32. The old ones from Smbios3Tables add up to 201, so
        // the checksum rises by 169. Unsigned wraparound is harmless, as only the low byte is
        // kept.
        dump[5] = static_cast<std::uint8_t>(dump[5] + delta - 32);
    } else {
        std::uint64_t old = GetLe(dump, 24, 4);
        unsigned delta = 0;
        for (int i = 0; i < 4; ++i) delta += static_cast<std::uint8_t>(old >> (8 * i));
        PutLe(dump, 24, 32, 4);
        // For 0xF1000 the old bytes sum to 31, so the checksum drops by 1. The outer checksum at
        // byte 4 needs no change: it covers both this byte and the address, whose combined sum
        // stays the same.
        dump[21] = static_cast<std::uint8_t>(dump[21] + delta - 32);
    }
    dump.insert(dump.end(), tables.table.begin(), tables.table.end());
    return dump;
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wbe");
    if (f == nullptr) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands first so that the file is closed even after a short write, and so that an
    // error while flushing counts as a failure.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) throw std::runtime_error("cannot write " + path);
}

void Image::SmbiosEntry(std::uint32_t address, std::uint32_t table_address, std::uint16_t num_structures,
                        std::uint16_t table_length) {
    Put(address, Smbios2Entry(table_address, num_structures, table_length));
}

// The table is written before the entry point, so where the two ranges overlap the entry point
// survives.
void Image::Smbios(std::uint32_t address, std::uint32_t table_address, const std::vector<Structure>& structures) {
    std::size_t count = 0;
    Bytes table = WithEndOfTable(structures, &count);
    Put(table_address, table);
    SmbiosEntry(address, table_address, static_cast<std::uint16_t>(count), static_cast<std::uint16_t>(table.size()));
}

void Image::Dmi20(std::uint32_t address, const std::vector<std::uint16_t>& offsets) {
    Put(address, std::string("_DMI20_NT_"));
    // Runs once past the list to write the closing zero explicitly, as the image may already hold
    // other bytes there. Two offsets land at 13 and 21 from the header, the zero at 29; the six
    // bytes after each word are left alone.
    for (std::size_t k = 0; k <= offsets.size(); ++k)
        Put16(address + 13 + 8 * static_cast<std::uint32_t>(k), k < offsets.size() ? offsets[k] : 0);
}

void Image::PutStructure(std::uint32_t address, const Structure& structure) { Put(address, Serialize({structure})); }

void Image::Legacy(std::uint32_t address, std::uint16_t extension_offset) {
    Put(address, std::string("$DMI"));
    bytes_[address + 4] = 1;   // version
    bytes_[address + 5] = 12;  // length
    Put32(address + 6, extension_offset);
}

// Carries signature and model number in the same order as Oem, but behind a two-byte header, so
// they start at offset 2.
void Image::NvExtension(std::uint32_t address, std::uint8_t spu, const std::string& signature) {
    Bytes ext = {0x80,
                 6,
                 static_cast<std::uint8_t>(signature.size() > 0 ? signature[0] : 0),
                 static_cast<std::uint8_t>(signature.size() > 1 ? signature[1] : 0),
                 spu,
                 0x01};
    Put(address, ext);
}

void Image::WriteFile(const std::string& path) const { WriteBytes(path, bytes_); }

KernelTables KernelTablesFromItem(const std::string& item) {
    std::vector<std::string> f = Split(item, ':');
    if (f.size() != 2) throw std::invalid_argument("unknown item '" + item + "'");
    auto spu = static_cast<std::uint8_t>(Number(f[1], item));
    std::vector<Structure> small = {Plain(0, {"Vantix BIOS", "1.07"}), Plain(1, {"Vantix", "Server"}), Oem(spu)};
    if (f[0] == "smbios2") return Smbios2Tables(small);
    if (f[0] == "smbios3") return Smbios3Tables(small);
    if (f[0] == "server2") return Smbios2Tables(ServerStructures(spu));
    if (f[0] == "server3") return Smbios3Tables(ServerStructures(spu));
    throw std::invalid_argument("unknown item '" + item + "'");
}

// Items are applied in order, so a later "bytes" item can overwrite part of an earlier table;
// checksums are not renewed after that.
Image FromItems(const std::vector<std::string>& items) {
    Image image;
    for (const std::string& item : items) {
        std::vector<std::string> f = Split(item, ':');
        if (f.size() == 4 && f[0] == "smbios") {
            image.Smbios(Number(f[1], item), Number(f[2], item),
                         {Plain(0, {"Vantix BIOS", "1.07"}), Plain(1, {"Vantix", "Server"}),
                          Oem(static_cast<std::uint8_t>(Number(f[3], item)))});
        } else if (f.size() == 3 && f[0] == "dmi20") {
            // Both structures have fixed places, whatever the header address. The first takes 12
            // bytes and so ends before 0xF3020. The offsets 0x3000 and 0x3020 count from 0xF0000.
            image.PutStructure(0xF3000, Plain(0));
            image.PutStructure(0xF3020, Oem(static_cast<std::uint8_t>(Number(f[2], item))));
            image.Dmi20(Number(f[1], item), {0x3000, 0x3020});
        } else if (f.size() == 3 && f[0] == "legacy") {
            std::uint32_t at = Number(f[1], item);
            // The header stores an offset within its 64 KiB window, not an address: a header at
            // 0xF5000 gets 0x5010, and the extension goes to 0xF5010, clear of the 12-byte header.
            image.Legacy(at, static_cast<std::uint16_t>((at + 16) & 0xFFFF));
            image.NvExtension(at + 16, static_cast<std::uint8_t>(Number(f[2], item)));
        } else if (f.size() == 3 && f[0] == "bytes") {
            image.Put(Number(f[1], item), Hex(f[2], item));
        } else {
            throw std::invalid_argument("unknown item '" + item + "'");
        }
    }
    return image;
}

}  // namespace fwimage
