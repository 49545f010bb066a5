// The request handler, the record conversion and the serve loop.
//
// RequestHandler turns one RequestBlock into the status, cbData and data of
// a ResponseBlock; the caller sets opCode. Opcode 1 is answered from the
// start-up inventory in gIpmiSystem, the others ask the management access
// library each time. A library failure thrown while a request is answered
// becomes the response's status; the service goes on.
//
// RunService brings the service up (request pipe, registration, up to three
// InitSystem attempts) and returns only when that fails; ServiceStart is the
// endless loop of ServeOneRequest turns on g_IpmiPipe.
#ifndef VANTIX_BMCCACHE_IPMICACHESVC_H
#define VANTIX_BMCCACHE_IPMICACHESVC_H

#include "cipmi.h"
#include "pipedata.h"
#include "svccomn.h"
#include "sysmgmt.h"

class CIpmiPipe;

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

// Further InitSystem attempts after the first failure.
constexpr Index nIpmiStartRetry = 2;

void RequestHandler(RequestBlock rqbData, ResponseBlock* rpbData);
CIPMPackageExport* GetPackage(Index iPackage);
CSensorExport* GetSensor(Index iPackage, Index iSensor);
// 0, or ERR_NO_SENSOR for a null record (then *pPipeSdr is untouched).
ErrorType BuildPipeSDR(Sdr* ptSdr, PipeSDR* pPipeSdr);
// Writes nothing when the IPMI 0.9 entity ID has no row.
void GetEntity10(Byte bEntityId09, Byte* pEntityId10, Byte* pEntityInstance10);

ErrorType RequestParser(unsigned char* szIn, Index cbRead, RequestBlock* rqbData);

// State of the serve loop, made once and kept for the life of the loop.
struct ServiceLoopState {
    ErrorType error = 0;
    unsigned char szIn[256] = {};
    DWORD cbRead = 0;
    DWORD cbWritten = 0;
    RequestBlock rqbData = {};
    ResponseBlock rpbData = {};
};

// One turn of the loop: connect, read one message, answer it, disconnect.
// The receive buffer and both blocks are cleared first, so nothing of an
// earlier request or response reaches this client.
void ServeOneRequest(CIpmiPipe& pipe, ServiceLoopState& state);

[[noreturn]] ErrorType ServiceStart();
// Returns only when start-up fails: 1 if the request pipe could not be made,
// otherwise the last InitSystem error.
ErrorType RunService();

#endif
