/*
 * Gives the registry tests their fixed paths, plain file access, and wrappers that call the store
 * with std::string arguments. A test normally runs ClearScratch first, which ends the program
 * outside the sandbox before anything is deleted. It then updates and reads through Set and Get,
 * or writes a file by hand, and compares bytes with ReadFile. No state is kept here between calls;
 * what tests share is on disk.
 */
#include "regtest.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace regtest {

const char kRegistry[] = "/var/dozadive/registry.ini";
const char kBackup[] = "/var/dozadive/registry.BAK";
const char kTemp[] = "/var/dozadive/registry.TMP";
const char kSemaphore[] = "/tmp/registry_SEM";

// A missing file gives an empty string, the same as an empty file; use Exists to tell them apart.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// lstat looks at the name itself, so a symbolic link counts even if its target is missing.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void ClearScratch() {
    // Only the sandbox's own /var/dozadive is emptied, and in /tmp only the
    // names these tests use.
    RequireSandbox();
    if (DIR* dir = opendir("/var/dozadive")) {
        while (struct dirent* e = readdir(dir)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            std::string path = std::string("/var/dozadive/") + e->d_name;
            // unlink fails on a directory, so rmdir gets the second try; a directory that is not
            // empty aborts the run.
            if (unlink(path.c_str()) != 0 && rmdir(path.c_str()) != 0) std::abort();
        }
        closedir(dir);
    }
    for (const char* psz : {kSemaphore, "/tmp/test_SEM", "/tmp/link_SEM"}) unlink(psz);
}

ErrorType Set(const std::string& fullKey, const std::string& data) {
    std::vector<char> key(fullKey.begin(), fullKey.end());
    key.push_back('\0');
    std::vector<Byte> bytes(data.begin(), data.end());
    bytes.push_back(0);  // never part of the data; keeps .data() valid when empty
    return SetRegData(key.data(), bytes.data(), static_cast<Quad>(data.size()));
}

// The 16 extra bytes are a guard: for sDataMax 4, bytes 4 to 19 must still be 0xEE afterwards.
// pOut receives the whole buffer even when the call fails, so tests can see which bytes were left
// alone.
ErrorType Get(const std::string& fullKey, std::string* pOut, Index sDataMax) {
    std::vector<char> key(fullKey.begin(), fullKey.end());
    key.push_back('\0');
    std::vector<Byte> buffer(sDataMax + 16, 0xEE);
    ErrorType result = GetRegData(key.data(), buffer.data(), sDataMax);
    for (std::size_t i = sDataMax; i < buffer.size(); ++i)
        if (buffer[i] != 0xEE) std::abort();  // wrote past the buffer it was given
    if (pOut) pOut->assign(buffer.begin(), buffer.begin() + sDataMax);
    return result;
}

// Lowest byte first, whatever the host's order: 75 gives 4B 00 00 00.
std::string IntBytes(std::uint32_t n) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return s;
}

static bool IsMountPoint(const char* pszPath) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string f[5];
        for (auto& x : f) fields >> x;
        // The fifth field of a mountinfo line is the mount point.
        if (f[4] == pszPath) return true;
    }
    return false;
}

void RequireSandbox() {
    // The sandbox binds scratch directories over both; on the host neither is
    // a mount point of its own.
    if (!IsMountPoint("/var/dozadive") || !IsMountPoint("/tmp")) {
        std::fprintf(stderr, "run this test through tests/support/sandbox: it uses the fixed paths\n");
        std::exit(2);
    }
}

}  // namespace regtest
