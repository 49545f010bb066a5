// Real FIFOs in a private scratch directory, a service running the real
// serve turns on them over the fake library, and raw request messages.
#ifndef VANTIX_TESTS_BMCCACHE_PIPE_FIXTURE_H
#define VANTIX_TESTS_BMCCACHE_PIPE_FIXTURE_H

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "cpipe.h"
#include "fake_sysmgmt.h"
#include "ipmicachesvc.h"

namespace bmctest {

// A fresh directory /tmp/bt.XXXXXX (short, so that 27-character reply
// paths fit), removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Brings gIpmiSystem up once per process on MakeSampleSystem().
void StartSampleInventory();

// The 59 bytes of one request message.
std::string Message(const std::string& replyPath, const RequestBlock& rq);

// A reply FIFO held open for reading (and writing), non-blocking.
class ReplyPipe {
public:
    explicit ReplyPipe(const std::string& path);
    ~ReplyPipe();
    ReplyPipe(const ReplyPipe&) = delete;
    ReplyPipe& operator=(const ReplyPipe&) = delete;
    const std::string& path() const { return path_; }
    // Everything available now ("" if nothing), after waiting up to ms for
    // the first byte.
    std::string Take(int ms = 0);

private:
    std::string path_;
    int h_;
};

// Writes one message on the request pipe through the caller's descriptor.
void Send(int hRequest, const std::string& bytes);

// Closes a descriptor when it goes.
struct FdGuard {
    explicit FdGuard(int h) : h(h) {}
    ~FdGuard();
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int h;
};

// Opens path for writing and reading without blocking, so that messages
// stay queued and writers can open it while no service holds it.
int HoldOpen(const std::string& path);

// The number of descriptors this process has open.
int OpenDescriptorCount();

// Runs ServeOneRequest on its own CIpmiPipe in a thread until stopped.
class ServiceThread {
public:
    explicit ServiceThread(const std::string& requestPipe);
    ~ServiceThread();
    // Waits up to ms until n turns have ended; a turn ends after each read
    // from the request pipe that it did not answer, and after each answer.
    bool WaitForTurns(long n, int ms = 10000) const;
    std::atomic<long> turns{0};

private:
    std::string requestPipe_;
    CIpmiPipe pipe_;
    ServiceLoopState state_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace bmctest

#endif
