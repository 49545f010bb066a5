// Whole-command start-to-exit times, run inside the sandbox where /dev/mem
// is the sample image: sysprobe -i, dmidecode on the same image, and the
// floor of starting a program that does nothing. Rounds interleave the
// commands so that drift in the machine's load hits them alike.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

extern char** environ;

namespace {

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Microseconds from spawn to reaped exit, output to /dev/null; -1 when the
// command fails.
double RunOnce(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    double start = Now();
    pid_t pid;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    double elapsed = Now() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: command_bench ROUNDS SYSPROBE DMIDECODE IMAGE\n");
        return 2;
    }
    int rounds = static_cast<int>(std::strtol(argv[1], nullptr, 10));
    struct Command {
        const char* label;
        std::vector<std::string> argv;
        std::vector<double> times;
    } commands[] = {
        {"true (floor)", {"/bin/true"}, {}},
        {"sysprobe -i", {argv[2], "-i"}, {}},
        {"dmidecode --dev-mem IMAGE -t 128", {argv[3], "--dev-mem", argv[4], "-t", "128"}, {}},
    };
    const int kWarmUp = 20;
    for (int r = 0; r < kWarmUp + rounds; ++r) {
        for (int k = 0; k < 3; ++k) {
            Command& c = commands[(r + k) % 3];
            double t = RunOnce(c.argv);
            if (t < 0) {
                std::fprintf(stderr, "command_bench: %s failed\n", c.label);
                return 1;
            }
            if (r >= kWarmUp) c.times.push_back(t);
        }
    }
    double floor = Median(commands[0].times);
    std::printf("%-34s %12s %14s\n", "command", "median (us)", "ratio to true");
    for (const Command& c : commands)
        std::printf("%-34s %12.1f %14.3f\n", c.label, Median(c.times), Median(c.times) / floor);
    std::printf("sysprobe -i / dmidecode: %.3f\n", Median(commands[1].times) / Median(commands[2].times));
    return 0;
}
