// Named semaphores: a lock between processes whose name is a file path.
//
// The lock is a write record lock over the whole file; the file itself stays
// empty, and is removed only when it is not one that our writers can trust
// (see OdaAccessSemaphore). Calling sequence for one use:
//
//   int h; OdaAccessSemaphore(path, &h);   // open (create, 0600)
//   OdaAcquireSemaphore(h, ms);            // take, retrying for about ms
//   ... protected work ...
//   OdaReleaseSemaphore(h);                // drop the lock
//   OdaEndSemaphoreAccess(h);              // close the file
//
// A handle is the descriptor plus 1, so it is never 0 and callers may use 0
// for "no handle". Record locks belong to the process: a second acquisition
// in the same process succeeds at once, and closing any descriptor of the
// file drops the lock, so open each semaphore file only once at a time.
#ifndef VANTIX_ODASEM_H
#define VANTIX_ODASEM_H

#include "stdtypes.h"

// Longest wait OdaAcquireSemaphore accepts; longer requests get
// ODA_SEM_WAIT_TOO_LONG without a try.
constexpr Dword ODA_SEM_MAX_WAIT = 3604425;
constexpr ErrorType ODA_SEM_WAIT_TOO_LONG = 99999;

// Plain, undecorated names: other products lock the same file through
// these entries, declared as C functions.
extern "C" {

// Opens the semaphore file, creating it with mode 0600 if it is missing. 0
// and the handle in *phSemRet, or the system error number with *phSemRet
// untouched. The directory is usually /tmp, so only a regular file of the
// effective user that group and others cannot write is used; anything else
// at the path (another user's file, a link, a FIFO, a 0666 file) is removed
// and a fresh file made with O_EXCL, so that nobody can lock our writers out
// by creating the name first. A removal that fails is the result (EACCES
// for a user who may not remove another user's file).
ErrorType OdaAccessSemaphore(char* pszSemName, int* phSemRet);

// Tries to take the lock: the first try at once, then one try after each
// pause of nMiliseconds/20 ms (at most 2000), for about nMiliseconds in all
// (below 100 counts as 100). 0 when held; 0xFFFFFFFF when another process
// held it at every try; ODA_SEM_WAIT_TOO_LONG when nMiliseconds exceeds
// ODA_SEM_MAX_WAIT. Any other failure of the lock call (EBADF, ENOLCK, ...)
// ends the wait at once with its error number.
ErrorType OdaAcquireSemaphore(int hSemaphore, Dword nMiliseconds);

// Drops the lock: 0, or 0xFFFFFFFF if the lock call failed.
ErrorType OdaReleaseSemaphore(int hSemaphore);

// Closes the semaphore file (dropping a lock still held): 0 or the error
// number of the failed close.
ErrorType OdaEndSemaphoreAccess(int hSemaphore);

}  // extern "C"

#endif
