// The bmccache process: detach, bring the service up, serve until killed.
//
//   bmccache       forks; the starter waits until the detached process is
//                  serving (exit status 0) or has given up and cleaned up
//                  (1: the request pipe could not be made, or the fork
//                  failed; 2: the controller could not be opened in three
//                  attempts, or the first was refused for good: its
//                  settings file or its session; 3: the service process
//                  died while it started; 4: another bmccache serves
//                  already)
//   bmccache -f    the same service in this process, for a supervisor or a
//                  test that starts it as a child and ends it by its PID:
//                  no fork and no new session, otherwise the same set-up,
//                  checks and log lines; a failed start ends it with 1, 2
//                  or 4
//
// Anything else on the command line is a usage error: one line on standard
// error, exit status 2. Every failed start attempt goes to the system log
// with its cause and, until the service serves, to the standard error of
// whoever started it (the detached process sends its lines back to the
// starter, which prints them); after that the service prints nothing.
// Remade request pipes and the requests dropped unanswered (at most a line
// a minute) go to the system log alone.
//
// One service at a time: the serving process holds a lock on
// /var/dozadive/bmccache.pid (which names its PID) for its whole life; the
// kernel lets go of it however the process ends, SIGKILL included, so a
// killed service leaves nothing that blocks the next start.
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
    kStartAlreadyRunning = 4,
};

constexpr const char* kLockPath = "/var/dozadive/bmccache.pid";

// Where a start's causes go besides the system log, until the service
// serves: the detached process's end of the pipe its starter reads
// (records of a type byte, 'm' and a line or 's' and the status), or in the
// foreground a copy of the starter's standard error. -1 in the starter,
// without a starter to tell, and once the service serves.
int ghStartReport = -1;
bool gfReportFramed = false;

void WriteAll(int h, const char* pb, size_t cb) {
    while (cb > 0) {
        const ssize_t n = write(h, pb, cb);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the starter is gone: nobody left to tell
        pb += n;
        cb -= static_cast<size_t>(n);
    }
}

// One line for the operator: the system log, and the starter's terminal.
void TellStart(int priority, const std::string& line) {
    LogEvent(priority, line);
    if (ghStartReport < 0) return;
    const std::string text = gfReportFramed ? "m" + line + "\n" : "bmccache: " + line + "\n";
    WriteAll(ghStartReport, text.data(), text.size());
}

void ReportStart(StartStatus status) {
    if (ghStartReport < 0) return;
    if (gfReportFramed) {
        const char record[2] = {'s', static_cast<char>(status)};
        WriteAll(ghStartReport, record, sizeof record);
    }
    // Serving: let go, so that the starter is not held by an open end.
    // Failing: the end stays open until the process has cleaned up and
    // exits, and the starter reaps it then.
    if (status == kStartServing) {
        close(ghStartReport);
        ghStartReport = -1;
    }
}

// The starter's side: the detached process's lines, printed as they come,
// then its verdict and, on a failure, its exit status once it has cleaned
// up.
[[noreturn]] void AwaitStart(int hReport, pid_t child) {
    FILE* hf = fdopen(hReport, "r");
    int type;
    while (hf != nullptr && (type = std::fgetc(hf)) == 'm') {
        std::string line;
        for (int c; (c = std::fgetc(hf)) != EOF && c != '\n';) line += static_cast<char>(c);
        std::fprintf(stderr, "bmccache: %s\n", line.c_str());
    }
    const int verdict = hf != nullptr && type == 's' ? std::fgetc(hf) : EOF;
    if (verdict == kStartServing) std::exit(kStartServing);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) std::exit(WEXITSTATUS(status));
    std::fprintf(stderr, "bmccache: the service process died while it started%s\n",
                 WIFSIGNALED(status) ? (std::string(" (") + strsignal(WTERMSIG(status)) + ")").c_str() : "");
    std::exit(kStartDied);
}

// Takes the one-service lock and writes this process's PID into its file.
// kStartServing when taken, kStartAlreadyRunning when another process
// holds it, kStartNoPipe when the file cannot be used at all; *pWhy names
// the cause. A missing directory is left to the request pipe's set-up,
// which tells it in its own words.
StartStatus TakeServiceLock(std::string* pWhy) {
    const int h = open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (h < 0) {
        if (errno == ENOENT) return kStartServing;
        *pWhy = std::string("cannot open ") + kLockPath + ": " + std::strerror(errno);
        return kStartNoPipe;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(h, F_SETLK, &lock) != 0) {
        const int err = errno;
        struct flock holder {};
        holder.l_type = F_WRLCK;
        holder.l_whence = SEEK_SET;
        const bool fHolder = fcntl(h, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK;
        close(h);
        if (err != EACCES && err != EAGAIN) {
            *pWhy = std::string("cannot lock ") + kLockPath + ": " + std::strerror(err);
            return kStartNoPipe;
        }
        *pWhy = "already running";
        if (fHolder) *pWhy += " (PID " + std::to_string(holder.l_pid) + ")";
        return kStartAlreadyRunning;
    }
    // The descriptor stays open, and the lock held, for the process's life.
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(h, 0) == 0) WriteAll(h, pid.data(), pid.size());
    return kStartServing;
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
        TellStart(LOG_ERR, "start failed: no request pipe: " + g_IpmiPipe.LastCause().strText);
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
        TellStart(LOG_ERR, line);
        // A refused settings file or session stays refused: the operator
        // hears it at once rather than after two more tries.
        if (StartFailureLasts(error)) break;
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
        // The starter's standard error, for the start's causes.
        ghStartReport = PrepareServiceProcess(fcntl(2, F_DUPFD_CLOEXEC, 3));
    } else if (!daemon()) {
        std::fprintf(stderr, "bmccache: cannot fork: %s\n", std::strerror(errno));
        return kStartNoPipe;
    } else {
        gfReportFramed = true;
    }
    // Before the request pipe is touched: a second service must leave the
    // first one's pipe as it is.
    std::string why;
    const StartStatus locked = TakeServiceLock(&why);
    if (locked != kStartServing) {
        TellStart(LOG_ERR, "start failed: " + why);
        ReportStart(locked);
        return locked;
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
