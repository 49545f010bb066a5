#include "cpipe.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pipedata.h"

CIpmiPipe g_IpmiPipe("/var/dozadive/pipe.in");

namespace {

// Opens a client-supplied reply path only if it is a FIFO, before and after
// the open: the check before keeps device nodes from ever being opened, the
// one after catches a path swapped in between. -1 on refusal.
int OpenReplyFifo(const char* pszPath) {
    struct stat st;
    if (stat(pszPath, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
    int h = open(pszPath, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (h < 0) return -1;
    if (fstat(h, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        close(h);
        return -1;
    }
    return h;
}

}  // namespace

CIpmiPipe::CIpmiPipe(const char* lpszPipeName) : szPipeName{}, szRetPipeName{}, hNamedPipe(-1), hRetPipe(-1) {
    std::strncpy(szPipeName, lpszPipeName, sizeof(szPipeName) - 1);
}

CIpmiPipe::~CIpmiPipe() {}

ErrorType CIpmiPipe::InitPipe() {
    if (mkfifo(szPipeName, 0700) == 0) return 0;
    if (errno != EEXIST) return 1;
    // Left by an earlier run, or planted: reuse only our own FIFO, and take
    // back any permissions widened since, so that only this user can ask.
    struct stat st;
    if (lstat(szPipeName, &st) != 0) return 1;
    if (!S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) return 1;
    if ((st.st_mode & 07777) != 0700 && chmod(szPipeName, 0700) != 0) return 1;
    return 0;
}

DWORD CIpmiPipe::ConnectPipe(ErrorType* pError) {
    *pError = 1;
    int h;
    for (;;) {
        h = open(szPipeName, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (h >= 0) break;
        if (errno != ENXIO) return 0;
        sleep(1);
    }
    // Blocking reads from here on; the descriptor is ours to close if that
    // cannot be set, or it would leak on every retry.
    if (fcntl(h, F_SETFL, O_RDWR) != 0) {
        close(h);
        return 0;
    }
    hNamedPipe = h;
    *pError = 0;
    return 0;
}

DWORD CIpmiPipe::Read(char* lpszRet, Index cbRead, DWORD* pcbRet, ErrorType* pError) {
    *pError = 1;
    // Kept on the stack and cleared, so no byte of an earlier message can
    // stand in for one that a short read did not deliver.
    Byte rgbMessage[kReplyPathField + 256] = {};
    if (cbRead > sizeof(rgbMessage) - kReplyPathField) return 0;
    const Index cbWanted = kReplyPathField + cbRead;
    ssize_t cb = read(hNamedPipe, rgbMessage, cbWanted);
    if (cb < 0 || static_cast<Index>(cb) != cbWanted) return 0;

    std::memset(szRetPipeName, 0, sizeof(szRetPipeName));
    std::memcpy(szRetPipeName, rgbMessage, kReplyPathField);  // a 27-character path needs no zero
    szRetPipeName[kReplyPathField] = '\0';
    if (szRetPipeName[0] == '\0') return 0;

    int h = OpenReplyFifo(szRetPipeName);
    if (h < 0) return 0;
    hRetPipe = h;
    std::memcpy(lpszRet, rgbMessage + kReplyPathField, cbRead);
    *pcbRet = static_cast<DWORD>(cb) - kReplyPathField;
    *pError = 0;
    return 0;
}

DWORD CIpmiPipe::Write(char* lpszRet, Index cbWrite, DWORD* pcbRet, ErrorType* pError) {
    *pError = 1;
    if (hRetPipe < 0) return 0;
    // Non-blocking and at most PIPE_BUF bytes: all of it lands at once, or
    // EAGAIN and the client goes without.
    ssize_t cb = write(hRetPipe, lpszRet, cbWrite);
    if (cb >= 0) {
        *pError = 0;
        *pcbRet = static_cast<DWORD>(cb);
    }
    close(hRetPipe);
    hRetPipe = -1;
    return 0;
}

void CIpmiPipe::DisconnectPipe() {
    if (hNamedPipe != -1) {
        close(hNamedPipe);
        hNamedPipe = -1;
    }
}
