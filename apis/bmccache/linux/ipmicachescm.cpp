// The bmccache process: detach, bring the service up, serve until killed.
//
//   bmccache       forks; the starter waits until the detached process is
//                  serving (exit status 0) or has given up and cleaned up
//                  (1: the request pipe could not be made, or the fork
//                  failed; 2: the controller could not be opened in three
//                  attempts; 3: the service process died while it started)
//   bmccache -f    the same service in this process, for a supervisor or a
//                  test that starts it as a child and ends it by its PID:
//                  no fork and no new session, otherwise the same set-up,
//                  checks and log lines; a failed start ends it with 1 or 2
//
// Anything else on the command line is a usage error: one line on standard
// error, exit status 2. Otherwise it prints nothing. Every failed start
// attempt, every remade request pipe and the requests dropped unanswered
// (at most a line a minute) go to the system log, with their cause.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "cpipe.h"
#include "ipmicachesvc.h"
#include "svclog.h"

namespace {

enum StartStatus : int {
    kStartServing = 0,
    kStartNoPipe = 1,
    kStartNoController = 2,
    kStartDied = 3,
};

// The detached process's end of the pipe its starter waits on; -1 in the
// starter and once the report is sent.
int ghStartReport = -1;

void ReportStart(StartStatus status) {
    if (ghStartReport < 0) return;
    const unsigned char b = static_cast<unsigned char>(status);
    while (write(ghStartReport, &b, 1) < 0 && errno == EINTR) {}
    // Serving: let go, so that the starter is not held by an open end.
    // Failing: the end stays open until the process has cleaned up and
    // exits, and the starter reaps it then.
    if (status == kStartServing) {
        close(ghStartReport);
        ghStartReport = -1;
    }
}

// The starter's side: the detached process's verdict, then, on a failure,
// its exit status once it has cleaned up.
[[noreturn]] void AwaitStart(int hReport, pid_t child) {
    unsigned char b = kStartDied;
    ssize_t cb;
    while ((cb = read(hReport, &b, 1)) < 0 && errno == EINTR) {}
    if (cb == 1 && b == kStartServing) std::exit(kStartServing);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) std::exit(WEXITSTATUS(status));
    std::exit(kStartDied);
}

void CloseInheritedDescriptors(int hKeep) {
    // Whatever the starter left open (a shell's pipe, a socket) is not the
    // service's to hold for its life.
    if (close_range(static_cast<unsigned>(hKeep) + 1, ~0U, 0) == 0) return;
    // Kernels before 5.9: every number up to the limit.
    struct rlimit rl;
    rlim_t nMax = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 65536;
    for (rlim_t h = static_cast<rlim_t>(hKeep) + 1; h < nMax; ++h) close(static_cast<int>(h));
}

std::string ErrorText(ErrorType code) {
    char sz[64];
    const char* pszName = SysMgmtErrorName(code);
    if (pszName == nullptr && code == ERR_SYSTEM_UNAVAILABLE) pszName = "ERR_SYSTEM_UNAVAILABLE";
    std::snprintf(sz, sizeof(sz), "%s (0x%08X)", pszName != nullptr ? pszName : "unknown code",
                  static_cast<unsigned>(code));
    return sz;
}

// What the service process does to itself in either mode: the working
// directory that relative reply paths are taken from, the creation mask
// that leaves the request pipe's mode as made, standard streams that lead
// nowhere, and no inherited descriptor but hKeep (-1 for none), which ends
// up at 3. Returns where hKeep ended up.
int PrepareServiceProcess(int hKeep) {
    if (chdir("/") != 0) {
        // Relative reply paths then resolve elsewhere; nothing else depends on it.
    }
    umask(0);
    // Out of the way of 0 to 2 first: a starter that closed its standard
    // streams hands the kept end over among them, and pointing them at
    // /dev/null would close it, leaving the starter waiting forever.
    if (hKeep >= 0 && hKeep < 3) {
        const int h = fcntl(hKeep, F_DUPFD_CLOEXEC, 3);
        close(hKeep);
        hKeep = h;
    }
    // Whatever the management library or its dependencies print must land
    // nowhere: with 0 to 2 closed, the next pipe opened would take their
    // place and receive it. Also in the foreground: a supervisor's journal
    // or a test's pipe held on standard output would otherwise stay open
    // for the service's whole life, and the service has nothing to say
    // there (its outlet is the system log).
    int hNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (hNull >= 0) {
        for (int h = 0; h < 3; ++h)
            if (hNull != h) dup3(hNull, h, O_CLOEXEC);
        if (hNull > 2) close(hNull);
    }
    // The kept end goes to descriptor 3, right above them, so that one
    // call closes everything else.
    if (hKeep > 3 && dup3(hKeep, 3, O_CLOEXEC) == 3) {
        close(hKeep);
        hKeep = 3;
    }
    CloseInheritedDescriptors(hKeep >= 3 ? hKeep : 2);
    return hKeep;
}

}  // namespace

// Forks; the starter waits for the detached process's verdict (and never
// returns), the detached process returns true. False if the fork failed.
bool daemon() {
    int hReport[2];
    if (pipe2(hReport, O_CLOEXEC) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) {
        close(hReport[0]);
        close(hReport[1]);
        return false;
    }
    if (pid > 0) {
        close(hReport[1]);
        AwaitStart(hReport[0], pid);
    }
    close(hReport[0]);
    setsid();
    ghStartReport = PrepareServiceProcess(hReport[1]);
    return true;
}

[[noreturn]] ErrorType ServiceStart() {
    static ServiceLoopState state;
    DropReport drops;
    for (;;) {
        ServeOneRequest(g_IpmiPipe, state);
        drops.Update(g_IpmiPipe.DroppedRequests(), g_IpmiPipe.LastCause().strText);
    }
}

ErrorType RunService() {
    if (g_IpmiPipe.InitPipe() != 0) {
        LogEvent(LOG_ERR, "start failed: no request pipe: " + g_IpmiPipe.LastCause().strText);
        return 1;
    }
    gIpmiSystem.RegisterWithIpmiApi();
    const Index nAttempts = 1 + nIpmiStartRetry;
    ErrorType error = 0;
    for (Index nAttempt = 1; nAttempt <= nAttempts; ++nAttempt) {
        error = gIpmiSystem.InitSystem();
        if (error == 0) break;
        std::string line = "start attempt " + std::to_string(nAttempt) + " of " + std::to_string(nAttempts) +
                           " failed: " + ErrorText(error);
        // The library tells more only of the object it could not create.
        const char* pszDetail = gIpmiSystem.GetSystem() == nullptr ? SysMgmtLastCreateErrorText() : "";
        if (pszDetail != nullptr && *pszDetail != '\0') line += std::string(": ") + pszDetail;
        LogEvent(LOG_ERR, line);
    }
    if (error != 0) return error;
    ReportStart(kStartServing);
    ServiceStart();
}

int main(int argc, char** argv) {
    const bool fForeground = argc == 2 && std::strcmp(argv[1], "-f") == 0;
    if (argc > 1 && !fForeground) {
        std::fprintf(stderr, "usage: bmccache [-f]\n");
        return 2;
    }
    if (fForeground) {
        PrepareServiceProcess(-1);
    } else if (!daemon()) {
        return kStartNoPipe;
    }
    const ErrorType error = RunService();
    // Only our own FIFO goes: when the start failed because something else
    // stood at the path, that something is not the service's to delete.
    struct stat st;
    if (lstat(kRequestPipePath, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == geteuid())
        std::remove(kRequestPipePath);
    const StartStatus status = error == 1 ? kStartNoPipe : kStartNoController;
    ReportStart(status);
    return status;
}
