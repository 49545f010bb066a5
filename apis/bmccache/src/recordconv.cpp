#include "recordconv.h"

#include <cstring>

// IPMI 0.9 entity codes and the IPMI 1.0 entity ID and instance each stands
// for. Searched from the top; codes in the gaps have no row.
const EntityTableEntryType gEntityConvertTable[kEntityConvertRows] = {
    // unspecified
    {0x00, 0x00, 0},
    // system board: the first board keeps instance 0
    {0x01, 0x07, 0},
    {0x02, 0x07, 2},
    {0x03, 0x07, 3},
    {0x04, 0x07, 4},
    // system internal expansion board
    {0x08, 0x10, 1},
    {0x09, 0x10, 2},
    {0x0A, 0x10, 3},
    {0x0B, 0x10, 4},
    // processor module
    {0x10, 0x09, 1},
    {0x11, 0x09, 2},
    {0x12, 0x09, 3},
    {0x13, 0x09, 4},
    // processor
    {0x18, 0x03, 1},
    {0x19, 0x03, 2},
    {0x1A, 0x03, 3},
    {0x1B, 0x03, 4},
    // memory module
    {0x20, 0x08, 1},
    {0x21, 0x08, 2},
    {0x22, 0x08, 3},
    {0x23, 0x08, 4},
    // drive backplane
    {0x28, 0x0F, 1},
    {0x29, 0x0F, 2},
    {0x2A, 0x0F, 3},
    {0x2B, 0x0F, 4},
    // power supply
    {0x2C, 0x0A, 1},
    {0x2D, 0x0A, 2},
    {0x2E, 0x0A, 3},
    {0x2F, 0x0A, 4},
    {0x30, 0x0A, 5},
    {0x31, 0x0A, 6},
    {0x32, 0x0A, 7},
    {0x33, 0x0A, 8},
    // power management
    {0x34, 0x15, 1},
    {0x35, 0x15, 2},
    {0x36, 0x15, 3},
    {0x37, 0x15, 4},
    // power module
    {0x3C, 0x14, 1},
    {0x3D, 0x14, 2},
    {0x3E, 0x14, 3},
    {0x3F, 0x14, 4},
    // system management module
    {0x44, 0x06, 1},
    {0x45, 0x06, 2},
    {0x46, 0x06, 3},
    {0x47, 0x06, 4},
    // system chassis
    {0x4C, 0x17, 1},
    {0x4D, 0x17, 2},
    {0x4E, 0x17, 3},
    {0x4F, 0x17, 4},
    // front panel board
    {0x54, 0x0C, 1},
    {0x55, 0x0C, 2},
    {0x56, 0x0C, 3},
    {0x57, 0x0C, 4},
    // chassis back panel board
    {0x5C, 0x16, 1},
    {0x5D, 0x16, 2},
    {0x5E, 0x16, 3},
    {0x5F, 0x16, 4},
    // add-in card
    {0x64, 0x0B, 1},
    {0x65, 0x0B, 2},
    {0x66, 0x0B, 3},
    {0x67, 0x0B, 4},
    // disk or disk bay
    {0x6C, 0x04, 1},
    {0x6D, 0x04, 2},
    {0x6E, 0x04, 3},
    {0x6F, 0x04, 4},
    {0x70, 0x04, 5},
    {0x71, 0x04, 6},
    {0x72, 0x04, 7},
    {0x73, 0x04, 8},
    {0x74, 0x04, 9},
    {0x75, 0x04, 10},
    {0x76, 0x04, 11},
    {0x77, 0x04, 12},
    {0x78, 0x04, 13},
    {0x79, 0x04, 14},
    {0x7A, 0x04, 15},
    {0x7B, 0x04, 16},
    // peripheral bay
    {0x7C, 0x05, 1},
    {0x7D, 0x05, 2},
    {0x7E, 0x05, 3},
    {0x7F, 0x05, 4},
    {0x80, 0x05, 5},
    {0x81, 0x05, 6},
    {0x82, 0x05, 7},
    {0x83, 0x05, 8},
};

void GetEntity10(Byte bEntityId09, Byte* pEntityId10, Byte* pEntityInstance10) {
    for (const EntityTableEntryType& row : gEntityConvertTable) {
        if (row.entityId09 == bEntityId09) {
            *pEntityId10 = row.entityId10;
            *pEntityInstance10 = row.entityInstance10;
            return;
        }
    }
}

namespace {

// Two-byte masks travel in the record's byte order, whatever their type in
// the library's structure; read as bytes, as a packed field may sit at any
// address.
void CopyBytes(Byte (&dst)[2], const void* pSrc) { std::memcpy(dst, pSrc, 2); }

template <typename Record>
void CopyCommon(const Record& r, PipeSDR* p) {
    p->sensorOwnerId = r.sensorOwnerId;
    p->sensorOwnerLUN = r.sensorOwnerLUN;
    p->sensorNumber = r.sensorNumber;
    p->sensorInitialization = r.sensorInitialization;
    p->sensorType = r.sensorType;
    p->eventReadingBaseType = r.eventReadingBaseType;
    p->sensorUnits1 = r.sensorUnits1;
    p->sensorUnits2 = r.sensorUnits2;
    p->sensorUnits3 = r.sensorUnits3;
    p->oem = r.oem;
    p->nameTypeLength = r.nameTypeLength;
    std::memcpy(p->name, r.name, sizeof(p->name));
}

void FromFull10(const SdrFull10& r, PipeSDR* p) {
    CopyCommon(r, p);
    p->entityId = r.entityId;
    p->entityInstance = r.entityInstance;
    CopyBytes(p->eventAssertionMask, &r.eventAssertionMask);
    CopyBytes(p->eventDeassertionMask, &r.eventDeassertionMask);
    CopyBytes(p->eventReadingMask, &r.settableReadableMask);
}

void FromCompact10(const SdrCompact10& r, PipeSDR* p) {
    CopyCommon(r, p);
    p->entityId = r.entityId;
    p->entityInstance = r.entityInstance;
    CopyBytes(p->eventAssertionMask, &r.eventAssertionMask);
    CopyBytes(p->eventDeassertionMask, &r.eventDeassertionMask);
    CopyBytes(p->eventReadingMask, &r.eventReadingMask);
    CopyBytes(p->sensorRecordSharing, &r.sensorRecordSharing);
}

void FromFull09(const SdrFull09& r, PipeSDR* p) {
    CopyCommon(r, p);
    GetEntity10(r.entityId, &p->entityId, &p->entityInstance);
    CopyBytes(p->eventAssertionMask, &r.eventTriggerMask);
    CopyBytes(p->eventReadingMask, &r.eventReadingMask);
}

void FromCompact09(const SdrCompact09& r, PipeSDR* p) {
    CopyCommon(r, p);
    GetEntity10(r.entityId, &p->entityId, &p->entityInstance);
    CopyBytes(p->eventAssertionMask, &r.eventTriggerMask);
    CopyBytes(p->eventReadingMask, &r.eventReadingMask);
    CopyBytes(p->sensorRecordSharing, &r.sensorRecordSharing);
}

}  // namespace

namespace {

// The PipeSDR of a record, read in the layout that its version has in the
// opcode's set of versions.
template <std::size_t N>
ErrorType ConvertRecord(const Sdr* ptSdr, PipeSDR* pPipeSdr, const SdrVersionLayout (&versions)[N]) {
    if (ptSdr == nullptr) return ERR_NO_SENSOR;
    std::memset(pPipeSdr, 0, sizeof(*pPipeSdr));
    pPipeSdr->recordLength = 17;
    pPipeSdr->recordId = ptSdr->recordId;
    pPipeSdr->sdrVersion = 1;

    const SdrLayout layout = LayoutOfVersion(versions, ptSdr->sdrVersion);
    if (ptSdr->recordType == SDR_RECORD_FULL_SENSOR) {
        if (layout == SdrLayout::kIpmi10) FromFull10(ptSdr->body.t10_01, pPipeSdr);
        if (layout == SdrLayout::kIpmi09) FromFull09(ptSdr->body.t09_01, pPipeSdr);
    } else if (ptSdr->recordType == SDR_RECORD_COMPACT_SENSOR) {
        if (layout == SdrLayout::kIpmi10) FromCompact10(ptSdr->body.t10_02, pPipeSdr);
        if (layout == SdrLayout::kIpmi09) FromCompact09(ptSdr->body.t09_02, pPipeSdr);
    }
    return 0;
}

}  // namespace

ErrorType BuildPipeSDR(Sdr* ptSdr, PipeSDR* pPipeSdr) { return ConvertRecord(ptSdr, pPipeSdr, kPipeSdrVersions); }

ErrorType BuildSensorRecord(Sdr* ptSdr, PipeSDR* pPipeSdr) {
    return ConvertRecord(ptSdr, pPipeSdr, kSensorRecordVersions);
}

namespace {

// Byte offsets in a FRU device locator record's body.
enum : std::size_t {
    kLocatorAccessLun = 2,
    kLocatorChannel = 3,
    kLocatorDeviceType = 5,
    kLocatorTypeModifier = 6,
    kLocatorEntityId = 7,
    kLocatorEntityInstance = 8,
    kLocatorNameTypeLength = 10,
    kLocatorName = 11,
};

}  // namespace

void DescribeFruLocator(const Sdr* pLocator, PipeFruInfo* pInfo) {
    if (pLocator == nullptr) return;
    const std::uint8_t* b = pLocator->body.raw;
    pInfo->wRecordId = pLocator->recordId;
    pInfo->bAccessLun = b[kLocatorAccessLun];
    pInfo->bChannel = b[kLocatorChannel];
    pInfo->bDeviceType = b[kLocatorDeviceType];
    pInfo->bDeviceTypeModifier = b[kLocatorTypeModifier];
    pInfo->bEntityId = b[kLocatorEntityId];
    pInfo->bEntityInstance = b[kLocatorEntityInstance];
    pInfo->nameTypeLength = b[kLocatorNameTypeLength];
    std::memcpy(pInfo->name, b + kLocatorName, sizeof(pInfo->name));
}
