// Registry store: typed values under keys in one INI-like text file.
//
// File format (bytes, no translation): section lines "[KEY\PATH]", value
// lines "Name=" + header "b(N)" or "c(N)" + data, every line written with
// CR LF; readers end lines at LF. "b" data is 2*N upper-case hex digits,
// "c" data is N printable bytes. The first section and the first value of a
// name win; nothing is ever sorted.
//
// Callers normally use the two key-path entries GetRegData and SetRegData;
// each builds a CRegistry on its stack, does one lookup or one update and
// releases everything before it returns. Readers take no lock and see a
// registry file either old or new, whole. Writers hold the writers'
// semaphore /tmp/<base>_SEM for the whole update and replace the file by
// rename, keeping the previous content as <name>.BAK.
//
// Results (ErrorType): 0 success; a system error number passed through;
// REG_NOT_FOUND (2), REG_NO_DATA (61) and REG_END_OF_FILE (0xFFFFFFFF)
// as described at each operation.
#ifndef VANTIX_REGISTRY_H
#define VANTIX_REGISTRY_H

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "stdtypes.h"

// Access values for CRegistry::Open. Anything but REG_ACCESS_WRITE reads.
constexpr Index REG_ACCESS_READ = 1;
constexpr Index REG_ACCESS_WRITE = 2;

// Type letters of the value header.
constexpr char REG_TYPE_BINARY = 'b';
constexpr char REG_TYPE_TEXT = 'c';

// The store's own result codes besides the system error numbers.
constexpr ErrorType REG_NOT_FOUND = 2;              // ENOENT: no file, key or value (end of file)
constexpr ErrorType REG_NO_DATA = 61;               // ENODATA: next section came first; bad header
constexpr ErrorType REG_END_OF_FILE = 0xFFFFFFFFu;  // file ends inside a header or data
constexpr ErrorType REG_SEM_TIMEOUT = 0xFFFFFFFFu;  // writers' semaphore not obtained in time

// Longest key path the key-path entries accept (their key buffer is 80
// bytes) and longest registry path a handle accepts; longer ones are refused
// with ENAMETOOLONG before any file is touched.
constexpr Index REG_KEY_PATH_MAX = 79;
constexpr Index REG_FILE_PATH_MAX = 127;
// Longest value name the format can hold; longer ones are refused on write.
constexpr Index REG_VALUE_NAME_MAX = 127;

// Releases memory from std::malloc. The store allocates with malloc rather
// than new so that programs written in C can link it without a C++ runtime.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// The value header as read: the type letter and the count.
struct ValueHeaderType {
    char bDataType;
    Index cbData;
};

// Hex digits of the "b" form: "0123456789ABCDEF" and a NUL.
extern const char grgbHex[17];

// Value of the upper-case hex digit bData (its index in grgbHex); any other
// byte, lower-case digits included, gives 0.
Byte EncodeDigit(Byte bData);

// 1 if the data must be stored as "b" (empty, or not printable ASCII with at
// most one NUL as its last byte), 0 if it may be stored as text "c".
Flag DataIsBinary(Byte* pbData, Index cbData);

// Splits "KEY\PATH=ValueName" at the first "=": copies the key path into
// pszKeyRet (if given; the caller sizes it) with a NUL and points
// *ppszValueRet (if given) after the "=", or at the final NUL when there is
// none. Returns the key path's length.
Index ParseRegKey(char* pszKeyValue, char* pszKeyRet, char** ppszValueRet);

// Handle on one registry file. Read: Open(REG_ACCESS_READ), LocateKey,
// LocateValue, ReadValue, Close(0). Update: Open(REG_ACCESS_WRITE),
// OpenTemp, LocateKey, then AddKeyValue or LocateValue and AddValue or
// ReplaceValue, ReplaceRegistry(0), CloseTemp, Close(0). Positions handed
// from one step to the next are valid only while the same file stays open.
// The destructor closes both files and gives up the semaphore.
class CRegistry {
public:
    // pszIniFile: path of the registry file, or null for
    // "/var/dozadive/registry.ini". A path longer than REG_FILE_PATH_MAX
    // makes every Open fail with ENAMETOOLONG.
    explicit CRegistry(char* pszIniFile);
    ~CRegistry();
    CRegistry(const CRegistry&) = delete;
    CRegistry& operator=(const CRegistry&) = delete;

    // Writers first take the semaphore (5000 ms; REG_SEM_TIMEOUT if not
    // obtained). A missing registry file is no error: the handle is then
    // open on an empty registry. On failure nothing is left open.
    ErrorType Open(Index regAccess);
    // Closes the registry file; fHoldOn non-zero keeps the semaphore.
    ErrorType Close(Flag fHoldOn);

    // Finds the section pszKey; *plfaRet: start of the line after it.
    // REG_NOT_FOUND when absent or no file.
    ErrorType LocateKey(char* pszKey, long* plfaRet);
    // Finds pszValue in the section starting at lfaKey; *plfaRet: just after
    // its "=". REG_NO_DATA when the next section (or no file) came first,
    // REG_NOT_FOUND at the end of the file.
    ErrorType LocateValue(long lfaKey, char* pszValue, long* plfaRet);
    // Reads the value at lfaValue into pszValueRet, at most cbValueMax
    // bytes, with a NUL behind the data when there is room (also after a
    // failed header). REG_NO_DATA for a malformed header or no file,
    // REG_END_OF_FILE when the file ends inside the value.
    ErrorType ReadValue(long lfaValue, Pointer pszValueRet, Index cbValueMax);

    // Creates or empties <name>.TMP for the new content.
    ErrorType OpenTemp();
    // Flushes and closes the temporary file if open; always 0.
    ErrorType CloseTemp();
    // Length of the registry file into *plfaRet (0 with no file).
    ErrorType LocateEOF(long* plfaRet);
    // The new content: the file with the value at lfaValue replaced. A
    // damaged old value (a header that does not parse, data cut short by the
    // line end or the end of the file) is replaced up to its line end, so
    // an update repairs it; every other byte stays.
    ErrorType ReplaceValue(long lfaValue, sdType sdData);
    // The new content: the file with pszValue first in the section at lfaKey.
    ErrorType AddValue(long lfaKey, char* pszValue, sdType sdData);
    // The new content: the file with section pszKey and its value appended.
    ErrorType AddKeyValue(char* pszKey, char* pszValue, sdType sdData);
    // Makes the temporary file, flushed and synced, the registry file; the
    // previous one becomes <name>.BAK (see CReplacement). 0 once the final
    // rename is done (a failed sync of the directory after it is not
    // reported: readers already see the new content). On any failure the
    // registry file keeps its previous content under its own name.
    // fLeaveOpen non-zero reopens for reading.
    ErrorType ReplaceRegistry(Flag fLeaveOpen);

private:
    ErrorType Read(Byte* pbDataRet);
    ErrorType ReadToDelimiter(Byte bDelim, char* pszDataRet, Index cbDataMax);
    ErrorType ReadValueHeader(ValueHeaderType* pHeaderRet);
    ErrorType ReadData(Byte* pbDataRet, Index cbData, Index bDataType);
    void CreateBackupName(char* pszBkup, const char* pszSufx, Flag fNoRoot);

    ErrorType Write(Byte bData);
    ErrorType WriteValue(Byte* pbData, Index cbData);
    ErrorType CopyData(FILE* hfTo, long lfaStart, Index cbCopy);

    // Our own helpers.
    typedef std::unique_ptr<char, FreeDeleter> StreamBuffer;
    ErrorType TakeSemaphore(char* pszSem);
    ErrorType SkipLine();
    ErrorType SkipToSectionLine();
    ErrorType LocateValueEnd(long lfaValue, long* plfaRet);
    void AttachBuffer(FILE* hf, StreamBuffer* pBuffer);
    ErrorType FinishTemp();
    ErrorType SyncDirectory();

    FILE* hfReg;
    FILE* hfTemp;
    char szSpec[128];
    Index access;
    int hSemReg;
    Flag fSpecTooLong;           // the path given did not fit szSpec
    StreamBuffer pchRegBuffer;   // stream buffers of hfReg and hfTemp, larger
    StreamBuffer pchTempBuffer;  // than stdio's own, so that a scan makes few
                                 // system calls; freed after their stream
};

// The two key-path entries carry plain, undecorated names: the other
// management products on these servers declare and call them as C functions.
extern "C" {

// Reads the value named by pszFullKey ("KEY\PATH=ValueName") into pData,
// at most sDataMax bytes, with a NUL behind the data when there is room.
// 0 on success; 2 (ENOENT) or 61 (ENODATA) when the key or value is missing;
// 0xFFFFFFFF when the file ends inside the value; ENAMETOOLONG for a key
// path over 79 characters; otherwise a system error. Only a successful
// lookup touches pData.
ErrorType GetRegData(char* pszFullKey, Pointer pData, Index sDataMax);

// Stores sData bytes from pData under pszFullKey, replacing the registry
// file whole. 0 on success, otherwise a system error number or 0xFFFFFFFF
// (another writer held the semaphore for the whole 5000 ms). A damaged old
// value is replaced up to its line end. Refused before any file is touched:
// ENAMETOOLONG for a key path over 79 characters; EINVAL for a key path that
// is empty or holds "]", CR or LF, and for a value name that is empty, over
// 127 bytes, holds "=", CR or LF, or begins with "[".
ErrorType SetRegData(char* pszFullKey, Pointer pData, Quad sData);

}  // extern "C"

// The same on the registry file pszIniFile (null: the default path), for
// tools and tests that keep a registry elsewhere.
ErrorType GetRegDataFrom(char* pszIniFile, char* pszFullKey, Pointer pData, Index sDataMax);
ErrorType SetRegDataIn(char* pszIniFile, char* pszFullKey, Pointer pData, Quad sData);

#endif
