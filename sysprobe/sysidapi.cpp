// Firmware table scan: finds the Vantix model number in the DMI/SMBIOS
// tables of physical memory.
//
// Every read of firmware memory is bounds-checked against the window it was
// mapped in: the tables are outside input, and a damaged or hostile table
// must end its walk with "no model", never with a read past the mapping.
// Where /dev/mem cannot serve, the kernel's copy of the tables under
// /sys/firmware is read instead, with the same care: every length in it is
// checked against the bytes actually read.
#include "sysidapi.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "registry.h"
#include "sysidscan.h"

// Firmware records, byte-packed images of little-endian fields. The scan
// reads them through load_le16 at their field offsets, never through the
// struct, so a misaligned anchor costs nothing and means no undefined
// behaviour.
#pragma pack(push, 1)

// SMBIOS 2.x entry point, anchor "_SM_" (the trailing BCD revision is not
// declared).
struct DMI_Header_21 {
    char signature[4];
    UCHAR checksum;
    UCHAR hdrLen;
    UCHAR verMaj;
    UCHAR verMin;
    USHORT maxStrucSz;
    UCHAR epsRev;
    UCHAR epsRevArea[5];
    char IntermediateSig[5];
    UCHAR IntermedChecksum;
    USHORT StrucTableLen;
    USHORT StrucTableOff;
    USHORT StrucTableSel;
    USHORT NumStructures;
};

// SMBIOS 3.0 entry point, anchor "_SM3_": the table may lie anywhere in a
// 64-bit address space and is bounded by a maximum size instead of a count.
struct DMI_Header_30 {
    char signature[5];
    UCHAR checksum;
    UCHAR hdrLen;
    UCHAR verMaj;
    UCHAR verMin;
    UCHAR docRev;
    UCHAR epsRev;
    UCHAR reserved;
    ULONG StrucTableMaxSz;
    ULONGLONG StrucTableAddr;
};

// Header announced by "_DMI20_NT_". Its structure offsets continue past the
// declared end as a list of 8-byte entries (words at 13, 21, 29, ...).
struct DMI_Header_20 {
    char signature[10];
    UCHAR version;
    USHORT length;
    USHORT structurePtr;
    USHORT unknowna0;
    ULONG unknownb0;
    USHORT nextStrucPtr;
};

// Header announced by "$DMI".
struct DMI_Header {
    char signature[4];
    UCHAR version;
    UCHAR length;
    ULONG structurePtr;
    UCHAR structureChecksum;
    UCHAR headerChecksum;
};

struct DMI_StructureHeader {
    UCHAR code;
    UCHAR length;
};

// OEM extension that a "$DMI" header points to.
struct DMI_NVExtension {
    DMI_StructureHeader header;
    char signature[2];
    UCHAR spu;
    UCHAR capabilities;
};

// OEM structure of an SMBIOS or "_DMI20_NT_" table.
struct DMI_NvId {
    UCHAR bType;
    UCHAR bLength;
    USHORT unknown1;
    char bSignature[2];
    UCHAR bPcId;
    UCHAR unknown2;
};

#pragma pack(pop)

typedef DMI_Header_30 DMIHEADER_30;
typedef DMI_Header DMIHEADER;
typedef DMI_StructureHeader DMISTRUCTUREHEADER;
typedef DMI_NVExtension DMINVEXTENSION;
typedef DMI_NvId DMI_NVID;

static_assert(sizeof(DMI_Header_21) == 30, "SMBIOS entry point layout");
static_assert(offsetof(DMI_Header_21, maxStrucSz) == 8, "SMBIOS entry point layout");
static_assert(offsetof(DMI_Header_21, IntermediateSig) == 16, "SMBIOS entry point layout");
static_assert(offsetof(DMI_Header_21, StrucTableLen) == 22, "SMBIOS entry point layout");
static_assert(offsetof(DMI_Header_21, StrucTableOff) == 24, "SMBIOS entry point layout");
static_assert(offsetof(DMI_Header_21, StrucTableSel) == 26, "SMBIOS entry point layout");
static_assert(offsetof(DMI_Header_21, NumStructures) == 28, "SMBIOS entry point layout");
static_assert(sizeof(DMI_Header_30) == 24, "SMBIOS 3.0 entry point layout");
static_assert(offsetof(DMI_Header_30, checksum) == 5, "SMBIOS 3.0 entry point layout");
static_assert(offsetof(DMI_Header_30, hdrLen) == 6, "SMBIOS 3.0 entry point layout");
static_assert(offsetof(DMI_Header_30, epsRev) == 10, "SMBIOS 3.0 entry point layout");
static_assert(offsetof(DMI_Header_30, StrucTableMaxSz) == 12, "SMBIOS 3.0 entry point layout");
static_assert(offsetof(DMI_Header_30, StrucTableAddr) == 16, "SMBIOS 3.0 entry point layout");
static_assert(sizeof(DMI_Header_20) == 23, "DMI 2.0 header layout");
static_assert(offsetof(DMI_Header_20, length) == 11, "DMI 2.0 header layout");
static_assert(offsetof(DMI_Header_20, structurePtr) == 13, "DMI 2.0 header layout");
static_assert(offsetof(DMI_Header_20, unknowna0) == 15, "DMI 2.0 header layout");
static_assert(offsetof(DMI_Header_20, unknownb0) == 17, "DMI 2.0 header layout");
static_assert(offsetof(DMI_Header_20, nextStrucPtr) == 21, "DMI 2.0 header layout");
static_assert(sizeof(DMI_Header) == 12, "$DMI header layout");
static_assert(offsetof(DMI_Header, structurePtr) == 6, "$DMI header layout");
static_assert(offsetof(DMI_Header, structureChecksum) == 10, "$DMI header layout");
static_assert(sizeof(DMI_StructureHeader) == 2, "structure header layout");
static_assert(sizeof(DMI_NVExtension) == 6, "NV extension layout");
static_assert(offsetof(DMI_NVExtension, signature) == 2, "NV extension layout");
static_assert(offsetof(DMI_NVExtension, spu) == 4, "NV extension layout");
static_assert(sizeof(DMI_NvId) == 8, "OEM structure layout");
static_assert(offsetof(DMI_NvId, bSignature) == 4, "OEM structure layout");
static_assert(offsetof(DMI_NvId, bPcId) == 6, "OEM structure layout");

namespace {

// Physical windows.
constexpr ULONG kSearchBase = 0xE0000;  // 2.x search window
constexpr std::size_t kSearchLength = 0x20000;
constexpr std::size_t kLastAnchor = 0x1FF7F;   // physical 0xFFF7F
constexpr std::size_t kTableLength = 0x20000;  // SMBIOS table window
constexpr ULONG kLegacyHigh = 0xF0000;
constexpr ULONG kLegacyLow = 0xE0000;
constexpr std::size_t kLegacyLength = 0x10000;
constexpr std::size_t kLastParagraph = 0xFFE0;
// Current kernels (STRICT_DEVMEM) refuse to map RAM above 1 MiB through
// /dev/mem, which a 128 KiB table window at 0xF0000 reaches into.
constexpr std::size_t kOneMiB = 0x100000;

// A "_DMI20_NT_" structure offset o is read at window offset 0x10000 + o;
// the window's last 128 bytes (from physical 0xFFF80) are not used.
constexpr std::size_t kDmi20Segment = 0x10000;
constexpr std::size_t kDmi20ListEnd = 0x1FF80;
constexpr std::size_t kDmi20LastOffset = 0xFF80;
constexpr std::size_t kOemTestBytes = 7;  // bytes 0 to 6 of a structure
constexpr std::size_t kHeader20FirstWord = offsetof(DMI_Header_20, structurePtr);
constexpr std::size_t kHeader20EntryStep = 8;

constexpr UCHAR kOemType = 0x80;
constexpr UCHAR kEndOfTableType = 0x7F;

// Entry points of the kernel's copy. The 2.x one is the declared record and
// its BCD revision; its intermediate part runs from "_DMI_" to that byte.
// Both the kernel and other readers of the tables refuse lengths above 32.
constexpr std::size_t kEntry21Length = sizeof(DMI_Header_21) + 1;
constexpr std::size_t kEntry30Length = sizeof(DMI_Header_30);
constexpr std::size_t kEntryLongest = 0x20;
constexpr std::size_t kIntermediateLength = kEntry21Length - offsetof(DMI_Header_21, IntermediateSig);
static_assert(sysid::kMaxEntryPointFile == kEntryLongest, "an entry point file holds one entry point");

int fpmem = -1;  // /dev/mem, kept for the life of the process
const sysid::PhysicalMemorySource* gpSource = nullptr;
const sysid::KernelTableSource* gpKernelSource = nullptr;

inline USHORT load_le16(const UCHAR* pb) { return static_cast<USHORT>(pb[0] | (pb[1] << 8)); }
inline ULONG load_le32(const UCHAR* pb) {
    return static_cast<ULONG>(pb[0]) | static_cast<ULONG>(pb[1]) << 8 | static_cast<ULONG>(pb[2]) << 16 |
           static_cast<ULONG>(pb[3]) << 24;
}

inline bool HasBytes(const UCHAR* pb, const char* psz, std::size_t cb) { return std::memcmp(pb, psz, cb) == 0; }

// Tests bytes 0, 4 and 5 of the structure at pb, which must have
// kOemTestBytes readable bytes.
inline bool IsOemStructure(const UCHAR* pb) {
    return pb[offsetof(DMI_NvId, bType)] == kOemType && pb[offsetof(DMI_NvId, bSignature)] == 'N' &&
           pb[offsetof(DMI_NvId, bSignature) + 1] == 'V';
}

// Maps a window; the "mmap()" report can be held back for a caller that
// has another way to try.
void* MapWindow(PHYSICAL_ADDRESS base_addr, std::size_t bytesnum, bool fReportMmap) {
    if (gpSource != nullptr) {
        void* p = gpSource->map(gpSource->context, static_cast<std::uint32_t>(base_addr.QuadPart), bytesnum);
        if (p == nullptr && fReportMmap) std::perror("mmap()");
        return p;
    }
    if (fpmem < 0) {
        int h = open("/dev/mem", O_RDONLY | O_CLOEXEC);
        if (h < 0) {
            std::perror("open()");
            return nullptr;
        }
        fpmem = h;
    }
    void* p = mmap(nullptr, bytesnum, PROT_READ, MAP_SHARED, fpmem, static_cast<off_t>(base_addr.QuadPart));
    if (p == MAP_FAILED) {
        if (fReportMmap) std::perror("mmap()");
        return nullptr;
    }
    return p;
}

// Walks the structures of an SMBIOS table that starts ibStart bytes into a
// window of cbWindow bytes, examining at most nStructures of them. A table
// without a count (SMBIOS 3.0) ends at its end-of-table structure instead:
// what follows it, up to the maximum size, is not part of the table.
unsigned long WalkStructureTable(const UCHAR* pbWindow, std::size_t cbWindow, std::size_t ibStart,
                                 std::size_t nStructures, bool fStopAtEndOfTable) {
    std::size_t ib = ibStart;
    for (std::size_t n = 0; n < nStructures;) {
        if (ib + sizeof(DMI_StructureHeader) > cbWindow) return 0;
        if (ib + kOemTestBytes <= cbWindow && IsOemStructure(pbWindow + ib))
            return pbWindow[ib + offsetof(DMI_NvId, bPcId)];
        if (fStopAtEndOfTable && pbWindow[ib + offsetof(DMI_StructureHeader, code)] == kEndOfTableType) return 0;
        // The string set after the formatted area ends at the first double
        // zero, which is right after the formatted area when it has none.
        std::size_t ibZero = ib + pbWindow[ib + offsetof(DMI_StructureHeader, length)];
        while (ibZero + 1 < cbWindow && (pbWindow[ibZero] != 0 || pbWindow[ibZero + 1] != 0)) ++ibZero;
        if (ibZero + 1 >= cbWindow) return 0;
        ib = ibZero + 2;
        if (ib >= cbWindow) return 0;
        ++n;
    }
    return 0;
}

bool SumsToZero(const UCHAR* pb, std::size_t cb) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < cb; ++i) sum += pb[i];
    return (sum & 0xFFu) == 0;
}

class UniqueFd {
public:
    explicit UniqueFd(int h) : h_(h) {}
    ~UniqueFd() {
        if (h_ >= 0) close(h_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return h_; }

private:
    int h_;
};

struct FreeDeleter {
    void operator()(void* pv) const { std::free(pv); }
};
using HeapBytes = std::unique_ptr<UCHAR, FreeDeleter>;

int OpenKernelFile(const char* pszPath) {
    if (gpKernelSource != nullptr) return gpKernelSource->open(gpKernelSource->context, pszPath);
    return open(pszPath, O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

// Reads the whole file at pszPath into a heap buffer of its exact size (no
// buffer for an empty file). The size a file claims is not believed: sysfs
// hands its tables out a page per read, and a file that keeps going past
// cbMax bytes is refused, with pszTooLarge as the reason, rather than cut.
bool ReadKernelFile(const char* pszPath, std::size_t cbMax, const char* pszTooLarge, HeapBytes* pData,
                    std::size_t* pcbRet, sysid::KernelTableFailure* pFailure) {
    *pFailure = sysid::KernelTableFailure{};
    pFailure->pszPath = pszPath;
    UniqueFd fd(OpenKernelFile(pszPath));
    if (fd.get() < 0) {
        pFailure->nErrno = errno;
        return false;
    }
    HeapBytes data;
    std::size_t cbHave = 0;
    std::size_t cb = 0;
    for (;;) {
        if (cb == cbHave) {
            // One byte beyond cbMax tells a file that is too large from one
            // that is exactly full.
            std::size_t cbNew = cbHave == 0 ? 4096 : 2 * cbHave;
            if (cbNew > cbMax + 1) cbNew = cbMax + 1;
            auto* pbNew = static_cast<UCHAR*>(std::realloc(data.get(), cbNew));
            if (pbNew == nullptr) {
                pFailure->nErrno = ENOMEM;
                return false;
            }
            (void)data.release();
            data.reset(pbNew);
            cbHave = cbNew;
        }
        ssize_t n = read(fd.get(), data.get() + cb, cbHave - cb);
        if (n < 0) {
            if (errno == EINTR) continue;
            pFailure->nErrno = errno;
            return false;
        }
        if (n == 0) break;
        cb += static_cast<std::size_t>(n);
        if (cb > cbMax) {
            pFailure->pszReason = pszTooLarge;
            return false;
        }
    }
    // Exactly the bytes read, so that a stray read past them is caught by
    // the sanitizers rather than landing in slack.
    if (cb == 0) {
        data.reset();
    } else if (cb < cbHave) {
        if (auto* pbExact = static_cast<UCHAR*>(std::realloc(data.get(), cb))) {
            (void)data.release();
            data.reset(pbExact);
        }
    }
    *pData = std::move(data);
    *pcbRet = cb;
    return true;
}

// What an entry point of the kernel's copy says about the table beside it.
struct TableLimits {
    std::size_t nStructures = SIZE_MAX;  // 2.x: NumStructures
    std::size_t cbMaxSize = SIZE_MAX;    // 3.0: the maximum table size
    bool fStopAtEndOfTable = false;      // 3.0 has no count
};

// Null when the entry point image (cbEntry bytes, as read) is a sound 2.x or
// 3.0 entry point, with *pLimits filled in; otherwise why it is refused.
const char* CheckKernelEntryPoint(const UCHAR* pbEntry, std::size_t cbEntry, TableLimits* pLimits) {
    *pLimits = TableLimits{};
    if (cbEntry >= 5 && HasBytes(pbEntry, "_SM3_", 5)) {
        if (cbEntry <= offsetof(DMI_Header_30, hdrLen)) return "SMBIOS 3.0 entry point cut short";
        std::size_t cbLength = pbEntry[offsetof(DMI_Header_30, hdrLen)];
        if (cbLength > cbEntry) return "entry point length runs past the end of the file";
        if (cbLength < kEntry30Length || cbLength > kEntryLongest) return "bad SMBIOS 3.0 entry point length";
        if (!SumsToZero(pbEntry, cbLength)) return "bad entry point checksum";
        // The table's address is where the kernel found it; the file holds
        // the table from offset 0, so only its size matters here.
        pLimits->cbMaxSize = load_le32(pbEntry + offsetof(DMI_Header_30, StrucTableMaxSz));
        pLimits->fStopAtEndOfTable = true;
        return nullptr;
    }
    if (cbEntry >= 4 && HasBytes(pbEntry, "_SM_", 4)) {
        if (cbEntry <= offsetof(DMI_Header_21, hdrLen)) return "SMBIOS 2.x entry point cut short";
        std::size_t cbLength = pbEntry[offsetof(DMI_Header_21, hdrLen)];
        if (cbLength > cbEntry) return "entry point length runs past the end of the file";
        if (cbLength < kEntry21Length || cbLength > kEntryLongest) return "bad SMBIOS 2.x entry point length";
        if (!SumsToZero(pbEntry, cbLength)) return "bad entry point checksum";
        const UCHAR* pbIntermediate = pbEntry + offsetof(DMI_Header_21, IntermediateSig);
        if (!HasBytes(pbIntermediate, "_DMI_", 5)) return "no _DMI_ anchor in the entry point";
        if (!SumsToZero(pbIntermediate, kIntermediateLength)) return "bad intermediate checksum";
        pLimits->nStructures = load_le16(pbEntry + offsetof(DMI_Header_21, NumStructures));
        return nullptr;
    }
    return "no SMBIOS entry point (_SM_ or _SM3_)";
}

// The table image of cbTable bytes, walked from offset 0 within the limits.
unsigned long WalkKernelTable(const UCHAR* pbTable, std::size_t cbTable, const TableLimits& limits) {
    std::size_t cbWalk = cbTable < limits.cbMaxSize ? cbTable : limits.cbMaxSize;
    return WalkStructureTable(pbTable, cbWalk, 0, limits.nStructures, limits.fStopAtEndOfTable);
}

void ReportKernelTableFailure(const sysid::KernelTableFailure& failure) {
    std::fprintf(stderr, "%s: %s\n", failure.pszPath,
                 failure.pszReason != nullptr ? failure.pszReason : std::strerror(failure.nErrno));
}

}  // namespace

namespace sysid {

void UsePhysicalMemorySource(const PhysicalMemorySource* source) { gpSource = source; }

const KernelTableSource* UseKernelTableSource(const KernelTableSource* source) {
    const KernelTableSource* pPrevious = gpKernelSource;
    gpKernelSource = source;
    return pPrevious;
}

const char* SpuFromKernelTables(const UCHAR* pbEntry, std::size_t cbEntry, const UCHAR* pbTable, std::size_t cbTable,
                                unsigned long* pSpuNum) {
    *pSpuNum = 0;
    TableLimits limits;
    const char* pszRefusal = CheckKernelEntryPoint(pbEntry, cbEntry, &limits);
    if (pszRefusal != nullptr) return pszRefusal;
    *pSpuNum = WalkKernelTable(pbTable, cbTable, limits);
    return nullptr;
}

}  // namespace sysid

void* MmMapIoSpace(PHYSICAL_ADDRESS base_addr, std::size_t bytesnum, BOOLEAN notused) {
    (void)notused;
    return MapWindow(base_addr, bytesnum, true);
}

int MmUnmapIoSpace(void* memptr, std::size_t bytesnum) {
    if (gpSource != nullptr) {
        gpSource->unmap(gpSource->context, memptr, bytesnum);
        return 0;
    }
    return munmap(memptr, bytesnum);
}

unsigned long DMI_21(DMIHEADER_21* dmiHdr21) {
    const UCHAR* pbHdr = reinterpret_cast<const UCHAR*>(dmiHdr21);
    USHORT wOff = load_le16(pbHdr + offsetof(DMI_Header_21, StrucTableOff));
    USHORT wSel = load_le16(pbHdr + offsetof(DMI_Header_21, StrucTableSel));
    USHORT nStructures = load_le16(pbHdr + offsetof(DMI_Header_21, NumStructures));

    // Only bits 16 to 19 of the table address count: it is taken as lying
    // below 1 MiB.
    ULONG ulBase = 0x10000u * (wSel & 0xFu);
    PHYSICAL_ADDRESS base = {static_cast<std::int32_t>(ulBase)};
    std::size_t cbWindow = kTableLength;
    void* pv = MapWindow(base, cbWindow, false);
    if (pv == nullptr) {
        if (ulBase + cbWindow > kOneMiB) {
            // Where the full window is refused, the part below 1 MiB still
            // holds every table that starts in the F segment.
            cbWindow = kOneMiB - ulBase;
            pv = MmMapIoSpace(base, cbWindow, 0);
        } else {
            std::perror("mmap()");
        }
        if (pv == nullptr) return 0;
    }
    unsigned long ulSpu = WalkStructureTable(static_cast<const UCHAR*>(pv), cbWindow, wOff, nStructures, false);
    MmUnmapIoSpace(pv, cbWindow);
    return ulSpu;
}

unsigned long DMI_20(UCHAR* MemPtr, DMIHEADER_20* dmiHdr20) {
    const UCHAR* pbHdr = reinterpret_cast<const UCHAR*>(dmiHdr20);
    std::size_t ibEntry = static_cast<std::size_t>(pbHdr - MemPtr) + kHeader20FirstWord;

    // The first word is used even when it is 0, and may name a structure
    // anywhere whose test bytes fit in the window.
    std::size_t wOff = load_le16(MemPtr + ibEntry);
    if (kDmi20Segment + wOff + kOemTestBytes <= kSearchLength && IsOemStructure(MemPtr + kDmi20Segment + wOff))
        return MemPtr[kDmi20Segment + wOff + offsetof(DMI_NvId, bPcId)];

    for (;;) {
        ibEntry += kHeader20EntryStep;
        if (ibEntry >= kDmi20ListEnd) return 0;
        wOff = load_le16(MemPtr + ibEntry);
        if (wOff == 0 || wOff >= kDmi20LastOffset) return 0;
        if (IsOemStructure(MemPtr + kDmi20Segment + wOff))
            return MemPtr[kDmi20Segment + wOff + offsetof(DMI_NvId, bPcId)];
    }
}

unsigned long GetDMISpu_10(UCHAR* MemPtr) {
    // Only paragraph starts count; memchr skips to each '$' far faster than
    // a test at every paragraph.
    const UCHAR* pbEnd = MemPtr + kLastParagraph + 1;
    for (const UCHAR* pb = MemPtr; pb < pbEnd; ++pb) {
        pb = static_cast<const UCHAR*>(std::memchr(pb, '$', static_cast<std::size_t>(pbEnd - pb)));
        if (pb == nullptr) return 0;
        std::size_t ib = static_cast<std::size_t>(pb - MemPtr);
        if (ib % 16 != 0 || !HasBytes(pb, "$DMI", 4)) continue;
        std::size_t ibExt = load_le16(MemPtr + ib + offsetof(DMI_Header, structurePtr));
        if (ibExt + offsetof(DMI_NVExtension, spu) + 1 > kLegacyLength) return 0;
        const UCHAR* pbExt = MemPtr + ibExt;
        if (pbExt[offsetof(DMI_NVExtension, signature)] == 'N' &&
            pbExt[offsetof(DMI_NVExtension, signature) + 1] == 'V')
            return pbExt[offsetof(DMI_NVExtension, spu)];
        return 0;
    }
    return 0;
}

NTSTATUS GetDMISpu_2x(unsigned long* pSpuNum) {
    *pSpuNum = 0;
    PHYSICAL_ADDRESS base = {static_cast<std::int32_t>(kSearchBase)};
    UCHAR* pbWindow = static_cast<UCHAR*>(MmMapIoSpace(base, kSearchLength, 0));
    if (pbWindow == nullptr) return 1;

    // Both anchors begin with '_', so memchr finds every candidate position
    // in ascending order; the first anchor of either kind decides.
    UCHAR* pb = pbWindow;
    UCHAR* pbEnd = pbWindow + kLastAnchor + 1;
    while (pb < pbEnd) {
        pb = static_cast<UCHAR*>(std::memchr(pb, '_', static_cast<std::size_t>(pbEnd - pb)));
        if (pb == nullptr) break;
        if (HasBytes(pb, "_SM_", 4)) {
            *pSpuNum = DMI_21(reinterpret_cast<DMIHEADER_21*>(pb));
            break;
        }
        if (HasBytes(pb, "_DMI20_NT_", 10)) {
            *pSpuNum = DMI_20(pbWindow, reinterpret_cast<DMIHEADER_20*>(pb));
            break;
        }
        ++pb;
    }
    MmUnmapIoSpace(pbWindow, kSearchLength);
    return 0;
}

NTSTATUS GetDMISpu_Sysfs(unsigned long* pSpuNum, sysid::KernelTableFailure* pFailure) {
    *pSpuNum = 0;
    HeapBytes entry;
    std::size_t cbEntry = 0;
    if (!ReadKernelFile(sysid::kSmbiosEntryPointPath, sysid::kMaxEntryPointFile, "larger than an SMBIOS entry point",
                        &entry, &cbEntry, pFailure))
        return 1;
    // A refused entry point names its own file, and the table it fails to
    // vouch for is not opened.
    TableLimits limits;
    if (const char* pszRefusal = CheckKernelEntryPoint(entry.get(), cbEntry, &limits)) {
        pFailure->pszReason = pszRefusal;
        return 1;
    }
    HeapBytes table;
    std::size_t cbTable = 0;
    if (!ReadKernelFile(sysid::kDmiTablePath, sysid::kMaxTableFile, "larger than any structure table (1 MiB)", &table,
                        &cbTable, pFailure))
        return 1;
    *pSpuNum = WalkKernelTable(table.get(), cbTable, limits);
    return 0;
}

namespace {

// The three table paths of physical memory, in their order.
ULONG IdentifyFromPhysicalMemory(unsigned long* pSpuNum) {
    NTSTATUS status = GetDMISpu_2x(pSpuNum);
    if (status != 0) return status;
    if (*pSpuNum != 0) return 0;

    for (ULONG ulBase : {kLegacyHigh, kLegacyLow}) {
        PHYSICAL_ADDRESS base = {static_cast<std::int32_t>(ulBase)};
        UCHAR* pbWindow = static_cast<UCHAR*>(MmMapIoSpace(base, kLegacyLength, 0));
        if (pbWindow == nullptr) return 1;
        *pSpuNum = GetDMISpu_10(pbWindow);
        MmUnmapIoSpace(pbWindow, kLegacyLength);
        if (*pSpuNum != 0) return 0;
    }
    return 0;
}

}  // namespace

extern "C" ULONG IdentifyVantix(unsigned long* pSpuNum) {
    ULONG status = IdentifyFromPhysicalMemory(pSpuNum);
    if (status == 0 && *pSpuNum != 0) return 0;

    // Firmware booted through UEFI keeps its entry point outside the legacy
    // windows, newer firmware may offer only the 3.0 entry point, and a
    // kernel in lockdown refuses /dev/mem even to root: the kernel's own
    // copy of the tables answers all the same.
    unsigned long ulSpu = 0;
    sysid::KernelTableFailure failure;
    if (GetDMISpu_Sysfs(&ulSpu, &failure) == 0) {
        *pSpuNum = ulSpu;
        return 0;
    }
    // Where physical memory was searched, its answer (no model) stands, as
    // on machines whose kernel offers no copy; only when neither source
    // could serve is the second cause told.
    if (status != 0) ReportKernelTableFailure(failure);
    return status;
}

extern "C" ULONG IdentifyVantixReg(unsigned long* pSpuNum) {
    static char szKey[] = "SOFTWARE\\Norvane\\Pathmark=SpuNum";
    // Read into exactly 4 bytes, whatever the width of unsigned long here.
    UCHAR ab[4] = {0, 0, 0, 0};
    if (GetRegData(szKey, ab, sizeof ab) != 0) {
        *pSpuNum = 0;
        return 1;
    }
    *pSpuNum = static_cast<ULONG>(ab[0]) | static_cast<ULONG>(ab[1]) << 8 | static_cast<ULONG>(ab[2]) << 16 |
               static_cast<ULONG>(ab[3]) << 24;
    return 0;
}

bool IsVantixFamilyModel(unsigned long ulSpuNum) {
    return ulSpuNum == 55 || (ulSpuNum >= 59 && ulSpuNum <= 69) || (ulSpuNum >= 71 && ulSpuNum <= 73) ||
           ulSpuNum == 75 || (ulSpuNum >= 82 && ulSpuNum <= 89);
}

extern "C" ULONG IsVantixId(void) {
    unsigned long ulSpuNum = 0;
    if (IdentifyVantix(&ulSpuNum) != 0) return 0;
    return IsVantixFamilyModel(ulSpuNum) ? 1 : 0;
}
