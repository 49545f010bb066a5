// The firmware table scan over in-memory images: which table wins, how each
// table is walked, hostile tables, refused mappings, and the kernel's copy
// of the tables where physical memory cannot serve.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fake_kernel_tables.h"
#include "fake_memory.h"
#include "firmware_image.h"
#include "sysidapi.h"
#include "sysidscan.h"

namespace fwimage {
namespace {

// No test reads the host's own tables: what a test does not serve is absent.
FakeKernelTables gNoKernelTables{KernelFile{}, KernelFile{}};

// Bases of the two 64 KiB segments. The anchor search maps both in one window of 0x20000 bytes
// from kE; the $DMI search maps them one at a time, F before E.
constexpr std::uint32_t kF = 0xF0000;
constexpr std::uint32_t kE = 0xE0000;

// One image and the model the scan must report for it. An spu of 0 means that no model is found,
// which is still a successful scan: RunCases expects status 0 either way.
struct ScanCase {
    const char* name;
    std::function<void(Image&)> build;
    unsigned long spu;
    bool strict_devmem = false;  // the kernel refuses windows reaching past 1 MiB
};

// What a kernel with STRICT_DEVMEM does to a window that reaches into RAM
// above 1 MiB.
int StrictDevmem(const Mapping& m, int) { return m.base + m.length > 0x100000 ? EPERM : 0; }

// What one IdentifyVantix call returned, stored and printed; err stays empty unless stderr was
// captured.
struct Outcome {
    ULONG status;
    unsigned long spu;
    std::string err;
};

// Stderr is captured only where a report is expected: a sanitizer's report
// of a stray read must stay visible.
Outcome Identify(FakeMemory& memory, bool capture_stderr) {
    // A value no case expects, so an expected 0 passes only if the call really stored 0.
    unsigned long spu = 0xDEAD;
    if (capture_stderr) testing::internal::CaptureStderr();
    ULONG status = IdentifyVantix(&spu);
    std::string err = capture_stderr ? testing::internal::GetCapturedStderr() : "";
    // Checked here so that every scan made through this helper is held to it, whatever path the
    // scan left by: all windows released, at most two mapped at once, no faulty unmapping.
    EXPECT_EQ(memory.open_windows(), 0u) << "a window was left mapped";
    EXPECT_LE(memory.most_open(), 2u);
    EXPECT_EQ(memory.bad_unmaps(), 0);
    return {status, spu, err};
}

// Each case gets a fresh image and a fresh fake memory, so nothing one case writes can be found by
// the next. No kernel copy is served here, so the model has to come from the image.
void RunCases(const std::vector<ScanCase>& cases) {
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        c.build(image);
        FakeMemory memory(image, c.strict_devmem ? FakeMemory::Refusal(StrictDevmem) : nullptr);
        Outcome o = Identify(memory, false);
        EXPECT_EQ(o.status, 0u);
        EXPECT_EQ(o.spu, c.spu);
    }
}

// A structure table at `table` that the entry point at 0xF0400 names.
void Table(Image& image, std::uint32_t table, const std::vector<Structure>& structures) {
    image.Smbios(0xF0400, table, structures);
}

// Rewrites the entry point that Table put at 0xF0400 and leaves the structures alone, so a case
// can make the address or the count disagree with the table. It must therefore come after Table.
void WithEntry(Image& image, std::uint32_t table_address, std::uint16_t num) {
    image.SmbiosEntry(0xF0400, table_address, num, 0x100);
}

// A $DMI header whose pointer is an offset in its own 64 KiB window: 0x8010 from a header in F
// leads to the extension at 0xF8010.
void LegacyF(Image& image, std::uint8_t spu) {
    image.Legacy(0xF8000, 0x8010);
    image.NvExtension(0xF8010, spu);
}

// Most images hold a second model that a wrong rule would find, so the number returned tells which
// path the scan took.
TEST(IdentifyVantix, FindsTheModelByTheTablesRules) {
    RunCases({
        {"SMBIOS entry point on a paragraph in the F segment",
         [](Image& i) {
             Table(i, 0xF1000, {Plain(0, {"BIOS", "1.0"}), Plain(1, {"Vantix"}), Oem(75)});
         },
         75},
        {"entry point off any 16-byte boundary",
         [](Image& i) {
             // 0xF0453 is 3 bytes past a paragraph, so a search in steps of 16 would miss this
             // anchor.
             i.Smbios(0xF0453, 0xF1000, {Plain(0), Oem(75)});
         },
         75},
        {"entry point at the window's first byte", [](Image& i) { i.Smbios(kE, 0xE1000, {Oem(61)}); }, 61},
        {"entry point at the last position scanned, 0xFFF7F", [](Image& i) { i.Smbios(0xFFF7F, 0xF1000, {Oem(62)}); },
         62},
        {"entry point at 0xFFF80 lies beyond the scan", [](Image& i) { i.Smbios(0xFFF80, 0xF1000, {Oem(62)}); }, 0},
        {"_SM_ below _DMI20_NT_: only the SMBIOS table is walked",
         [](Image& i) {
             // Both tables are complete and hold different models: 75 through the entry point at
             // 0xF0400, 80 through the list at 0xF0500. The lower anchor wins.
             Table(i, 0xF1000, {Oem(75)});
             i.PutStructure(0xF3000, Oem(80));
             i.Dmi20(0xF0500, {0x3000});
         },
         75},
        {"_DMI20_NT_ below _SM_: only its list is followed",
         [](Image& i) {
             Table(i, 0xF1000, {Oem(75)});
             i.PutStructure(0xF3000, Oem(80));
             // List words are offsets from 0xF0000, so 0x3000 names the structure at 0xF3000. The
             // header at 0xF0300 now lies below the entry point at 0xF0400.
             i.Dmi20(0xF0300, {0x3000});
         },
         80},
        {"the lower anchor yields nothing: the higher one is not looked at",
         [](Image& i) {
             // Once the lower anchor is chosen there is no way back to the other one, so model 80
             // stays unseen even though this table has no OEM structure.
             Table(i, 0xF1000, {Plain(1)});
             i.PutStructure(0xF3000, Oem(80));
             i.Dmi20(0xF0500, {0x3000});
         },
         0},
        {"SMBIOS table without OEM structure: $DMI decides",
         [](Image& i) {
             // Neither structure is of type 128, so the walk ends without a model and the search
             // goes on to the $DMI headers.
             Table(i, 0xF1000, {Plain(0), Plain(1)});
             LegacyF(i, 66);
         },
         66},
        {"table address 0xF1234",
         [](Image& i) {
             Table(i, 0xF1234, {Plain(0, {"x"}), Oem(77)});
         },
         77},
        {"table address above 1 MiB is cut to bits 0 to 19",
         [](Image& i) {
             Table(i, 0xF1234, {Oem(78)});
             // 0x001F1234 & 0xFFFFF is 0xF1234, where Table has just put the structure.
             WithEntry(i, 0x001F1234, 2);
         },
         78},
        {"a table really above 1 MiB is looked for below it", [](Image& i) { Table(i, 0x101000, {Oem(79)}); }, 0},
        {"NumStructures 0 examines nothing",
         [](Image& i) {
             Table(i, 0xF1000, {Oem(75)});
             // The count is the only thing changed: the OEM structure is still at the table's
             // start, but a count of 0 ends the walk before it is looked at.
             WithEntry(i, 0xF1000, 0);
         },
         0},
        {"NumStructures limits the walk",
         [](Image& i) {
             Table(i, 0xF1000, {Plain(0), Plain(1), Oem(75)});
             // The OEM structure is the third, one past the count.
             WithEntry(i, 0xF1000, 2);
         },
         0},
        {"the last structure counted is examined",
         [](Image& i) {
             Table(i, 0xF1000, {Plain(0), Plain(1), Oem(75)});
             WithEntry(i, 0xF1000, 3);
         },
         75},
        {"type 128 with another signature is stepped over",
         [](Image& i) {
             // The type alone does not decide. Model 70 is skipped because its signature is XY,
             // and the walk goes on to the next structure.
             Table(i, 0xF1000, {Oem(70, "XY"), Oem(75)});
         },
         75},
        {"structures without strings",
         [](Image& i) {
             Table(i, 0xF1000, {Plain(0), Plain(1), Plain(2), Oem(75)});
         },
         75},
        {"structures whose last string meets the double zero",
         [](Image& i) {
             Table(i, 0xF1000, {Plain(0, {"a", "bb"}), Plain(1, {"ccc"}), Oem(75)});
         },
         75},
        {"OEM structure holding 0 ends the walk",
         [](Image& i) {
             // The signature matches, so this structure settles the walk although it holds 0; the
             // 75 behind it is not reached.
             Table(i, 0xF1000, {Oem(0), Oem(75)});
         },
         0},
        {"OEM structure holding 0: $DMI decides",
         [](Image& i) {
             Table(i, 0xF1000, {Oem(0), Oem(75)});
             // A model of 0 counts as not found, so the search still falls through to $DMI.
             LegacyF(i, 66);
         },
         66},
        {"$DMI in the F window", [](Image& i) { LegacyF(i, 66); }, 66},
        {"$DMI in the E window",
         [](Image& i) {
             // The pointer 0x4010 is taken from the base of the window being searched, here
             // 0xE0000, which gives 0xE4010.
             i.Legacy(0xE4000, 0x4010);
             i.NvExtension(0xE4010, 67);
         },
         67},
        {"F window before E window",
         [](Image& i) {
             i.Legacy(0xE4000, 0x4010);
             i.NvExtension(0xE4010, 67);
             LegacyF(i, 66);
         },
         66},
        {"$DMI at offset 0xFFF0 is not examined",
         [](Image& i) {
             // 0xFFF0 is the window's last paragraph. The search stops one short of it, at 0xFFE0,
             // as the next case shows.
             i.Legacy(0xFFFF0, 0xFF00);
             i.NvExtension(0xFFF00, 66);
         },
         0},
        {"$DMI at offset 0xFFE0 is",
         [](Image& i) {
             i.Legacy(0xFFFE0, 0xFF00);
             i.NvExtension(0xFFF00, 66);
         },
         66},
        {"$DMI off a paragraph boundary is not examined",
         [](Image& i) {
             // Unlike the anchor search, this one moves in steps of 16 bytes, so a header at
             // 0xF1004 is passed over.
             i.Legacy(0xF1004, 0x1010);
             i.NvExtension(0xF1010, 66);
         },
         0},
        {"extension without NV ends the window's search",
         [](Image& i) {
             i.Legacy(0xF1000, 0x1010);
             i.NvExtension(0xF1010, 66, "XX");
             // A well-formed header further up the same window. It would give 67 if the search
             // went on after the bad extension.
             i.Legacy(0xF2000, 0x2010);
             i.NvExtension(0xF2010, 67);
         },
         0},
        {"extension without NV in F: E window decides",
         [](Image& i) {
             i.Legacy(0xF1000, 0x1010);
             i.NvExtension(0xF1010, 66, "XX");
             // The bad extension ends only the F window's search. The same pointer value, 0x1010,
             // now leads to 0xE1010 because this header lies in E.
             i.Legacy(0xE1000, 0x1010);
             i.NvExtension(0xE1010, 68);
         },
         68},
        {"_DMI20_NT_ list",
         [](Image& i) {
             i.PutStructure(0xF3000, Plain(0));
             i.PutStructure(0xF3020, Oem(81));
             // The first word sits at offset 13 of the header and the next at 21, 8 bytes on.
             // 0xF3000 holds a type 0 structure, so the second entry is needed.
             i.Dmi20(0xF0500, {0x3000, 0x3020});
         },
         81},
        {"_DMI20_NT_ first word 0 names 0xF0000",
         [](Image& i) {
             i.PutStructure(kF, Oem(82));
             i.PutStructure(0xF3020, Oem(83));
             // A zero in the first word is an offset like any other and leads to 0xF0000; only in
             // later entries does it end the list.
             i.Dmi20(0xF0500, {0, 0x3020});
         },
         82},
        {"_DMI20_NT_ first word 0 goes on with the entry at offset 21",
         [](Image& i) {
             // Nothing is placed at 0xF0000 this time, so the first entry gives no model and the
             // list continues.
             i.PutStructure(0xF3020, Oem(83));
             i.Dmi20(0xF0500, {0, 0x3020});
         },
         83},
        {"_DMI20_NT_ list ends at a zero word",
         [](Image& i) {
             i.PutStructure(0xF3020, Oem(83));
             // The zero is in the second entry, where it ends the list, so the third entry with
             // model 83 is not followed.
             i.Dmi20(0xF0500, {0x3000, 0, 0x3020});
         },
         0},
        {"_DMI20_NT_ entry naming 0xFF80 ends the list",
         [](Image& i) {
             i.PutStructure(0xFFF80, Oem(84));
             // The structure at 0xFFF80 is complete and lies inside the window, so a result of 0
             // comes from the limit on the offset and not from missing data.
             i.Dmi20(0xF0500, {0x3000, 0xFF80});
         },
         0},
        {"_DMI20_NT_ first word 0xFFF9, the last whose test bytes fit",
         [](Image& i) {
             // Seven bytes from 0xFFFF9 end at 0xFFFFF, so the model byte, at offset 6, is the
             // last below 1 MiB. The length byte says 8, one more than fits, which must not
             // matter.
             i.Put(0xFFFF9, Bytes{0x80, 0x08, 0, 0, 'N', 'V', 84});
             i.Dmi20(0xF0500, {0xFFF9});
         },
         84},
        {"_DMI20_NT_ at the last position scanned",
         [](Image& i) {
             i.PutStructure(0xF3000, Oem(85));
             // The header may run on past 0xFFF7F: its first list word, at offset 13, is still
             // below 1 MiB.
             i.Dmi20(0xFFF7F, {0x3000});
         },
         85},
    });
}

// The cases assert only status and model. A read outside a window shows up through the sanitizer,
// which is why RunCases leaves stderr uncaptured.
TEST(IdentifyVantix, HostileTablesEndWithoutReadingPastTheWindow) {
    auto endless_chain = [](Image& i, std::uint32_t table) {
        // 4-byte structures without strings up to the end of the image.
        for (std::uint32_t a = table; a + 6 <= kImageSize; a += 6) i.Put(a, Bytes{0x01, 0x04, 0, 0, 0, 0});
        // The count must not be what stops the walk. From 0xF1000 to the end of the 0x20000-byte
        // window at 0xF0000 there is room for 21162 structures of 6 bytes, well below 0xFFFF, so
        // the window's end comes first.
        i.SmbiosEntry(0xF0400, table, 0xFFFF, 0xFFFF);
    };
    // Fills from up to but not including to.
    auto fill = [](Image& i, std::uint32_t from, std::uint32_t to, std::uint8_t byte) {
        i.Put(from, Bytes(to - from, byte));
    };
    std::vector<ScanCase> cases = {
        {"structure of length 0",
         [](Image& i) {
             // With length 0 the walk still moves on, because it looks for the double zero that
             // ends the strings. That is at offsets 4 and 5, so the next structure is at 0xF1006,
             // where the OEM structure waits.
             i.Put(0xF1000, Bytes{0x05, 0x00, 0x11, 0x22, 0x00, 0x00});
             i.PutStructure(0xF1006, Oem(75));
             WithEntry(i, 0xF1000, 5);
         },
         75},
        {"length 255 reaching the end of the window",
         [](Image& i) {
             // 0xFFF00 + 0xFF is 0xFFFFF. In the window cut at 1 MiB that is the last byte, which
             // leaves no room for a double zero.
             i.Put(0xFFF00, Bytes{0x01, 0xFF});
             WithEntry(i, 0xFFF00, 10);
         },
         0},
        {"table offset at the window's last byte", [](Image& i) { WithEntry(i, 0xFFFFF, 10); }, 0},
        {"no double zero before the window's end",
         [&](Image& i) {
             // The fill starts above the entry point at 0xF0400 and so leaves it intact. Every
             // structure byte reads 0xFF, length included, and no zero follows.
             fill(i, 0xF1000, kImageSize, 0xFF);
             WithEntry(i, 0xF1000, 10);
         },
         0},
        {"endless structure chain", [&](Image& i) { endless_chain(i, 0xF1000); }, 0},
        {"_DMI20_NT_ list running to the window's end",
         [](Image& i) {
             i.Put(kE, std::string("_DMI20_NT_"));
             // Each word is 0x1000, neither zero nor too high, and names a place without an OEM
             // structure. Nothing in the list ends it, so the window's end has to.
             for (std::uint32_t a = kE + 13; a + 2 <= 0x100000; a += 8) i.Put16(a, 0x1000);
         },
         0},
        {"_DMI20_NT_ words of 0xFFFF",
         [&](Image& i) {
             fill(i, kE, 0x100000, 0xFF);
             // The anchor goes in after the fill, which would otherwise overwrite it.
             i.Put(kE, std::string("_DMI20_NT_"));
         },
         0},
        {"$DMI extension in the window's last bytes", [](Image& i) { i.Legacy(0xF1000, 0xFFFC); }, 0},
        {"$DMI extension whose model byte is the window's last",
         [](Image& i) {
             i.Legacy(0xF1000, 0xFFFB);
             // The extension's model byte is at offset 4, so starting at 0xFFFB it ends exactly at
             // 0xFFFF. One byte higher, as in the case before, it no longer fits. The length byte
             // of 6 reaches past the window and must not be relied on.
             i.Put(0xFFFFB, Bytes{0x80, 6, 'N', 'V', 88});
         },
         88},
        {"$DMI in every paragraph, extension pointers of 0xFFFF",
         [&](Image& i) {
             // The header's pointer is at offset 6. An extension at 0xFFFF would need its
             // signature and model from beyond the window, whichever header is tried.
             for (std::uint32_t a = kE; a < 0x100000; a += 16) {
                 i.Put(a, std::string("$DMI"));
                 i.Put32(a + 6, 0xFFFFFFFF);
             }
         },
         0},
    };
    // Each again with the window cut at 1 MiB, where its end lies closer.
    std::vector<ScanCase> strict = cases;
    // The search window ends exactly at 1 MiB and is still granted. Only a table window reaching
    // past it is refused, after which the scan asks again for the part below.
    for (ScanCase& c : strict) c.strict_devmem = true;
    RunCases(cases);
    RunCases(strict);
}

// A case that also fixes what is printed and which windows are asked for, in order. A refused
// window counts as requested. Status is 1 when the search failed and the kernel's copy gave no
// answer either.
struct RefusalCase {
    const char* name;
    std::function<void(Image&)> build;
    FakeMemory::Refusal refuse;
    ULONG status;
    unsigned long spu;
    std::string err;
    std::vector<Mapping> requested;
};

// A refused search or legacy window makes the call fail, while a refused table window is only
// reported and the $DMI search still follows.
TEST(IdentifyVantix, RefusedMappings) {
    const std::string eperm = std::string("mmap(): ") + std::strerror(EPERM) + "\n";
    const std::string eacces = std::string("mmap(): ") + std::strerror(EACCES) + "\n";
    // A failed search ends with the cause why the kernel's copy (absent
    // here) could not serve either.
    const std::string no_copy = std::string(sysid::kSmbiosEntryPointPath) + ": " + std::strerror(ENOENT) + "\n";
    // Refuses one exact window with err. The second argument of the inner function counts requests
    // from 0, and nth picks one of them; -1 refuses the window each time. Capturing by value
    // matters, since the result outlives these parameters.
    auto refuse = [](Mapping which, int err, int nth = -1) {
        return [=](const Mapping& m, int n) { return m == which && (nth < 0 || n == nth) ? err : 0; };
    };
    auto smbios_f = [](Image& i) { Table(i, 0xF1000, {Oem(75)}); };
    // A table at 0xF1000 is mapped from 0xF0000. The full window ends at 0x110000, past 1 MiB, and
    // the cut one at 0x100000. cut_f and legacy_f are the same window, so only their place in the
    // order tells them apart.
    const Mapping search{kE, 0x20000}, table_f{kF, 0x20000}, cut_f{kF, 0x10000};
    const Mapping legacy_f{kF, 0x10000}, legacy_e{kE, 0x10000};
    std::vector<RefusalCase> cases = {
        {"2.x search window refused", smbios_f, refuse(search, EACCES), 1, 0, eacces + no_copy, {search}},
        {"table window past 1 MiB refused: walked in the part below it",
         smbios_f,
         StrictDevmem,
         0,
         75,
         "",
         {search, table_f, cut_f}},
        {"cut window refused as well: one report, then $DMI",
         [](Image& i) {
             // Requests 1 and 2 are the full and the cut table window, both refused; request 3 is
             // the same F window for $DMI and is granted. Two refusals must give one report.
             Table(i, 0xF1000, {Oem(75)});
             LegacyF(i, 66);
         },
         [](const Mapping& m, int n) { return m.base == kF && n <= 2 ? EPERM : 0; },
         0,
         66,
         eperm,
         {search, table_f, cut_f, legacy_f}},
        {"table window below 1 MiB refused: reported, not cut",
         [](Image& i) { Table(i, 0xD1000, {Oem(75)}); },
         refuse({0xD0000, 0x20000}, EPERM),
         0,
         0,
         eperm,
         {search, {0xD0000, 0x20000}, legacy_f, legacy_e}},
        {"legacy F window refused",
         [](Image&) {},
         refuse(legacy_f, EACCES, 1),
         1,
         0,
         eacces + no_copy,
         {search, legacy_f}},
        {"legacy E window refused",
         [](Image&) {},
         refuse(legacy_e, EACCES, 2),
         1,
         0,
         eacces + no_copy,
         {search, legacy_f, legacy_e}},
        {"E window not mapped once F has the model",
         [](Image& i) { LegacyF(i, 66); },
         nullptr,
         0,
         66,
         "",
         {search, legacy_f}},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        c.build(image);
        FakeMemory memory(image, c.refuse);
        Outcome o = Identify(memory, true);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.spu, c.spu);
        EXPECT_EQ(o.err, c.err);
        // The order is compared too, so a window mapped without need fails the case even if the
        // model is right.
        EXPECT_TRUE(memory.requested() == c.requested);
    }
}

// The iterator's own descriptor is counted as well. It is there in every call, so comparing two
// counts is still exact.
std::ptrdiff_t OpenDescriptors() {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
}

const std::string kEntryPath = sysid::kSmbiosEntryPointPath;
const std::string kTablePath = sysid::kDmiTablePath;

// Works on its own copy, so tables shared by several cases stay as built. A change to the entry
// point must reseal it, unless a bad checksum is the point of the case.
KernelTables Changed(KernelTables t, const std::function<void(KernelTables&)>& change) {
    change(t);
    return t;
}

// Low byte first: 0x12345678 becomes 78 56 34 12. The caller keeps at + 3 inside b.
void PutLe32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Where the windows are all refused, as under lockdown, only the copy can
// answer; the "mmap()" report of the first refusal comes first.
struct CopyCase {
    const char* name;
    // The contents, then the errno of a failed open, then the most bytes handed out per read. A
    // default KernelFile is absent and fails with ENOENT.
    KernelFile entry;
    KernelFile table;
    unsigned long spu;         // the model found, when refusal is empty
    std::string refusal = "";  // else the line that says why the copy cannot serve
    bool table_opened = true;  // false: a refused entry point keeps the table closed
};

// For a copy that can be read and judged. An spu of 0 belongs here too: a valid table without a
// model is an answer, with status 0 and no further report.
CopyCase Served(const char* name, const KernelTables& t, unsigned long spu) {
    return {name, KernelFile{t.entry}, KernelFile{t.table}, spu};
}

// The path names the file at fault. If that is the table, the entry point was accepted and the
// table opened; if it is the entry point, the table must stay closed.
CopyCase Refused(const char* name, const KernelTables& t, const std::string& path, const std::string& why) {
    return {name, KernelFile{t.entry}, KernelFile{t.table}, 0, path + ": " + why + "\n", path != kEntryPath};
}

TEST(KernelTables, ServeWhereTheWindowsAreRefused) {
    const KernelTables v2 = Smbios2Tables({Plain(0, {"BIOS", "1.0"}), Plain(1, {"Vantix"}), Oem(75)});
    const KernelTables v3 = Smbios3Tables({Plain(0, {"BIOS", "1.0"}), Oem(76)});
    const KernelTables v3_oem_after_end = Changed(Smbios3Tables({Plain(0)}), [](KernelTables& t) {
        Bytes oem = Serialize({Oem(77)});
        t.table.insert(t.table.end(), oem.begin(), oem.end());
        // The size limit is raised to take in the appended structure, so only the end-of-table
        // structure can keep model 77 out.
        PutLe32(t.entry, kEntry3MaxSize, static_cast<std::uint32_t>(t.table.size()));
        Reseal(t.entry);
    });
    // Offset of the OEM structure in v3's table, which begins with this same BIOS structure.
    const std::size_t oem_at = Serialize({Plain(0, {"BIOS", "1.0"})}).size();
    const std::string eperm = std::strerror(EPERM);
    const std::string enoent = std::strerror(ENOENT);
    // One byte over the limit, the smallest table that must be refused.
    Bytes big(sysid::kMaxTableFile + 1, 0);
    std::vector<CopyCase> cases = {
        Served("2.x copy (its table address plays no part)", v2, 75),
        Served("3.0 copy, table address above 4 GiB", v3, 76),
        Served("2.x entry point of length 32",
               Changed(v2,
                       [](KernelTables& t) {
                           // The file grows along with the length byte, so the entry point still
                           // ends where the file does.
                           t.entry.push_back(0);
                           t.entry[kEntry2Length] = 32;
                           Reseal(t.entry);
                       }),
               75),
        Served("2.x: NumStructures bounds the walk",
               Changed(Smbios2Tables({Plain(0), Plain(1), Oem(75)}),
                       [](KernelTables& t) {
                           t.entry[kEntry2Count] = 2;
                           Reseal(t.entry);
                       }),
               0),
        Served("2.x: an end-of-table structure does not end a counted walk",
               Smbios2Tables({Plain(0), Plain(127), Oem(78)}), 78),
        Served("3.0: what follows the end-of-table structure is no part of the table", v3_oem_after_end, 0),
        Served("3.0: the maximum size cuts the table before the OEM structure",
               Changed(v3,
                       [&](KernelTables& t) {
                           // Leaves the first 6 bytes of the OEM structure, up to its signature.
                           // The model byte at offset 6 falls just outside.
                           PutLe32(t.entry, kEntry3MaxSize, oem_at + 6);
                           Reseal(t.entry);
                       }),
               0),
        Served("3.0: a table without end-of-table structure runs to the file's end",
               Changed(v3, [](KernelTables& t) { t.table.resize(t.table.size() - 6); }), 76),
        Served("table cut short in the middle of the OEM structure",
               Changed(v2, [](KernelTables& t) { t.table.resize(t.table.size() - 6 - 4); }), 0),
        Served("OEM structure holding 0", Smbios2Tables({Oem(0), Oem(75)}), 0),
        Served("type 128 with another signature, then the OEM structure", Smbios3Tables({Oem(70, "XY"), Oem(79)}), 79),
        Served("structure length running past the file",
               Changed(v3,
                       [](KernelTables& t) {
                           // Six bytes that claim a length of 255, under a size limit that
                           // excludes nothing. Only the real size of the file can stop the walk.
                           t.table = {0x01, 0xFF, 0, 0, 0, 0};
                           PutLe32(t.entry, kEntry3MaxSize, 0xFFFFFFFF);
                           Reseal(t.entry);
                       }),
               0),
        Served("no double zero before the file's end",
               Changed(v2, [](KernelTables& t) { std::fill(t.table.begin() + 4, t.table.end(), 'x'); }), 0),
        Served("empty table", Changed(v2, [](KernelTables& t) { t.table.clear(); }), 0),
        Refused("2.x checksum", Changed(v2, [](KernelTables& t) { t.entry[4] ^= 1; }), kEntryPath,
                "bad entry point checksum"),
        Refused("2.x intermediate checksum",
                Changed(v2,
                        [](KernelTables& t) {
                            // The two changes cancel out, so the sum over the whole entry point
                            // stays right and only the intermediate one is off by 1.
                            ++t.entry[22];  // inside the intermediate part
                            --t.entry[8];   // outside it
                        }),
                kEntryPath, "bad intermediate checksum"),
        Refused("2.x without _DMI_",
                Changed(v2,
                        [](KernelTables& t) {
                            t.entry[16] = 'X';
                            // Resealed so that the missing anchor, not a checksum, is the reason
                            // for the refusal.
                            Reseal(t.entry);
                        }),
                kEntryPath, "no _DMI_ anchor in the entry point"),
        Refused("2.x length running past the file", Changed(v2, [](KernelTables& t) { t.entry.resize(30); }),
                kEntryPath, "entry point length runs past the end of the file"),
        Refused("2.x length 30",
                Changed(v2,
                        [](KernelTables& t) {
                            // The file itself keeps its full size, so the length value alone is at
                            // fault.
                            t.entry[kEntry2Length] = 30;
                            Reseal(t.entry);
                        }),
                kEntryPath, "bad SMBIOS 2.x entry point length"),
        Refused("3.0 checksum", Changed(v3, [](KernelTables& t) { t.entry[5] ^= 0x80; }), kEntryPath,
                "bad entry point checksum"),
        Refused("3.0 length running past the file",
                Changed(v3,
                        [](KernelTables& t) {
                            // One more than the 24 bytes the file holds. Reseal is given 24
                            // because a 25th byte does not exist.
                            t.entry[kEntry3Length] = 25;
                            Reseal(t.entry, 24);
                        }),
                kEntryPath, "entry point length runs past the end of the file"),
        Refused("3.0 length 23",
                Changed(v3,
                        [](KernelTables& t) {
                            t.entry[kEntry3Length] = 23;
                            Reseal(t.entry);
                        }),
                kEntryPath, "bad SMBIOS 3.0 entry point length"),
        Refused("3.0 cut before its length byte", Changed(v3, [](KernelTables& t) { t.entry.resize(6); }), kEntryPath,
                "SMBIOS 3.0 entry point cut short"),
        Refused("entry point file longer than any entry point",
                Changed(v3, [](KernelTables& t) { t.entry.resize(sysid::kMaxEntryPointFile + 1); }), kEntryPath,
                "larger than an SMBIOS entry point"),
        Refused("legacy _DMI_ entry point",
                Changed(v2, [](KernelTables& t) { t.entry.erase(t.entry.begin(), t.entry.begin() + 16); }), kEntryPath,
                "no SMBIOS entry point (_SM_ or _SM3_)"),
        Refused("empty entry point file", Changed(v2, [](KernelTables& t) { t.entry.clear(); }), kEntryPath,
                "no SMBIOS entry point (_SM_ or _SM3_)"),
        Refused("table larger than 1 MiB", Changed(v3, [&](KernelTables& t) { t.table = big; }), kTablePath,
                "larger than any structure table (1 MiB)"),
        {"no copy at all", KernelFile{}, KernelFile{}, 0, kEntryPath + ": " + enoent + "\n", false},
        {"entry point unreadable", KernelFile{std::nullopt, EACCES}, KernelFile{v2.table}, 0,
         kEntryPath + ": " + std::strerror(EACCES) + "\n", false},
        {"table missing", KernelFile{v2.entry}, KernelFile{}, 0, kTablePath + ": " + enoent + "\n"},
    };
    // sysfs hands a table out a page per read: the OEM structure of a
    // server's table lies beyond the first.
    const KernelTables server = Smbios3Tables(ServerStructures(84));
    // Guards the next case: a table that fitted into one read of 4096 bytes would prove nothing
    // about reading on.
    ASSERT_GT(server.table.size(), 4096u);
    // The entry point comes 7 bytes at a time, so even its anchor and length cannot be judged from
    // the first read alone.
    cases.push_back({"read a page at a time", KernelFile{server.entry, 0, 7}, KernelFile{server.table, 0, 4096}, 84});

    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        // Model 61 is in physical memory but in no case's expectation, so it would give away an
        // answer that came through a refused window.
        Table(image, 0xF1000, {Oem(61)});
        FakeMemory memory(image, [](const Mapping&, int) { return EPERM; });
        FakeKernelTables copy(c.entry, c.table);
        // Taken after both fakes exist, so a difference can only come from the call itself.
        std::ptrdiff_t descriptors = OpenDescriptors();
        Outcome o = Identify(memory, true);
        EXPECT_EQ(OpenDescriptors(), descriptors) << "a descriptor was left open";
        EXPECT_EQ(o.status, c.refusal.empty() ? 0u : 1u);
        EXPECT_EQ(o.spu, c.spu);
        // Every window would be refused, yet one mmap() line is expected: the search gives up at
        // the first refusal and turns to the copy.
        EXPECT_EQ(o.err, "mmap(): " + eperm + "\n" + c.refusal);
        // Entry point first, then the table, each opened once.
        std::vector<std::string> opened = {kEntryPath};
        if (c.table_opened) opened.push_back(kTablePath);
        EXPECT_EQ(copy.opened(), opened);
    }
}

// Which source answers when both could. copy_read tells whether opening the copy was tried, which
// counts even if the files are absent; an empty copy means that both are.
struct OrderCase {
    const char* name;
    std::function<void(Image&)> build;
    FakeMemory::Refusal refuse;
    std::optional<KernelTables> copy;
    unsigned long spu;
    std::string err;
    bool copy_read;
};

// The copy is the last resort, after the anchors and both $DMI windows. It holds 62, unlike any
// image here, so the model shows its source. A refused window no longer makes the call fail once
// the copy has answered.
TEST(KernelTables, OnlyWherePhysicalMemoryFindsNoModel) {
    const KernelTables copy = Smbios3Tables({Plain(0), Oem(62)});
    const std::string eacces = std::string("mmap(): ") + std::strerror(EACCES) + "\n";
    const std::vector<OrderCase> cases = {
        {"model in physical memory: the copy is not read", [](Image& i) { Table(i, 0xF1000, {Oem(75)}); }, nullptr,
         copy, 75, "", false},
        {"model through $DMI: the copy is not read", [](Image& i) { LegacyF(i, 66); }, nullptr, copy, 66, "", false},
        {"no anchor in the windows", [](Image&) {}, nullptr, copy, 62, "", true},
        {"an SMBIOS table without OEM structure", [](Image& i) { Table(i, 0xF1000, {Plain(0)}); }, nullptr, copy, 62,
         "", true},
        {"no model and no copy: 0 as ever, nothing more reported", [](Image&) {}, nullptr, std::nullopt, 0, "", true},
        {"legacy E window refused", [](Image&) {},
         [](const Mapping& m, int) { return m.base == 0xE0000 && m.length == 0x10000 ? EACCES : 0; }, copy, 62, eacces,
         true},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        c.build(image);
        FakeMemory memory(image, c.refuse);
        FakeKernelTables tables(c.copy ? KernelFile{c.copy->entry} : KernelFile{},
                                c.copy ? KernelFile{c.copy->table} : KernelFile{});
        Outcome o = Identify(memory, true);
        EXPECT_EQ(o.status, 0u);
        EXPECT_EQ(o.spu, c.spu);
        EXPECT_EQ(o.err, c.err);
        // Any attempt to open either file counts as reading the copy.
        EXPECT_EQ(!tables.opened().empty(), c.copy_read);
    }
}

TEST(KernelTables, SpuFromKernelTablesNeedsNoTableToJudgeTheEntryPoint) {
    const KernelTables v3 = Smbios3Tables({Oem(62)});
    unsigned long spu = 7;
    // A null result means the entry point is acceptable. The missing table then simply has no
    // structures, and spu is set from 7 to 0.
    EXPECT_EQ(sysid::SpuFromKernelTables(v3.entry.data(), v3.entry.size(), nullptr, 0, &spu), nullptr);
    EXPECT_EQ(spu, 0u);
    // Table bytes passed as an entry point: they carry no anchor, so the text of the refusal comes
    // back.
    EXPECT_STREQ(sysid::SpuFromKernelTables(v3.table.data(), v3.table.size(), nullptr, 0, &spu),
                 "no SMBIOS entry point (_SM_ or _SM3_)");
}

TEST(IsVantixId, FamilyMembersAndNeighbours) {
    // Kept apart from the code under test, so a model added to the family has to be added here
    // too. The gaps, such as 70, 74 and 76 to 81, are checked as non-members.
    const std::vector<int> family = {55, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69,
                                     71, 72, 73, 75, 82, 83, 84, 85, 86, 87, 88, 89};
    for (int n = 50; n <= 95; ++n) {
        SCOPED_TRACE(n);
        Image image;
        Table(image, 0xF1000, {Oem(static_cast<std::uint8_t>(n))});
        FakeMemory memory(image);
        bool member = std::find(family.begin(), family.end(), n) != family.end();
        // The same number is judged twice, once through the whole scan and once directly, and both
        // must agree.
        EXPECT_EQ(IsVantixId(), member ? 1u : 0u);
        EXPECT_EQ(IsVantixFamilyModel(static_cast<unsigned long>(n)), member);
    }
}

TEST(IsVantixId, FailedSearchIsNoMember) {
    Image image;
    Table(image, 0xF1000, {Oem(75)});
    FakeMemory memory(image, [](const Mapping&, int) { return EACCES; });
    testing::internal::CaptureStderr();
    // The result has no value for a failed search, so it reads as no member; only stderr tells the
    // difference.
    EXPECT_EQ(IsVantixId(), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");

    // The windows are still refused by the fake memory above, so a 1 can come only from this copy.
    FakeKernelTables copy(Smbios3Tables({Oem(75)}));
    testing::internal::CaptureStderr();
    EXPECT_EQ(IsVantixId(), 1u) << "the kernel's copy serves where the windows are refused";
    // Ends the capture, which must be closed before another can start. The text is dropped because
    // the refused window is reported here as well.
    testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace fwimage
