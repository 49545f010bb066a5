// CIpmiPipe: the request pipe that local clients write to, and the reply
// pipes the service answers on.
//
// Calling sequence: InitPipe() once; then per request ConnectPipe(), Read(),
// Write() (only after a successful Read, which opened the reply pipe),
// DisconnectPipe(). Every failure is reported as 1 in *pError; the results
// are always 0.
//
// The service holds its own descriptor on the request FIFO, for reading and
// writing, from InitPipe() to the end of its life: the kernel discards what
// is queued in a FIFO once nobody holds it, so a pipe closed between turns
// would lose the messages of clients that wrote and closed, and make a
// client that opened it just before then meet EPIPE. With the pipe held,
// clients see ENXIO only when no service runs.
//
// A request message is the reply pipe's path in a 27-byte field (zero-ended
// unless it is exactly 27 characters long; relative to the working
// directory) followed by the request block, 59 bytes in one write. Read()
// takes what is queued in whole messages (one read of up to 69 messages, a
// multiple of 59 below PIPE_BUF, returns only whole writes when every writer
// writes 59 bytes at once). When a read gives anything but a whole number of
// messages, some writer wrote a short one: all of it is dropped unanswered,
// so no answer is ever built from the bytes of two writes.
//
// Anything else gets no response: a reply path that does not name a FIFO
// (the path comes from a client, and opening a device or writing a regular
// file would have effects of its own). The reply pipe is opened
// non-blocking, so a client whose pipe has no room loses its response
// instead of stalling the service.
//
// An operation that reports 1 keeps why in LastCause(); every request taken
// and left without an answer (a short message, a reply path that is empty,
// missing or not a FIFO, a reply pipe that cannot be opened or written)
// adds to DroppedRequests(), which the serve loop reads after each turn to
// tell the operator.
//
// While no request comes, Read() looks once a second whether the path still
// names the FIFO it holds. When it does not (removed, or something else put
// in its place), the next ConnectPipe() makes it again with InitPipe()'s
// checks, at most once a second while it cannot, and logs what it did once.
#ifndef VANTIX_BMCCACHE_CPIPE_H
#define VANTIX_BMCCACHE_CPIPE_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "pipedata.h"
#include "svccomn.h"

// Why an operation reported 1: the failed system call's error number (0
// when none failed, as for a message of the wrong size or a reply path
// that is not a FIFO) and a short text that names what failed. Texts
// carry client-supplied paths with unprintable bytes escaped.
struct PipeCause {
    int nErrno = 0;
    std::string strText;
};

class CIpmiPipe {
public:
    explicit CIpmiPipe(const char* lpszPipeName);
    ~CIpmiPipe();
    CIpmiPipe(const CIpmiPipe&) = delete;
    CIpmiPipe& operator=(const CIpmiPipe&) = delete;

    // Creates the request pipe with mode 0700 and opens it for the life of
    // the object. An existing path is reused only if it is a FIFO owned by
    // this user; its mode is set back to 0700. 0 ready, 1 failure (then
    // LastCause() says why).
    ErrorType InitPipe();

    // Ready at once while the pipe is held; after the path was lost, makes
    // it again (pausing a second when it cannot).
    DWORD ConnectPipe(ErrorType* pError);

    // Takes the next whole message, opens its reply pipe and copies the
    // cbRead request bytes (at most 32) into lpszRet; *pcbRet = 32. Waits
    // for a message while none is queued.
    DWORD Read(char* lpszRet, Index cbRead, DWORD* pcbRet, ErrorType* pError);

    // Writes cbWrite bytes to the reply pipe in one write and closes it.
    DWORD Write(char* lpszRet, Index cbWrite, DWORD* pcbRet, ErrorType* pError);

    // Ends a turn. The request pipe stays held: closing it would discard
    // what other clients have queued.
    void DisconnectPipe();

    // Why the last operation that reported 1 (or InitPipe(), or a remake of
    // the pipe) failed; unchanged by those that succeed.
    const PipeCause& LastCause() const { return cause; }
    // Requests taken and left without an answer since the object was made.
    Index DroppedRequests() const { return nDropped; }

    // The longest a Read() waits before it looks at the path again.
    static constexpr int kPathCheckMs = 1000;
    // Messages taken by one read: the largest multiple of 59 below PIPE_BUF.
    static constexpr Index kMessagesPerRead = 69;

private:
    ErrorType MakeAndHold();
    bool PathIsHeldPipe() const;
    void DropHeldPipe();
    int OpenReplyFifo();
    void Fail(int nErrno, std::string strText);
    void Drop(Index nRequests, int nErrno, std::string strText);

    char szPipeName[50];
    char szRetPipeName[50];
    std::int32_t hNamedPipe;
    std::int32_t hRetPipe;
    dev_t devHeld = 0;
    ino_t inoHeld = 0;
    bool fRefusalLogged = false;
    bool fBusy = false;  // the last read brought more than one message
    PipeCause cause;
    Index nDropped = 0;
    Index cbQueued = 0;
    Index ibQueued = 0;
    Byte rgbQueue[kMessagesPerRead * kRequestMessageSize] = {};
};
static_assert(CIpmiPipe::kMessagesPerRead * kRequestMessageSize < 4096 &&
                  (CIpmiPipe::kMessagesPerRead + 1) * kRequestMessageSize >= 4096,
              "one read takes the most whole messages that stay below PIPE_BUF");

extern CIpmiPipe g_IpmiPipe;

#endif
