// GetRegData and SetRegData on registries of 10, 1,000 and 10,000 sections
// (five values each, the value asked for in the last section), each beside
// its floor measured on the same file system in the same run:
//   get floor: reading the file once into memory;
//   set floor: reading it once, writing a copy, fsync, rename.
// Runs inside the sandbox (bench/registry/run.sh), where the registry's
// fixed path is a scratch file. After Google Benchmark's own table it prints
// each operation's wall time as a ratio to its floor, beside the target
// (at 10,000 sections: get at most 10 times its floor, set at most 3 times),
// and the file system the files were on. "--probe N" is the child that
// measures the peak memory of reads on a registry of N sections.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "registry.h"

extern char** environ;

namespace {

const char kRegistry[] = "/var/dozadive/registry.ini";
const char kFloorFile[] = "/var/dozadive/floor.ini";
const char kFloorTemp[] = "/var/dozadive/floor.TMP";

std::string SectionName(int i) {
    char sz[64];
    std::snprintf(sz, sizeof sz, "SOFTWARE\\Norvane\\Section%05d", i);
    return sz;
}

std::string LastKey(int nSections, int value) { return SectionName(nSections - 1) + "=Value" + std::to_string(value); }

void MakeRegistry(int nSections) {
    std::string file;
    for (int i = 0; i < nSections; ++i) {
        file += "\r\n[" + SectionName(i) + "]\r\n";
        for (int v = 0; v < 5; ++v) file += "Value" + std::to_string(v) + "=b(4)4B000000\r\n";
    }
    for (const char* path : {kRegistry, kFloorFile}) {
        FILE* f = std::fopen(path, "wb");
        if (!f || std::fwrite(file.data(), 1, file.size(), f) != file.size() || std::fclose(f) != 0) std::abort();
    }
}

std::vector<char> ReadWhole(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    off_t size = lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
    std::vector<char> data(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = read(fd, data.data() + done, data.size() - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    return data;
}

void BM_GetFloor(benchmark::State& state) {
    MakeRegistry(int(state.range(0)));
    for (auto _ : state) {
        std::vector<char> data = ReadWhole(kFloorFile);
        benchmark::DoNotOptimize(data.data());
    }
}

void BM_Get(benchmark::State& state) {
    const int n = int(state.range(0));
    MakeRegistry(n);
    std::string key = LastKey(n, 4);
    Byte value[4];
    for (auto _ : state) {
        if (GetRegData(&key[0], value, sizeof value) != 0) state.SkipWithError("get failed");
    }
}

void BM_SetFloor(benchmark::State& state) {
    MakeRegistry(int(state.range(0)));
    for (auto _ : state) {
        std::vector<char> data = ReadWhole(kFloorFile);
        int fd = open(kFloorTemp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0 || write(fd, data.data(), data.size()) != ssize_t(data.size()) || fsync(fd) != 0) std::abort();
        close(fd);
        if (std::rename(kFloorTemp, kFloorFile) != 0) std::abort();
    }
}

void BM_Set(benchmark::State& state) {
    const int n = int(state.range(0));
    MakeRegistry(n);
    std::string key = LastKey(n, 4);
    std::uint32_t data[2] = {75, 76};
    int i = 0;
    for (auto _ : state) {
        if (SetRegData(&key[0], &data[i ^= 1], 4) != 0) state.SkipWithError("set failed");
    }
}

// Peak resident memory of a fresh process that reads the last value of a
// registry of n sections 20 times.
long ProbePeakKb(const char* self, int n) {
    std::string arg = std::to_string(n);
    char* argv[] = {const_cast<char*>(self), const_cast<char*>("--probe"), &arg[0], nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return ru.ru_maxrss;
}

const char* gSelf = nullptr;

void BM_PeakMemoryOfReads(benchmark::State& state) {
    const int n = int(state.range(0));
    MakeRegistry(n);
    long kb = 0;
    for (auto _ : state) kb = ProbePeakKb(gSelf, n);
    state.counters["peak_rss_kb"] = double(kb);
    state.counters["file_kb"] = double(ReadWhole(kRegistry).size()) / 1024.0;
}

BENCHMARK(BM_GetFloor)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_Get)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_SetFloor)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_Set)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_PeakMemoryOfReads)->Arg(10)->Arg(10000)->Iterations(1);

// Keeps each benchmark's wall time per iteration (the median when there are
// repetitions) while the console shows the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, as the library's own reporter does.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") median_[name] = run.GetAdjustedRealTime();
            } else {
                single_[name] = run.GetAdjustedRealTime();  // the last repetition
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Nanoseconds, or a negative value when the benchmark did not run.
    double Time(const std::string& name) const {
        auto it = median_.find(name);
        if (it != median_.end()) return it->second;
        it = single_.find(name);
        return it != single_.end() ? it->second : -1;
    }

private:
    std::map<std::string, double> median_;
    std::map<std::string, double> single_;
};

// What `findmnt -no FSTYPE --target DIR` says (ext4, tmpfs, ...): its last
// line, the mount on top when several are stacked on one point.
std::string FileSystemOf(const char* pszDir) {
    std::string cmd = std::string("findmnt -no FSTYPE --target ") + pszDir + " 2>/dev/null";
    std::string type;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char sz[64];
        while (std::fgets(sz, sizeof sz, p)) type = sz;
        pclose(p);
    }
    while (!type.empty() && (type.back() == '\n' || type.back() == ' ')) type.pop_back();
    return type.empty() ? "unknown" : type;
}

void PrintRatios(const RatioReporter& reporter) {
    struct Row {
        const char* op;
        const char* bench;
        const char* floor;
    };
    const Row rows[] = {{"get", "BM_Get", "BM_GetFloor"}, {"set", "BM_Set", "BM_SetFloor"}};
    const double targets[] = {10.0, 3.0};  // at 10,000 sections
    std::printf("\nregistry store on %s (/var/dozadive), wall time per call, ratio to the floor\n",
                FileSystemOf("/var/dozadive").c_str());
    std::printf("%-4s %9s %12s %12s %8s %10s\n", "op", "sections", "store us", "floor us", "ratio", "target");
    for (int r = 0; r < 2; ++r) {
        for (int n : {10, 1000, 10000}) {
            const std::string arg = "/" + std::to_string(n);
            const double t = reporter.Time(rows[r].bench + arg);
            const double floor = reporter.Time(rows[r].floor + arg);
            if (t < 0 || floor <= 0) continue;
            const double ratio = t / floor;
            char szTarget[32] = "-";
            if (n == 10000)
                std::snprintf(szTarget, sizeof szTarget, "<= %.0f %s", targets[r], ratio <= targets[r] ? "ok" : "MISS");
            std::printf("%-4s %9d %12.1f %12.1f %8.2f %10s\n", rows[r].op, n, t / 1000.0, floor / 1000.0, ratio,
                        szTarget);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--probe") == 0) {
        std::string key = LastKey(static_cast<int>(std::strtol(argv[2], nullptr, 10)), 4);
        Byte value[4];
        for (int i = 0; i < 20; ++i)
            if (GetRegData(&key[0], value, sizeof value) != 0) return 1;
        return 0;
    }
    gSelf = argv[0];
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatios(reporter);
    benchmark::Shutdown();
    return 0;
}
