// A registry file of the fuzzer's own, in its working directory, named after
// the process so that parallel runs never share one. Its companions (.TMP,
// .BAK and the writers' semaphore in /tmp) go when the process ends.
#ifndef VANTIX_FUZZ_REGISTRY_FILE_H
#define VANTIX_FUZZ_REGISTRY_FILE_H

#include <unistd.h>
#include <cstdio>
#include <string>

class FuzzRegistryFile {
public:
    FuzzRegistryFile() {
        std::string base = "fuzzreg-" + std::to_string(getpid());
        path_ = base + ".ini";
        companions_[0] = base + ".TMP";
        companions_[1] = base + ".BAK";
        companions_[2] = "/tmp/" + base + "_SEM";
    }
    ~FuzzRegistryFile() {
        std::remove(path_.c_str());
        for (auto& c : companions_) std::remove(c.c_str());
    }
    char* path() { return &path_[0]; }
    bool Write(const unsigned char* data, std::size_t size) {
        FILE* f = std::fopen(path_.c_str(), "wbe");
        if (!f) return false;
        bool ok = std::fwrite(data, 1, size, f) == size;
        return std::fclose(f) == 0 && ok;
    }

private:
    std::string path_;
    std::string companions_[3];
};

#endif
