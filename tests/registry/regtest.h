// Helpers of the registry store's tests. The test binaries run inside the
// sandbox (tests/support/sandbox), where /var/dozadive and /tmp are scratch
// directories of their own, so the store's fixed paths are safe to use.
#ifndef VANTIX_TESTS_REGTEST_H
#define VANTIX_TESTS_REGTEST_H

#include <string>
#include <vector>

#include "registry.h"

namespace regtest {

extern const char kRegistry[];   // /var/dozadive/registry.ini
extern const char kBackup[];     // /var/dozadive/registry.BAK
extern const char kTemp[];       // /var/dozadive/registry.TMP
extern const char kSemaphore[];  // /tmp/registry_SEM

std::string ReadFile(const std::string& path);  // "" when missing
void WriteFile(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);
// Empties /var/dozadive and /tmp of everything the store may leave there.
void ClearScratch();

// The key-path entries on std::strings; Get returns the result and fills
// *pOut with the sDataMax bytes of the buffer after the call (prefilled with
// 0xEE so that untouched bytes show).
ErrorType Set(const std::string& fullKey, const std::string& data);
ErrorType Get(const std::string& fullKey, std::string* pOut, Index sDataMax = 1024);

// Bytes of a little-endian 32-bit integer, the way callers store integers.
std::string IntBytes(std::uint32_t n);

// Refuses to run outside the sandbox, where the fixed paths are the host's.
void RequireSandbox();

}  // namespace regtest

#endif
