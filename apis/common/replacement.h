// Puts a finished temporary file in the place of a file and keeps the old
// content under a backup name: one commit step and one rollback that is
// always safe to call, in the manner of a lock file's commit and rollback.
//
//   CReplacement replacement(pszFile, pszTemp, pszBackup);
//   ErrorType result = replacement.Commit();  // temp complete, synced, closed
//   if (result != 0) replacement.Rollback();  // the destructor does it too
//
// Commit removes the old backup, makes the current file the backup and
// renames the temporary file to the file's name. The backup is made as a
// second name (a hard link) of the current file, so that readers find a
// file at every moment; only where the file system refuses hard links is the
// file renamed away first. Result: 0, or the first failure's error number.
// After success the backup holds the previous content (none if there was no
// file) and the temporary file is gone.
//
// Rollback after a failed Commit undoes what that commit did to the names:
// the file is back under its own name with its previous content, and no
// backup made by this commit is left (the old one is already gone, as the
// first step of the commit). After a successful Commit, before any, or a
// second time, it does nothing. It never touches the temporary file.
//
// The names are borrowed: they must outlive the object.
#ifndef VANTIX_REPLACEMENT_H
#define VANTIX_REPLACEMENT_H

#include "stdtypes.h"

class CReplacement {
public:
    CReplacement(const char* pszFile, const char* pszTemp, const char* pszBackup);
    ~CReplacement();
    CReplacement(const CReplacement&) = delete;
    CReplacement& operator=(const CReplacement&) = delete;

    ErrorType Commit();
    void Rollback();

private:
    enum class Backup { kNone, kLinked, kRenamed };  // what this commit made

    const char* pszFile_;
    const char* pszTemp_;
    const char* pszBackup_;
    Backup backup_;
    bool fCommitted_;
};

#endif
