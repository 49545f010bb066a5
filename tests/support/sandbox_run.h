// Runs the real built programs in the test sandbox (tests/support/sandbox),
// where the system's fixed paths are scratch files of one Scratch root.
#ifndef VANTIX_TESTS_SANDBOX_RUN_H
#define VANTIX_TESTS_SANDBOX_RUN_H

#include <string>
#include <vector>

#include "escape.h"  // callers print RunResult outputs with it

namespace vantix_test {

// A scratch root: var/ stands at /var/dozadive, etc/ at /usr/dozadive/etc and
// tmp/ at /tmp inside the sandbox. Removed with everything in it on
// destruction.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }

    // Whole-file helpers on paths relative to the root ("var/registry.ini").
    void Write(const std::string& rel, const std::string& bytes) const;
    std::string Read(const std::string& rel) const;  // "" when missing
    bool Exists(const std::string& rel) const;
    void Remove(const std::string& rel) const;

private:
    std::string root_;
};

struct SandboxOptions {
    bool var = true;  // false: no /var/dozadive
    bool etc = true;  // false: no /usr/dozadive/etc
    std::string mem;  // image file to stand at /dev/mem; "" for none
    // Files to stand at /sys/firmware/dmi/tables/smbios_entry_point and
    // .../DMI, the kernel's copy of the firmware tables; "" for none.
    std::string smbios_entry;
    std::string smbios_table;
    std::string stdin_data;
};

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal
};

// Runs argv (argv[0] an absolute path) in the sandbox on `scratch`.
RunResult RunInSandbox(const Scratch& scratch, const std::vector<std::string>& argv,
                       const SandboxOptions& options = {});

}  // namespace vantix_test

#endif
