// CIpmi: the service's one handle on the management access library's system
// object, and the controller inventory taken once at start-up.
//
// Calling sequence: RegisterWithIpmiApi() once, then InitSystem() until it
// returns 0 (at most three tries); afterwards the request handler reads the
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

    // 0, ERR_SYSTEM_UNAVAILABLE, or the code of a library failure. A retry
    // reuses a system object created by an earlier attempt.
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

    CIPMSystemExport* pSystem;
    char szFWVersion[20];
};

// Writes the version text of a Get Device ID answer ("B.02.15": device
// revision as a letter, major firmware revision, BCD minor revision) into
// szOut, which holds at least 20 characters.
void FormatFirmwareVersion(const GlobGetDeviceIdResponse& devId, char* szOut);

extern CIpmi gIpmiSystem;

#endif
