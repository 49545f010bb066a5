/*
 * Starts bmccache for tests and watches it from outside the process. A foreground run stays a
 * child of the test, so its exit status is collected here; a run without -f is waited for only
 * until the started process exits, and a process left behind can then be observed only by pid.
 * Such observation polls: WaitFor repeats a predicate until it holds or time runs out, and the
 * predicates query the service, drain the /dev/log socket or probe a pid. The /proc readers, the
 * shell runners and the text splitters turn what they find into values that a test can compare.
 */
#include "daemon_fixture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bmcclient.h"
#include "vantix_test_paths.h"

namespace bb {

namespace {

// Starts bmccache with `arg` (null for none), this process's environment
// and the entries of env ("NAME=value", overriding), its standard error
// into stderrPath unless that is "".
pid_t SpawnDaemon(const std::vector<std::string>& env, const char* arg, const std::string& stderrPath) {
    std::vector<std::string> entries;
    for (char** pp = environ; *pp != nullptr; ++pp) {
        // An inherited entry is dropped when it starts with an added entry's name and '=': adding
        // "A=1" replaces "A=0" but keeps "AB=0". Each added entry needs its '=', since without one
        // npos + 1 wraps to 0 and the empty prefix matches the whole environment.
        const std::string e = *pp;
        const bool fOverridden = std::any_of(env.begin(), env.end(), [&](const std::string& add) {
            return e.rfind(add.substr(0, add.find('=') + 1), 0) == 0;
        });
        if (!fOverridden) entries.push_back(e);
    }
    entries.insert(entries.end(), env.begin(), env.end());
    // These pointers lead into the strings of entries, so entries must not change from here until
    // posix_spawn returns.
    std::vector<char*> envp;
    envp.reserve(entries.size() + 1);
    for (std::string& e : entries) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string bin = BMCCACHE_BIN, option = arg != nullptr ? arg : "";
    std::vector<char*> argv{&bin[0]};
    if (arg != nullptr) argv.push_back(&option[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stderrPath.empty())
        posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno. The file actions are
    // destroyed before the check so that the throw does not leak them.
    const int err = posix_spawn(&pid, BMCCACHE_BIN, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw std::runtime_error("cannot start " BMCCACHE_BIN);
    return pid;
}

// Follows the shell's convention for signals: exit code 3 gives 3, death by SIGKILL (9) gives 137.
int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

int StartDaemon(const std::vector<std::string>& env, const std::string& stderrPath) {
    const pid_t pid = SpawnDaemon(env, nullptr, stderrPath);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return ExitStatus(status);
}

ForegroundService::ForegroundService(const std::vector<std::string>& env, const std::string& stderrPath)
    : pid_(SpawnDaemon(env, "-f", stderrPath)) {}

ForegroundService::~ForegroundService() { Kill(); }

int ForegroundService::Wait(int ms) {
    // A non-negative status_ means the child has been reaped. Its pid may then belong to another
    // process, so neither Wait nor Kill touches pid_ again. On a timeout status_ stays negative
    // and a later call can try again.
    if (status_ >= 0) return status_;
    int status = 0;
    if (WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, ms)) status_ = ExitStatus(status);
    return status_;
}

void ForegroundService::Kill() {
    if (status_ >= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    status_ = ExitStatus(status);
}

std::vector<std::string> ShimEnv(const std::string& mode, const std::string& log) {
    return {std::string("LD_LIBRARY_PATH=") + BMCCACHE_SHIM_DIR, "BMCCACHE_SHIM_MODE=" + mode,
            "BMCCACHE_SHIM_LOG=" + log};
}

SyslogCapture::SyslogCapture() {
    // bind fails on a path that already exists, so a socket left by an earlier run has to go
    // first.
    unlink("/dev/log");
    // Datagrams keep message boundaries, so one recv yields one log message. Close-on-exec keeps
    // spawned daemons from inheriting the socket.
    h_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    if (h_ < 0 || bind(h_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        throw std::runtime_error("cannot bind /dev/log: run inside the sandbox");
}

SyslogCapture::~SyslogCapture() {
    close(h_);
    unlink("/dev/log");
}

const std::vector<std::string>& SyslogCapture::Lines() {
    for (;;) {
        pollfd pfd{h_, POLLIN, 0};
        // A zero timeout takes only what is already queued and never blocks. Messages accumulate
        // in lines_, so Count and All cover everything since construction.
        if (poll(&pfd, 1, 0) <= 0) break;
        char buf[2048];
        ssize_t n = recv(h_, buf, sizeof(buf), 0);
        if (n > 0) lines_.emplace_back(buf, static_cast<size_t>(n));
    }
    return lines_;
}

bool SyslogCapture::WaitFor(const std::string& text, int ms) {
    // The qualifier is needed because the member of the same name hides the free function.
    return bb::WaitFor([&] { return Count(text) > 0; }, ms);
}

int SyslogCapture::Count(const std::string& text) {
    int n = 0;
    for (const std::string& line : Lines()) n += line.find(text) != std::string::npos;
    return n;
}

std::string SyslogCapture::All() {
    std::string out;
    for (const std::string& line : Lines()) out += line + "\n";
    return out;
}

ProcessCounters CountersOf(pid_t pid) {
    ProcessCounters counters;
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string stat = ReadFile(proc + "/stat");
    // The command name stands in parentheses and may itself hold spaces or ')', so fields are
    // counted from the last ')'. Skipping two characters lands on the state field. A vanished
    // process has no text here and yields the default counters.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return counters;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Fields from the state on: utime and stime are the 12th and 13th.
    for (int i = 1; i <= 13 && in >> field; ++i) {
        if (i == 12) utime = std::strtoll(field.c_str(), nullptr, 10);
        if (i == 13) stime = std::strtoll(field.c_str(), nullptr, 10);
    }
    // Both times are in clock ticks: 150 + 50 ticks at 100 per second make 2.0 seconds.
    counters.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const std::string& line : Lines(ReadFile(proc + "/status")))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            counters.waits = std::strtol(line.c_str() + sizeof("voluntary_ctxt_switches:") - 1, nullptr, 10);
    return counters;
}

bool WaitFor(const std::function<bool()>& pred, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // The predicate is tested before the deadline, so it runs at least once even with ms = 0.
        // A slow predicate can overrun the limit by its own running time.
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool WaitServed(int ms) {
    return WaitFor(
        [] {
            bmcclient::Client client(kPipe, 500);
            ResponseBlock rsp;
            return client.Query(bmcclient::MakeRequest(OP_GET_IPMI_INFO), &rsp) == bmcclient::Result::kOk;
        },
        ms);
}

void KillDetached(pid_t pid) {
    // kill treats 0 as the caller's process group and negative numbers as groups or all processes,
    // so such a pid would hit the tests themselves.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    // Not our child: it was handed to init when its starter exited.
    WaitFor([pid] { return kill(pid, 0) != 0; }, 5000);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // Reads to the end of the stream rather than by file size, because /proc files report a size
    // of 0.
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> Cells(const std::string& line, char sep) {
    std::vector<std::string> cells;
    std::istringstream in(line);
    for (std::string cell; std::getline(in, cell, sep);) {
        // A blank cell has npos here and is erased whole; npos + 1 is then 0 below, which is
        // harmless. With '|', " a b | |c" gives "a b", "" and "c", while a trailing separator adds
        // no empty cell.
        cell.erase(0, cell.find_first_not_of(' '));
        cell.erase(cell.find_last_not_of(' ') + 1);
        cells.push_back(cell);
    }
    return cells;
}

int OpenDescriptors(pid_t pid) {
    int n = 0;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

bool HoldsReplyPipe(pid_t pid) {
    // Judged by path alone: a descriptor open on anything under /tmp counts, including a standard
    // error file placed there.
    for (const std::string& line : Lines(DescriptorTargets(pid)))
        if (line.find(" -> /tmp/") != std::string::npos) return true;
    return false;
}

std::string DescriptorTargets(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::string out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return "(no " + dir + ")";
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[4096];
        // readlink adds no terminating NUL, so the string is built from the returned length. A
        // descriptor closed since readdir gives an empty target.
        const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
        out += std::string(e->d_name) + " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
    }
    closedir(d);
    return out;
}

long ResidentKiB(pid_t pid) {
    for (const std::string& line : Lines(ReadFile("/proc/" + std::to_string(pid) + "/status")))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

std::string Shell(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

Ran ShellRun(const std::string& cmd) {
    char errPath[] = "/tmp/shellrun.XXXXXX";
    const int h = mkstemp(errPath);
    if (h >= 0) close(h);
    Ran r;
    // The redirection and $? apply to the last command of cmd, so a sequence must be grouped by
    // the caller. Output "hi" and status 3 arrive as "hi\nexit=3\n"; searching from the end leaves
    // any earlier "exit=" in the output alone.
    r.out = Shell(cmd + " 2>" + errPath + "; echo \"exit=$?\"");
    const size_t at = r.out.rfind("exit=");
    if (at != std::string::npos) {
        r.exit = static_cast<int>(std::strtol(r.out.c_str() + at + 5, nullptr, 10));
        r.out.erase(at);
    }
    r.err = ReadFile(errPath);
    unlink(errPath);
    return r;
}

std::vector<JsonFields> JsonObjects(const std::string& json, const std::string& firstKey) {
    std::vector<JsonFields> objects;
    // Matches only objects without nested braces whose first key is firstKey, which goes into the
    // pattern unescaped.
    const std::regex object("\\{(\"" + firstKey + "\"[^{}]*)\\}");
    // Group 3 is the text inside a quoted value and also matches when empty, so "" stays an empty
    // string. Lists, numbers and booleans come from group 2 as written; a null value matches
    // nothing and its field is left out.
    const std::regex field("\"([^\"]+)\": (\"([^\"]*)\"|\\[[^\\]]*\\]|[0-9.]+|true|false)");
    for (auto o = std::sregex_iterator(json.begin(), json.end(), object); o != std::sregex_iterator(); ++o) {
        JsonFields fields;
        // The iterators below point into this string, so it needs a name that outlives the loop.
        const std::string body = (*o)[1];
        for (auto f = std::sregex_iterator(body.begin(), body.end(), field); f != std::sregex_iterator(); ++f)
            fields[(*f)[1]] = (*f)[3].matched ? (*f)[3].str() : (*f)[2].str();
        objects.push_back(std::move(fields));
    }
    return objects;
}

}  // namespace bb
