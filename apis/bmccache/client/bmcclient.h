// bmcclient: asks the bmccache service one question over its request pipe.
//
//   bmcclient::Client client;               // the service's fixed pipe, 5 s
//   ResponseBlock rsp;
//   bmcclient::Result r = client.Query(bmcclient::MakeRequest(OP_GET_IPMI_INFO), &rsp);
//   if (r == bmcclient::Result::kOk && rsp.status == 0) ...
//
// Each query makes its own reply FIFO in a fresh private directory under
// /tmp (mode 0700; the path fits the protocol's 27 characters), holds it open
// for reading and the request pipe open for writing until the response has
// arrived (a message still queued in the request pipe survives the service's
// close only while a writer holds it), sends the 59-byte message in one
// write and waits for the 53-byte response. The FIFO and its directory are
// removed on every path. The service drops some requests without a word, so
// every query is bounded by the timeout. Not thread-safe per object; use one
// Client per thread.
#ifndef VANTIX_BMCCACHE_BMCCLIENT_H
#define VANTIX_BMCCACHE_BMCCLIENT_H

#include <string>

#include "pipedata.h"

namespace bmcclient {

constexpr const char* kRequestPipe = "/var/dozadive/pipe.in";
constexpr int kDefaultTimeoutMs = 5000;

enum class Result {
    kOk,          // a whole response arrived; see its status
    kNoService,   // no request pipe, or nobody serving it
    kTimeout,     // no response within the timeout
    kDropped,     // the service closed the reply pipe without answering
    kBadResponse, // a response of the wrong size or for another opcode
    kSystem,      // a local system call failed (errno kept in LastErrno())
};

const char* ResultName(Result r);

// A request for opCode with cbMaxSize at its largest.
RequestBlock MakeRequest(Index opCode, Index iPackage = 0, Index iUnit = 0);

class Client {
public:
    // tmpBase: where the private reply directories are made; the reply
    // path (tmpBase + "/bmc.XXXXXX/r") must fit in 27 characters.
    explicit Client(std::string requestPipe = kRequestPipe, int timeoutMs = kDefaultTimeoutMs,
                    std::string tmpBase = "/tmp");

    Result Query(const RequestBlock& request, ResponseBlock* response);

    int LastErrno() const { return lastErrno_; }

private:
    std::string requestPipe_;
    int timeoutMs_;
    std::string tmpBase_;
    int lastErrno_ = 0;
};

}  // namespace bmcclient

#endif
