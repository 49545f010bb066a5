#include "cpipe.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "svclog.h"

CIpmiPipe g_IpmiPipe(kRequestPipePath);

namespace {

const char* KindOf(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a FIFO";
}

// A client's path as it may stand in a log line: bytes outside printable
// ASCII as \xNN, so that no path can forge a line or a terminal sequence.
std::string Printable(const char* psz) {
    std::string out;
    for (const unsigned char* pb = reinterpret_cast<const unsigned char*>(psz); *pb != 0; ++pb) {
        if (*pb >= 0x20 && *pb < 0x7F && *pb != '\\') {
            out += static_cast<char>(*pb);
        } else {
            char sz[5];
            std::snprintf(sz, sizeof(sz), "\\x%02X", *pb);
            out += sz;
        }
    }
    return out;
}

std::string WithErrno(const std::string& what, int nErrno) { return what + ": " + std::strerror(nErrno); }

}  // namespace

CIpmiPipe::CIpmiPipe(const char* lpszPipeName) : szPipeName{}, szRetPipeName{}, hNamedPipe(-1), hRetPipe(-1) {
    std::strncpy(szPipeName, lpszPipeName, sizeof(szPipeName) - 1);
}

CIpmiPipe::~CIpmiPipe() {
    if (hRetPipe >= 0) close(hRetPipe);
    DropHeldPipe();
}

void CIpmiPipe::DropHeldPipe() {
    if (hNamedPipe >= 0) close(hNamedPipe);
    hNamedPipe = -1;
    cbQueued = ibQueued = 0;
}

ErrorType CIpmiPipe::MakeAndHold() {
    const std::string path = szPipeName;
    if (mkfifo(szPipeName, 0700) != 0 && errno != EEXIST) {
        Fail(errno, WithErrno("cannot create " + path, errno));
        return 1;
    }
    // Left by an earlier run, or planted: reuse only our own FIFO, and take
    // back any permissions widened since, so that only this user can ask.
    struct stat st;
    if (lstat(szPipeName, &st) != 0) {
        Fail(errno, WithErrno("cannot examine " + path, errno));
        return 1;
    }
    if (!S_ISFIFO(st.st_mode)) {
        Fail(0, path + " is " + KindOf(st.st_mode) + ", not the service's FIFO");
        return 1;
    }
    if (st.st_uid != geteuid()) {
        Fail(0, path + " is owned by user " + std::to_string(st.st_uid) + ", not by the service's");
        return 1;
    }
    if ((st.st_mode & 07777) != 0700 && chmod(szPipeName, 0700) != 0) {
        Fail(errno, WithErrno("cannot set mode 0700 on " + path, errno));
        return 1;
    }
    // Read and write: the open waits for no writer, reads never see end of
    // file, and what clients queue survives between turns.
    int h = open(szPipeName, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (h < 0) {
        Fail(errno, WithErrno("cannot open " + path, errno));
        return 1;
    }
    struct stat held;
    if (fstat(h, &held) != 0 || held.st_dev != st.st_dev || held.st_ino != st.st_ino) {
        close(h);
        Fail(0, path + " changed while it was opened");
        return 1;
    }
    DropHeldPipe();
    hNamedPipe = h;
    devHeld = held.st_dev;
    inoHeld = held.st_ino;
    return 0;
}

bool CIpmiPipe::PathIsHeldPipe() const {
    struct stat st;
    return lstat(szPipeName, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_dev == devHeld && st.st_ino == inoHeld;
}

void CIpmiPipe::Fail(int nErrno, std::string strText) {
    cause.nErrno = nErrno;
    cause.strText = std::move(strText);
}

void CIpmiPipe::Drop(Index nRequests, int nErrno, std::string strText) {
    nDropped += nRequests;
    Fail(nErrno, std::move(strText));
}

int CIpmiPipe::OpenReplyFifo() {
    // Checked before and after the open: the check before keeps device
    // nodes from ever being opened, the one after catches a path swapped
    // in between.
    struct stat st;
    if (stat(szRetPipeName, &st) != 0) {
        const int nErrno = errno;
        Drop(1, nErrno, WithErrno("reply path " + Printable(szRetPipeName), nErrno));
        return -1;
    }
    if (!S_ISFIFO(st.st_mode)) {
        Drop(1, 0, "reply path " + Printable(szRetPipeName) + " is " + KindOf(st.st_mode));
        return -1;
    }
    int h = open(szRetPipeName, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (h < 0) {
        const int nErrno = errno;
        Drop(1, nErrno, WithErrno("cannot open reply pipe " + Printable(szRetPipeName), nErrno));
        return -1;
    }
    if (fstat(h, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        close(h);
        Drop(1, 0, "reply path " + Printable(szRetPipeName) + " changed while it was opened");
        return -1;
    }
    return h;
}

ErrorType CIpmiPipe::InitPipe() { return MakeAndHold(); }

DWORD CIpmiPipe::ConnectPipe(ErrorType* pError) {
    *pError = 1;
    if (hNamedPipe >= 0) {
        *pError = 0;
        return 0;
    }
    if (MakeAndHold() == 0) {
        LogEvent(LOG_NOTICE, std::string("request pipe ") + szPipeName + " was gone; made it again");
        fRefusalLogged = false;
        *pError = 0;
        return 0;
    }
    if (!fRefusalLogged) {
        LogEvent(LOG_ERR, "request pipe lost and not made again: " + cause.strText + "; trying once a second");
        fRefusalLogged = true;
    }
    // Nobody can reach the service meanwhile; a pause costs no one anything.
    sleep(1);
    return 0;
}

DWORD CIpmiPipe::Read(char* lpszRet, Index cbRead, DWORD* pcbRet, ErrorType* pError) {
    *pError = 1;
    if (hNamedPipe < 0 || cbRead > kRequestBlockSize) {
        Fail(0, hNamedPipe < 0 ? "no request pipe held" : "asked for more than a request block");
        return 0;
    }
    if (ibQueued >= cbQueued) {
        cbQueued = ibQueued = 0;
        // After a read of several messages others are likely queued: read at
        // once. After one, wait first: a read that finds nothing would cost
        // a third call on every request of a lone client.
        bool fWait = !fBusy;
        ssize_t cb;
        for (;;) {
            pollfd pfd{hNamedPipe, POLLIN, 0};
            int n = fWait ? poll(&pfd, 1, kPathCheckMs) : 1;
            fWait = true;
            if (n == 0) {
                // Removed or replaced: no client can reach this FIFO now.
                if (!PathIsHeldPipe()) {
                    DropHeldPipe();
                    Fail(0, std::string("request pipe ") + szPipeName + " was removed or replaced");
                    return 0;
                }
                continue;
            }
            cb = read(hNamedPipe, rgbQueue, sizeof(rgbQueue));
            if (cb > 0) break;
            if (cb < 0 && errno != EAGAIN && errno != EINTR) {
                // Not a state that waiting mends: take the pipe afresh.
                const int nErrno = errno;
                DropHeldPipe();
                Fail(nErrno, WithErrno(std::string("cannot read request pipe ") + szPipeName, nErrno));
                return 0;
            }
        }
        // A short write among the whole ones: where one message ends can no
        // longer be told, so none of these bytes is answered. With one short
        // message among them, they were this many requests.
        if (static_cast<Index>(cb) % kRequestMessageSize != 0) {
            fBusy = false;
            Drop((static_cast<Index>(cb) + kRequestMessageSize - 1) / kRequestMessageSize, 0,
                 "a read of " + std::to_string(cb) + (cb == 1 ? " byte" : " bytes") +
                     " from the request pipe is not whole " + std::to_string(kRequestMessageSize) +
                     "-byte messages: a client wrote a short one");
            return 0;
        }
        cbQueued = static_cast<Index>(cb);
        fBusy = cbQueued > kRequestMessageSize;
    }
    const Byte* pbMessage = rgbQueue + ibQueued;
    ibQueued += kRequestMessageSize;

    std::memset(szRetPipeName, 0, sizeof(szRetPipeName));
    std::memcpy(szRetPipeName, pbMessage, kReplyPathField);  // a 27-character path needs no zero
    szRetPipeName[kReplyPathField] = '\0';
    if (szRetPipeName[0] == '\0') {
        Drop(1, 0, "an empty reply path");
        return 0;
    }

    int h = OpenReplyFifo();
    if (h < 0) return 0;
    hRetPipe = h;
    std::memcpy(lpszRet, pbMessage + kReplyPathField, cbRead);
    *pcbRet = kRequestBlockSize;
    *pError = 0;
    return 0;
}

DWORD CIpmiPipe::Write(char* lpszRet, Index cbWrite, DWORD* pcbRet, ErrorType* pError) {
    *pError = 1;
    if (hRetPipe < 0) {
        Fail(0, "no reply pipe open");
        return 0;
    }
    // Non-blocking and at most PIPE_BUF bytes: all of it lands at once, or
    // EAGAIN and the client goes without.
    ssize_t cb = write(hRetPipe, lpszRet, cbWrite);
    if (cb >= 0) {
        *pError = 0;
        *pcbRet = static_cast<DWORD>(cb);
    } else {
        const int nErrno = errno;
        Drop(1, nErrno, WithErrno("cannot write reply pipe " + Printable(szRetPipeName), nErrno));
    }
    close(hRetPipe);
    hRetPipe = -1;
    return 0;
}

void CIpmiPipe::DisconnectPipe() {}
