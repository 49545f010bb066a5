// recordconv: a sensor data record of the management library (Sdr, in its
// IPMI 1.0 or 0.9 layout) as the one PipeSDR layout that the service's
// clients read, with IPMI 0.9 entity codes turned into IPMI 1.0 entity IDs
// and instances. The service answers opcodes 12 and 13 with it; a program
// that reaches the library itself (the exporter, for a remote BMC) turns
// its records the same way, so that both give every client the same bytes.
// Pure functions over records: no state, no library call.
#ifndef VANTIX_BMCCACHE_RECORDCONV_H
#define VANTIX_BMCCACHE_RECORDCONV_H

#include "pipedata.h"
#include "svccomn.h"

#pragma pack(push, 1)
struct EntityTableEntryStruct {
    Byte entityId09;
    Byte entityId10;
    Byte entityInstance10;
};
#pragma pack(pop)
typedef EntityTableEntryStruct EntityTableEntryType;
static_assert(sizeof(EntityTableEntryType) == 3, "EntityTableEntryType layout");

constexpr Index kEntityConvertRows = 85;
extern const EntityTableEntryType gEntityConvertTable[kEntityConvertRows];

// Opcode 12's conversion, of the versions in kPipeSdrVersions: 0, or
// ERR_NO_SENSOR for a null record (then *pPipeSdr is untouched).
ErrorType BuildPipeSDR(Sdr* ptSdr, PipeSDR* pPipeSdr);
// Opcode 13's: the same, of the versions in kSensorRecordVersions.
ErrorType BuildSensorRecord(Sdr* ptSdr, PipeSDR* pPipeSdr);
// Writes nothing when the IPMI 0.9 entity ID has no row.
void GetEntity10(Byte bEntityId09, Byte* pEntityId10, Byte* pEntityInstance10);

// What a FRU device locator record names of its device, into the
// locator's fields of *pInfo (opcode 21's answer); the device's ID and
// address, and its area info, are the caller's to fill. A null record
// fills nothing.
void DescribeFruLocator(const Sdr* pLocator, PipeFruInfo* pInfo);

#endif
