#include "odasem.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>
#include <cerrno>

namespace {

constexpr ErrorType kLockFailed = 0xFFFFFFFFu;

// A timed wait that never spins and needs no signal: select on no
// descriptors.
void Sleep(int ms) {
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    select(0, nullptr, nullptr, nullptr, &tv);
}

ErrorType SetLock(int hSemaphore, short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return fcntl(hSemaphore - 1, F_SETLK, &lock) == 0 ? 0 : kLockFailed;
}

}  // namespace

ErrorType OdaAccessSemaphore(char* pszSemName, int* phSemRet) {
    // The semaphore usually lives in /tmp, where anyone may plant a link to
    // a file of ours: never follow one.
    int fd = open(pszSemName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return static_cast<ErrorType>(errno);
    *phSemRet = fd + 1;
    // cppcheck-suppress resourceLeak ; the descriptor is the handle, closed by OdaEndSemaphoreAccess
    return 0;
}

ErrorType OdaAcquireSemaphore(int hSemaphore, Dword nMiliseconds) {
    if (nMiliseconds > ODA_SEM_MAX_WAIT) return ODA_SEM_WAIT_TOO_LONG;
    if (nMiliseconds < 100) nMiliseconds = 100;
    Dword nSleepTimeBetweenRetries = nMiliseconds / 20;
    if (nSleepTimeBetweenRetries > 2000) nSleepTimeBetweenRetries = 2000;
    Dword nNumberOfRetries = nMiliseconds / nSleepTimeBetweenRetries;

    ErrorType result = kLockFailed;
    for (Dword nRetryCount = 0; nRetryCount < nNumberOfRetries; ++nRetryCount) {
        result = SetLock(hSemaphore, F_WRLCK);
        if (result == 0) return 0;
        Sleep(static_cast<int>(nSleepTimeBetweenRetries));
    }
    return result;
}

ErrorType OdaReleaseSemaphore(int hSemaphore) { return SetLock(hSemaphore, F_UNLCK); }

ErrorType OdaEndSemaphoreAccess(int hSemaphore) {
    return close(hSemaphore - 1) == 0 ? 0 : static_cast<ErrorType>(errno);
}
