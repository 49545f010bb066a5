// Round trips through the real bmccache against a floor server that makes
// the same system calls per request and does no work; and one sensor
// reading through the service against whole ipmitool and ipmi-sensors
// calls for the same sensor of the same ipmi_sim. Run inside the sandbox
// by bench/bmccache/run.sh; prints figures and ratios.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bmcclient.h"
#include "timed_run.h"
#include "vantix_test_paths.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

int Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// The floor, the same one that the service has always been measured
// against: per request open the request pipe, read 59 bytes, open the reply
// pipe, write 53 bytes, close both. No checks, no work.
pid_t StartFloor(const std::string& path) {
    mkfifo(path.c_str(), 0700);
    pid_t pid = fork();
    if (pid != 0) return pid;
    char message[59];
    char response[53] = {};
    for (;;) {
        int h = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (read(h, message, sizeof(message)) == 59) {
            std::memcpy(response, message + 27, 4);
            char reply[28] = {};
            std::memcpy(reply, message, 27);
            int r = open(reply, O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (r >= 0) {
                if (write(r, response, sizeof(response)) < 0) {}
                close(r);
            }
        }
        close(h);
    }
}

void Stop(pid_t child) {
    if (child <= 0) return;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// Round trips of one kind, gathered over several short rounds.
struct Sample {
    double seconds = 0;
    std::vector<double> latencies;  // microseconds
    long failures = 0;

    double Rate() const { return seconds > 0 ? static_cast<double>(latencies.size()) / seconds : 0; }
    double Percentile(int p) {
        if (latencies.empty()) return 0;
        std::sort(latencies.begin(), latencies.end());
        return latencies[latencies.size() * static_cast<size_t>(p) / 100];
    }
};

// nClients threads, each with its own client, asking opCode for `seconds`.
void Measure(const std::string& pipe, Index opCode, int nClients, double seconds, Sample* sample, Index iUnit = 0) {
    std::vector<std::vector<double>> lat(static_cast<size_t>(nClients));
    std::atomic<long> failures{0};
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(nClients));
    const Clock::time_point t0 = Clock::now();
    for (int c = 0; c < nClients; ++c) {
        threads.emplace_back([&, c] {
            bmcclient::Client client(pipe, 5000);
            ResponseBlock rsp;
            while (Clock::now() < end) {
                auto a = Clock::now();
                if (client.Query(bmcclient::MakeRequest(opCode, 0, iUnit), &rsp) != bmcclient::Result::kOk ||
                    rsp.status != 0)
                    ++failures;
                lat[static_cast<size_t>(c)].push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - a).count());
            }
        });
    }
    for (auto& t : threads) t.join();
    sample->seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto& v : lat) sample->latencies.insert(sample->latencies.end(), v.begin(), v.end());
    sample->failures += failures;
}

// Mean wall time in milliseconds of n runs of a command.
double TimeCommand(const std::vector<std::string>& argv, int n) {
    if (vantix_bench::TimedRun(argv) < 0)  // and warms the caches
        std::fprintf(stderr, "warning: %s failed\n", argv[0].c_str());
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) vantix_bench::TimedRun(argv);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n;
}

// In the foreground, as this process's child, ended by its PID; in a
// session of its own, as it runs detached or under systemd, so that the
// scheduler's per-session share weighs on it as it always did. -1 when it
// did not come up.
pid_t StartService() {
    pid_t service = -1;
    char bin[] = BMCCACHE_BIN, flag[] = "-f";
    char* args[] = {bin, flag, nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    if (posix_spawn(&service, BMCCACHE_BIN, nullptr, &attr, args, environ) != 0) service = -1;
    posix_spawnattr_destroy(&attr);
    bool up = false;
    for (int i = 0; i < 300 && !up && service > 0; ++i) {
        ResponseBlock rsp;
        up = bmcclient::Client(bmcclient::kRequestPipe, 200).Query(bmcclient::MakeRequest(OP_GET_IPMI_INFO), &rsp) ==
             bmcclient::Result::kOk;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (up) return service;
    Stop(service);
    return -1;
}

// The floor and the service take turns in short rounds, so that a change in
// the machine's load weighs on both alike.
constexpr int kRounds = 10;

// Opcodes 1 and 11 with one and four clients, against the floor; the
// service/floor rate of opcode 1 with one client.
double RoundTrips(const std::string& sim, double seconds) {
    const std::string floorPipe = sim + "/floor.in";
    pid_t floor = StartFloor(floorPipe);
    std::printf("Round trips (%d alternating rounds of %.2f s each), rate in requests/s, latency in microseconds\n",
                kRounds, seconds / kRounds);
    std::printf("%-7s %-8s %10s %8s %8s %10s %8s %8s %8s\n", "opcode", "clients", "floor/s", "p50", "p99", "service/s",
                "p50", "p99", "ratio");
    double info1 = 0;
    for (Index op : {OP_GET_IPMI_INFO, OP_GET_SENSOR_READING}) {
        for (int n : {1, 4}) {
            Sample fl, sv;
            for (int r = 0; r < kRounds; ++r) {
                Measure(floorPipe, op, n, seconds / kRounds, &fl);
                Measure(bmcclient::kRequestPipe, op, n, seconds / kRounds, &sv);
            }
            const double ratio = sv.Rate() / fl.Rate();
            if (op == OP_GET_IPMI_INFO && n == 1) info1 = ratio;
            std::printf("%-7u %-8d %10.0f %8.1f %8.1f %10.0f %8.1f %8.1f %8.2f%s\n", static_cast<unsigned>(op), n,
                        fl.Rate(), fl.Percentile(50), fl.Percentile(99), sv.Rate(), sv.Percentile(50),
                        sv.Percentile(99), ratio, sv.failures + fl.failures ? "  (failures!)" : "");
        }
    }
    Stop(floor);
    return info1;
}

// Opcode 13 against 12 on the same record (CPU Temp, SDR version 51h, which
// 13 converts and 12 answers with its header), in alternating rounds, one
// client: 12's rate over 13's, the time per request of 13 over 12's.
double RecordOpcodes(double seconds) {
    Sample sdr12, sdr13;
    for (int r = 0; r < kRounds; ++r) {
        Measure(bmcclient::kRequestPipe, OP_GET_SENSOR_SDR, 1, seconds / kRounds, &sdr12);
        Measure(bmcclient::kRequestPipe, OP_GET_SENSOR_RECORD, 1, seconds / kRounds, &sdr13);
    }
    std::printf("%-7u %-8d %10s %8s %8s %10.0f %8.1f %8.1f\n", static_cast<unsigned>(OP_GET_SENSOR_SDR), 1, "", "", "",
                sdr12.Rate(), sdr12.Percentile(50), sdr12.Percentile(99));
    std::printf("%-7u %-8d %10s %8s %8s %10.0f %8.1f %8.1f%s\n", static_cast<unsigned>(OP_GET_SENSOR_RECORD), 1, "", "",
                "", sdr13.Rate(), sdr13.Percentile(50), sdr13.Percentile(99),
                sdr12.failures + sdr13.failures ? "  (failures!)" : "");
    return sdr12.Rate() / sdr13.Rate();
}

// One reading of CPU Temp (package 0, sensor 0; record ID 2) through the
// client library in a loop and through bmcquery, against whole ipmitool and
// ipmi-sensors calls for the same sensor.
void OneReading(const std::string& sim) {
    const std::string port = ReadFile(sim + "/port"), user = ReadFile(sim + "/user");
    const std::string password = ReadFile(sim + "/password");
    const int n = 20;
    double library;
    {
        bmcclient::Client client;
        ResponseBlock rsp;
        const int loops = 2000;
        auto t0 = Clock::now();
        for (int i = 0; i < loops; ++i) client.Query(bmcclient::MakeRequest(OP_GET_SENSOR_READING, 0, 0), &rsp);
        library = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / loops;
    }
    const double query = TimeCommand({BMCQUERY_BIN, "reading", "0", "0"}, n * 5);
    const double ipmitool = TimeCommand({"ipmitool", "-I", "lanplus", "-H", "127.0.0.1", "-p", port, "-U", user, "-f",
                                         sim + "/password", "-C", "3", "sensor", "reading", "CPU Temp"},
                                        n);
    // ipmi-sensors refuses a cache directory that does not exist yet; its
    // first run fills the cache, the timed ones read it.
    mkdir((sim + "/sdrcache").c_str(), 0700);
    const double ipmisensors =
        TimeCommand({"ipmi-sensors", "-h", "127.0.0.1:" + port, "-u", user, "-p", password, "-D", "LAN_2_0", "-W",
                     "opensesspriv", "-r", "2", "--sdr-cache-directory=" + sim + "/sdrcache"},
                    n);
    std::printf("\nOne reading of CPU Temp, mean wall time per call in ms\n");
    std::printf("  client library loop   %8.3f   ipmitool/library    %6.0fx (target >= 50x)\n", library,
                ipmitool / library);
    std::printf("  bmcquery reading      %8.3f   ipmitool/bmcquery   %6.0fx (target >= 20x)\n", query,
                ipmitool / query);
    std::printf("  ipmitool sensor read. %8.3f\n", ipmitool);
    std::printf("  ipmi-sensors -r 2     %8.3f   ipmi-sensors/bmcquery %4.0fx\n", ipmisensors, ipmisensors / query);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 4.0;  // per row and server
    char simDir[] = "/tmp/benchsim.XXXXXX";
    if (mkdtemp(simDir) == nullptr) return 1;
    const std::string sim = simDir;
    if (Run(std::string(IPMISIM_SCRIPT) + " start " + sim) != 0) {
        std::fprintf(stderr, "ipmi_sim did not start\n");
        return 1;
    }
    Run("cp " + sim + "/sysmgmt.conf /usr/dozadive/etc/sysmgmt.conf");
    const pid_t service = StartService();
    if (service < 0) {
        std::fprintf(stderr, "bmccache did not come up\n");
        Run(std::string(IPMISIM_SCRIPT) + " stop " + sim);
        return 1;
    }
    const double info1 = RoundTrips(sim, seconds);
    const double cost13 = RecordOpcodes(seconds);
    std::printf("\nTargets\n");
    std::printf("  opcode 1, 1 client, service/floor rate      %6.2f   (target >= 0.90)\n", info1);
    std::printf("  opcode 13 / opcode 12 time per request      %6.2f   (target <= 1.00, rounds differ by ~0.02)\n",
                cost13);
    OneReading(sim);

    Stop(service);
    Run(std::string(IPMISIM_SCRIPT) + " stop " + sim);
    return 0;
}
