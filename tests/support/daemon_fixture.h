// The real bmccache in the sandbox: starting it (detached, or in the
// foreground as a child of the test that ends it by its PID) and the system
// log it writes to; the private ipmi_sim for it to talk to is
// tests/support's. Used from inside the sandbox, where /var/dozadive,
// /usr/dozadive/etc and /tmp are the test's own.
#ifndef VANTIX_TESTS_BMCCACHE_DAEMON_FIXTURE_H
#define VANTIX_TESTS_BMCCACHE_DAEMON_FIXTURE_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace bb {

constexpr const char* kPipe = "/var/dozadive/pipe.in";

// Runs bmccache (the detaching start) with extra environment entries
// ("NAME=value"); returns the starter's exit status. With stderrPath, its
// standard error goes to that file instead of the test's.
int StartDaemon(const std::vector<std::string>& env = {}, const std::string& stderrPath = "");

// `bmccache -f` as a child of this process, with extra environment
// entries (and its standard error into stderrPath, if given); killed
// (SIGKILL) and reaped when the object goes, unless it has ended and been
// reaped by Wait() before.
class ForegroundService {
public:
    explicit ForegroundService(const std::vector<std::string>& env = {}, const std::string& stderrPath = "");
    ~ForegroundService();
    ForegroundService(const ForegroundService&) = delete;
    ForegroundService& operator=(const ForegroundService&) = delete;
    pid_t pid() const { return pid_; }
    // Its exit status (128 + the signal's number when a signal ended it)
    // once it has ended, after waiting up to ms; -1 while it still runs.
    int Wait(int ms = 30000);
    // SIGKILL, then reaped.
    void Kill();

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// The system log of the sandbox: a datagram socket of the test's own bound
// at /dev/log (the sandbox's private /dev) for as long as it lives.
class SyslogCapture {
public:
    SyslogCapture();
    ~SyslogCapture();
    SyslogCapture(const SyslogCapture&) = delete;
    SyslogCapture& operator=(const SyslogCapture&) = delete;
    // Every line received so far.
    const std::vector<std::string>& Lines();
    // Waits up to ms for a line that contains `text`.
    bool WaitFor(const std::string& text, int ms);
    int Count(const std::string& text);
    std::string All();

private:
    int h_ = -1;
    std::vector<std::string> lines_;
};

// What the kernel counts of a process's own work: CPU time (user plus
// system) and the times it gave the processor up to wait.
struct ProcessCounters {
    double cpuSeconds = -1;
    long waits = -1;  // voluntary context switches
};
ProcessCounters CountersOf(pid_t pid);

// Environment that loads the test build of the library in mode `mode`,
// logging to `log`.
std::vector<std::string> ShimEnv(const std::string& mode, const std::string& log);

// SIGKILL to a process that is not our child (a detached service), and
// wait until it is gone.
void KillDetached(pid_t pid);

// Polls pred every 10 ms for up to ms.
bool WaitFor(const std::function<bool()>& pred, int ms);

// Waits until the service answers opcode 1.
bool WaitServed(int ms = 10000);

std::string ReadFile(const std::string& path);
std::vector<std::string> Lines(const std::string& text);
// The cells of a tool's table line split at sep, trimmed of spaces.
std::vector<std::string> Cells(const std::string& line, char sep = '|');
int OpenDescriptors(pid_t pid);
// Whether it has a descriptor open on a FIFO under /tmp (a client's reply
// pipe, which it holds only while it answers).
bool HoldsReplyPipe(pid_t pid);
// What each open descriptor names, for a failure's message.
std::string DescriptorTargets(pid_t pid);
long ResidentKiB(pid_t pid);

// Standard output of a shell command.
std::string Shell(const std::string& cmd);

// Standard output, standard error and the exit status of a shell command.
struct Ran {
    std::string out, err;
    int exit = -1;
};
Ran ShellRun(const std::string& cmd);

// The flat objects of a JSON text whose first key is firstKey, each as its
// fields' text: strings without their quotes (the texts have none inside),
// numbers, true, false and arrays as they stand.
using JsonFields = std::map<std::string, std::string>;
std::vector<JsonFields> JsonObjects(const std::string& json, const std::string& firstKey);

// A fresh ipmi_sim (tests/support: one wrapper for every suite), with the
// library's settings copied to /usr/dozadive/etc/sysmgmt.conf.
using Sim = testsupport::Sim;

}  // namespace bb

#endif
