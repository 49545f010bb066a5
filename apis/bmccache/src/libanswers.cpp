#include "libanswers.h"

ErrorType DescribePackage(CIPMPackageExport* pPackage, PkgInfoType* pPkg) {
    if (pPackage == nullptr) return ERR_NO_PACKAGE;
    pPkg->nSensors = pPackage->GetSensorCount();
    pPkg->nFRUs = pPackage->GetFruCount();
    CIPMControllerExport* pController = pPackage->GetController();
    if (pController == nullptr) return ERR_NO_CONTROLLER;
    pPkg->bAddr = static_cast<Byte>(pController->GetAddress() & 0xFF);
    const GlobGetDeviceIdResponse devId = pController->GetDeviceId();
    // Both layouts begin with the same five bytes, so v09 reads either.
    const Glob09SGetDeviceId& d = devId.u.v09;
    if (devId.bVersion >= 9) FormatFirmwareVersion(d.deviceRevision, d.firmwareRev1, d.firmwareRev2, pPkg->szFWVersion);
    return 0;
}

namespace libanswers {

ErrorType AnswerPackage(CIPMSystemExport* system, const LibraryQuestion& q, void* pRecord) {
    return DescribePackage(PackageOf(system, q.iPackage), static_cast<PkgInfoType*>(pRecord));
}

ErrorType PipeSdrOf(CSensorExport* pSensor, PipeSDR* pPipeSdr) { return BuildPipeSDR(pSensor->GetSdr(), pPipeSdr); }

ErrorType SensorRecordOf(CSensorExport* pSensor, PipeSDR* pPipeSdr) {
    return BuildSensorRecord(pSensor->GetSdr(), pPipeSdr);
}

// The event log entry of record ID iUnit; an ID is 16 bits, and a larger
// one is no entry, asked of no controller.
ErrorType SelEntryOf(CIPMControllerExport* pController, const LibraryQuestion& q, SelEntryStruct* pEntry) {
    if (q.iUnit > 0xFFFF) return ERR_NO_ENTRY;
    return pController->GetSelEntry(static_cast<std::uint16_t>(q.iUnit), pEntry);
}

}  // namespace libanswers
