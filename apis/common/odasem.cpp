#include "odasem.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace {

constexpr ErrorType kLockFailed = 0xFFFFFFFFu;
// Fresh files that another process removed or replaced between our look and
// our create; beyond this many rounds something keeps racing us on purpose.
constexpr int kCreateRounds = 5;

// A timed wait that never spins and needs no signal: select on no
// descriptors.
void Sleep(int ms) {
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    select(0, nullptr, nullptr, nullptr, &tv);
}

int SetLock(int hSemaphore, short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return fcntl(hSemaphore - 1, F_SETLK, &lock);
}

// The semaphore directory is usually /tmp, where anyone may create the name
// first. Only a file that no other user can have made or can change is a
// semaphore that all our writers share: a regular file of our effective user
// that neither group nor others may write. Anything else (another user's
// file, held locked to shut our writers out; a link; a FIFO; a file that
// anyone may swap) is not ours to wait for.
bool IsOwnSemaphoreFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes what lies at the path, but only while it is still the entry that
// was judged (another writer may have replaced it with a good file since).
// 0 when it is gone or already replaced, else the error number.
int RemoveForeign(const char* pszPath, const struct stat& stJudged) {
    struct stat st;
    if (lstat(pszPath, &st) != 0) return errno == ENOENT ? 0 : errno;
    if (!SameFile(st, stJudged)) return 0;
    int rc = S_ISDIR(st.st_mode) ? rmdir(pszPath) : unlink(pszPath);
    return rc == 0 || errno == ENOENT ? 0 : errno;
}

}  // namespace

ErrorType OdaAccessSemaphore(char* pszSemName, int* phSemRet) {
    int nError = EEXIST;
    for (int nRound = 0; nRound < kCreateRounds; ++nRound) {
        struct stat st;
        if (lstat(pszSemName, &st) == 0) {
            if (IsOwnSemaphoreFile(st)) {
                // Never follow a link planted since the look, and never block
                // on a FIFO put in the file's place.
                int fd = open(pszSemName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
                if (fd < 0) {
                    if (errno == ENOENT || errno == ELOOP || errno == ENXIO) continue;
                    return static_cast<ErrorType>(errno);
                }
                struct stat stOpen;
                if (fstat(fd, &stOpen) == 0 && IsOwnSemaphoreFile(stOpen)) {
                    *phSemRet = fd + 1;
                    // cppcheck-suppress resourceLeak ; the descriptor is the handle, closed by OdaEndSemaphoreAccess
                    return 0;
                }
                close(fd);
                continue;  // swapped between the look and the open: look again
            }
            nError = RemoveForeign(pszSemName, st);
            // A user who may not remove another's file in a sticky /tmp
            // gets the error that opening that file would have given.
            if (nError == EPERM) nError = EACCES;
            if (nError != 0) return static_cast<ErrorType>(nError);
        } else if (errno != ENOENT) {
            return static_cast<ErrorType>(errno);
        }
        int fd = open(pszSemName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            *phSemRet = fd + 1;
            // cppcheck-suppress resourceLeak ; the descriptor is the handle, closed by OdaEndSemaphoreAccess
            return 0;
        }
        nError = errno;
        if (nError != EEXIST) return static_cast<ErrorType>(nError);
        // Another process created the name first: judge its file in turn.
    }
    return static_cast<ErrorType>(nError);
}

ErrorType OdaAcquireSemaphore(int hSemaphore, Dword nMiliseconds) {
    if (nMiliseconds > ODA_SEM_MAX_WAIT) return ODA_SEM_WAIT_TOO_LONG;
    if (nMiliseconds < 100) nMiliseconds = 100;
    Dword nSleepTimeBetweenRetries = nMiliseconds / 20;
    if (nSleepTimeBetweenRetries > 2000) nSleepTimeBetweenRetries = 2000;
    Dword nNumberOfRetries = nMiliseconds / nSleepTimeBetweenRetries;

    for (Dword nRetryCount = 0; nRetryCount < nNumberOfRetries; ++nRetryCount) {
        if (SetLock(hSemaphore, F_WRLCK) == 0) return 0;
        // Only another holder is worth waiting for; a bad descriptor or a
        // file system without locks will not get better in five seconds.
        if (errno != EAGAIN && errno != EACCES) return static_cast<ErrorType>(errno);
        Sleep(static_cast<int>(nSleepTimeBetweenRetries));
    }
    return kLockFailed;
}

ErrorType OdaReleaseSemaphore(int hSemaphore) { return SetLock(hSemaphore, F_UNLCK) == 0 ? 0 : kLockFailed; }

ErrorType OdaEndSemaphoreAccess(int hSemaphore) {
    return close(hSemaphore - 1) == 0 ? 0 : static_cast<ErrorType>(errno);
}
