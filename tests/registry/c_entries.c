/* A caller written in C, as the other management products on these servers
 * are: it declares the store's entries itself, by their plain names, and
 * links the static library with no C++ runtime behind it. Run in the
 * sandbox; exits 0 when a set, a get and the semaphore sequence work. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

uint32_t GetRegData(char* pszFullKey, void* pData, uint32_t sDataMax);
uint32_t SetRegData(char* pszFullKey, void* pData, uint32_t sData);
uint32_t OdaAccessSemaphore(char* pszSemName, int* phSemRet);
uint32_t OdaAcquireSemaphore(int hSemaphore, uint32_t nMiliseconds);
uint32_t OdaReleaseSemaphore(int hSemaphore);
uint32_t OdaEndSemaphoreAccess(int hSemaphore);

static int Fail(const char* what, uint32_t result) {
    fprintf(stderr, "c_entries: %s: %lu\n", what, (unsigned long)result);
    return 1;
}

int main(void) {
    char szKey[] = "SOFTWARE\\Norvane\\Quillon=SpuNum";
    unsigned char abSet[4] = {75, 0, 0, 0};
    unsigned char abGet[4] = {0, 0, 0, 0};
    char szSem[] = "/tmp/registry_SEM";
    const char kExpected[] = "\r\n[SOFTWARE\\Norvane\\Quillon]\r\nSpuNum=b(4)4B000000\r\n";
    char achFile[128];
    size_t cb;
    FILE* hf;
    int h = 0;
    uint32_t result;

    if ((result = SetRegData(szKey, abSet, 4)) != 0) return Fail("SetRegData", result);
    if ((result = GetRegData(szKey, abGet, 4)) != 0) return Fail("GetRegData", result);
    if (memcmp(abGet, abSet, 4) != 0) return Fail("value read back", abGet[0]);

    hf = fopen("/var/dozadive/registry.ini", "rb");
    if (hf == NULL) return Fail("registry file", 0);
    cb = fread(achFile, 1, sizeof achFile, hf);
    fclose(hf);
    if (cb != sizeof kExpected - 1 || memcmp(achFile, kExpected, cb) != 0) return Fail("registry bytes", (uint32_t)cb);

    if ((result = OdaAccessSemaphore(szSem, &h)) != 0) return Fail("OdaAccessSemaphore", result);
    if ((result = OdaAcquireSemaphore(h, 1000)) != 0) return Fail("OdaAcquireSemaphore", result);
    if ((result = OdaReleaseSemaphore(h)) != 0) return Fail("OdaReleaseSemaphore", result);
    if ((result = OdaEndSemaphoreAccess(h)) != 0) return Fail("OdaEndSemaphoreAccess", result);
    return 0;
}
