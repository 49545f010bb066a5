// Whole-command timing for the benchmarks that compare our programs with
// their peers: the command is started directly (no shell, whose own start
// would cost every side the same and hide the differences).
#ifndef VANTIX_BENCH_TIMED_RUN_H
#define VANTIX_BENCH_TIMED_RUN_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace vantix_bench {

// Runs argv (argv[0] looked up on PATH) with standard input from /dev/null,
// standard output into pszOut and standard error discarded. Returns the wall
// time from spawn to reaped exit in microseconds, or -1 when the command
// could not start or did not exit with 0.
inline double TimedRun(const std::vector<std::string>& argv, const char* pszOut = "/dev/null") {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, pszOut, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double, std::micro>(end - start).count();
}

}  // namespace vantix_bench

#endif
