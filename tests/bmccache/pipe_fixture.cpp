/*
 * Supports tests that talk to the service over real FIFOs in a scratch directory. Message lays out
 * the raw bytes, Send queues them on a descriptor from HoldOpen, the thread in ServiceThread
 * serves them, and ReplyPipe collects the answer. Setup failures are thrown as runtime_error, so a
 * test stops before it waits on a broken pipe.
 */
#include "pipe_fixture.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bmctest {

TempDir::TempDir() {
    // A writable array, because mkdtemp replaces the X's in place.
    char sz[] = "/tmp/bt.XXXXXX";
    if (mkdtemp(sz) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = sz;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void StartSampleInventory() {
    static fakelib::FakeSystem* system = nullptr;
    if (system != nullptr) return;
    system = fakelib::MakeSampleSystem().release();  // lives as long as the process
    fakelib::g_create = [] { return system; };
    if (gIpmiSystem.InitSystem() != 0) throw std::runtime_error("sample inventory did not start");
}

std::string Message(const std::string& replyPath, const RequestBlock& rq) {
    std::string m(kRequestMessageSize, '\0');
    std::memcpy(&m[0], replyPath.data(), std::min<size_t>(replyPath.size(), kReplyPathField));
    // The block starts at a fixed offset; a shorter path leaves zero bytes before it.
    std::memcpy(&m[kReplyPathField], &rq, sizeof(rq));
    return m;
}

ReplyPipe::ReplyPipe(const std::string& path) : path_(path) {
    if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) throw std::runtime_error("mkfifo " + path);
    // Read and write, as a client should: a FIFO held only for reading can
    // poll as hung up for a moment while the service opens its end, and a
    // read then finds nothing yet.
    h_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (h_ < 0) throw std::runtime_error("open " + path);
}

ReplyPipe::~ReplyPipe() {
    close(h_);
    unlink(path_.c_str());
}

std::string ReplyPipe::Take(int ms) {
    pollfd pfd{h_, POLLIN, 0};
    // The result is not needed: after a timeout the non-blocking read below fails at once and Take
    // returns an empty string.
    poll(&pfd, 1, ms);
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(h_, buf, sizeof(buf));
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

void Send(int hRequest, const std::string& bytes) {
    // A full pipe makes a non-blocking write return -1, which throws here too.
    if (write(hRequest, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("short write on the request pipe");
}

FdGuard::~FdGuard() {
    if (h >= 0) close(h);
}

int HoldOpen(const std::string& path) { return open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); }

int OpenDescriptorCount() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the directory's own
}

ServiceThread::ServiceThread(const std::string& requestPipe) : requestPipe_(requestPipe), pipe_(requestPipe.c_str()) {
    // Done before the thread starts, so a failure reaches the constructor's caller.
    if (pipe_.InitPipe() != 0) throw std::runtime_error("InitPipe " + requestPipe);
    thread_ = std::thread([this] {
        while (!stop_) {
            ServeOneRequest(pipe_, state_);
            ++turns;
        }
    });
}

// n counts from the thread's start, not from this call: with 3 turns done, WaitForTurns(5) waits
// for two more.
bool ServiceThread::WaitForTurns(long n, int ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (turns < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

ServiceThread::~ServiceThread() {
    // Set before the wake-up; the other way round, the loop could use up the message, see stop_
    // still false and block again.
    stop_ = true;
    // Wake the blocked read with one message that needs no answer.
    int h = HoldOpen(requestPipe_);
    const char wake[kRequestMessageSize] = {};
    if (write(h, wake, sizeof(wake)) != static_cast<ssize_t>(sizeof(wake))) std::abort();  // would hang in join
    thread_.join();
    // Closed only after the join, since a FIFO drops its queued bytes once its last descriptor
    // closes.
    close(h);
}

}  // namespace bmctest
