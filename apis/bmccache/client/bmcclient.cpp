#include "bmcclient.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace bmcclient {

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
public:
    explicit Fd(int h = -1) : h_(h) {}
    ~Fd() {
        if (h_ >= 0) close(h_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return h_; }
    void reset(int h) {
        if (h_ >= 0) close(h_);
        h_ = h;
    }

private:
    int h_;
};

}  // namespace

// The private directory, the reply FIFO in it and our read end of it, gone
// when this goes.
class ReplyFifo {
public:
    explicit ReplyFifo(const std::string& base) {
        if (base.size() + sizeof("/bmc.XXXXXX/r") - 1 > kReplyPathField) {
            errno = ENAMETOOLONG;
            return;
        }
        std::strcpy(dir_, base.c_str());
        std::strcat(dir_, "/bmc.XXXXXX");
        if (mkdtemp(dir_) == nullptr) {
            dir_[0] = '\0';
            return;
        }
        std::strcpy(path_, dir_);
        std::strcat(path_, "/r");
        if (mkfifo(path_, 0600) != 0) {
            path_[0] = '\0';  // errno kept for the caller
            return;
        }
        // Read and write, non-blocking: the open waits for nobody, and with
        // a writer of our own the FIFO never reads as ended once the
        // service has closed its end after an answer, so it serves the
        // next query too.
        h_ = open(path_, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    ~ReplyFifo() {
        int saved = errno;
        if (h_ >= 0) close(h_);
        if (path_[0] != '\0') unlink(path_);
        if (dir_[0] != '\0') rmdir(dir_);
        errno = saved;
    }
    ReplyFifo(const ReplyFifo&) = delete;
    ReplyFifo& operator=(const ReplyFifo&) = delete;
    bool ok() const { return h_ >= 0; }
    const char* path() const { return path_; }
    int fd() const { return h_; }

private:
    int h_ = -1;
    char dir_[32] = {};
    char path_[32] = {};
};
static_assert(sizeof("/tmp/bmc.XXXXXX/r") - 1 <= kReplyPathField, "the default reply path fits the field");

namespace {

// The service closes the request pipe after each request; a client that
// opened it just before then writes to a pipe without a reader and gets
// EPIPE, and SIGPIPE with it, which must not kill the caller's process.
// Blocked in this thread for the write, and a SIGPIPE of our own making
// taken back before the mask is restored.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipeSet_);
        sigaddset(&pipeSet_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
    }
    ~SigpipeGuard() {
        int saved = errno;
        if (!wasPending_) {
            timespec zero{0, 0};
            while (sigtimedwait(&pipeSet_, nullptr, &zero) == SIGPIPE) {}
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        errno = saved;
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipeSet_;
    sigset_t old_;
    bool wasPending_ = false;
};

int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

const char* ResultName(Result r) {
    switch (r) {
    case Result::kOk: return "ok";
    case Result::kNoService: return "service not running";
    case Result::kTimeout: return "no response in time";
    case Result::kDropped: return "request dropped by the service";
    case Result::kBadResponse: return "malformed response";
    case Result::kSystem: return "system error";
    }
    return "unknown";
}

RequestBlock MakeRequest(Index opCode, Index iPackage, Index iUnit) {
    RequestBlock rq{};
    rq.opCode = opCode;
    rq.cbMaxSize = sizeof(ResponseBlock::data);
    rq.iPackage = iPackage;
    rq.iUnit = iUnit;
    return rq;
}

Client::Client(std::string requestPipe, int timeoutMs, std::string tmpBase)
    : requestPipe_(std::move(requestPipe)), timeoutMs_(timeoutMs), tmpBase_(std::move(tmpBase)) {}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result Client::Query(const RequestBlock& request, ResponseBlock* response) {
    Result r = Exchange(request, response);
    // After anything but a whole answer the service may still write to this
    // FIFO later; a fresh one keeps that answer from passing for the next.
    if (r != Result::kOk) fifo_.reset();
    return r;
}

Result Client::Exchange(const RequestBlock& request, ResponseBlock* response) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
    lastErrno_ = 0;
    auto fail = [this](Result r) {
        lastErrno_ = errno;
        return r;
    };

    // Making and removing a FIFO costs more than a whole round trip on a
    // journalled file system: one serves every query of this client.
    if (!fifo_) {
        fifo_ = std::make_unique<ReplyFifo>(tmpBase_);
        if (!fifo_->ok()) return fail(Result::kSystem);
    }
    const ReplyFifo& fifo = *fifo_;
    const int hReply = fifo.fd();

    unsigned char message[kRequestMessageSize] = {};
    std::memcpy(message, fifo.path(), std::strlen(fifo.path()));
    std::memcpy(message + kReplyPathField, &request, sizeof(request));

    // The service opens the request pipe afresh for each request, so for a
    // moment after each answer nobody reads it: a non-blocking open for
    // writing then fails with ENXIO, and a write on an end opened just
    // before the service closed meets EPIPE. Rather than sleep through that
    // moment, such a client opens the pipe for reading and writing, which
    // keeps its message queued until the service reads it. The end stays
    // open until the answer is in: a queued message survives the service's
    // close only while a writer holds the pipe.
    Fd requestPipe;
    bool fReadWrite = false;
    {
        SigpipeGuard guard;
        for (;;) {
            int h = open(requestPipe_.c_str(), (fReadWrite ? O_RDWR : O_WRONLY) | O_NONBLOCK | O_CLOEXEC);
            if (h < 0) {
                if (errno == ENXIO && !fReadWrite) {
                    fReadWrite = true;
                    continue;
                }
                return fail(Result::kNoService);
            }
            struct stat st;
            if (fstat(h, &st) != 0 || !S_ISFIFO(st.st_mode)) {
                close(h);
                errno = ENOTSUP;
                return fail(Result::kNoService);
            }
            requestPipe.reset(h);
            // One write of 59 bytes: a pipe never splits or interleaves it.
            ssize_t cb = write(h, message, sizeof(message));
            if (cb == static_cast<ssize_t>(sizeof(message))) break;
            if (cb >= 0) return fail(Result::kSystem);
            if (errno == EPIPE) {
                fReadWrite = true;
                continue;
            }
            if (errno != EAGAIN) return fail(Result::kSystem);
            // Full of other clients' messages: wait for room.
            pollfd pfd{h, POLLOUT, 0};
            if (poll(&pfd, 1, RemainingMs(deadline)) == 0) return Result::kTimeout;
        }
    }

    unsigned char buffer[sizeof(ResponseBlock) + 1] = {};
    size_t got = 0;
    while (got < sizeof(ResponseBlock)) {
        pollfd pfd{hReply, POLLIN, 0};
        int n = poll(&pfd, 1, RemainingMs(deadline));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Result::kSystem);
        }
        if (n == 0) {
            // Nobody read the pipe when we came, and our message is still
            // queued: most likely no service is running.
            int cbQueued = 0;
            if (fReadWrite && ioctl(requestPipe.get(), FIONREAD, &cbQueued) == 0 &&
                cbQueued >= static_cast<int>(sizeof(message)))
                return Result::kNoService;
            return Result::kTimeout;
        }
        ssize_t cb = read(hReply, buffer + got, sizeof(buffer) - got);
        if (cb < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return fail(Result::kSystem);
        }
        // End of file: the service opened the pipe and closed it unanswered.
        if (cb == 0) return got == 0 ? Result::kDropped : Result::kBadResponse;
        got += static_cast<size_t>(cb);
    }
    if (got != sizeof(ResponseBlock)) return Result::kBadResponse;
    std::memcpy(response, buffer, sizeof(ResponseBlock));
    if (response->opCode != request.opCode) return Result::kBadResponse;
    return Result::kOk;
}

}  // namespace bmcclient
