// bmcclient: asks the bmccache service one question over its request pipe.
//
//   bmcclient::Client client;               // the service's fixed pipe, 5 s
//   ResponseBlock rsp;
//   bmcclient::Result r = client.Query(bmcclient::MakeRequest(OP_GET_IPMI_INFO), &rsp);
//   if (r == bmcclient::Result::kOk && rsp.status == 0) ...
//
// A client makes its own reply FIFO in a fresh private directory under
// /tmp (mode 0700; the path fits the protocol's 27 characters) at its first
// query and keeps it for the next ones; after a query that did not end with
// a whole response it makes a new one, so a late answer never passes for a
// later one. Each query holds the reply FIFO open for reading and the
// request pipe open for writing until the response has arrived (a message still queued in the request pipe survives the service's
// close only while a writer holds it), sends the 59-byte message in one
// write and waits for the 53-byte response. The FIFO and its directory are
// removed on every path, at the latest when the Client goes. The service drops some requests without a word, so
// every query is bounded by the timeout. Not thread-safe per object; use one
// Client per thread.
#ifndef VANTIX_BMCCACHE_BMCCLIENT_H
#define VANTIX_BMCCACHE_BMCCLIENT_H

#include <memory>
#include <string>

#include "pipedata.h"

namespace bmcclient {

constexpr const char* kRequestPipe = "/var/dozadive/pipe.in";
constexpr int kDefaultTimeoutMs = 5000;

enum class Result {
    kOk,           // a whole response arrived; see its status
    kNoService,    // no request pipe, or nobody serving it
    kTimeout,      // no response within the timeout
    kDropped,      // the reply pipe ended without a whole answer
    kBadResponse,  // a response of the wrong size or for another opcode
    kSystem,       // a local system call failed (errno kept in LastErrno())
};

const char* ResultName(Result r);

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

    Result Query(const RequestBlock& request, ResponseBlock* response);

    int LastErrno() const { return lastErrno_; }

private:
    Result Exchange(const RequestBlock& request, ResponseBlock* response);

    std::string requestPipe_;
    int timeoutMs_;
    std::string tmpBase_;
    int lastErrno_ = 0;
    std::unique_ptr<ReplyFifo> fifo_;
};

}  // namespace bmcclient

#endif
