// bmcclient: asks the bmccache service questions over its request pipe.
//
//   bmcclient::Client client;               // the service's fixed pipe, 5 s
//   ResponseBlock rsp;
//   bmcclient::Result r = client.Query(bmcclient::MakeRequest(OP_GET_IPMI_INFO), &rsp);
//   if (r == bmcclient::Result::kOk && rsp.status == 0) ...
//
// Query() is Send() then Wait(); a caller that has other work to do between
// the two calls them itself. Who failed, when something did:
//   Result::kNoService            the service is stopped (no request pipe,
//                                 or nobody holds it)
//   Result::kTimeout              the service holds its pipe but did not
//                                 answer in time (busy, or hung)
//   kOk, StatusKindOf(status)     the service answered: kControllerFailed
//                                 when the controller or the way to it
//                                 failed (SYSMGMT_ERR_TIMEOUT and the like),
//                                 kRequestFailed when this question has no
//                                 answer (no such sensor, a completion code)
//
// A client makes its own reply FIFO in a fresh private directory under
// /tmp (mode 0700; the path fits the protocol's 27 characters) at its first
// query and keeps it for the next ones; after a query that did not end with
// a whole response it makes a new one, so a late answer never passes for a
// later one. From Send() to the end of Wait() it holds the reply FIFO open
// for reading and the request pipe open for writing (an older service
// closes its request pipe between requests, and a queued message survives
// that only while a writer holds the pipe). The FIFO and its directory are
// removed on every path, at the latest when the Client goes. The service
// drops malformed requests without a word, so every wait is bounded by the
// timeout. Not thread-safe per object; use one Client per thread.
#ifndef VANTIX_BMCCACHE_BMCCLIENT_H
#define VANTIX_BMCCACHE_BMCCLIENT_H

#include <cstdint>
#include <memory>
#include <string>

#include "pipedata.h"

namespace bmcclient {

constexpr const char* kRequestPipe = kRequestPipePath;
constexpr int kDefaultTimeoutMs = 5000;

enum class Result {
    kOk,           // a whole response arrived; see its status and StatusKindOf
    kNoService,    // no request pipe, or no service holds it: the service is stopped
    kTimeout,      // no response within the timeout, though a service holds the pipe
    kBadResponse,  // a response of the wrong size or for another opcode
    kSystem,       // a local system call failed (errno kept in LastErrno()), or
                   // Wait() without a Send()
};

const char* ResultName(Result r);

// Whom a response's status blames.
enum class StatusKind {
    kSuccess,           // status 0: the answer is complete
    kRequestFailed,     // this question has no answer: no such package or
                        // sensor, no record, a sensor without a reading, the
                        // controller's completion code, an answer too large
    kControllerFailed,  // the controller or the way to it failed: it did not
                        // answer, refused the session, or cannot be reached
};
StatusKind StatusKindOf(ErrorType status);

// A request for opCode with cbMaxSize at its largest.
RequestBlock MakeRequest(Index opCode, Index iPackage = 0, Index iUnit = 0);

class ReplyFifo;

class Client {
public:
    // tmpBase: where the private reply directories are made; the reply
    // path (tmpBase + "/bmc.XXXXXX/r") must fit in 27 characters.
    explicit Client(std::string requestPipe = kRequestPipe, int timeoutMs = kDefaultTimeoutMs,
                    std::string tmpBase = "/tmp");

    ~Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;

    // Send(), then Wait().
    Result Query(const RequestBlock& request, ResponseBlock* response);

    // Writes the request in one message; the timeout starts here. kOk, or
    // kNoService, kTimeout (no room in the pipe), kSystem. A Send() while
    // an answer is still awaited gives that one up.
    Result Send(const RequestBlock& request);

    // Waits for the answer to the last Send() until its timeout. kOk (the
    // response filled), kTimeout, kNoService (a service went away before it
    // took the message), kBadResponse, kSystem.
    Result Wait(ResponseBlock* response);

    // Milliseconds from Send() until Wait() gives up; 0 means no wait: only
    // an answer already there counts.
    void SetTimeout(int timeoutMs) { timeoutMs_ = timeoutMs < 0 ? 0 : timeoutMs; }
    int Timeout() const { return timeoutMs_; }

    // The request pipe this client asks through.
    const std::string& RequestPipe() const { return requestPipe_; }

    // Writes requests to h, the request pipe opened earlier for writing
    // (non-blocking), instead of opening RequestPipe() at every Send(): for
    // a process that opened it while it could and gave up the right since.
    // h stays the caller's and must outlive the client; several clients
    // may share it. The results are the same: kNoService when no service
    // reads the pipe (the write fails with EPIPE). -1 opens by path again.
    void UseRequestDescriptor(int h) { hShared_ = h; }

    // Once h (an eventfd or a pipe's read end, the caller's) is readable,
    // every wait ends at once with kTimeout and LastErrno() ECANCELED: for
    // a process that is stopping. -1 for none.
    void SetCancelDescriptor(int h) { hCancel_ = h; }

    int LastErrno() const { return lastErrno_; }

private:
    Result Fail(Result r);
    Result SendMessage(const RequestBlock& request);
    Result WriteRequest(const unsigned char* message, size_t cbMessage);
    void EndWait();

    std::string requestPipe_;
    int timeoutMs_;
    std::string tmpBase_;
    int lastErrno_ = 0;
    std::unique_ptr<ReplyFifo> fifo_;
    // Between Send() and Wait(): the request pipe held, the opcode asked,
    // when the wait ends.
    int hRequest_ = -1;
    int hShared_ = -1;  // the caller's, never closed here
    int hCancel_ = -1;  // the caller's too
    bool fPending_ = false;
    Index opPending_ = 0;
    std::int64_t deadlineNs_ = 0;
};

}  // namespace bmcclient

#endif
