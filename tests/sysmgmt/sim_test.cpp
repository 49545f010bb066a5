// The library against a real IPMI peer: a private ipmi_sim (tests/support/
// ipmisim) per test, compared with what ipmitool and FreeIPMI's tools report
// for the same sim, and the faults a service meets: a BMC that dies and
// comes back, wrong credentials, nothing listening, an idle session.
//
// Runs inside the sandbox: /usr/dozadive/etc/sysmgmt.conf and /tmp are the
// test's own.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sysmgmt.h"

namespace {

const char kSettings[] = "/usr/dozadive/etc/sysmgmt.conf";

// Runs argv, returns its standard output; *pStatus its exit status.
std::string RunCommand(const std::vector<std::string>& argv, int* pStatus = nullptr) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    if (pStatus) *pStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return text;
}

std::string Slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string Trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\n"), e = s.find_last_not_of(" \t\n");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::vector<int> HexBytes(const std::string& text) {
    std::vector<int> bytes;
    std::istringstream in(text);
    std::string word;
    while (in >> word) bytes.push_back(std::stoi(word, nullptr, 16));
    return bytes;
}

// Descriptors of this process, and whether each is close-on-exec.
std::map<int, bool> Descriptors() {
    std::map<int, bool> fds;
    DIR* dir = opendir("/proc/self/fd");
    int own = dirfd(dir);
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        int fd = static_cast<int>(std::strtol(e->d_name, nullptr, 10));
        if (fd != own) fds[fd] = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    }
    closedir(dir);
    return fds;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// One private sim and the library's settings pointing at it.
class Sim {
public:
    Sim() {
        char tmpl[] = "/tmp/ipmisim.XXXXXX";
        if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
        int status = -1;
        RunCommand({VANTIX_IPMISIM, "start", dir_}, &status);
        ok_ = status == 0;
        port_ = Trim(Slurp(dir_ + "/port"));
        user_ = Trim(Slurp(dir_ + "/user"));
        password_ = Slurp(dir_ + "/password");
    }
    ~Sim() {
        RunCommand({VANTIX_IPMISIM, "stop", dir_});
        RunCommand({"rm", "-rf", dir_});
    }
    bool ok() const { return ok_; }
    const std::string& dir() const { return dir_; }

    // The sim's settings file, plus `extra` lines, as the library's own.
    void InstallSettings(const std::string& extra = "", mode_t mode = 0600) const {
        std::string text = Slurp(dir_ + "/sysmgmt.conf") + extra;
        unlink(kSettings);
        std::ofstream(kSettings) << text;
        chmod(kSettings, mode);
    }
    void Kill() const { kill(static_cast<pid_t>(std::stol(Slurp(dir_ + "/pid"))), SIGKILL); }
    bool Restart() const {
        int status = -1;
        RunCommand({VANTIX_IPMISIM, "restart", dir_}, &status);
        return status == 0;
    }
    void Console(const std::vector<std::string>& cmd) const {
        std::vector<std::string> argv = {VANTIX_IPMISIM, "console", dir_};
        argv.insert(argv.end(), cmd.begin(), cmd.end());
        RunCommand(argv);
    }

    std::string Ipmitool(std::vector<std::string> args, const char* target = nullptr) const {
        std::vector<std::string> argv = {"ipmitool", "-I",  "lanplus", "-H",      "127.0.0.1", "-p", port_,
                                         "-U",       user_, "-P",      password_, "-C",        "3"};
        if (target) {
            argv.push_back("-t");
            argv.push_back(target);
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return RunCommand(argv);
    }
    std::string Freeipmi(const std::string& tool, std::vector<std::string> args) const {
        std::vector<std::string> argv = {tool,      "-h", "127.0.0.1:" + port_, "-u", user_, "-p", password_, "-D",
                                         "LAN_2_0", "-W", "opensesspriv"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunCommand(argv);
    }

private:
    std::string dir_, port_, user_, password_;
    bool ok_ = false;
};

// Register, create and initialize; null when creation failed.
class Library {
public:
    Library() { RegisterWithAPI(); }
    ~Library() {
        if (system_) DestroyIPMSystem(system_);
        UnRegisterWithAPI();
    }
    CIPMSystemExport* Open() {
        if (system_) DestroyIPMSystem(system_);
        system_ = CreateIPMSystem();
        if (system_) system_->Initialize();
        return system_;
    }
    CIPMSystemExport* system() const { return system_; }

private:
    CIPMSystemExport* system_ = nullptr;
};

std::string SensorName(CSensorExport* s) {
    Sdr* sdr = s->GetSdr();
    if (sdr->recordType == 0x01)
        return std::string(reinterpret_cast<const char*>(sdr->body.t10_01.name),
                           sdr->body.t10_01.nameTypeLength & 0x1f);
    return std::string(reinterpret_cast<const char*>(sdr->body.t10_02.name), sdr->body.t10_02.nameTypeLength & 0x1f);
}

std::uint32_t ThrownBy(CIPMControllerExport* c) {
    try {
        c->GetDeviceId();
    } catch (CIPMExceptionExport* e) {
        return e->GetErrorCode();
    }
    return 0;
}

TEST(CrossCheck, DeviceIdsRecordsSensorsAndReadingsMatchTheTools) {
    Sim sim;
    ASSERT_TRUE(sim.ok());
    sim.InstallSettings();
    Library lib;
    CIPMSystemExport* system = lib.Open();
    ASSERT_NE(nullptr, system);

    // Records: ipmitool's count of the repository.
    std::string info = sim.Ipmitool({"sdr", "info"});
    std::size_t at = info.find("Record Count");
    ASSERT_NE(std::string::npos, at) << info;
    EXPECT_EQ(std::stoul(info.substr(info.find(':', at) + 1)), system->GetSdrCount());
    ASSERT_EQ(2u, system->GetPackageCount());

    // Device IDs: the raw answer of each controller, bridged for 0x30, and
    // FreeIPMI's firmware revision text for the BMC.
    const char* targets[] = {nullptr, "0x30"};
    for (std::uint32_t i = 0; i < 2; ++i) {
        CIPMControllerExport* c = system->GetPackageByIndex(i)->GetController();
        GlobGetDeviceIdResponse id = c->GetDeviceId();
        EXPECT_EQ(10, id.bVersion);
        std::vector<int> raw = HexBytes(sim.Ipmitool({"raw", "0x06", "0x01"}, targets[i]));
        ASSERT_GE(raw.size(), 11u);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&id.u.v10);
        EXPECT_EQ(0, bytes[0]);
        for (std::size_t k = 0; k < 11; ++k) EXPECT_EQ(raw[k], bytes[k + 1]) << "controller " << i << " byte " << k;
    }
    GlobGetDeviceIdResponse bmcId = system->GetPackageByIndex(0)->GetController()->GetDeviceId();
    char fw[16];
    std::snprintf(fw, sizeof fw, "%d.%02x", bmcId.u.v10.firmwareRev1 & 0x7f, bmcId.u.v10.firmwareRev2);
    EXPECT_NE(std::string::npos, sim.Freeipmi("bmc-info", {"--get-device-id"}).find(std::string(": ") + fw));

    // Sensors of each controller: FreeIPMI's verbose listing names each
    // record's owner. Readings: FreeIPMI's converted value (2 decimals),
    // ipmitool's raw answer (bridged where the owner is the satellite).
    std::string cache = "--sdr-cache-directory=/tmp";
    std::string table = sim.Freeipmi("ipmi-sensors", {"--bridge-sensors", cache, "--sdr-cache-recreate",
                                                      "--no-header-output", "--comma-separated-output"});
    std::string verbose = sim.Freeipmi("ipmi-sensors", {"--bridge-sensors", cache, "-vv"});
    std::map<std::string, std::string> ownerOf;
    std::istringstream vin(verbose);
    std::string line, name;
    while (std::getline(vin, line)) {
        if (line.rfind("ID String: ", 0) == 0) name = line.substr(11);
        if (line.rfind("Sensor Owner ID: ", 0) == 0 && !name.empty()) ownerOf[name] = line.substr(17);
    }
    std::map<std::string, std::string> valueOf;
    std::istringstream tin(table);
    while (std::getline(tin, line)) {
        std::vector<std::string> f;
        std::stringstream ls(line);
        std::string field;
        while (std::getline(ls, field, ',')) f.push_back(field);
        if (f.size() >= 4) valueOf[f[1]] = f[3];
    }
    std::size_t sensors = 0;
    for (std::uint32_t i = 0; i < 2; ++i) {
        CIPMPackageExport* p = system->GetPackageByIndex(i);
        char owner[8];
        std::snprintf(owner, sizeof owner, "%02Xh", p->GetController()->GetAddress());
        for (std::uint32_t k = 0; k < p->GetSensorCount(); ++k, ++sensors) {
            CSensorExport* s = p->GetSensorByIndex(k);
            std::string n = SensorName(s);
            EXPECT_EQ(owner, ownerOf[n]) << n;
            SensorReadingStruct r;
            ASSERT_EQ(0u, s->GetReading(&r)) << n;
            char number[8];
            std::snprintf(number, sizeof number, "0x%02x", s->GetSdr()->body.t10_01.sensorNumber);
            std::vector<int> raw = HexBytes(sim.Ipmitool({"raw", "0x04", "0x2d", number}, i ? "0x30" : nullptr));
            ASSERT_GE(raw.size(), 3u) << n;
            if (r.ReadingType == SYSMGMT_READING_ANALOG) {
                EXPECT_EQ(raw[0], r.tAnalog.bRawReading) << n;
                EXPECT_EQ(raw[2] & 0x3f, r.tAnalog.bThresholdStatus) << n;
                const std::string& tool = valueOf[n];
                if (tool != "N/A") {
                    EXPECT_NEAR(std::stod(tool), +r.tAnalog.rConvertedReading, 0.005) << n;
                } else {
                    EXPECT_EQ(r.tAnalog.bRawReading, +r.tAnalog.rConvertedReading) << n << ": compact gives raw";
                }
            } else {
                ASSERT_EQ(SYSMGMT_READING_DISCRETE, +r.ReadingType) << n;
                ASSERT_GE(raw.size(), 4u) << n;
                EXPECT_EQ(raw[2] | (raw[3] & 0x7f) << 8, +r.tDiscrete.wStateAssertions) << n;
            }
        }
    }
    EXPECT_EQ(6u, sensors);

    // ipmitool's converted values, as it prints them (up to 3 decimals; it
    // bridges to the owner by itself), for every sensor with factors.
    std::map<std::string, double> converted;
    std::vector<std::string> args = {"sensor", "reading"};
    for (std::uint32_t i = 0; i < 2; ++i) {
        CIPMPackageExport* p = system->GetPackageByIndex(i);
        for (std::uint32_t k = 0; k < p->GetSensorCount(); ++k) {
            CSensorExport* s = p->GetSensorByIndex(k);
            SensorReadingStruct r;
            if (s->GetSdr()->recordType != 0x01 || s->GetReading(&r) != 0) continue;
            converted[SensorName(s)] = r.tAnalog.rConvertedReading;
            args.push_back(SensorName(s));
        }
    }
    ASSERT_EQ(4u, converted.size());
    std::istringstream rin(sim.Ipmitool(args));
    std::size_t compared = 0;
    while (std::getline(rin, line)) {
        std::size_t bar = line.find('|');
        if (bar == std::string::npos) continue;
        std::string n = Trim(line.substr(0, bar));
        ASSERT_EQ(1u, converted.count(n)) << line;
        EXPECT_NEAR(std::stod(line.substr(bar + 1)), converted[n], 0.0005) << line;
        ++compared;
    }
    EXPECT_EQ(converted.size(), compared);
    EXPECT_EQ(ownerOf.size(), sensors) << verbose;

    // A changed reading is seen on the next call, and agrees with ipmitool.
    sim.Console({"sensor_set_value", "0x20", "0x00", "0x01", "0x55", "0x00"});
    SensorReadingStruct r;
    CSensorExport* cpu = system->GetPackageByIndex(0)->GetSensorByIndex(0);
    for (int tries = 0; tries < 50 && (cpu->GetReading(&r), r.tAnalog.bRawReading != 0x55); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(85.0, +r.tAnalog.rConvertedReading);
    EXPECT_EQ(0x08, r.tAnalog.bThresholdStatus) << "above upper non-critical";
    std::string reading = sim.Ipmitool({"sensor", "reading", "CPU Temp"});
    EXPECT_NE(std::string::npos, reading.find("| 85")) << reading;
}

TEST(Faults, DeadBmcFailsWithinTheBoundAndTheNextCallReconnects) {
    Sim sim;
    ASSERT_TRUE(sim.ok());
    sim.InstallSettings("session_timeout_ms = 1500\n");
    std::map<int, bool> inherited = Descriptors();
    Library lib;
    CIPMSystemExport* system = lib.Open();
    ASSERT_NE(nullptr, system);
    CIPMPackageExport* bmc = system->GetPackageByIndex(0);
    CSensorExport* cpu = bmc->GetSensorByIndex(0);
    CSensorExport* sat = system->GetPackageByIndex(1)->GetSensorByIndex(0);
    SensorReadingStruct r;
    ASSERT_EQ(0u, cpu->GetReading(&r));

    sim.Kill();
    for (int i = 0; i < 2; ++i) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(SYSMGMT_ERR_TIMEOUT, cpu->GetReading(&r)) << i;
        EXPECT_LT(Seconds(start), 4.0) << i;
        start = std::chrono::steady_clock::now();
        EXPECT_EQ(SYSMGMT_ERR_TIMEOUT, ThrownBy(bmc->GetController())) << i;
        EXPECT_LT(Seconds(start), 4.0) << i;
    }

    std::map<int, bool> before = Descriptors();
    ASSERT_TRUE(sim.Restart());
    EXPECT_EQ(0u, cpu->GetReading(&r));
    EXPECT_EQ(0x2d, r.tAnalog.bRawReading);
    EXPECT_EQ(0u, sat->GetReading(&r)) << "bridged after the reconnect";
    EXPECT_EQ(10, bmc->GetController()->GetDeviceId().bVersion);

    // The reopens leaked no descriptor, and the session's socket is
    // close-on-exec.
    std::map<int, bool> after = Descriptors();
    EXPECT_LE(after.size(), before.size() + 1);
    for (const auto& fd : after) {
        if (inherited.count(fd.first) == 0) {
            EXPECT_TRUE(fd.second) << "descriptor " << fd.first;
        }
    }
}

TEST(Faults, AbsentSatelliteIsABoundedFailure) {
    Sim sim;
    ASSERT_TRUE(sim.ok());
    sim.InstallSettings("session_timeout_ms = 1500\n");
    Library lib;
    CIPMSystemExport* system = lib.Open();
    ASSERT_NE(nullptr, system);
    sim.Console({"mc_disable", "0x30"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto start = std::chrono::steady_clock::now();
    std::uint32_t code = ThrownBy(system->GetPackageByIndex(1)->GetController());
    EXPECT_TRUE(code == SYSMGMT_ERR_BRIDGE || code == SYSMGMT_ERR_TIMEOUT) << std::hex << code;
    EXPECT_LT(Seconds(start), 4.0);
    SensorReadingStruct r;
    EXPECT_EQ(0u, system->GetPackageByIndex(0)->GetSensorByIndex(0)->GetReading(&r)) << "the BMC still answers";
}

TEST(Faults, BadCredentialsOrNothingListeningGiveNullThenAnotherTryConnects) {
    Sim sim;
    ASSERT_TRUE(sim.ok());
    Library lib;
    struct Case {
        const char* name;
        std::string extra;
    } cases[] = {
        {"wrong password", "password = not-the-one\n"},
        {"unknown user", "user = nobody\n"},
    };
    for (const Case& c : cases) {
        // A repeated key would refuse the file: rewrite it without the
        // sim's own line for that key.
        std::string text = Slurp(sim.dir() + "/sysmgmt.conf");
        std::string key = c.extra.substr(0, c.extra.find(' '));
        std::string kept;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(key + " ", 0) != 0) kept += line + "\n";
        unlink(kSettings);
        std::ofstream(kSettings) << kept << c.extra << "session_timeout_ms = 1500\n";
        chmod(kSettings, 0600);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(nullptr, lib.Open()) << c.name;
        EXPECT_LT(Seconds(start), 4.0) << c.name;
    }

    sim.InstallSettings("session_timeout_ms = 1500\n");
    RunCommand({VANTIX_IPMISIM, "stop", sim.dir()});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, lib.Open()) << "nothing listening";
    EXPECT_LT(Seconds(start), 4.0);
    ASSERT_TRUE(sim.Restart());
    ASSERT_NE(nullptr, lib.Open()) << "a second start attempt connects";
    EXPECT_EQ(10u, lib.system()->GetSdrCount());
}

TEST(Faults, SettingsReadableByOthersOrMalformedAreRefused) {
    Sim sim;
    ASSERT_TRUE(sim.ok());
    Library lib;
    sim.InstallSettings("", 0644);
    EXPECT_EQ(nullptr, lib.Open()) << "readable by others";
    sim.InstallSettings("", 0640);
    EXPECT_EQ(nullptr, lib.Open()) << "readable by the group";
    sim.InstallSettings("port = 1\n");
    EXPECT_EQ(nullptr, lib.Open()) << "a key given twice";
    sim.InstallSettings();
    EXPECT_NE(nullptr, lib.Open());

    // No settings file means in band; the sandbox has no IPMI device (and
    // no /dev/mem to find one through), so there is nothing to open.
    unlink(kSettings);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, lib.Open()) << "in band without a device";
    EXPECT_LT(Seconds(start), 4.0);

    // Without registering first there is no system.
    sim.InstallSettings();
    UnRegisterWithAPI();
    EXPECT_EQ(nullptr, CreateIPMSystem());
    RegisterWithAPI();
}

TEST(Idle, SessionOutlivingTheBmcsIdleDropStillAnswers) {
    Sim sim;
    ASSERT_TRUE(sim.ok());
    sim.InstallSettings();  // the default session timeout
    Library lib;
    CIPMSystemExport* system = lib.Open();
    ASSERT_NE(nullptr, system);
    CSensorExport* cpu = system->GetPackageByIndex(0)->GetSensorByIndex(0);
    CSensorExport* sat = system->GetPackageByIndex(1)->GetSensorByIndex(0);
    SensorReadingStruct r;
    ASSERT_EQ(0u, cpu->GetReading(&r));
    // Past FreeIPMI's session timeout, then past the sim's 30 s idle drop.
    for (int idle : {5, 32}) {
        std::this_thread::sleep_for(std::chrono::seconds(idle));
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0u, cpu->GetReading(&r)) << idle;
        EXPECT_LT(Seconds(start), 1.0) << idle;
        EXPECT_EQ(0u, sat->GetReading(&r)) << idle;
    }
}

}  // namespace

namespace {

TEST(Idle, ReopenedSessionsDoNotUseUpTheBmcsSessions) {
    // The sim lets one user hold 10 sessions: a reopen that left the old
    // session open would run out after a few idle periods.
    Sim sim;
    ASSERT_TRUE(sim.ok());
    sim.InstallSettings("session_timeout_ms = 600\nretransmission_timeout_ms = 200\n");
    Library lib;
    CIPMSystemExport* system = lib.Open();
    ASSERT_NE(nullptr, system);
    CSensorExport* cpu = system->GetPackageByIndex(0)->GetSensorByIndex(0);
    SensorReadingStruct r;
    for (int i = 0; i < 14; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        ASSERT_EQ(0u, cpu->GetReading(&r)) << "after idle period " << i;
    }
}

}  // namespace
