// One bmcquery run in the sandbox: its standard output, its standard error
// and its exit status.
#ifndef VANTIX_TESTS_BMCQUERY_RUN_H
#define VANTIX_TESTS_BMCQUERY_RUN_H

#include <cstdlib>
#include <string>

#include "daemon_fixture.h"
#include "vantix_test_paths.h"

struct Ran {
    std::string out, err;
    int exit = -1;
};

inline Ran BmcqueryRun(const std::string& args) {
    Ran r;
    r.out = bb::Shell(std::string(BMCQUERY_BIN) + " " + args + " 2>/tmp/bmcquery.err; echo \"exit=$?\"");
    const size_t at = r.out.rfind("exit=");
    if (at != std::string::npos) {
        r.exit = static_cast<int>(std::strtol(r.out.c_str() + at + 5, nullptr, 10));
        r.out.erase(at);
    }
    r.err = bb::ReadFile("/tmp/bmcquery.err");
    return r;
}

#endif
