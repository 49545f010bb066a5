#include "replacement.h"

#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include "fileops.h"

const FileOpsType gRealFileOps = {&link, &std::rename, &std::remove, &fsync};
const FileOpsType* gpFileOps = &gRealFileOps;

namespace {

// errno after a call that reported failure, never 0.
ErrorType LastError() { return errno != 0 ? static_cast<ErrorType>(errno) : static_cast<ErrorType>(EIO); }

}  // namespace

CReplacement::CReplacement(const char* pszFile, const char* pszTemp, const char* pszBackup)
    : pszFile_(pszFile), pszTemp_(pszTemp), pszBackup_(pszBackup), backup_(Backup::kNone), fCommitted_(false) {}

CReplacement::~CReplacement() { Rollback(); }

ErrorType CReplacement::Commit() {
    if (fCommitted_ || backup_ != Backup::kNone) return EINVAL;  // one commit per object
    errno = 0;
    if (gpFileOps->pfnRemove(pszBackup_) != 0 && errno != ENOENT) return LastError();

    errno = 0;
    if (gpFileOps->pfnLink(pszFile_, pszBackup_) == 0) {
        backup_ = Backup::kLinked;
    } else if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK) {
        errno = 0;
        if (gpFileOps->pfnRename(pszFile_, pszBackup_) == 0)
            backup_ = Backup::kRenamed;
        else if (errno != ENOENT)
            return LastError();
    } else if (errno != ENOENT) {  // ENOENT: no file yet, nothing to keep
        return LastError();
    }

    errno = 0;
    if (gpFileOps->pfnRename(pszTemp_, pszFile_) != 0) return LastError();
    fCommitted_ = true;
    return 0;
}

void CReplacement::Rollback() {
    if (fCommitted_) return;
    const int nSaved = errno;
    // Nothing more can be done when these fail; the caller already has the
    // commit's own error to report.
    if (backup_ == Backup::kRenamed) gpFileOps->pfnRename(pszBackup_, pszFile_);
    if (backup_ == Backup::kLinked) gpFileOps->pfnRemove(pszBackup_);
    backup_ = Backup::kNone;
    errno = nSaved;
}
