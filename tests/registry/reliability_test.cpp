// Long runs against real processes: writers and readers together, a writer
// killed before each system call of its update in turn, and every system
// call of an update made to fail in turn.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "regtest.h"

using namespace regtest;

namespace {

class ReliabilityTest : public ::testing::Test {
protected:
    void SetUp() override { ClearScratch(); }
};

// A registry of some size, so that an update copies several blocks.
void WriteBaseRegistry(const std::string& value) {
    std::string file = "\r\n[Base]\r\nV=c(4)base\r\n";
    for (int i = 0; i < 120; ++i)
        file += "\r\n[SOFTWARE\\Norvane\\Filler" + std::to_string(i) + "]\r\nA=c(8)abcdefgh\r\nB=b(4)4B000000\r\n";
    file += "\r\n[K]\r\nX=c(1)x\r\nV=c(" + std::to_string(value.size()) + ")" + value + "\r\nY=c(1)y\r\n";
    for (int i = 0; i < 60; ++i) file += "\r\n[After" + std::to_string(i) + "]\r\nA=c(3)abc\r\n";
    WriteFile(kRegistry, file);
}

std::string WithValue(const std::string& file, const std::string& from, const std::string& to) {
    std::string needle = "\r\nV=c(" + std::to_string(from.size()) + ")" + from + "\r\n";
    std::size_t at = file.find(needle);
    if (at == std::string::npos) return "";
    return file.substr(0, at) + "\r\nV=c(" + std::to_string(to.size()) + ")" + to + "\r\n" +
           file.substr(at + needle.size());
}

TEST_F(ReliabilityTest, WritersAndReadersTogether) {
    const int kWriters = 8, kUpdates = 50, kReaders = 3;
    WriteBaseRegistry("base");
    std::vector<pid_t> writers, readers;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < kUpdates; ++i) {
                std::string key = "Writer" + std::to_string(w) + "=V" + std::to_string(i);
                std::string data = std::to_string(w) + "-" + std::to_string(i);
                ErrorType r;
                while ((r = Set(key, data)) == REG_SEM_TIMEOUT) {}
                if (r != 0) _exit(1);
            }
            _exit(0);
        }
        writers.push_back(pid);
    }
    for (int rd = 0; rd < kReaders; ++rd) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Once a value has been seen it exists; reading it must never
            // fail again. Exit status: 0 fine, 1 a lost value, 3 bad data.
            std::set<std::pair<int, int>> seen;
            std::mt19937 rng(unsigned(rd) + 1);
            for (int round = 0; round < 200000; ++round) {
                if (ReadFile("/var/dozadive/stop") == "1") _exit(0);
                std::string out;
                if (Get("Base=V", &out, 4) != 0) _exit(1);
                int w = int(rng() % kWriters), i = int(rng() % kUpdates);
                ErrorType r = Get("Writer" + std::to_string(w) + "=V" + std::to_string(i), &out, 16);
                if (r == 0) {
                    if (out.c_str() != std::to_string(w) + "-" + std::to_string(i)) _exit(3);
                    seen.insert({w, i});
                } else if (seen.count({w, i})) {
                    _exit(1);
                }
            }
            _exit(0);
        }
        readers.push_back(pid);
    }
    for (pid_t pid : writers) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    }
    WriteFile("/var/dozadive/stop", "1");
    for (pid_t pid : readers) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader status " << status;
    }
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kUpdates; ++i) {
            std::string out;
            ASSERT_EQ(0u, Get("Writer" + std::to_string(w) + "=V" + std::to_string(i), &out, 16));
            EXPECT_EQ(std::to_string(w) + "-" + std::to_string(i), out.c_str());
        }
}

// ---------------------------------------------------------------- faults

struct TraceRun {
    std::string output;  // what regtool printed
    std::vector<std::string> log;
};

TraceRun RunTraced(const std::string& straceArgs, const std::string& value) {
    // LeakSanitizer cannot run under ptrace; the leak checks run elsewhere.
    std::string cmd = "strace -qq -E ASAN_OPTIONS=detect_leaks=0 -o /tmp/regtrace.log " + straceArgs +
                      " " REGTOOL_PATH " set 'K=V' '" + value + "' 2>/dev/null";
    TraceRun run;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[64];
        while (fgets(buf, sizeof buf, p)) run.output += buf;
        pclose(p);
    }
    std::ifstream in("/tmp/regtrace.log");
    std::string line;
    while (std::getline(in, line)) run.log.push_back(line);
    return run;
}

// Indexes (from 1, over the whole process) of the calls named `call` that lie
// between regtool's two markers.
std::vector<int> CallsInUpdate(const std::vector<std::string>& log, const std::string& call, bool* pInjectedInside) {
    std::vector<int> inside;
    int n = 0;
    bool in = false;
    *pInjectedInside = false;
    for (const std::string& line : log) {
        if (line.find("regtool-update-begins") != std::string::npos)
            in = true;
        else if (line.find("regtool-update-ends") != std::string::npos)
            in = false;
        else if (line.compare(0, call.size() + 1, call + "(") == 0) {
            ++n;
            if (in) inside.push_back(n);
            if (in && line.find("(INJECTED)") != std::string::npos) *pInjectedInside = true;
        }
    }
    return inside;
}

// Every system call that the update makes, as (name, invocation number of
// that name over the whole process, from 1), in order: strace counts
// invocations per name when it injects. Calls that only manage memory are
// left out: they change no file, and a sanitizer's runtime makes them in
// numbers that may differ from run to run.
std::vector<std::pair<std::string, int>> StepsOfUpdate(const std::vector<std::string>& log) {
    static const std::set<std::string> kMemoryOnly = {"brk",      "mmap",    "mmap2", "munmap",
                                                      "mprotect", "madvise", "mremap"};
    std::map<std::string, int> seen;
    std::vector<std::pair<std::string, int>> steps;
    bool in = false;
    for (const std::string& line : log) {
        std::size_t paren = line.find('(');
        if (paren == std::string::npos || paren == 0) continue;
        const std::string call = line.substr(0, paren);
        if (call.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) continue;
        const int n = ++seen[call];
        if (line.find("regtool-update-begins") != std::string::npos)
            in = true;
        else if (line.find("regtool-update-ends") != std::string::npos)
            in = false;
        else if (in && !kMemoryOnly.count(call))
            steps.emplace_back(call, n);
    }
    return steps;
}

// Whether the traced run died of SIGKILL on entry to `call`, after the update
// began: the last call that the trace shows is that one, unfinished.
bool KilledInsideUpdate(const std::vector<std::string>& log, const std::string& call) {
    bool began = false;
    std::string last;
    for (const std::string& line : log) {
        if (line.find("regtool-update-begins") != std::string::npos) began = true;
        if (line.find("regtool-update-ends") != std::string::npos) return false;
        if (line.compare(0, call.size() + 1, call + "(") == 0) last = line;
    }
    return began && !log.empty() && log.back() == "+++ killed by SIGKILL +++" && last.size() >= 4 &&
           last.compare(last.size() - 4, 4, " = ?") == 0;
}

TEST_F(ReliabilityTest, EveryFailingCallLeavesOldOrNewBytes) {
    if (system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    WriteBaseRegistry("old");
    const std::string before = ReadFile(kRegistry);
    const std::string after = WithValue(before, "old", "new");
    // i386 seeks with _llseek: 64-bit offsets in a 32-bit call.
    const char* seek = sizeof(long) == 4 ? "_llseek" : "lseek";
    const char* calls[] = {"read",     seek,        "write",  "fsync",    "link",   "linkat", "rename",
                           "renameat", "renameat2", "unlink", "unlinkat", "openat", "close"};
    int trials = 0;
    for (const char* call : calls) {
        WriteFile(kRegistry, before);
        bool unused = false;
        TraceRun baseline = RunTraced(std::string("-e trace=access,") + call, "new");
        ASSERT_EQ("0\n", baseline.output) << call;
        ASSERT_EQ(after, ReadFile(kRegistry)) << call;
        for (int n : CallsInUpdate(baseline.log, call, &unused)) {
            SCOPED_TRACE(std::string(call) + " #" + std::to_string(n));
            WriteFile(kRegistry, before);
            TraceRun run = RunTraced(
                std::string("-e trace=access,") + call + " -e inject=" + call + ":error=EIO:when=" + std::to_string(n),
                "new");
            bool injected = false;
            CallsInUpdate(run.log, call, &injected);
            ASSERT_TRUE(injected) << "the failure did not land inside the update";
            ++trials;
            const std::string found = ReadFile(kRegistry);
            if (run.output == "0\n") {
                EXPECT_EQ(after, found) << "success reported";
            } else {
                EXPECT_TRUE(found == before || found == after) << "result " << run.output;
                if (found == before) {
                    EXPECT_EQ("5\n", run.output);
                }
            }
            // And the store carries on.
            EXPECT_EQ(0u, Set("K=V", "next"));
            std::string value;
            EXPECT_EQ(0u, Get("K=V", &value, 8));
            EXPECT_STREQ("next", value.c_str());
        }
    }
    EXPECT_GT(trials, 20);
}

// A writer killed before any one system call of its update: the kill is
// delivered by strace on entry to that call, which the kernel then never
// runs, so each trial stops the update at a known step. Every call between
// the markers is a step; the files change only in calls, so this covers
// every state a killed writer can leave.
TEST_F(ReliabilityTest, KilledWritersLeaveOldOrNewContent) {
    if (system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    WriteBaseRegistry("old");
    // One update first, so that the semaphore file and a backup exist in
    // every run below: the number of calls then does not depend on
    // whether an earlier run was killed before it made them.
    ASSERT_EQ(0u, Set("K=V", "old"));
    const std::string before = ReadFile(kRegistry);
    const std::string after = WithValue(before, "old", "new");
    ASSERT_FALSE(after.empty());

    TraceRun baseline = RunTraced("", "new");
    ASSERT_EQ("0\n", baseline.output);
    ASSERT_EQ(after, ReadFile(kRegistry));
    std::vector<std::pair<std::string, int>> steps = StepsOfUpdate(baseline.log);
    ASSERT_GT(steps.size(), 10u) << "the trace shows no update";

    int leftOld = 0, leftNew = 0;
    for (const auto& [call, n] : steps) {
        SCOPED_TRACE("killed on entry to " + call + " #" + std::to_string(n));
        WriteFile(kRegistry, before);
        std::string args = "-e trace=access,";
        args += call;
        args += " -e inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n);
        TraceRun run = RunTraced(args, "new");
        ASSERT_TRUE(KilledInsideUpdate(run.log, call)) << "the kill did not land inside the update";
        ASSERT_EQ("", run.output);

        const std::string found = ReadFile(kRegistry);
        ASSERT_TRUE(found == before || found == after) << found.size() << " bytes, expected " << before.size();
        (found == before ? leftOld : leftNew)++;
        std::string value;
        ASSERT_EQ(0u, Get("K=V", &value, 4));
        const std::string text = value.substr(0, value.find('\0'));
        EXPECT_TRUE(text == "old" || text == "new") << text;
        ASSERT_EQ(0u, Get("Base=V", &value, 4));
        // The dead writer's lock went with it, and its leftovers do not stop
        // the next update.
        ASSERT_EQ(0u, Set("K=V", "next"));
        ASSERT_EQ(0u, Get("K=V", &value, 8));
        EXPECT_STREQ("next", value.c_str());
    }
    // The steps span the commit: kills before the rename left the old file,
    // kills after it the new one.
    EXPECT_GT(leftOld, 0);
    EXPECT_GT(leftNew, 0);
}

// A file system without hard links gets the two renames, with the same
// outcome.
TEST_F(ReliabilityTest, RefusedHardLinkFallsBackToRenames) {
    if (system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    WriteBaseRegistry("old");
    const std::string before = ReadFile(kRegistry);
    TraceRun run = RunTraced("-e trace=link,linkat -e inject=link,linkat:error=EPERM", "new");
    EXPECT_EQ("0\n", run.output);
    EXPECT_EQ(WithValue(before, "old", "new"), ReadFile(kRegistry));
    EXPECT_EQ(before, ReadFile(kBackup));
    EXPECT_FALSE(Exists(kTemp));
}

}  // namespace
