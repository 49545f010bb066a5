// The request handler, the record conversion and the serve loop.
//
// HandleRequest turns one RequestBlock into the status, cbData and data of
// a ResponseBlock, on the inventory and system object of one CIpmi; the
// caller sets opCode. Opcode 1 is answered from the inventory taken at its
// start, the FRU questions from what the caller's FruCache keeps of the
// controllers' answers, the others by the management access library's calls
// of libanswers.h each time, through that object. A library failure thrown
// while a request is answered becomes the response's status; the service
// goes on. RequestHandler is the service's own: HandleRequest on
// gIpmiSystem, with the serve loop's FRU cache.
//
// ServeOneRequest is one turn of the serve loop on any transport with
// CIpmiPipe's operations; the process that runs the loop on the request
// pipe (RunService, ServiceStart) is the system-bound part's.
#ifndef VANTIX_BMCCACHE_IPMICACHESVC_H
#define VANTIX_BMCCACHE_IPMICACHESVC_H

#include <chrono>
#include <cstring>
#include <map>
#include <tuple>

#include "cipmi.h"
#include "pipedata.h"
#include "recordconv.h"
#include "svccomn.h"
#include "sysmgmt.h"

// Further InitSystem attempts after the first failure, unless it lasts
// (StartFailureLasts).
constexpr Index nIpmiStartRetry = 2;

// What the service keeps of the FRU devices it was asked about (area info
// and areas, kept kFruAreaKeptSeconds), by system, package and device: its
// user's own, one thread at a time. A fresh cache asks the controllers
// again.
class FruCache {
public:
    FruCache();
    ~FruCache();
    FruCache(const FruCache&) = delete;
    FruCache& operator=(const FruCache&) = delete;

    struct Kept;
    Kept& Of(const CIPMSystemExport* pSystem, Index iPackage, Index iFru, std::chrono::steady_clock::time_point now);

private:
    using Key = std::tuple<const CIPMSystemExport*, Index, Index>;
    std::map<Key, Kept> kept_;
};

void HandleRequest(CIpmi& system, FruCache& frus, const RequestBlock& rqbData, ResponseBlock* rpbData);
void RequestHandler(RequestBlock rqbData, ResponseBlock* rpbData);
// Null past the end, or while system has no system object.
CIPMPackageExport* GetPackage(CIpmi& system, Index iPackage);
CSensorExport* GetSensor(CIpmi& system, Index iPackage, Index iSensor);
// The same on gIpmiSystem.
CIPMPackageExport* GetPackage(Index iPackage);
CSensorExport* GetSensor(Index iPackage, Index iSensor);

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
// earlier request or response reaches this client. Pipe is CIpmiPipe or a
// stand-in with its operations.
template <typename Pipe>
void ServeOneRequest(Pipe& pipe, ServiceLoopState& s) {
    s.error = 0;
    pipe.ConnectPipe(&s.error);
    if (s.error != 0) return;

    std::memset(s.szIn, 0, sizeof(s.szIn));
    std::memset(&s.rqbData, 0, sizeof(s.rqbData));
    std::memset(&s.rpbData, 0, sizeof(s.rpbData));
    s.cbRead = 0;
    s.error = 0;
    pipe.Read(reinterpret_cast<char*>(s.szIn), sizeof(RequestBlock), &s.cbRead, &s.error);
    if (s.error == 0) {
        RequestParser(s.szIn, s.cbRead, &s.rqbData);
        s.rpbData.opCode = s.rqbData.opCode;
        RequestHandler(s.rqbData, &s.rpbData);
        s.error = 0;
        pipe.Write(reinterpret_cast<char*>(&s.rpbData), sizeof(ResponseBlock), &s.cbWritten, &s.error);
    }
    pipe.DisconnectPipe();
}

#endif
