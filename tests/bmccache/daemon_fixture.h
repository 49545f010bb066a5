// The real bmccache in the sandbox: starting it, finding and killing it;
// the private ipmi_sim for it to talk to is tests/support's. Used from inside the sandbox,
// where /var/dozadive, /usr/dozadive/etc and /tmp are the test's own.
#ifndef VANTIX_TESTS_BMCCACHE_DAEMON_FIXTURE_H
#define VANTIX_TESTS_BMCCACHE_DAEMON_FIXTURE_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace bb {

constexpr const char* kPipe = "/var/dozadive/pipe.in";

// Runs bmccache with extra environment entries ("NAME=value"); returns the
// starter's exit status.
int StartDaemon(const std::vector<std::string>& env = {});

// The system log of the sandbox: a datagram socket of the test's own bound
// at /dev/log (the sandbox's private /dev) for as long as it lives.
class SyslogCapture {
public:
    SyslogCapture();
    ~SyslogCapture();
    SyslogCapture(const SyslogCapture&) = delete;
    SyslogCapture& operator=(const SyslogCapture&) = delete;
    // Every line received so far (after waiting up to ms for more).
    const std::vector<std::string>& Lines(int ms = 0);
    // Waits up to ms for a line that contains `text`.
    bool WaitFor(const std::string& text, int ms);
    int Count(const std::string& text);
    std::string All();

private:
    int h_ = -1;
    std::vector<std::string> lines_;
};

// User plus system CPU time of a process, in seconds.
double CpuSeconds(pid_t pid);

// Environment that loads the test build of the library in mode `mode`,
// logging to `log`.
std::vector<std::string> ShimEnv(const std::string& mode, const std::string& log);

// The daemon serving our request pipe (found by the pipe it holds), or -1.
pid_t FindDaemon(int timeoutMs = 5000);
// SIGKILL and wait until it is gone.
void KillDaemon(pid_t pid);

// Polls pred every 10 ms for up to ms.
bool WaitFor(const std::function<bool()>& pred, int ms);

// Waits until the service answers opcode 1.
bool WaitServed(int ms = 10000);

std::string ReadFile(const std::string& path);
std::vector<std::string> Lines(const std::string& text);
int OpenDescriptors(pid_t pid);
// What each open descriptor names, for a failure's message.
std::string DescriptorTargets(pid_t pid);
long ResidentKiB(pid_t pid);

// Standard output of a shell command.
std::string Shell(const std::string& cmd);

// A fresh ipmi_sim (tests/support: one wrapper for every suite), with the
// library's settings copied to /usr/dozadive/etc/sysmgmt.conf.
using Sim = testsupport::Sim;

// Kills the daemon it found when it goes.
class DaemonGuard {
public:
    DaemonGuard() = default;
    ~DaemonGuard() {
        if (pid > 0) KillDaemon(pid);
    }
    pid_t pid = -1;
};

}  // namespace bb

#endif
