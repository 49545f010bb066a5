// CIpmi: the service's one handle on the management access library's system
// object, and the controller inventory taken once at start-up.
//
// Calling sequence: RegisterWithIpmiApi() once, then InitSystem() until it
// returns 0 (at most three tries, and no more after a failure that
// StartFailureLasts says no try mends); afterwards the request handler reads the
// public fields and reaches packages and sensors through GetSystem(). The
// object owns the system object and hands it to DestroyIPMSystem when it
// goes; everything reached through it stays the library's.
#ifndef VANTIX_BMCCACHE_CIPMI_H
#define VANTIX_BMCCACHE_CIPMI_H

#include "pipedata.h"
#include "svccomn.h"
#include "sysmgmt.h"

class CIpmi {
public:
    CIpmi();
    ~CIpmi();
    CIpmi(const CIpmi&) = delete;
    CIpmi& operator=(const CIpmi&) = delete;

    void RegisterWithIpmiApi();

    // 0, ERR_SYSTEM_UNAVAILABLE (no packages or no records), or the
    // library's code of the failure: the cause of a CreateIPMSystem() that
    // gave null (SysMgmtLastCreateError, ERR_SYSTEM_UNAVAILABLE if it names
    // none), or the code of a failure it threw. A retry reuses a system
    // object created by an earlier attempt.
    ErrorType InitSystem();

    CIPMSystemExport* GetSystem() const { return pSystem; }
    const char* GetVersion() const { return szFWVersion; }

    Index nPackages;
    Index nSDRs;
    Index nFRUs;
    Index nSensors;
    Index version;
    Byte bFWRev1;
    Byte bFWRev2;
    Byte bDevRev;

private:
    ErrorType ReleaseData();
    ErrorType TakeInventory();
    ErrorType CountInventory();

    CIPMSystemExport* pSystem;
    char szFWVersion[20];
};

// Whether a failed InitSystem is a refusal that no later attempt mends,
// only a changed settings file or BMC account: the library refused its
// settings file (SYSMGMT_ERR_SETTINGS), the BMC refused the LAN session for
// its user, password, privilege or cipher suite (SYSMGMT_ERR_CONNECT), or
// the library was asked before registering. Silence, a failed transport,
// a missing in-band device, an empty repository and the controller's own
// completion codes may pass, and are tried again.
bool StartFailureLasts(ErrorType code);

// Writes the version text of a Get Device ID answer (FormatFirmwareVersion
// of pipedata.h on its revision bytes) into szOut, which holds at least 20
// characters.
void FormatFirmwareVersion(const GlobGetDeviceIdResponse& devId, char* szOut);

extern CIpmi gIpmiSystem;

#endif
