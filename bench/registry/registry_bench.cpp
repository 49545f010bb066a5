// GetRegData and SetRegData on registries of 10, 1,000 and 10,000 sections
// (five values each, the value asked for in the last section), each beside
// its floor measured on the same file system in the same run:
//   get floor: reading the file once into memory;
//   set floor: reading it once, writing a copy, fsync, rename.
// Runs inside the sandbox (see run_registry_bench), where the registry's
// fixed path is a scratch file. "--probe N" is the child that measures the
// peak memory of reads on a registry of N sections.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
