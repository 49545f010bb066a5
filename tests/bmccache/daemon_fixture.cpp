#include "daemon_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bmcclient.h"

namespace bb {

int StartDaemon(const std::vector<std::string>& env) {
    pid_t pid = fork();
    if (pid == 0) {
        for (const std::string& e : env) putenv(strdup(e.c_str()));
        execl(BMCCACHE_BIN, BMCCACHE_BIN, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> ShimEnv(const std::string& mode, const std::string& log) {
    return {std::string("LD_LIBRARY_PATH=") + BMCCACHE_SHIM_DIR, "BMCCACHE_SHIM_MODE=" + mode,
            "BMCCACHE_SHIM_LOG=" + log};
}

SyslogCapture::SyslogCapture() {
    // bind fails on a path that exists, even when the socket that made it is closed.
    unlink("/dev/log");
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

const std::vector<std::string>& SyslogCapture::Lines(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        pollfd pfd{h_, POLLIN, 0};
        if (poll(&pfd, 1, left < 0 ? 0 : left) <= 0) break;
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
    // Adds one per matching line, however often the text occurs in it.
    for (const std::string& line : Lines()) n += line.find(text) != std::string::npos;
    return n;
}

std::string SyslogCapture::All() {
    std::string out;
    for (const std::string& line : Lines()) out += line + "\n";
    return out;
}

double CpuSeconds(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields from the state on: utime and stime are the 12th and 13th.
    for (int i = 1; i <= 13 && in >> field; ++i) {
        if (i == 12) utime = std::strtol(field.c_str(), nullptr, 10);
        if (i == 13) stime = std::strtol(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool WaitFor(const std::function<bool()>& pred, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Testing before looking at the clock gives even ms = 0 one try. The time pred itself
        // takes is not cut short.
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool WaitServed(int ms) {
    return WaitFor(
        [] {
            // Asks for a real answer because the pipe's existence proves nothing: a killed service
            // leaves it behind.
            bmcclient::Client client(kPipe, 500);
            ResponseBlock rsp;
            return client.Query(bmcclient::MakeRequest(OP_GET_IPMI_INFO), &rsp) == bmcclient::Result::kOk;
        },
        ms);
}

pid_t FindDaemon(int timeoutMs) {
    pid_t found = -1;
    char exe[4096];
    if (realpath(BMCCACHE_BIN, exe) == nullptr) return -1;
    WaitFor(
        [&] {
            struct stat pipeSt;
            if (stat(kPipe, &pipeSt) != 0) return false;
            DIR* proc = opendir("/proc");
            while (dirent* e = readdir(proc)) {
                if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
                std::string base = std::string("/proc/") + e->d_name;
                char target[4096];
                ssize_t n = readlink((base + "/exe").c_str(), target, sizeof(target) - 1);
                if (n <= 0) continue;
                target[n] = '\0';
                if (std::strcmp(target, exe) != 0) continue;
                // Other sandboxes run the same program: ours holds our pipe.
                DIR* fds = opendir((base + "/fd").c_str());
                if (fds == nullptr) continue;
                while (dirent* f = readdir(fds)) {
                    struct stat st;
                    if (f->d_name[0] == '.' || stat((base + "/fd/" + f->d_name).c_str(), &st) != 0) continue;
                    if (st.st_dev == pipeSt.st_dev && st.st_ino == pipeSt.st_ino)
                        found = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
                }
                closedir(fds);
            }
            closedir(proc);
            return found > 0;
        },
        timeoutMs);
    return found;
}

void KillDaemon(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    // Not our child: it was handed to init when its starter exited.
    WaitFor([pid] { return kill(pid, 0) != 0; }, 5000);
}

// A file that cannot be opened yields an empty string, as an empty one does. Reading to the end
// also suits /proc files, whose reported size is 0.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

int OpenDescriptors(pid_t pid) {
    int n = 0;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    // Distinguishes a process that is gone or unreadable from one with no descriptors, which gives
    // 0.
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

std::string DescriptorTargets(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::string out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return "(no " + dir + ")";
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[4096];
        // readlink adds no terminator, so the length comes from n. A descriptor closed since
        // readdir gives -1 and is listed with an empty target.
        const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
        out += std::string(e->d_name) + " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
    }
    closedir(d);
    return out;
}

long ResidentKiB(pid_t pid) {
    for (const std::string& line : Lines(ReadFile("/proc/" + std::to_string(pid) + "/status")))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    // Reached when the process is gone or its status has no such line.
    return -1;
}

// Captures standard output only and discards the exit status; callers wanting more append "2>&1"
// or "; echo exit=$?" to cmd.
std::string Shell(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace bb
