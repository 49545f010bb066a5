// The system calls with which the store finishes and replaces the registry
// file, called through one table so that tests can make any one of them
// fail (EIO, EPERM, ...) at a chosen moment and check what is left on disk.
// Not thread-safe; the store is single-threaded.
#ifndef VANTIX_FILEOPS_H
#define VANTIX_FILEOPS_H

struct FileOpsType {
    int (*pfnLink)(const char* pszFrom, const char* pszTo);
    int (*pfnRename)(const char* pszFrom, const char* pszTo);
    int (*pfnRemove)(const char* pszPath);
    int (*pfnFsync)(int hFile);
};

// The real calls.
extern const FileOpsType gRealFileOps;
// The table in use: gRealFileOps unless a test has put its own in place.
extern const FileOpsType* gpFileOps;

#endif
