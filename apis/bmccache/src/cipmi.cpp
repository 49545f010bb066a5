#include "cipmi.h"

CIpmi gIpmiSystem;

CIpmi::CIpmi()
    : nPackages(0),
      nSDRs(0),
      nFRUs(0),
      nSensors(0),
      version(0),
      bFWRev1(0),
      bFWRev2(0),
      bDevRev(0),
      pSystem(nullptr),
      szFWVersion{} {}

CIpmi::~CIpmi() {
    ReleaseData();
    UnRegisterWithAPI();
}

void CIpmi::RegisterWithIpmiApi() { RegisterWithAPI(); }

void FormatFirmwareVersion(const GlobGetDeviceIdResponse& devId, char* szOut) {
    // Both layouts begin with the same five bytes, so v09 reads either.
    const Glob09SGetDeviceId& d = devId.u.v09;
    FormatFirmwareVersion(d.deviceRevision, d.firmwareRev1, d.firmwareRev2, szOut);
}

namespace {

// The library's system object in *ppSystem, or the cause of its absence,
// whole, so that the start-up can say why: what CreateIPMSystem names for a
// null, or the code of a failure it threw. The start-up tries again either way.
ErrorType CreateSystemObject(CIPMSystemExport** ppSystem) {
    CIPMSystemExport* pCreated = nullptr;
    ErrorType code = 0;
    try {
        pCreated = CreateIPMSystem();
        if (pCreated == nullptr) code = SysMgmtLastCreateError();
    } catch (CIPMExceptionExport* pException) {
        code = pException->GetErrorCode();
    }
    if (pCreated == nullptr) return code != 0 ? code : ERR_SYSTEM_UNAVAILABLE;
    *ppSystem = pCreated;
    return 0;
}

}  // namespace

bool StartFailureLasts(ErrorType code) {
    switch (code) {
    case SYSMGMT_ERR_NOT_REGISTERED:
    case SYSMGMT_ERR_SETTINGS:
    case SYSMGMT_ERR_CONNECT: return true;
    default: return false;
    }
}

ErrorType CIpmi::InitSystem() {
    if (pSystem == nullptr) {
        ErrorType error = CreateSystemObject(&pSystem);
        if (error != 0) return error;
    }
    return TakeInventory();
}

ErrorType CIpmi::TakeInventory() {
    try {
        pSystem->Initialize();
    } catch (CIPMExceptionExport* pException) {
        return pException->GetErrorCode();
    }
    return CountInventory();
}

ErrorType CIpmi::CountInventory() {
    try {
        nPackages = pSystem->GetPackageCount();
        nSDRs = pSystem->GetSdrCount();
        if (nPackages == 0 || nSDRs == 0) return ERR_SYSTEM_UNAVAILABLE;

        nFRUs = 0;
        nSensors = 0;
        for (Index i = 0; i < nPackages; ++i) {
            CIPMPackageExport* pPackage = pSystem->GetPackageByIndex(i);
            if (pPackage == nullptr) continue;
            nFRUs += pPackage->GetFruCount();
            nSensors += pPackage->GetSensorCount();
        }

        CIPMPackageExport* pFirst = pSystem->GetPackageByIndex(0);
        if (pFirst == nullptr) return 0;
        CIPMControllerExport* pController = pFirst->GetController();
        if (pController == nullptr) return 0;

        GlobGetDeviceIdResponse devId = pController->GetDeviceId();
        version = devId.bVersion;
        if (devId.bVersion >= 9) {
            FormatFirmwareVersion(devId, szFWVersion);
            bFWRev1 = devId.u.v09.firmwareRev1;
            bFWRev2 = devId.u.v09.firmwareRev2;
            bDevRev = devId.u.v09.deviceRevision;
        }
        return 0;
    } catch (CIPMExceptionExport* pException) {
        return pException->GetErrorCode();
    }
}

ErrorType CIpmi::ReleaseData() {
    if (pSystem != nullptr) {
        DestroyIPMSystem(pSystem);
        pSystem = nullptr;
    }
    return 0;
}
