// One private ipmi_sim for a test (tests/support/ipmisim/ipmisim and its
// fixtures), and the peers' tools pointed at it. Used from inside the
// sandbox, where /usr/dozadive/etc and /tmp are the test's own.
//
// The constructor starts the sim (throws std::runtime_error with the sim's
// log when it does not come up) and installs its settings as the library's
// /usr/dozadive/etc/sysmgmt.conf; the destructor stops it and removes its
// directory.
#ifndef VANTIX_TESTS_SUPPORT_SIM_FIXTURE_H
#define VANTIX_TESTS_SUPPORT_SIM_FIXTURE_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

constexpr const char* kSettingsPath = "/usr/dozadive/etc/sysmgmt.conf";

// How a sim is started, for the tests that need more than a fixture.
struct SimOptions {
    std::string emu = "vantix.emu";
    // Also load simext.so (chassis faults, DCMI, watchdog from the values
    // file); where the test tree could not build it, the constructor throws.
    bool fModule = false;
    // Listen on [::], which takes [::1] and 127.0.0.1 alike, rather than on
    // 127.0.0.1 alone.
    bool fIpv6 = false;
    // The port to take (623 where the test's network is its own); 0: a
    // free one.
    int port = 0;
    // LAN channels, 1 to 11, each on a port of its own (ports()): the sim
    // holds at most 63 sessions a channel.
    int channels = 1;
    // KEY=VALUE lines of the values file in place before the sim starts
    // (for the keys simext.so reads at its start).
    std::vector<std::string> values;
};

class Sim {
public:
    // kModule also loads simext.so (chassis faults, DCMI, watchdog from the
    // values file); where the test tree could not build it, the constructor
    // throws.
    enum Extras { kPlain, kModule };

    explicit Sim(const std::string& emu = "vantix.emu", Extras extras = kPlain);
    explicit Sim(const SimOptions& options);
    ~Sim();
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    // Whether simext.so was built (the headers of libopenipmi-dev found).
    static bool HaveModule();

    const std::string& dir() const { return dir_; }
    const std::string& port() const { return port_; }
    // Every channel's port, the first one's (port()) first.
    std::vector<int> ports() const;

    // The sim's settings plus `extra` lines as the library's settings file.
    void InstallSettings(const std::string& extra = "", mode_t mode = 0600) const;
    // The sim's settings with the lines of `key` replaced by `line`.
    void InstallSettingsWith(const std::string& key, const std::string& line) const;

    // SIGKILL, without waiting: a BMC that died.
    void Kill() const;
    // Stopped and started again on the same port, user and password, with a
    // fresh state (the values file is kept); false if it did not come back.
    bool Restart() const;
    void Stop() const;
    // One simulator command, such as "sensor_set_value 0x20 0x00 0x01 0x55
    // 0x00"; the sim carries it out when it next reads its console.
    void Console(const std::string& cmd) const;
    // Changes the values file ("dcmi=0", "drive_fault=1"); the sim's next
    // answer sees them.
    void Set(const std::vector<std::string>& keyValues) const;

    // ipmitool's standard output and error: args are shell words, such as
    // "sensor reading 'CPU Temp'" or "-t 0x30 mc info".
    std::string Ipmitool(const std::string& args) const;
    // A FreeIPMI tool's standard output (ipmi-sel, bmc-info, ...); the SDR
    // cache of ipmi-sensors, ipmimonitoring and ipmi-sel goes to
    // DIR/sdrcache.
    std::string Freeipmi(const std::string& tool, const std::string& args) const;
    // ipmi-sensors' output and errors for args, bridged sensors included.
    std::string IpmiSensors(const std::string& args) const;

private:
    std::string Script(const std::string& args) const;
    std::string FreeipmiCommand(const std::string& tool, const std::string& args) const;

    std::string dir_;
    std::string port_;
    std::string settings_;
};

// Standard output of a shell command (and its error, where it says 2>&1).
std::string Shell(const std::string& cmd);

}  // namespace testsupport

#endif
