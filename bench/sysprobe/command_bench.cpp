// Whole-command start-to-exit times, run inside the sandbox where /dev/mem
// and the kernel's copy of the tables are what run.sh put there: sysprobe
// -i, dmidecode on the same table, and the floor of starting a program that
// does nothing. Rounds interleave the commands so that drift in the
// machine's load hits them alike.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    if (argc < 6 || std::strcmp(argv[4], "--") != 0) {
        std::fprintf(stderr,
                     "usage: command_bench ROUNDS FLOOR_TARGET SYSPROBE -- DMIDECODE [ARG...]\n"
                     "  FLOOR_TARGET: the most sysprobe -i may take as a multiple of true, or - for none\n");
        return 2;
    }
    const int rounds = static_cast<int>(std::strtol(argv[1], nullptr, 10));
    const bool has_floor_target = std::strcmp(argv[2], "-") != 0;
    const double floor_target = has_floor_target ? std::strtod(argv[2], nullptr) : 0;
    std::vector<std::string> dmidecode(argv + 5, argv + argc);
    dmidecode.emplace_back("-t");
    dmidecode.emplace_back("128");
    std::string dmidecode_label = "dmidecode";
    for (std::size_t i = 1; i < dmidecode.size(); ++i)  // a scratch file by its name alone
        dmidecode_label += " " + dmidecode[i].substr(dmidecode[i].rfind('/') + 1);
    struct Command {
        std::string label;
        std::vector<std::string> argv;
        std::vector<double> times;
    } commands[] = {
        {"true (floor)", {"/bin/true"}, {}},
        {"sysprobe -i", {argv[3], "-i"}, {}},
        {dmidecode_label, dmidecode, {}},
    };
    const int kWarmUp = 20;
    for (int r = 0; r < kWarmUp + rounds; ++r) {
        for (int k = 0; k < 3; ++k) {
            Command& c = commands[(r + k) % 3];
            double t = TimedRun(c.argv);
            if (t < 0) {
                std::fprintf(stderr, "command_bench: %s failed\n", c.label.c_str());
                return 1;
            }
            if (r >= kWarmUp) c.times.push_back(t);
        }
    }
    const double floor = Median(commands[0].times);
    std::printf("%-44s %12s %14s\n", "command", "median (us)", "ratio to true");
    for (const Command& c : commands)
        std::printf("%-44s %12.1f %14.3f\n", c.label.c_str(), Median(c.times), Median(c.times) / floor);
    // The targets: no slower than the peer that reads the same table, and,
    // where given, within a margin of a process that does nothing.
    const double to_peer = Median(commands[1].times) / Median(commands[2].times);
    std::printf("sysprobe -i / dmidecode: %.3f (target <= 1 %s)\n", to_peer, to_peer <= 1.0 ? "ok" : "MISS");
    if (has_floor_target) {
        const double to_floor = Median(commands[1].times) / floor;
        std::printf("sysprobe -i / true:      %.3f (target <= %g %s)\n", to_floor, floor_target,
                    to_floor <= floor_target ? "ok" : "MISS");
    }
    return 0;
}
