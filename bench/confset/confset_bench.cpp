// Whole-command timing of confset -g/-s against git config --file and
// crudini --get/--set on the same sections and values, each in its own file
// format. Runs inside the sandbox (see run.sh), where /var/dozadive is a
// scratch directory on the file system under test.
//
// Each peer's time is printed as a multiple of confset's (above 1: confset
// is faster) beside the target, confset no slower than the peer (>= 1).
//
// usage: confset_bench CONFSET LABEL   (LABEL: the file system's name)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "timed_run.h"

namespace {

const char kDir[] = "/var/dozadive";
const std::string kRegistry = std::string(kDir) + "/registry.ini";
const std::string kGitFile = std::string(kDir) + "/bench.gitconfig";
const std::string kIniFile = std::string(kDir) + "/bench.ini";
const std::string kOutFile = std::string(kDir) + "/bench.out";

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "confset_bench: %s\n", what.c_str());
    std::exit(1);
}

std::string SectionName(unsigned n) {
    char sz[64];
    std::snprintf(sz, sizeof sz, "SOFTWARE\\Norvane\\Sec%05u", n);
    return sz;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
    if (!f) Die("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The same sections and values in each tool's own format: the registry as
// the store writes it, git's config syntax, and a plain INI file.
void WriteFixtures(unsigned nSections) {
    std::string reg, git, ini;
    for (unsigned i = 0; i < nSections; ++i) {
        const std::string name = SectionName(i);
        reg += "\r\n[" + name + "]\r\nLabel=c(6)Rack 7\r\nSpuNum=b(4)4B000000\r\n";
        std::string escaped;
        for (char c : name) {
            if (c == '\\' || c == '"') escaped += '\\';
            escaped += c;
        }
        git += "[reg \"" + escaped + "\"]\n\tlabel = Rack 7\n\tspunum = 75\n";
        ini += "[" + name + "]\nLabel = Rack 7\nSpuNum = 75\n";
    }
    WriteFile(kRegistry, reg);
    WriteFile(kGitFile, git);
    WriteFile(kIniFile, ini);
    unlink((std::string(kDir) + "/registry.BAK").c_str());
    unlink((kGitFile + ".lock").c_str());
}

// Runs argv with standard output into kOutFile; returns the wall time in
// milliseconds.
double Run(const std::vector<std::string>& args) {
    const double us = vantix_bench::TimedRun(args, kOutFile.c_str());
    if (us < 0) Die(args[0] + " " + args[1] + " failed");
    return us / 1000.0;
}

// Median of repeated runs: at least 5, at most 101, and no more than about
// three seconds per measurement. argsFor(i) gives the i-th run's command.
template <typename F>
double Median(F argsFor) {
    std::vector<double> times;
    double total = 0;
    for (int i = 0; i < 101 && (i < 5 || total < 3000.0); ++i) {
        times.push_back(Run(argsFor(i)));
        total += times.back();
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void ExpectOutput(const std::string& tool, const std::string& expected) {
    const std::string out = ReadFile(kOutFile);
    if (out != expected) Die(tool + " printed \"" + out + "\", expected \"" + expected + "\"");
}

// A peer's time as a multiple of confset's, and whether it meets the target:
// confset no slower than the peer.
std::string Target(double ratio) { return std::string(">= 1 ") + (ratio >= 1.0 ? "ok" : "MISS"); }

void PrintRow(const std::string& label, unsigned nSections, const char* op, double confset, double git,
              double crudini) {
    std::printf("%-6s %8u %-4s %11.3f %11.3f %11.3f %9.2f %10s %9.2f %10s\n", label.c_str(), nSections, op, confset,
                git, crudini, git / confset, Target(git / confset).c_str(), crudini / confset,
                Target(crudini / confset).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) Die("usage: confset_bench CONFSET LABEL");
    const std::string confset = argv[1];
    const std::string label = argv[2];
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);

    std::printf("%-6s %8s %-4s %11s %11s %11s %9s %10s %9s %10s\n", "fs", "sections", "op", "confset ms", "git ms",
                "crudini ms", "git/cs", "target", "crud/cs", "target");
    for (unsigned nSections : {10u, 1000u, 10000u}) {
        WriteFixtures(nSections);
        // The last section: the far end of confset's linear scan.
        const std::string section = SectionName(nSections - 1);
        const std::string fullKey = section + "=SpuNum";
        const std::string gitKey = "reg." + section + ".spunum";

        // Every tool must find the value before it is timed.
        Run({confset, "-g", fullKey, "integer"});
        ExpectOutput("confset", "75\n");
        Run({"git", "config", "--file", kGitFile, "--get", gitKey});
        ExpectOutput("git", "75\n");
        Run({"crudini", "--get", kIniFile, section, "SpuNum"});
        ExpectOutput("crudini", "75\n");

        const double getConfset = Median([&](int) {
            return std::vector<std::string>{confset, "-g", fullKey, "integer"};
        });
        const double getGit =
            Median([&](int) { return std::vector<std::string>{"git", "config", "--file", kGitFile, "--get", gitKey}; });
        const double getCrudini = Median([&](int) {
            return std::vector<std::string>{"crudini", "--get", kIniFile, section, "SpuNum"};
        });

        // Alternate values so that every set changes the file.
        auto value = [](int i) { return std::to_string(100 + i % 2); };
        const double setConfset = Median([&](int i) {
            return std::vector<std::string>{confset, "-s", fullKey, "integer", value(i)};
        });
        const double setGit = Median(
            [&](int i) { return std::vector<std::string>{"git", "config", "--file", kGitFile, gitKey, value(i)}; });
        const double setCrudini = Median(
            [&](int i) { return std::vector<std::string>{"crudini", "--set", kIniFile, section, "SpuNum", value(i)}; });
        // The sets landed where the gets look.
        Run({confset, "-g", fullKey, "integer"});
        const std::string last = ReadFile(kOutFile);
        if (last != "100\n" && last != "101\n") Die("confset -s did not store the value");

        PrintRow(label, nSections, "-g", getConfset, getGit, getCrudini);
        PrintRow(label, nSections, "-s", setConfset, setGit, setCrudini);
        std::fflush(stdout);
    }
    return 0;
}
