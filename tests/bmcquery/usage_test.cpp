// bmcquery's command line, checked before it asks the service anything.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vantix_test_paths.h"

namespace {

// bmcquery's command line, before it asks anything: each command's row
// gives its arguments, and the usage text lists every row.
TEST(Bmcquery, UsageErrorsNameTheirCauseAndTheUsageListsEveryCommand) {
    // Each row is one malformed command line, the exit status it must give and the exact first
    // line of its complaint. Every row expects 2, the status for a usage error, which keeps it
    // apart from the 3 that a well-formed command gives further down when no service answers. A
    // new check in the parser wants a row here.
    struct Case {
        const char* args;
        int exit;
        const char* message;  // first line on standard error
    } cases[] = {
        {"", 2, "bmcquery: no command given"},
        {"frobnicate", 2, "bmcquery: unknown command frobnicate"},
        {"info 1", 2, "bmcquery: wrong number of arguments for info"},
        {"reading", 2, "bmcquery: reading takes a sensor's NAME, --id ID (its record ID), or P S (package and index)"},
        {"reading 0", 2,
         "bmcquery: reading 0 is ambiguous: give --id 0 for the sensor of that record ID, or P S for package P's "
         "sensor index S"},
        {"reading --id 4 0 1", 2,
         "bmcquery: reading takes a sensor's NAME, --id ID (its record ID), or P S (package and index), one of them"},
        {"reading --id 65536", 2, "bmcquery: --id needs a record ID, 0 to 65535"},
        {"reading -1 0", 2, "bmcquery: package index -1 is out of range: give 0 to 4294967295"},
        {"reading 4294967296 0", 2, "bmcquery: package index 4294967296 is out of range: give 0 to 4294967295"},
        {"reading -12V", 2, "bmcquery: unknown option -12V (a sensor name that begins with - goes after --)"},
        {"package x", 2, "bmcquery: package index must be a number from 0 to 4294967295, not \"x\""},
        {"sdr 0 -1", 2, "bmcquery: sensor index -1 is out of range: give 0 to 4294967295"},
        {"sdr 0 s", 2, "bmcquery: sensor index must be a number from 0 to 4294967295, not \"s\""},
        {"--timeout 0 info", 2, "bmcquery: --timeout 0 leaves the service no time to answer; give at least 1 ms"},
        {"--timeout=0 info", 2, "bmcquery: --timeout 0 leaves the service no time to answer; give at least 1 ms"},
        {"--timeout=x info", 2, "bmcquery: --timeout needs a number of milliseconds, 1 to 3600000"},
        {"--json=yes info", 2, "bmcquery: --json takes no value"},
        {"metrics --output /tmp/x", 2, "bmcquery: unknown option --output"},
        {"sel --last 0", 2, "bmcquery: --last needs a number of entries, 1 to 65535"},
        {"sel --last=65536", 2, "bmcquery: --last needs a number of entries, 1 to 65535"},
        {"sel --last", 2, "bmcquery: --last needs a number of entries, 1 to 65535"},
        // Decimal, not octal, whatever the leading zero: 100000, not 32768.
        {"sel --last 0100000", 2, "bmcquery: --last needs a number of entries, 1 to 65535"},
        {"--last 5 chassis", 2, "bmcquery: --last is not an option of chassis"},
        {"--id=5 chassis", 2, "bmcquery: --id is not an option of chassis"},
        {"power 0", 2, "bmcquery: wrong number of arguments for power"},
    };
    // The arguments go into the failure trace because the rows share the same assertions, and
    // several share the same message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // The order of the redirections matters: standard error is first pointed at the pipe popen
        // reads, then standard output alone is sent to /dev/null. The other way round both would
        // be discarded and no line would arrive.
        const std::string cmd = std::string(BMCQUERY_BIN) + " " + c.args + " 2>&1 >/dev/null";
        FILE* hf = popen(cmd.c_str(), "r");
        ASSERT_NE(hf, nullptr);
        // fgets keeps the newline and stores at most 255 characters here, so a message in the
        // table must stay shorter than that, or the comparison below would see it cut off.
        char line[256] = {};
        const bool fLine = std::fgets(line, sizeof(line), hf) != nullptr;
        char rest[4096];
        // Read to the end before closing: a child still writing to a closed pipe could die of
        // SIGPIPE, and its exit status would no longer be the one under test.
        while (std::fread(rest, 1, sizeof(rest), hf) > 0) {}
        const int status = pclose(hf);
        EXPECT_EQ(WEXITSTATUS(status), c.exit);
        ASSERT_TRUE(fLine);
        // The newline is part of the comparison, so the first line must match whole, with nothing
        // trailing after the message.
        EXPECT_EQ(std::string(line), std::string(c.message) + "\n");
    }
    // Standard error is not redirected here, so the text gathered below proves that the help goes
    // to standard output; its exit status must be 0, unlike that of a usage error.
    FILE* hf = popen((std::string(BMCQUERY_BIN) + " --help").c_str(), "r");
    ASSERT_NE(hf, nullptr);
    std::string usage;
    char sz[256];
    while (std::fgets(sz, sizeof(sz), hf) != nullptr) usage += sz;
    EXPECT_EQ(WEXITSTATUS(pclose(hf)), 0);
    // Both spellings of an option are taken: these get past the command
    // line to the missing service.
    for (const char* args : {"--timeout=100 info", "--timeout 100 info", "sel --last=5", "reading -- -12V",
                             "package 08", "package 0x1F"}) {
        SCOPED_TRACE(args);
        // Both streams are dropped because the exit status alone tells the outcome: 2 would mean
        // the parser refused the arguments, 3 that it took them and found no service. No daemon
        // may therefore be serving while this runs. 08 would be refused if a leading zero meant
        // octal, and 0x1F shows that hexadecimal is taken.
        const std::string cmd = std::string(BMCQUERY_BIN) + " " + args + " >/dev/null 2>&1";
        // std::system returns a wait status, not the exit code: an exit with 3 comes back as 768
        // on Linux, and WEXITSTATUS turns it into 3 again.
        EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 3);
    }
    // Each row starts with a newline and two spaces, so it matches only at the start of an
    // indented line, not where the same word turns up inside another row's description.
    for (const char* row :
         {"\n  info           controller", "\n  package N      board N", "\n  reading P S    reading",
          "\n  sdr P S        data record", "\n  sensors        every sensor", "\n  chassis        chassis status",
          "\n  power          DCMI power", "\n  watchdog       watchdog timer", "\n  sel [--last N] the event log"})
        EXPECT_NE(usage.find(row), std::string::npos) << row << " in\n" << usage;
}

// Gives back what the command wrote to standard output, in pieces of up to 255 characters joined
// until the end of the stream. The exit status is dropped and a failed popen gives an empty
// string, so a caller has to compare against text that is not empty.
std::string Output(const std::string& command) {
    FILE* hf = popen(command.c_str(), "r");
    if (hf == nullptr) return "";
    std::string out;
    char sz[256];
    while (std::fgets(sz, sizeof(sz), hf) != nullptr) out += sz;
    pclose(hf);
    return out;
}

TEST(Bmcquery, JsonUsageErrorsAndTheVersion) {
    // Under --json the usage error moves to standard output as an object, without the "bmcquery: "
    // prefix of the plain message; standard error is discarded so that it cannot stand in for it.
    EXPECT_EQ(Output(std::string(BMCQUERY_BIN) + " --json frobnicate 2>/dev/null"),
              "{\"status\": \"USAGE\", \"error\": \"unknown command frobnicate\"}\n");
    // One release number for both programs.
    const std::string exporter = Output(std::string(BMCEXPORTER_BIN) + " --version");
    // This has to stop the test on a mismatch: the prefix is 12 characters long, and substr(12)
    // below would throw on a shorter string. What it leaves is the version with its newline, so
    // both programs must end their line alike.
    ASSERT_EQ(exporter.rfind("bmcexporter ", 0), 0u) << exporter;
    EXPECT_EQ(Output(std::string(BMCQUERY_BIN) + " --version"), "bmcquery " + exporter.substr(12));
}

}  // namespace
