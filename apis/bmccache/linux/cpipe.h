// CIpmiPipe: the request pipe that local clients write to, and the reply
// pipes the service answers on.
//
// Calling sequence: InitPipe() once; then per request ConnectPipe(), Read(),
// Write() (only after a successful Read, which opened the reply pipe),
// DisconnectPipe(). Between two requests no descriptor of either pipe is
// held. Every failure is reported as 1 in *pError; the results are always 0.
//
// A request message is the reply pipe's path in a 27-byte field (zero-ended
// unless it is exactly 27 characters long; relative to the working
// directory) followed by the request block, 59 bytes in one write. Anything
// else gets no response: a short message, or a reply path that does not name
// a FIFO (the path comes from a client, and opening a device or writing a
// regular file would have effects of its own). The reply pipe is opened
// non-blocking, so a client whose pipe has no room loses its response
// instead of stalling the service.
#ifndef VANTIX_BMCCACHE_CPIPE_H
#define VANTIX_BMCCACHE_CPIPE_H

#include <cstdint>

#include "svccomn.h"

class CIpmiPipe {
public:
    explicit CIpmiPipe(const char* lpszPipeName);
    ~CIpmiPipe();
    CIpmiPipe(const CIpmiPipe&) = delete;
    CIpmiPipe& operator=(const CIpmiPipe&) = delete;

    // Creates the request pipe with mode 0700. An existing path is reused
    // only if it is a FIFO owned by this user; its mode is set back to 0700.
    // 0 ready, 1 failure.
    ErrorType InitPipe();

    // Opens the request pipe for one request; reads then wait for data.
    DWORD ConnectPipe(ErrorType* pError);

    // Reads one message, opens its reply pipe and copies the cbRead request
    // bytes into lpszRet; *pcbRet = bytes read less 27.
    DWORD Read(char* lpszRet, Index cbRead, DWORD* pcbRet, ErrorType* pError);

    // Writes cbWrite bytes to the reply pipe in one write and closes it.
    DWORD Write(char* lpszRet, Index cbWrite, DWORD* pcbRet, ErrorType* pError);

    void DisconnectPipe();

private:
    char szPipeName[50];
    char szRetPipeName[50];
    std::int32_t hNamedPipe;
    std::int32_t hRetPipe;
};

extern CIpmiPipe g_IpmiPipe;

#endif
