// The remote scrapes' settings: the module file in ipmi_exporter's format
// (its own example loads; every refusal names its cause and never a
// password), the target parameter, and the list of targets that may be
// asked for.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "modules.h"
#include "target.h"

namespace {

using bmcexport::ModuleFile;

const std::set<std::string> kCollectors = {"bmc", "bmc-watchdog", "chassis", "dcmi", "ipmi", "sel", "sel-events"};

// A folder of its own for the files a case writes, removed after.
struct Folder {
    Folder() {
        char tmpl[] = "/tmp/modules.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~Folder() { std::system(("rm -rf " + path).c_str()); }
    std::string Write(const std::string& name, const std::string& text, mode_t mode) const {
        std::string p = path + "/" + name;
        std::ofstream(p) << text;
        chmod(p.c_str(), mode);
        return p;
    }
    std::string path;
};

TEST(ModuleFile, IpmiExportersOwnExampleLoads) {
    std::ifstream in("/etc/prometheus/ipmi_remote.yml");
    if (!in) GTEST_SKIP() << "prometheus-ipmi-exporter's example is not installed";
    std::stringstream text;
    text << in.rdbuf();
    ModuleFile f;
    std::string why;
    ASSERT_TRUE(bmcexport::ParseModuleFile(text.str(), "ipmi_remote.yml", false, kCollectors, &f, &why)) << why;
    ASSERT_EQ(f.modules.size(), 4u);
    const bmcexport::RemoteModule& d = f.modules.at("default");
    EXPECT_EQ(d.user, "default_user");
    EXPECT_EQ(d.password, "example_pw");
    EXPECT_EQ(d.driver, bmcexport::Driver::kLan20);
    EXPECT_EQ(d.privilege, bmcexport::Privilege::kUser);
    EXPECT_EQ(d.timeoutMs, 10000u);
    EXPECT_EQ(d.collectors, (std::vector<std::string>{"bmc", "ipmi", "chassis"}));
    EXPECT_EQ(d.excludeSensorIds, (std::set<std::uint32_t>{2, 29, 32, 50, 52, 55}));
    const bmcexport::RemoteModule& special = f.modules.at("thatspecialhost");
    EXPECT_EQ(special.driver, bmcexport::Driver::kLan);
    EXPECT_EQ(special.workaroundFlags, std::vector<std::string>{"discretereading"});
    EXPECT_EQ(f.modules.at("dcmi").collectors, std::vector<std::string>{"dcmi"});
    // The satellites' sensors as ipmi_exporter's custom argument asks; the
    // other arguments, which only its programs read, in a warning.
    EXPECT_TRUE(special.fBridgeSensors);
    EXPECT_FALSE(d.fBridgeSensors);
    ASSERT_EQ(f.warnings.size(), 1u) << "one for the module with other keys of ipmi_exporter's programs";
    EXPECT_NE(f.warnings[0].find("collector_cmd, custom_args"), std::string::npos) << f.warnings[0];
}

TEST(ModuleFile, DefaultsOursAndWarnings) {
    Folder dir;
    dir.Write("bmc.pass", "s3cret\n", 0600);
    const std::string path = dir.Write("m.yml",
                                       "modules:\n"
                                       "  empty:\n"
                                       "  ours:\n"
                                       "    user: monitor\n"
                                       "    pass_file: bmc.pass\n"
                                       "    privilege: ADMIN\n"
                                       "    driver: lan_2_0\n"
                                       "    collectors: [ipmi, sm-lan-mode, ipmi, sel-events]\n"
                                       "    exclude_sensor_names: [\"PS2 Status\"]\n"
                                       "    bridge_sensors: true\n"
                                       "    controller_label: yes\n"
                                       "    sel_events:\n"
                                       "      - name: fan failure\n"
                                       "        regex: '^Lower Critical - going low ; Sensor Reading = [0-9.]+ RPM'\n"
                                       "      - {name: ECC, regex: \"(?i)\\\\bcorrectable\"}\n",
                                       0640);
    ModuleFile f;
    std::string why;
    ASSERT_TRUE(bmcexport::LoadModuleFile(path, kCollectors, &f, &why)) << why;
    const bmcexport::RemoteModule& e = f.modules.at("empty");
    EXPECT_EQ(e.privilege, bmcexport::Privilege::kOperator) << "FreeIPMI's default";
    EXPECT_EQ(e.driver, bmcexport::Driver::kLan);
    EXPECT_EQ(e.timeoutMs, 20000u);
    EXPECT_EQ(e.collectors, (std::vector<std::string>{"bmc", "ipmi", "chassis", "dcmi"}));
    EXPECT_FALSE(e.fBridgeSensors) << "the BMC's sensors alone, as ipmi_exporter's";
    EXPECT_FALSE(e.fControllerLabel);
    const bmcexport::RemoteModule& o = f.modules.at("ours");
    EXPECT_TRUE(o.fBridgeSensors);
    EXPECT_TRUE(o.fControllerLabel);
    EXPECT_EQ(o.password, "s3cret") << "the first line, without its end";
    EXPECT_EQ(o.privilege, bmcexport::Privilege::kAdmin);
    EXPECT_EQ(o.driver, bmcexport::Driver::kLan20);
    EXPECT_EQ(o.collectors, (std::vector<std::string>{"ipmi", "sel-events"}));
    EXPECT_EQ(o.excludeSensorNames, std::set<std::string>{"PS2 Status"});
    // The rules' names and regexes as written, YAML's quoting undone.
    ASSERT_EQ(o.selEvents.size(), 2u);
    EXPECT_EQ(o.selEvents[0].name, "fan failure");
    EXPECT_EQ(o.selEvents[0].regex, "^Lower Critical - going low ; Sensor Reading = [0-9.]+ RPM");
    EXPECT_EQ(o.selEvents[1].name, "ECC");
    EXPECT_EQ(o.selEvents[1].regex, "(?i)\\bcorrectable");
    EXPECT_TRUE(o.selEvents[1].Matches("Correctable memory error")) << "case folded";
    EXPECT_TRUE(o.selEvents[1].Matches("Memory: correctable ECC")) << "anywhere in the text";
    EXPECT_FALSE(o.selEvents[1].Matches("Uncorrectable memory error")) << "a word boundary, as Go's \\b";
    EXPECT_TRUE(e.selEvents.empty());
    // A rule changed by a reload is a module changed: its sessions start anew.
    bmcexport::RemoteModule changed = o;
    changed.selEvents[1].regex = "Uncorrectable";
    EXPECT_FALSE(o.SameSettings(changed));
    ASSERT_EQ(f.warnings.size(), 1u);
    EXPECT_NE(f.warnings[0].find("sm-lan-mode"), std::string::npos) << f.warnings[0];
}

TEST(ModuleFile, EachRefusalNamesItsCauseAndNoPassword) {
    struct Case {
        const char* what;
        std::string text;
        mode_t mode;
        const char* because;  // a part of the reason
    } cases[] = {
        {"a key beside modules", "modules: {}\nweb: 1\n", 0600, "unknown key web"},
        {"a key neither format knows", "modules:\n  m:\n    username: x\n", 0600,
         "module m: username (line 3): unknown key"},
        {"a privilege", "modules:\n  m:\n    privilege: root\n", 0600, "\"root\" is not user, operator or admin"},
        {"a local driver", "modules:\n  m:\n    driver: KCS\n", 0600, "is not LAN or LAN_2_0; a remote target"},
        {"a timeout of words", "modules:\n  m:\n    timeout: 10s\n", 0600, "timeout (line 3): \"10s\" is not a whole"},
        {"a timeout of 0", "modules:\n  m:\n    timeout: 0\n", 0600, "from 1 to"},
        {"a negative timeout", "modules:\n  m:\n    timeout: -5\n", 0600, "\"-5\""},
        {"an unknown collector", "modules:\n  m:\n    collectors: [ipmi, fans]\n", 0600,
         "unknown collector \"fans\"; the collectors are bmc, bmc-watchdog"},
        {"a sensor ID past 16 bits", "modules:\n  m:\n    exclude_sensor_ids: [70000]\n", 0600, "from 0 to 65535"},
        {"a switch of words", "modules:\n  m:\n    bridge_sensors: sometimes\n", 0600,
         "bridge_sensors (line 3): \"sometimes\" is not true or false"},
        {"custom arguments as a list", "modules:\n  m:\n    custom_args: [--bridge-sensors]\n", 0600,
         "custom_args (line 3): must be a map of collector names"},
        {"a user name past 16 bytes", "modules:\n  m:\n    user: abcdefghijklmnopq\n", 0600,
         "user: longer than the 16"},
        {"a password IPMI 1.5 cannot carry", "modules:\n  m:\n    pass: seventeen-or-more\n    driver: LAN\n", 0600,
         "longer than the 16 bytes that LAN allows"},
        {"modules as a list", "modules: [a, b]\n", 0600, "modules must be a map"},
        {"event rules as a map", "modules:\n  m:\n    sel_events: {name: fan, regex: Fan}\n", 0600,
         "module m: sel_events (line 3): must be a list of rules"},
        {"an event rule of one word", "modules:\n  m:\n    sel_events: [fan]\n", 0600,
         "sel_events (line 3): rule 1 must be a map of name and regex"},
        {"an event rule without a name", "modules:\n  m:\n    sel_events:\n      - regex: Fan\n", 0600,
         "sel_events (line 4): rule 1 has no name"},
        {"an event rule with an empty name", "modules:\n  m:\n    sel_events:\n      - {name: '', regex: Fan}\n", 0600,
         "sel_events (line 4): rule 1 has no name"},
        {"two event rules of one name",
         "modules:\n  m:\n    sel_events:\n      - {name: fan, regex: Fan}\n      - {name: fan, regex: RPM}\n", 0600,
         "sel_events (line 5): rule 2: the name \"fan\" is rule 1's too"},
        {"an event rule without a regex", "modules:\n  m:\n    sel_events:\n      - name: fan\n", 0600,
         "sel_events (line 4): rule 1 (fan) has no regex"},
        {"an event rule whose regex does not compile",
         "modules:\n  m:\n    sel_events:\n      - name: fan\n        regex: 'Fan ('\n", 0600,
         "sel_events (line 5): rule 1 (fan): the regex \"Fan (\" is not one in Go's (RE2's) syntax: missing )"},
        {"an event rule of Perl's syntax that Go's lacks",
         "modules:\n  m:\n    sel_events:\n      - {name: fan, regex: 'Fan(?=1)'}\n", 0600,
         "rule 1 (fan): the regex \"Fan(?=1)\" is not one"},
        {"an event rule's key misspelt", "modules:\n  m:\n    sel_events:\n      - {name: fan, regexp: Fan}\n", 0600,
         "sel_events (line 4): rule 1: unknown key regexp"},
        {"not YAML", "modules: [\n", 0600, "not YAML"},
        {"a password others may read", "modules:\n  m:\n    pass: hunter2\n", 0644,
         "holds passwords and every user may read it"},
        {"a file others may change", "modules: {}\n", 0666, "chmod go-w"},
        {"a pass_file that is not there", "modules:\n  m:\n    pass_file: absent\n", 0600, "absent: cannot read"},
        {"a pass_file others may read", "modules:\n  m:\n    pass_file: open.pass\n", 0600,
         "open.pass: mode 0644 lets every user read the password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Folder dir;
        dir.Write("open.pass", "hunter3\n", 0644);
        const std::string path = dir.Write("m.yml", c.text, c.mode);
        ModuleFile f;
        std::string why;
        ASSERT_FALSE(bmcexport::LoadModuleFile(path, kCollectors, &f, &why));
        EXPECT_NE(why.find(c.because), std::string::npos) << why;
        EXPECT_EQ(why.rfind(path, 0), 0u) << "begins with the file: " << why;
        for (const char* secret : {"hunter2", "hunter3", "seventeen-or-more"})
            EXPECT_EQ(why.find(secret), std::string::npos) << why;
    }
}

TEST(Target, HostAndPortOrWhyNot) {
    struct Case {
        const char* text;
        const char* host;  // null: refused
        std::uint16_t port;
        const char* label;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3", 623, "10.1.2.3:623"},
        {"10.1.2.3:9001", "10.1.2.3", 9001, "10.1.2.3:9001"},
        {"bmc-7.rack_2.example.com", "bmc-7.rack_2.example.com", 623, "bmc-7.rack_2.example.com:623"},
        {"fd00::5", "fd00::5", 623, "[fd00::5]:623"},
        {"[fd00::5]:6230", "fd00::5", 6230, "[fd00::5]:6230"},
        {"[fd00::5]", "fd00::5", 623, "[fd00::5]:623"},
        {"", nullptr, 0, nullptr},
        {"host:0", nullptr, 0, nullptr},
        {"host:65536", nullptr, 0, nullptr},
        {"host:", nullptr, 0, nullptr},
        {"host:-1", nullptr, 0, nullptr},
        {"a b", nullptr, 0, nullptr},
        {"host/path", nullptr, 0, nullptr},
        {"user@host", nullptr, 0, nullptr},
        {"..", nullptr, 0, nullptr},
        {"[10.1.2.3]:623", nullptr, 0, nullptr},
        {"[fd00::5]x", nullptr, 0, nullptr},
        {"fd00::zz", nullptr, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        bmcexport::Target t;
        std::string why;
        const bool fOk = bmcexport::ParseTarget(c.text, &t, &why);
        ASSERT_EQ(fOk, c.host != nullptr) << why;
        if (fOk) {
            EXPECT_EQ(t.host, c.host);
            EXPECT_EQ(t.port, c.port);
            EXPECT_EQ(t.Text(), c.label);
        } else {
            EXPECT_FALSE(why.empty());
        }
    }
    bmcexport::Target t;
    std::string why;
    EXPECT_FALSE(bmcexport::ParseTarget(std::string(254, 'a'), &t, &why)) << "past a DNS name's length";
}

TEST(TargetAllowList, AddressesNetworksNamesAndDomains) {
    bmcexport::TargetAllowList allow;
    std::string why;
    EXPECT_TRUE(allow.Allows({"192.0.2.1", 623}, {})) << "empty: every target";
    for (const char* rule : {"10.1.0.0/16", "192.168.7.9", "fd00::/8", "bmc1.example.com", "*.rack.example.com"})
        ASSERT_TRUE(allow.Add(rule, &why)) << rule << ": " << why;
    for (const char* rule : {"10.1.0.0/33", "10.1.0.0/", "*.", "a b", "host/8"}) {
        EXPECT_FALSE(allow.Add(rule, &why)) << rule;
        EXPECT_NE(why.find(rule), std::string::npos) << why;
    }
    bmcexport::IpAddress inside, outside;
    ASSERT_TRUE(bmcexport::ParseAddress("10.1.200.3", &inside));
    ASSERT_TRUE(bmcexport::ParseAddress("10.2.0.1", &outside));
    struct Case {
        const char* host;
        std::vector<bmcexport::IpAddress> resolved;
        bool fAllowed;
    } cases[] = {
        {"10.1.255.255", {}, true},
        {"10.2.0.1", {}, false},
        {"192.168.7.9", {}, true},
        {"192.168.7.10", {}, false},
        {"fd12::1", {}, true},
        {"fe80::1", {}, false},
        {"BMC1.example.com", {}, true},
        {"a.rack.example.com", {}, true},
        {"rack.example.com", {}, false},
        {"evilrack.example.com", {}, false},
        {"other.example.com", {inside}, true},
        {"other.example.com", {inside, outside}, false},
        {"other.example.com", {}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(allow.Allows({c.host, 623}, c.resolved), c.fAllowed) << c.host;
}

}  // namespace
