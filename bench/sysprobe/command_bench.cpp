// Whole-command start-to-exit times, run inside the sandbox where /dev/mem
// is the sample image: sysprobe -i, dmidecode on the same image, and the
// floor of starting a program that does nothing. Rounds interleave the
// commands so that drift in the machine's load hits them alike.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "timed_run.h"

namespace {

using vantix_bench::TimedRun;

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
            double t = TimedRun(c.argv);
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
    // The target: no slower than the peer that reads the same table.
    const double ratio = Median(commands[1].times) / Median(commands[2].times);
    std::printf("sysprobe -i / dmidecode: %.3f (target <= 1 %s)\n", ratio, ratio <= 1.0 ? "ok" : "MISS");
    return 0;
}
