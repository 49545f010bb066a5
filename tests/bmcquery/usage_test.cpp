// bmcquery's command line, checked before it asks the service anything.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "vantix_test_paths.h"

namespace {

// bmcquery's command line, before it asks anything: each command's row
// gives its arguments, and the usage text lists every row.
TEST(Bmcquery, UsageErrorsNameTheirCauseAndTheUsageListsEveryCommand) {
    struct Case {
        const char* args;
        int exit;
        const char* message;  // first line on standard error
    } cases[] = {
        {"", 2, "bmcquery: no command given"},
        {"frobnicate", 2, "bmcquery: unknown command frobnicate"},
        {"info 1", 2, "bmcquery: wrong number of arguments for info"},
        {"reading 0", 2, "bmcquery: wrong number of arguments for reading"},
        {"package x", 2, "bmcquery: package index must be a number"},
        {"sdr 0 -1", 2, "bmcquery: unknown option -1"},
        {"sdr 0 s", 2, "bmcquery: sensor index must be a number"},
        {"--timeout 0 info", 2, "bmcquery: --timeout 0 leaves the service no time to answer; give at least 1 ms"},
        {"metrics --output /tmp/x", 2, "bmcquery: unknown option --output"},
        {"sel --last 0", 2, "bmcquery: --last needs a number of entries, 1 to 65535"},
        {"sel --last 65536", 2, "bmcquery: --last needs a number of entries, 1 to 65535"},
        {"sel --last", 2, "bmcquery: --last needs a number of entries, 1 to 65535"},
        {"--last 5 chassis", 2, "bmcquery: --last is not an option of chassis"},
        {"power 0", 2, "bmcquery: wrong number of arguments for power"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string cmd = std::string(BMCQUERY_BIN) + " " + c.args + " 2>&1 >/dev/null";
        FILE* hf = popen(cmd.c_str(), "r");
        ASSERT_NE(hf, nullptr);
        char line[256] = {};
        const bool fLine = std::fgets(line, sizeof(line), hf) != nullptr;
        char rest[4096];
        while (std::fread(rest, 1, sizeof(rest), hf) > 0) {}
        const int status = pclose(hf);
        EXPECT_EQ(WEXITSTATUS(status), c.exit);
        ASSERT_TRUE(fLine);
        EXPECT_EQ(std::string(line), std::string(c.message) + "\n");
    }
    FILE* hf = popen((std::string(BMCQUERY_BIN) + " --help").c_str(), "r");
    ASSERT_NE(hf, nullptr);
    std::string usage;
    char sz[256];
    while (std::fgets(sz, sizeof(sz), hf) != nullptr) usage += sz;
    EXPECT_EQ(WEXITSTATUS(pclose(hf)), 0);
    for (const char* row :
         {"\n  info           controller", "\n  package N      board N", "\n  reading P S    reading",
          "\n  sdr P S        data record", "\n  sensors        every sensor", "\n  chassis        chassis status",
          "\n  power          DCMI power", "\n  watchdog       watchdog timer", "\n  sel [--last N] the event log"})
        EXPECT_NE(usage.find(row), std::string::npos) << row << " in\n" << usage;
}

}  // namespace
