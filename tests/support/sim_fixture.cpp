/*
 * Drives one private ipmi_sim through its control script: each operation builds a shell command,
 * runs it by Shell, and takes its result from the output or from files in the sim's own directory.
 * The constructor creates that directory, hands the options over as IPMISIM_ variables, and keeps
 * the port and the settings text in memory. Later settings installs start from that kept copy, so
 * extra lines of one install do not carry over to the next. The client tools are pointed at the
 * kept port and at the credentials or configuration in the same directory.
 */
#include "sim_fixture.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "vantix_test_paths.h"

namespace testsupport {

namespace {

// A file that cannot be opened reads as "", which callers such as Kill take for "nothing there".
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Without a newline find gives npos, and substr then returns the whole text.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

void WritePrivate(const std::string& path, const std::string& text, mode_t mode) {
    // Unlinking first makes a new file, so neither the mode of an old one nor a link at that path
    // affects the write.
    unlink(path.c_str());
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

}  // namespace

// The exit status is dropped, and a failed popen looks like empty output; a caller that needs
// success must have the command print it, as Restart does.
std::string Shell(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

bool Sim::HaveModule() { return VANTIX_SIMEXT[0] != '\0'; }

namespace {

SimOptions OptionsOf(const std::string& emu, Sim::Extras extras) {
    SimOptions o;
    o.emu = emu;
    o.fModule = extras == Sim::kModule;
    return o;
}

}  // namespace

Sim::Sim(const std::string& emu, Extras extras) : Sim(OptionsOf(emu, extras)) {}

Sim::Sim(const SimOptions& options) {
    // Checked before mkdtemp, so that this throw leaves no directory behind.
    if (options.fModule && !HaveModule())
        throw std::runtime_error("simext.so was not built: libopenipmi-dev's headers are missing");
    char sz[] = "/tmp/sim.XXXXXX";
    if (mkdtemp(sz) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = sz;
    std::string env = "IPMISIM_EMU=" + options.emu;
    if (options.fModule) env += std::string(" IPMISIM_MODULE=") + VANTIX_SIMEXT;
    if (options.fIpv6) env += " IPMISIM_IPV6=1";
    if (options.port != 0) env += " IPMISIM_PORT=" + std::to_string(options.port);
    if (options.channels != 1) env += " IPMISIM_CHANNELS=" + std::to_string(options.channels);
    // The quotes make all pairs one shell word: {"dcmi=0", "drive_fault=1"} becomes
    // IPMISIM_VALUES='dcmi=0 drive_fault=1 '. A value must therefore hold no single quote.
    if (!options.values.empty()) {
        env += " IPMISIM_VALUES='";
        for (const std::string& kv : options.values) env += kv + " ";
        env += "'";
    }
    port_ = FirstLine(Shell(env + " " + Script("start " + dir_)));
    // The destructor does not run for a constructor that throws, so the directory is removed here,
    // after the log in it has been read.
    if (port_.empty()) {
        std::string log = ReadFile(dir_ + "/sim.log");
        std::filesystem::remove_all(dir_);
        throw std::runtime_error("ipmi_sim did not start: " + log);
    }
    settings_ = ReadFile(dir_ + "/sysmgmt.conf");
    InstallSettings();
}

Sim::~Sim() {
    Stop();
    // With an error code remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::vector<int> Sim::ports() const {
    std::vector<int> out;
    std::istringstream in(ReadFile(dir_ + "/ports"));
    for (int p; in >> p;) out.push_back(p);
    return out;
}

std::string Sim::Script(const std::string& args) const { return std::string(IPMISIM_SCRIPT) + " " + args; }

void Sim::InstallSettings(const std::string& extra, mode_t mode) const {
    WritePrivate(kSettingsPath, settings_ + extra, mode);
}

void Sim::InstallSettingsWith(const std::string& key, const std::string& line) const {
    // A repeated key would refuse the file: the sim's own line goes.
    std::string kept;
    std::istringstream in(settings_);
    // Only "key " or "key=" at the start of a line matches, so a longer key with the same
    // beginning stays. The new line is appended even if none matched.
    for (std::string l; std::getline(in, l);)
        if (l.rfind(key + " ", 0) != 0 && l.rfind(key + "=", 0) != 0) kept += l + "\n";
    WritePrivate(kSettingsPath, kept + line + "\n", 0600);
}

void Sim::Kill() const {
    std::string pid = FirstLine(ReadFile(dir_ + "/pid"));
    if (!pid.empty()) kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
}

bool Sim::Restart() const {
    Shell(Script("stop " + dir_) + " >/dev/null 2>&1");
    // The redirection covers the script alone; "ok" reaches the pipe only if the script exited
    // with 0.
    return Shell(Script("restart " + dir_) + " >/dev/null 2>&1 && echo ok") == "ok\n";
}

void Sim::Stop() const { Shell(Script("stop " + dir_) + " >/dev/null 2>&1"); }

// The command is not quoted: the shell splits it into words and interprets its special characters.
void Sim::Console(const std::string& cmd) const { Shell(Script("console " + dir_ + " " + cmd)); }

void Sim::Set(const std::vector<std::string>& keyValues) const {
    std::string args;
    for (const std::string& kv : keyValues) args += " " + kv;
    Shell(Script("set " + dir_ + args) + " 2>&1");
}

std::string Sim::Ipmitool(const std::string& args) const {
    // The password goes by file name, which keeps it off the command line.
    return Shell("ipmitool -I lanplus -H 127.0.0.1 -p " + port_ + " -U " + FirstLine(ReadFile(dir_ + "/user")) +
                 " -f " + dir_ + "/password -C 3 " + args + " 2>&1");
}

std::string Sim::FreeipmiCommand(const std::string& tool, const std::string& args) const {
    std::string command = tool + " -h 127.0.0.1:" + port_ + " --config-file=" + dir_ + "/freeipmi.conf ";
    // The tools that read the records keep a cache of them, by default under
    // the user's home and named by the host alone, so that sims of tests
    // side by side, all on 127.0.0.1, would read each other's: here, in the
    // sim's own directory.
    if (tool == "ipmi-sensors" || tool == "ipmi-sel" || tool == "ipmimonitoring" || tool == "ipmi-fru") {
        // From the second call on the directory exists and mkdir fails harmlessly, so its result
        // is not looked at.
        mkdir((dir_ + "/sdrcache").c_str(), 0700);
        command += "--sdr-cache-directory=" + dir_ + "/sdrcache ";
    }
    return command + args;
}

std::string Sim::Freeipmi(const std::string& tool, const std::string& args) const {
    return Shell(FreeipmiCommand(tool, args) + " 2>/dev/null");
}

std::string Sim::IpmiSensors(const std::string& args) const {
    return Shell(FreeipmiCommand("ipmi-sensors", "--bridge-sensors " + args) + " 2>&1");
}

}  // namespace testsupport
