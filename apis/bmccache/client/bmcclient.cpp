#include "bmcclient.h"

#include "sysmgmt_errors.h"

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

// An older service closes the request pipe after each request; a client
// that opened it just before then writes to a pipe without a reader and
// gets EPIPE, and SIGPIPE with it, which must not kill the caller's process.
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

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Whole milliseconds left, rounded up so that a wait never ends early.
int RemainingMs(std::int64_t deadlineNs) {
    std::int64_t left = deadlineNs - NowNs();
    if (left <= 0) return 0;
    std::int64_t ms = (left + 999999) / 1000000;
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

// An older service leaves its request pipe without a reader for a moment
// between two requests; one that holds its pipe never does. Opens that
// still meet ENXIO after this long mean that no service runs.
constexpr int kNoReaderRetries = 20;

}  // namespace

const char* ResultName(Result r) {
    switch (r) {
    case Result::kOk: return "ok";
    case Result::kNoService: return "service not running";
    case Result::kTimeout: return "no response in time";
    case Result::kBadResponse: return "malformed response";
    case Result::kSystem: return "system error";
    }
    return "unknown";
}

StatusKind StatusKindOf(ErrorType status) {
    switch (status) {
    case 0: return StatusKind::kSuccess;
    case SYSMGMT_ERR_NOT_REGISTERED:
    case SYSMGMT_ERR_SETTINGS:
    case SYSMGMT_ERR_NO_INTERFACE:
    case SYSMGMT_ERR_CONNECT:
    case SYSMGMT_ERR_TIMEOUT:
    case SYSMGMT_ERR_TRANSPORT:
    case SYSMGMT_ERR_BAD_RESPONSE:
    case SYSMGMT_ERR_BRIDGE: return StatusKind::kControllerFailed;
    default: return StatusKind::kRequestFailed;
    }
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
    : requestPipe_(std::move(requestPipe)), timeoutMs_(timeoutMs < 0 ? 0 : timeoutMs), tmpBase_(std::move(tmpBase)) {}

Client::~Client() { EndWait(); }

Client::Client(Client&& other) noexcept
    : requestPipe_(std::move(other.requestPipe_)),
      timeoutMs_(other.timeoutMs_),
      tmpBase_(std::move(other.tmpBase_)),
      lastErrno_(other.lastErrno_),
      fifo_(std::move(other.fifo_)),
      hRequest_(other.hRequest_),
      hShared_(other.hShared_),
      hCancel_(other.hCancel_),
      fPending_(other.fPending_),
      opPending_(other.opPending_),
      deadlineNs_(other.deadlineNs_) {
    other.hRequest_ = -1;
    other.fPending_ = false;
}

Client& Client::operator=(Client&& other) noexcept {
    if (this != &other) {
        EndWait();
        requestPipe_ = std::move(other.requestPipe_);
        timeoutMs_ = other.timeoutMs_;
        tmpBase_ = std::move(other.tmpBase_);
        lastErrno_ = other.lastErrno_;
        fifo_ = std::move(other.fifo_);
        hRequest_ = other.hRequest_;
        hShared_ = other.hShared_;
        hCancel_ = other.hCancel_;
        fPending_ = other.fPending_;
        opPending_ = other.opPending_;
        deadlineNs_ = other.deadlineNs_;
        other.hRequest_ = -1;
        other.fPending_ = false;
    }
    return *this;
}

Result Client::Fail(Result r) {
    lastErrno_ = errno;
    return r;
}

void Client::EndWait() {
    if (hRequest_ >= 0) close(hRequest_);
    hRequest_ = -1;
    fPending_ = false;
}

Result Client::Query(const RequestBlock& request, ResponseBlock* response) {
    Result r = Send(request);
    if (r != Result::kOk) return r;
    return Wait(response);
}

Result Client::Send(const RequestBlock& request) {
    Result r = SendMessage(request);
    // Nothing of ours is left behind a failure: the next query starts afresh.
    if (r != Result::kOk) fifo_.reset();
    return r;
}

Result Client::SendMessage(const RequestBlock& request) {
    lastErrno_ = 0;
    if (fPending_) {
        // The answer to the earlier request may still come: not on this FIFO.
        EndWait();
        fifo_.reset();
    }
    deadlineNs_ = NowNs() + static_cast<std::int64_t>(timeoutMs_) * 1000000;

    // Making and removing a FIFO costs more than a whole round trip on a
    // journalled file system: one serves every query of this client.
    if (!fifo_) {
        fifo_ = std::make_unique<ReplyFifo>(tmpBase_);
        if (!fifo_->ok()) {
            Result r = Fail(Result::kSystem);
            fifo_.reset();
            return r;
        }
    }

    unsigned char message[kRequestMessageSize] = {};
    std::memcpy(message, fifo_->path(), std::strlen(fifo_->path()));
    std::memcpy(message + kReplyPathField, &request, sizeof(request));

    SigpipeGuard guard;
    Result r = WriteRequest(message, sizeof(message));
    if (r != Result::kOk) return r;
    fPending_ = true;
    opPending_ = request.opCode;
    return Result::kOk;
}

// One write of the whole message, 59 bytes, which a pipe never splits or
// interleaves: on the caller's descriptor, or on the pipe opened by path for
// each try (kept open in hRequest_ once written). A pipe without a reader
// (ENXIO at the open by path; EPIPE on a shared descriptor, from an older
// service that closes its pipe between requests) is retried a few times; a
// pipe full of other clients' messages is waited on until the deadline or
// the cancel descriptor.
Result Client::WriteRequest(const unsigned char* message, size_t cbMessage) {
    const bool fByPath = hShared_ < 0;
    int nNoReader = 0;
    for (;;) {
        int h = hShared_;
        if (fByPath) {
            h = open(requestPipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (h < 0) {
                if (errno == ENXIO && ++nNoReader < kNoReaderRetries) {
                    usleep(500);
                    continue;
                }
                return Fail(Result::kNoService);
            }
            struct stat st;
            if (fstat(h, &st) != 0 || !S_ISFIFO(st.st_mode)) {
                close(h);
                errno = ENOTSUP;
                return Fail(Result::kNoService);
            }
        }
        // Closes what this round opened by path, errno kept.
        auto done = [&](int error) {
            if (fByPath) close(h);
            errno = error;
        };
        const ssize_t cb = write(h, message, cbMessage);
        if (cb == static_cast<ssize_t>(cbMessage)) {
            if (fByPath) hRequest_ = h;
            return Result::kOk;
        }
        const int saved = errno;
        if (cb >= 0 || (saved != EPIPE && saved != EAGAIN)) {
            done(cb >= 0 ? EIO : saved);
            return Fail(Result::kSystem);
        }
        if (saved == EPIPE) {
            done(saved);
            // By path the reader closed between our open and our write:
            // open again.
            if (fByPath) continue;
            if (++nNoReader < kNoReaderRetries) {
                usleep(500);
                continue;
            }
            return Fail(Result::kNoService);
        }
        pollfd pfd[2] = {{h, POLLOUT, 0}, {hCancel_, POLLIN, 0}};
        const int n = poll(pfd, hCancel_ >= 0 ? 2 : 1, RemainingMs(deadlineNs_));
        const bool fCancelled = n > 0 && hCancel_ >= 0 && (pfd[1].revents & POLLIN) != 0;
        done(fCancelled ? ECANCELED : errno);
        if (n == 0) return Result::kTimeout;
        if (fCancelled) {
            Fail(Result::kTimeout);
            return Result::kTimeout;
        }
    }
}

Result Client::Wait(ResponseBlock* response) {
    if (!fPending_ || !fifo_) {
        errno = EINVAL;
        return Fail(Result::kSystem);
    }
    lastErrno_ = 0;
    Result r = Result::kOk;
    const int hReply = fifo_->fd();
    unsigned char buffer[sizeof(ResponseBlock) + 1] = {};
    size_t got = 0;
    while (got < sizeof(ResponseBlock)) {
        pollfd pfd[2] = {{hReply, POLLIN, 0}, {hCancel_, POLLIN, 0}};
        int n = poll(pfd, hCancel_ >= 0 ? 2 : 1, RemainingMs(deadlineNs_));
        if (n < 0) {
            if (errno == EINTR) continue;
            r = Fail(Result::kSystem);
            break;
        }
        if (n > 0 && pfd[0].revents == 0 && (pfd[1].revents & POLLIN) != 0) {
            errno = ECANCELED;
            r = Fail(Result::kTimeout);
            break;
        }
        if (n == 0 && hShared_ >= 0) {
            // Nobody reading the descriptor held: the service is gone.
            pollfd out{hShared_, POLLOUT, 0};
            r = poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0 ? Result::kNoService : Result::kTimeout;
            break;
        }
        if (n == 0) {
            // Our message still queued and nobody reading: the service that
            // held the pipe is gone.
            int cbQueued = 0;
            struct stat st;
            bool fGone = stat(requestPipe_.c_str(), &st) != 0;
            if (!fGone && ioctl(hRequest_, FIONREAD, &cbQueued) == 0 &&
                cbQueued >= static_cast<int>(kRequestMessageSize)) {
                int hProbe = open(requestPipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (hProbe >= 0) close(hProbe);
                // Our own end counts as a writer, not a reader: ENXIO still
                // tells that no service holds the pipe.
                fGone = hProbe < 0 && errno == ENXIO;
            }
            r = fGone ? Result::kNoService : Result::kTimeout;
            break;
        }
        ssize_t cb = read(hReply, buffer + got, sizeof(buffer) - got);
        if (cb < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            r = Fail(Result::kSystem);
            break;
        }
        if (cb == 0) {
            r = Result::kBadResponse;
            break;
        }
        got += static_cast<size_t>(cb);
    }
    const Index opAsked = opPending_;
    EndWait();
    if (r == Result::kOk) {
        if (got != sizeof(ResponseBlock)) {
            r = Result::kBadResponse;
        } else {
            std::memcpy(response, buffer, sizeof(ResponseBlock));
            if (response->opCode != opAsked) r = Result::kBadResponse;
        }
    }
    // After anything but a whole answer the service may still write to this
    // FIFO later; a fresh one keeps that answer from passing for the next.
    if (r != Result::kOk) fifo_.reset();
    return r;
}

}  // namespace bmcclient
