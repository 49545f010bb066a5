#include "registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fileops.h"
#include "odasem.h"
#include "replacement.h"

const char grgbHex[17] = "0123456789ABCDEF";

namespace {

const char kDefaultRegistry[] = "/var/dozadive/registry.ini";
constexpr Index kNoLimit = 0xFFFFFFFFu;
constexpr Index kCopyBlock = 4096;
constexpr Dword kWriterWaitMs = 5000;
constexpr std::size_t kStreamBuffer = 64 * 1024;

// The scans pass over most bytes without looking at more than one of them:
// they search the stream's buffer for the next delimiter instead of taking
// the bytes one by one. glibc exposes the buffer's bounds in FILE (its
// getc_unlocked macro reads them the same way); elsewhere the scans fall
// back to single bytes. This reach into the stream is kept because plain
// getc_unlocked loops miss the store's target: a get of the last value of
// 10,000 sections took 16 to 20 times its floor (reading the file once)
// that way, against 4.5 to 6 times with the buffer searched (target: at most
// 10 times; registry benchmark, ext4).
#ifdef __GLIBC__
std::size_t BufferedCount(FILE* hf) { return static_cast<std::size_t>(hf->_IO_read_end - hf->_IO_read_ptr); }
const char* BufferedBytes(FILE* hf) { return hf->_IO_read_ptr; }
void Consume(FILE* hf, std::size_t cb) { hf->_IO_read_ptr += cb; }
#else
std::size_t BufferedCount(FILE*) { return 0; }
const char* BufferedBytes(FILE*) { return nullptr; }
void Consume(FILE*, std::size_t) {}
#endif

// Rounds of taking the writers' semaphore when another writer replaced
// the semaphore file between our open and our lock.
constexpr int kSemaphoreRounds = 3;

// errno after a call that reported failure; a failure that left no error
// number (a short read at the end of the file, a stream already in error)
// still has to be reported as one.
ErrorType LastError() { return errno != 0 ? static_cast<ErrorType>(errno) : static_cast<ErrorType>(EIO); }

// The lookups' private readers report the end of the file as
// REG_END_OF_FILE; to their callers it means "not there".
ErrorType EndMeansNotFound(ErrorType result) { return result == REG_END_OF_FILE ? REG_NOT_FOUND : result; }

// The count field is read the way the servers' 32-bit strtol reads it,
// whatever the width of long on the machine running this.
Index ParseCount(const char* psz) {
    long long n = std::strtoll(psz, nullptr, 10);
    if (n > INT32_MAX) n = INT32_MAX;
    if (n < INT32_MIN) n = INT32_MIN;
    return static_cast<Index>(static_cast<std::int32_t>(n));
}

bool HasAny(const char* psz, const char* pszBad) { return std::strpbrk(psz, pszBad) != nullptr; }

}  // namespace

Byte EncodeDigit(Byte bData) {
    if (bData >= '0' && bData <= '9') return static_cast<Byte>(bData - '0');
    if (bData >= 'A' && bData <= 'F') return static_cast<Byte>(bData - 'A' + 10);
    return 0;
}

Flag DataIsBinary(Byte* pbData, Index cbData) {
    if (cbData == 0) return 1;
    Index i = 0;
    while (i < cbData && pbData[i] >= 0x20 && pbData[i] <= 0x7E) ++i;
    if (i == cbData) return 0;
    return (i == cbData - 1 && pbData[i] == 0x00) ? 0 : 1;
}

Index ParseRegKey(char* pszKeyValue, char* pszKeyRet, char** ppszValueRet) {
    Index cbKey = static_cast<Index>(std::strcspn(pszKeyValue, "="));
    if (pszKeyRet) {
        std::memcpy(pszKeyRet, pszKeyValue, cbKey);
        pszKeyRet[cbKey] = '\0';
    }
    if (ppszValueRet) *ppszValueRet = pszKeyValue + cbKey + (pszKeyValue[cbKey] == '=' ? 1 : 0);
    return cbKey;
}

// ---------------------------------------------------------------- handle

CRegistry::CRegistry(char* pszIniFile)
    : hfReg(nullptr),
      hfTemp(nullptr),
      szSpec{},
      access(0),
      hSemReg(0),
      fSpecTooLong(0),
      pchRegBuffer(),
      pchTempBuffer() {
    const char* pszPath = pszIniFile ? pszIniFile : kDefaultRegistry;
    std::size_t cb = std::strlen(pszPath);
    if (cb > REG_FILE_PATH_MAX) {
        fSpecTooLong = 1;
        return;
    }
    std::memcpy(szSpec, pszPath, cb + 1);
}

CRegistry::~CRegistry() {
    CloseTemp();
    Close(0);
}

ErrorType CRegistry::Open(Index regAccess) {
    if (fSpecTooLong) return ENAMETOOLONG;
    ErrorType result = 0;
    if (regAccess == REG_ACCESS_WRITE && hSemReg == 0) {
        char szBase[256];
        char szSem[128];
        CreateBackupName(szBase, "_SEM", 1);
        int cch = std::snprintf(szSem, sizeof szSem, "/tmp/%s", szBase);
        if (cch < 0 || static_cast<std::size_t>(cch) >= sizeof szSem) result = ENAMETOOLONG;
        if (result == 0) result = TakeSemaphore(szSem);
    }
    if (result == 0) {
        if (hfReg) {
            std::fclose(hfReg);
            hfReg = nullptr;
        }
        pchRegBuffer.reset();
        errno = 0;
        hfReg = std::fopen(szSpec, "rbe");
        if (hfReg) AttachBuffer(hfReg, &pchRegBuffer);
        if (hfReg || errno == ENOENT)
            access = regAccess;
        else
            result = LastError();
    }
    if (result != 0) Close(0);
    return result;
}

// A writer that removed a foreign semaphore file may have judged it a moment
// before another writer put a fresh one in its place, and then removed that
// one: the lock counts only while the name still leads to the locked file.
ErrorType CRegistry::TakeSemaphore(char* pszSem) {
    ErrorType result = 0;
    for (int nRound = 0; nRound < kSemaphoreRounds; ++nRound) {
        result = OdaAccessSemaphore(pszSem, &hSemReg);
        if (result != 0) {
            hSemReg = 0;
            return result;
        }
        result = OdaAcquireSemaphore(hSemReg, kWriterWaitMs);
        if (result != 0) return result;  // Close(0) gives up the handle
        struct stat stHeld;
        struct stat stNamed;
        if (fstat(hSemReg - 1, &stHeld) == 0 && lstat(pszSem, &stNamed) == 0 && stHeld.st_dev == stNamed.st_dev &&
            stHeld.st_ino == stNamed.st_ino)
            return 0;
        OdaReleaseSemaphore(hSemReg);
        OdaEndSemaphoreAccess(hSemReg);
        hSemReg = 0;
        result = REG_SEM_TIMEOUT;
    }
    return result;
}

ErrorType CRegistry::Close(Flag fHoldOn) {
    if (hfReg) {
        std::fclose(hfReg);
        hfReg = nullptr;
        access = 0;
    }
    pchRegBuffer.reset();
    if (hSemReg != 0 && !fHoldOn) {
        OdaReleaseSemaphore(hSemReg);
        OdaEndSemaphoreAccess(hSemReg);
        hSemReg = 0;
    }
    return 0;
}

void CRegistry::CreateBackupName(char* pszBkup, const char* pszSufx, Flag fNoRoot) {
    std::size_t ibStart = 0;
    if (fNoRoot) {
        const char* pszSlash = std::strrchr(szSpec, '/');
        if (pszSlash) ibStart = static_cast<std::size_t>(pszSlash - szSpec) + 1;
    }
    std::strcpy(pszBkup, szSpec + ibStart);
    char* pszDot = std::strrchr(pszBkup, '.');
    if (pszDot && pszDot != pszBkup)
        std::strcpy(pszDot, pszSufx);
    else
        std::strcat(pszBkup, pszSufx);
}

// ---------------------------------------------------------------- reading

ErrorType CRegistry::Read(Byte* pbDataRet) {
    int ch = getc_unlocked(hfReg);
    if (ch == EOF) {
        if (std::ferror(hfReg)) return LastError();
        return REG_END_OF_FILE;
    }
    if (pbDataRet) *pbDataRet = static_cast<Byte>(ch);
    return 0;
}

// Passes over everything up to and including the next LF.
ErrorType CRegistry::SkipLine() { return ReadToDelimiter('\n', nullptr, kNoLimit); }

ErrorType CRegistry::ReadToDelimiter(Byte bDelim, char* pszDataRet, Index cbDataMax) {
    if (cbDataMax == 0 || bDelim == 0) {
        if (pszDataRet) pszDataRet[0] = '\0';
        return 0;
    }
    Index cbRead = 0;
    for (;;) {
        std::size_t cbBuffered = BufferedCount(hfReg);
        if (cbBuffered == 0) {
            // Also refills the stream's buffer.
            Byte b = 0;
            ErrorType result = Read(&b);
            if (result != 0) return result;
            if (pszDataRet) pszDataRet[cbRead] = static_cast<char>(b);
            ++cbRead;
            if (b == bDelim || cbRead == cbDataMax) break;
            continue;
        }
        std::size_t cbTake = cbDataMax - cbRead;
        if (cbTake > cbBuffered) cbTake = cbBuffered;
        const char* pch = BufferedBytes(hfReg);
        const char* pchDelim = static_cast<const char*>(std::memchr(pch, bDelim, cbTake));
        std::size_t cb = pchDelim ? static_cast<std::size_t>(pchDelim - pch) + 1 : cbTake;
        if (pszDataRet) std::memcpy(pszDataRet + cbRead, pch, cb);
        Consume(hfReg, cb);
        cbRead += static_cast<Index>(cb);
        if (pchDelim || cbRead == cbDataMax) break;
    }
    if (pszDataRet) pszDataRet[cbRead - 1] = '\0';
    return 0;
}

// From the start of a line, passes over every line that does not begin with
// "[" and over the "[" of the next one that does. Lines begin after each LF,
// so this is the search for the next "[" that follows an LF.
ErrorType CRegistry::SkipToSectionLine() {
    bool fLineStart = true;
    for (;;) {
        std::size_t cbBuffered = BufferedCount(hfReg);
        if (cbBuffered == 0) {
            Byte b = 0;
            ErrorType result = Read(&b);
            if (result != 0) return result;
            if (fLineStart && b == '[') return 0;
            fLineStart = b == '\n';
            continue;
        }
        const char* pch = BufferedBytes(hfReg);
        const char* pchEnd = pch + cbBuffered;
        if (fLineStart && *pch == '[') {
            Consume(hfReg, 1);
            return 0;
        }
        for (const char* pchAt = pch + 1;; ++pchAt) {
            pchAt = static_cast<const char*>(std::memchr(pchAt, '[', static_cast<std::size_t>(pchEnd - pchAt)));
            if (!pchAt) {
                fLineStart = pchEnd[-1] == '\n';
                Consume(hfReg, cbBuffered);
                break;
            }
            if (pchAt[-1] == '\n') {
                Consume(hfReg, static_cast<std::size_t>(pchAt - pch) + 1);
                return 0;
            }
            if (pchAt + 1 == pchEnd) {
                fLineStart = false;
                Consume(hfReg, cbBuffered);
                break;
            }
        }
    }
}

ErrorType CRegistry::LocateKey(char* pszKey, long* plfaRet) {
    if (!hfReg) return REG_NOT_FOUND;
    if (std::fseek(hfReg, 0, SEEK_SET) != 0) return LastError();
    char szName[128];
    for (;;) {
        ErrorType result = SkipToSectionLine();
        if (result != 0) return EndMeansNotFound(result);
        result = ReadToDelimiter(']', szName, sizeof szName);
        if (result != 0) return EndMeansNotFound(result);
        bool fMatch = std::strcmp(szName, pszKey) == 0;
        // A section line at the very end of the file, without a line end,
        // still counts; a read error does not, or the caller would take a
        // position in the middle of the line for the start of the section.
        result = SkipLine();
        if (result != 0 && result != REG_END_OF_FILE) return result;
        if (fMatch) {
            long lfa = std::ftell(hfReg);
            if (lfa < 0) return LastError();
            if (plfaRet) *plfaRet = lfa;
            return 0;
        }
    }
}

ErrorType CRegistry::LocateValue(long lfaKey, char* pszValue, long* plfaRet) {
    if (!hfReg) return REG_NO_DATA;
    if (std::fseek(hfReg, lfaKey, SEEK_SET) != 0) return LastError();
    char szName[128];
    for (;;) {
        Byte b = 0;
        ErrorType result = Read(&b);
        if (result != 0) return EndMeansNotFound(result);
        if (b == '[') return REG_NO_DATA;
        if (b == '\r' || b == '\n') continue;
        szName[0] = static_cast<char>(b);
        result = ReadToDelimiter('=', szName + 1, 127);
        if (result != 0) return EndMeansNotFound(result);
        if (std::strcmp(szName, pszValue) == 0) {
            long lfa = std::ftell(hfReg);
            if (lfa < 0) return LastError();
            if (plfaRet) *plfaRet = lfa;
            return 0;
        }
        result = SkipLine();
        if (result != 0) return EndMeansNotFound(result);
    }
}

ErrorType CRegistry::ReadValueHeader(ValueHeaderType* pHeaderRet) {
    Byte bType = 0;
    ErrorType result = Read(&bType);
    if (result != 0) return result;
    Byte bOpen = 0;
    result = Read(&bOpen);
    if (result != 0) return result;
    if (bOpen != '(') return REG_NO_DATA;
    char szCount[20];
    result = ReadToDelimiter(')', szCount, sizeof szCount);
    if (result != 0) return result;
    if (pHeaderRet) {
        pHeaderRet->bDataType = static_cast<char>(bType);
        pHeaderRet->cbData = ParseCount(szCount);
    }
    return 0;
}

ErrorType CRegistry::ReadData(Byte* pbDataRet, Index cbData, Index bDataType) {
    const bool fBinary = bDataType == static_cast<Byte>(REG_TYPE_BINARY);
    for (Index ib = 0; ib < cbData; ++ib) {
        Byte bHigh = 0;
        ErrorType result = Read(&bHigh);
        if (result != 0) return result;
        Byte bData = bHigh;
        if (fBinary) {
            Byte bLow = 0;
            result = Read(&bLow);
            if (result != 0) return result;
            bData = static_cast<Byte>((EncodeDigit(bHigh) << 4) | EncodeDigit(bLow));
        }
        if (pbDataRet) pbDataRet[ib] = bData;
    }
    return 0;
}

ErrorType CRegistry::ReadValue(long lfaValue, Pointer pszValueRet, Index cbValueMax) {
    ValueHeaderType header = {0, 0};
    if (!hfReg) return REG_NO_DATA;
    Byte* pbRet = static_cast<Byte*>(pszValueRet);
    ErrorType result = 0;
    if (std::fseek(hfReg, lfaValue, SEEK_SET) != 0) result = LastError();
    if (result == 0) result = ReadValueHeader(&header);
    Index cbData = header.cbData;
    if (cbData > cbValueMax) cbData = cbValueMax;
    if (result == 0) result = ReadData(pbRet, cbData, static_cast<Byte>(header.bDataType));
    SkipLine();
    if (pbRet && cbData < cbValueMax) pbRet[cbData] = 0;
    return result;
}

// ---------------------------------------------------------------- writing

ErrorType CRegistry::OpenTemp() {
    if (fSpecTooLong) return ENAMETOOLONG;
    char szTemp[256];
    CreateBackupName(szTemp, ".TMP", 0);
    CloseTemp();
    errno = 0;
    hfTemp = std::fopen(szTemp, "wbe");
    if (!hfTemp) return LastError();
    AttachBuffer(hfTemp, &pchTempBuffer);
    return 0;
}

void CRegistry::AttachBuffer(FILE* hf, StreamBuffer* pBuffer) {
    pBuffer->reset(static_cast<char*>(std::malloc(kStreamBuffer)));
    // Without it the stream keeps its own, smaller buffer.
    if (*pBuffer && std::setvbuf(hf, pBuffer->get(), _IOFBF, kStreamBuffer) != 0) pBuffer->reset();
}

ErrorType CRegistry::CloseTemp() {
    if (hfTemp) {
        std::fflush(hfTemp);
        std::fclose(hfTemp);
        hfTemp = nullptr;
    }
    pchTempBuffer.reset();
    return 0;
}

ErrorType CRegistry::Write(Byte bData) {
    errno = 0;
    return std::fputc(bData, hfTemp) == EOF ? LastError() : 0;
}

ErrorType CRegistry::LocateEOF(long* plfaRet) {
    if (!hfReg) {
        if (plfaRet) *plfaRet = 0;
        return 0;
    }
    if (std::fseek(hfReg, 0, SEEK_END) != 0) return LastError();
    long lfa = std::ftell(hfReg);
    if (lfa < 0) return LastError();
    if (plfaRet) *plfaRet = lfa;
    return 0;
}

ErrorType CRegistry::WriteValue(Byte* pbData, Index cbData) {
    const Flag fBinary = DataIsBinary(pbData, cbData);
    Index cbCount = cbData;
    if (!fBinary && pbData[cbData - 1] == 0x00) --cbCount;
    ErrorType result = 0;
    errno = 0;
    int cch = std::fprintf(hfTemp, "%c(%" PRIu32 ")", fBinary ? REG_TYPE_BINARY : REG_TYPE_TEXT, cbCount);
    if (cch <= 3) result = LastError();
    if (result == 0 && fBinary) {
        for (Index ib = 0; ib < cbCount && result == 0; ++ib) {
            result = Write(static_cast<Byte>(grgbHex[pbData[ib] >> 4]));
            if (result == 0) result = Write(static_cast<Byte>(grgbHex[pbData[ib] & 0x0F]));
        }
    } else if (result == 0 && cbCount > 0) {
        errno = 0;
        if (std::fwrite(pbData, 1, cbCount, hfTemp) != cbCount) result = LastError();
    }
    errno = 0;
    if (std::fflush(hfTemp) != 0 && result == 0) result = LastError();
    return result;
}

ErrorType CRegistry::CopyData(FILE* hfTo, long lfaStart, Index cbCopy) {
    if (!hfReg) return 0;
    std::unique_ptr<Byte, FreeDeleter> pbBuffer(static_cast<Byte*>(std::malloc(kCopyBlock)));
    if (!pbBuffer) return ENOMEM;
    ErrorType result = 0;
    if (std::fseek(hfReg, lfaStart, SEEK_SET) != 0) result = LastError();
    Index cbDone = 0;
    while (result == 0 && cbDone < cbCopy) {
        Index cbWant = cbCopy - cbDone < kCopyBlock ? cbCopy - cbDone : kCopyBlock;
        errno = 0;
        std::size_t cbGot = std::fread(pbBuffer.get(), 1, cbWant, hfReg);
        if (cbGot < cbWant) {
            // Without an error this is a file shorter than the lookups saw:
            // still a failed copy, never a silently short one.
            result = std::ferror(hfReg) ? LastError() : static_cast<ErrorType>(EIO);
            break;
        }
        errno = 0;
        if (std::fwrite(pbBuffer.get(), 1, cbGot, hfTo) < cbGot) {
            result = LastError();
            break;
        }
        cbDone += cbWant;
    }
    errno = 0;
    if (std::fflush(hfTemp) != 0 && result == 0) result = LastError();
    return result;
}

ErrorType CRegistry::ReplaceValue(long lfaValue, sdType sdData) {
    ErrorType result = CopyData(hfTemp, 0, static_cast<Index>(lfaValue));
    if (result == 0) result = WriteValue(sdData.pb, sdData.cb);
    long lfaNext = 0;
    if (result == 0) result = LocateValueEnd(lfaValue, &lfaNext);
    long lfaEOF = 0;
    if (result == 0) result = LocateEOF(&lfaEOF);
    if (result == 0 && lfaEOF > lfaNext) result = CopyData(hfTemp, lfaNext, static_cast<Index>(lfaEOF - lfaNext));
    return result;
}

// Where the old header and data at lfaValue end, so that what follows them
// on the line (normally CR LF) is kept. A value whose header does not parse,
// or whose line or file ends before its data does, is damaged: it runs up to
// its line end (the CR LF or LF, which stay) or the end of the file, so that
// the update repairs that line and leaves the next one alone.
ErrorType CRegistry::LocateValueEnd(long lfaValue, long* plfaRet) {
    ValueHeaderType header = {0, 0};
    if (std::fseek(hfReg, lfaValue, SEEK_SET) != 0) return LastError();
    ErrorType result = ReadValueHeader(&header);
    // A header that does not parse, or the end of the file inside it, is
    // damage; a read error is not.
    if (result != 0 && result != REG_NO_DATA && result != REG_END_OF_FILE) return result;
    if (result == 0) {
        long lfaData = std::ftell(hfReg);
        if (lfaData < 0) return LastError();
        // The header itself may run across a line end ("c(1" CR LF ...).
        char achHeader[32];
        std::size_t cbHeader = static_cast<std::size_t>(lfaData - lfaValue);
        if (cbHeader > sizeof achHeader || std::fseek(hfReg, lfaValue, SEEK_SET) != 0 ||
            std::fread(achHeader, 1, cbHeader, hfReg) != cbHeader)
            return LastError();
        bool fDamaged = std::memchr(achHeader, '\n', cbHeader) != nullptr;
        std::uint64_t cbOnDisk = header.bDataType == REG_TYPE_BINARY ? 2ull * header.cbData : header.cbData;
        for (std::uint64_t ib = 0; !fDamaged && ib < cbOnDisk; ++ib) {
            int ch = getc_unlocked(hfReg);
            if (ch == EOF && std::ferror(hfReg)) return LastError();
            fDamaged = ch == EOF || ch == '\n';
        }
        if (!fDamaged) {
            long lfa = std::ftell(hfReg);
            if (lfa < 0) return LastError();
            *plfaRet = lfa;
            return 0;
        }
    }
    if (std::fseek(hfReg, lfaValue, SEEK_SET) != 0) return LastError();
    result = SkipLine();
    if (result != 0 && result != REG_END_OF_FILE) return result;
    long lfaEnd = std::ftell(hfReg);
    if (lfaEnd < 0) return LastError();
    if (result == 0) {
        // Stop before the LF and a CR right before it.
        --lfaEnd;
        if (lfaEnd > lfaValue) {
            if (std::fseek(hfReg, lfaEnd - 1, SEEK_SET) != 0) return LastError();
            Byte b = 0;
            result = Read(&b);
            if (result != 0) return result;
            if (b == '\r') --lfaEnd;
        }
    }
    *plfaRet = lfaEnd;
    return 0;
}

ErrorType CRegistry::AddValue(long lfaKey, char* pszValue, sdType sdData) {
    ErrorType result = CopyData(hfTemp, 0, static_cast<Index>(lfaKey));
    // A section line that ends the file without a line end would otherwise
    // get the value glued onto it, where no reader ever finds it.
    if (result == 0 && hfReg && lfaKey > 0) {
        Byte bLast = 0;
        if (std::fseek(hfReg, lfaKey - 1, SEEK_SET) != 0) result = LastError();
        if (result == 0) result = Read(&bLast);
        if (result == 0 && bLast != '\n') result = Write('\r');
        if (result == 0 && bLast != '\n') result = Write('\n');
    }
    if (result == 0) {
        errno = 0;
        int cch = std::fprintf(hfTemp, "%s=", pszValue);
        if (cch <= 1) result = LastError();
    }
    if (result == 0) result = WriteValue(sdData.pb, sdData.cb);
    if (result == 0) result = Write('\r');
    if (result == 0) result = Write('\n');
    long lfaEOF = 0;
    if (result == 0) result = LocateEOF(&lfaEOF);
    if (result == 0 && lfaEOF > lfaKey) result = CopyData(hfTemp, lfaKey, static_cast<Index>(lfaEOF - lfaKey));
    return result;
}

ErrorType CRegistry::AddKeyValue(char* pszKey, char* pszValue, sdType sdData) {
    long lfaEOF = 0;
    ErrorType result = LocateEOF(&lfaEOF);
    if (result == 0) result = CopyData(hfTemp, 0, static_cast<Index>(lfaEOF));
    if (result == 0) {
        errno = 0;
        int cch = std::fprintf(hfTemp, "\r\n[%s]\r\n%s=", pszKey, pszValue);
        if (cch <= 7) result = LastError();
    }
    if (result == 0) result = WriteValue(sdData.pb, sdData.cb);
    if (result == 0) result = Write('\r');
    if (result == 0) result = Write('\n');
    errno = 0;
    if (std::fflush(hfTemp) != 0 && result == 0) result = LastError();
    return result;
}

// Flushes, syncs and closes the temporary file: a crash after the rename
// must find the new content on disk, never a short or empty file.
ErrorType CRegistry::FinishTemp() {
    if (!hfTemp) return 0;
    ErrorType result = 0;
    errno = 0;
    if (std::fflush(hfTemp) != 0) result = LastError();
    errno = 0;
    if (result == 0 && gpFileOps->pfnFsync(fileno(hfTemp)) != 0) result = LastError();
    errno = 0;
    if (std::fclose(hfTemp) != 0 && result == 0) result = LastError();
    hfTemp = nullptr;
    pchTempBuffer.reset();
    return result;
}

// Makes the renames themselves durable.
ErrorType CRegistry::SyncDirectory() {
    char szDir[128];
    const char* pszSlash = std::strrchr(szSpec, '/');
    if (!pszSlash) {
        std::strcpy(szDir, ".");
    } else if (pszSlash == szSpec) {
        std::strcpy(szDir, "/");
    } else {
        std::size_t cb = static_cast<std::size_t>(pszSlash - szSpec);
        std::memcpy(szDir, szSpec, cb);
        szDir[cb] = '\0';
    }
    int fd = open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return LastError();
    errno = 0;
    ErrorType result = gpFileOps->pfnFsync(fd) == 0 ? 0 : LastError();
    close(fd);
    return result;
}

ErrorType CRegistry::ReplaceRegistry(Flag fLeaveOpen) {
    char szBackup[256];
    char szTemp[256];
    CreateBackupName(szBackup, ".BAK", 0);
    CreateBackupName(szTemp, ".TMP", 0);

    CReplacement replacement(szSpec, szTemp, szBackup);
    ErrorType result = FinishTemp();
    if (result == 0) {
        Close(1);
        result = replacement.Commit();
    }
    if (result != 0) {
        replacement.Rollback();
    } else {
        // Readers already see the new file, and the next update starts from
        // it; an error here would make a caller repeat an update that took
        // place. The temporary file was synced before the rename, so what
        // could be lost in a crash is the rename, not the content.
        (void)SyncDirectory();
    }
    if (fLeaveOpen) Open(access);
    return result;
}

// ---------------------------------------------------------------- entries

ErrorType GetRegDataFrom(char* pszIniFile, char* pszFullKey, Pointer pData, Index sDataMax) {
    if (!pszFullKey) return EINVAL;
    if (std::strcspn(pszFullKey, "=") > REG_KEY_PATH_MAX) return ENAMETOOLONG;
    char szKey[REG_KEY_PATH_MAX + 1];
    char* pszValue = nullptr;
    ParseRegKey(pszFullKey, szKey, &pszValue);

    CRegistry reg(pszIniFile);
    long lfaKey = 0;
    long lfaValue = 0;
    ErrorType result = reg.Open(REG_ACCESS_READ);
    if (result == 0) result = reg.LocateKey(szKey, &lfaKey);
    if (result == 0) result = reg.LocateValue(lfaKey, pszValue, &lfaValue);
    if (result == 0) result = reg.ReadValue(lfaValue, pData, sDataMax);
    reg.Close(0);
    return result;
}

ErrorType SetRegDataIn(char* pszIniFile, char* pszFullKey, Pointer pData, Quad sData) {
    if (!pszFullKey || (!pData && sData != 0)) return EINVAL;
    if (std::strcspn(pszFullKey, "=") > REG_KEY_PATH_MAX) return ENAMETOOLONG;
    char szKey[REG_KEY_PATH_MAX + 1];
    char* pszValue = nullptr;
    ParseRegKey(pszFullKey, szKey, &pszValue);
    // Names are written unescaped, so one that holds a line end, a "]" in a
    // key or a "=" in a value name could add lines or whole sections of the
    // caller's choosing, and would never be found again anyway.
    if (szKey[0] == '\0' || HasAny(szKey, "]\r\n")) return EINVAL;
    if (pszValue[0] == '\0' || pszValue[0] == '[' || std::strlen(pszValue) > REG_VALUE_NAME_MAX ||
        HasAny(pszValue, "=\r\n"))
        return EINVAL;

    sdType sdData = {static_cast<Byte*>(pData), sData};
    CRegistry reg(pszIniFile);
    ErrorType result = reg.Open(REG_ACCESS_WRITE);
    if (result == 0) result = reg.OpenTemp();
    if (result == 0) {
        long lfaKey = 0;
        result = reg.LocateKey(szKey, &lfaKey);
        // Only a key or value that is really missing is added: after a read
        // error the update would otherwise append a second section (or line)
        // that readers never reach, and report success.
        if (result == REG_NOT_FOUND) {
            result = reg.AddKeyValue(szKey, pszValue, sdData);
        } else if (result == 0) {
            long lfaValue = 0;
            result = reg.LocateValue(lfaKey, pszValue, &lfaValue);
            if (result == REG_NOT_FOUND || result == REG_NO_DATA)
                result = reg.AddValue(lfaKey, pszValue, sdData);
            else if (result == 0)
                result = reg.ReplaceValue(lfaValue, sdData);
        }
    }
    if (result == 0) result = reg.ReplaceRegistry(0);
    reg.CloseTemp();
    reg.Close(0);
    return result;
}

ErrorType GetRegData(char* pszFullKey, Pointer pData, Index sDataMax) {
    return GetRegDataFrom(nullptr, pszFullKey, pData, sDataMax);
}

ErrorType SetRegData(char* pszFullKey, Pointer pData, Quad sData) {
    return SetRegDataIn(nullptr, pszFullKey, pData, sData);
}
