// Named semaphores: a lock between processes whose name is a file path.
//
// The lock is a write record lock over the whole file; the file itself stays
// empty and is never removed. Calling sequence for one use:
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

// Opens (creating it with mode 0600) the semaphore file. 0 and the handle in
// *phSemRet, or the system error number with *phSemRet untouched. A symbolic
// link at the path is refused (ELOOP): the directory is usually /tmp.
ErrorType OdaAccessSemaphore(char* pszSemName, int* phSemRet);

// Tries to take the lock: the first try at once, then one try after each
// pause of nMiliseconds/20 ms (at most 2000), for about nMiliseconds in all
// (below 100 counts as 100). 0 when held; 0xFFFFFFFF when every try failed;
// ODA_SEM_WAIT_TOO_LONG when nMiliseconds exceeds ODA_SEM_MAX_WAIT.
ErrorType OdaAcquireSemaphore(int hSemaphore, Dword nMiliseconds);

// Drops the lock: 0, or 0xFFFFFFFF if the lock call failed.
ErrorType OdaReleaseSemaphore(int hSemaphore);

// Closes the semaphore file (dropping a lock still held): 0 or the error
// number of the failed close.
ErrorType OdaEndSemaphoreAccess(int hSemaphore);

#endif
