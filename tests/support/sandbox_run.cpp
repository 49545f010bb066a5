/*
 * Lays out a scratch tree on the host and runs one command on it through the sandbox program,
 * feeding its input and collecting both outputs. The Scratch methods act on the tree from outside,
 * so a test can place files before a run and inspect them after it. RunInSandbox turns the options
 * into the sandbox's command line, spawns it on three pipes and serves them from one poll loop
 * until the child has exited and its output is drained.
 */
#include "sandbox_run.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vantix_test {

namespace {

// Takes the reason from errno, so it has to follow the failing call before another one changes it.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

Scratch::Scratch() {
    std::filesystem::create_directories(VANTIX_SCRATCH_BASE);
    std::string templ = std::string(VANTIX_SCRATCH_BASE) + "/root.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) Fail("mkdtemp " + templ);
    // mkdtemp creates the directory with mode 0700; this lets other users enter and read it.
    chmod(templ.c_str(), 0755);
    root_ = templ;
    for (const char* d : {"var", "etc", "tmp"}) {
        std::filesystem::create_directory(path(d));
    }
}

Scratch::~Scratch() {
    // The error_code form keeps the destructor from throwing when something cannot be removed.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

void Scratch::Write(const std::string& rel, const std::string& bytes) const {
    std::ofstream f(path(rel), std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path(rel));
}

std::string Scratch::Read(const std::string& rel) const {
    std::ifstream f(path(rel), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool Scratch::Exists(const std::string& rel) const {
    // lstat does not follow links, so a dangling symlink counts as existing.
    struct stat st;
    return lstat(path(rel).c_str(), &st) == 0;
}

void Scratch::Remove(const std::string& rel) const {
    std::error_code ec;
    std::filesystem::remove_all(path(rel), ec);
}

RunResult RunInSandbox(const Scratch& scratch, const std::vector<std::string>& argv, const SandboxOptions& options) {
    std::vector<std::string> full = {VANTIX_SANDBOX, "--root", scratch.root()};
    if (!options.var) full.push_back("--no-var");
    if (!options.etc) full.push_back("--no-etc");
    if (!options.mem.empty()) {
        full.push_back("--mem");
        full.push_back(options.mem);
    }
    if (!options.smbios_entry.empty()) {
        full.push_back("--smbios-entry");
        full.push_back(options.smbios_entry);
    }
    if (!options.smbios_table.empty()) {
        full.push_back("--smbios-table");
        full.push_back(options.smbios_table);
    }
    full.push_back("--");
    full.insert(full.end(), argv.begin(), argv.end());
    // These pointers reach into the strings of full, which must not change until the spawn is
    // done.
    std::vector<char*> cargv;
    for (auto& a : full) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
    // own stdin open and never see its end. The dup2 copies at 0 to 2 do not inherit the flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) Fail("pipe2");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid;
    int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        // posix_spawn returns its error instead of setting errno, where Fail looks.
        errno = rc;
        Fail("posix_spawn " + full[0]);
    }

    RunResult r;
    std::size_t sent = 0;
    const std::string& data = options.stdin_data;
    int win = in[1];
    if (data.empty()) {
        close(win);
        win = -1;
    }
    // A daemon that the command leaves behind may keep the output pipes open,
    // so the child's exit, not end-of-file, ends the wait.
    bool exited = false;
    int wstatus = 0;
    while (true) {
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {win, POLLOUT, 0}};
        // The 50 ms limit makes the loop come round to waitpid even when the pipes are silent;
        // after the exit it only collects what is already there.
        int n = poll(fds, win >= 0 ? 3 : 2, exited ? 0 : 50);
        if (n < 0 && errno != EINTR) Fail("poll");
        bool any = false;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents & (POLLIN | POLLHUP)) {
                char buf[65536];
                ssize_t got = read(fds[i].fd, buf, sizeof buf);
                if (got > 0) {
                    (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
                    any = true;
                }
            }
        }
        if (win >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = write(win, data.data() + sent, data.size() - sent);
            if (put > 0) sent += static_cast<std::size_t>(put);
            if (put < 0 || sent == data.size()) {
                close(win);
                win = -1;
            }
        }
        // Tested before waitpid, so a newly noticed exit still gets another round of reads and the
        // child's last output is kept.
        if (exited && !any) break;
        if (!exited && waitpid(pid, &wstatus, WNOHANG) == pid) exited = true;
    }
    if (win >= 0) close(win);
    close(out[0]);
    close(err[0]);
    // An exit code of 3 gives 3; death by SIGKILL (9) gives 137.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return r;
}

}  // namespace vantix_test
