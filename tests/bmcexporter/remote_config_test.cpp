// The remote scrapes' settings: the module file in ipmi_exporter's format
// (its own example loads; every refusal names its cause and never a
// password) and the YAML reader it goes through, the target parameter, and
// the list of targets that may be asked for.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include "configfile.h"
#include "modules.h"
#include "target.h"

namespace {

using bmcexport::ModuleFile;

// The names passed to the parser and the loader as the known collectors. The set keeps them
// sorted, so a refusal that lists them starts with bmc, bmc-watchdog, which the case of the
// collector "fans" relies on. The name sm-lan-mode is left out on purpose of the next test: there
// it must end in a warning, not a refusal.
const std::set<std::string> kCollectors = {"bmc", "bmc-watchdog", "chassis", "dcmi", "ipmi", "sel", "sel-events"};

// A folder of its own for the files a case writes, removed after.
struct Folder {
    // mkdtemp writes the unique name over the six X's in place, so the template has to be a
    // writable array and not a string literal. The result is copied into path, which outlives the
    // array.
    Folder() {
        char tmpl[] = "/tmp/modules.XXXXXX";
        path = mkdtemp(tmpl);
    }
    // Removes the folder with whatever is in it, so Write keeps no list of files. It also runs
    // when a failed ASSERT leaves the test early, because that is an ordinary return from the
    // test's function.
    ~Folder() { std::system(("rm -rf " + path).c_str()); }
    // Gives back the full path, ready for LoadModuleFile. The unnamed stream is destroyed at the
    // end of its statement, so the text is flushed and the file closed before chmod. The mode is
    // set apart from the writing because a new file's mode is cut by the umask: with a umask of
    // 022 a 0666 would become 0644, and the case about a file others may change would test
    // something else.
    std::string Write(const std::string& name, const std::string& text, mode_t mode) const {
        std::string p = path + "/" + name;
        std::ofstream(p) << text;
        chmod(p.c_str(), mode);
        return p;
    }
    // Without a slash at its end; Write puts one between it and the name. The destructor deletes
    // whatever this names, so it must stay as the constructor set it.
    std::string path;
};

// Reads the installed example and hands its text to ParseModuleFile itself, where the other module
// tests go through LoadModuleFile and a path. A machine without the package skips the test instead
// of failing it.
TEST(ModuleFile, IpmiExportersOwnExampleLoads) {
    std::ifstream in("/etc/prometheus/ipmi_remote.yml");
    if (!in) GTEST_SKIP() << "prometheus-ipmi-exporter's example is not installed";
    std::stringstream text;
    text << in.rdbuf();
    ModuleFile f;
    std::string why;
    ASSERT_TRUE(bmcexport::ParseModuleFile(text.str(), "ipmi_remote.yml", false, kCollectors, &f, &why)) << why;
    // The modules are looked up with at(), which throws on a missing name, so the count is
    // asserted before the lookups.
    ASSERT_EQ(f.modules.size(), 4u);
    const bmcexport::RemoteModule& d = f.modules.at("default");
    EXPECT_EQ(d.user, "default_user");
    EXPECT_EQ(d.password, "example_pw");
    EXPECT_EQ(d.driver, bmcexport::Driver::kLan20);
    EXPECT_EQ(d.privilege, bmcexport::Privilege::kUser);
    // The settings hold milliseconds: these 10000 are 10 s.
    EXPECT_EQ(d.timeoutMs, 10000u);
    // Compared as a vector, so the order of the collectors counts too; the excluded sensor IDs
    // below are a set, where order and repeats do not matter.
    EXPECT_EQ(d.collectors, (std::vector<std::string>{"bmc", "ipmi", "chassis"}));
    EXPECT_EQ(d.excludeSensorIds, (std::set<std::uint32_t>{2, 29, 32, 50, 52, 55}));
    const bmcexport::RemoteModule& special = f.modules.at("thatspecialhost");
    EXPECT_EQ(special.driver, bmcexport::Driver::kLan);
    EXPECT_EQ(special.workaroundFlags, std::vector<std::string>{"discretereading"});
    EXPECT_EQ(f.modules.at("dcmi").collectors, std::vector<std::string>{"dcmi"});
    // The satellites' sensors as ipmi_exporter's custom argument asks; the
    // other arguments, which only its programs read, in a warning.
    EXPECT_TRUE(special.fBridgeSensors);
    // The control for the check above: bridging belongs to the module that asks for it and must
    // not spread to another module of the same file.
    EXPECT_FALSE(d.fBridgeSensors);
    // Warnings are gathered per module, not per key: the two keys named together below share a
    // single entry.
    ASSERT_EQ(f.warnings.size(), 1u) << "one for the module with other keys of ipmi_exporter's programs";
    EXPECT_NE(f.warnings[0].find("collector_cmd, custom_args"), std::string::npos) << f.warnings[0];
}

// One file with two modules: "empty", whose value is null and which must load with every default,
// and "ours", which sets the keys checked below. Both sit in one file so that a setting leaking
// from one module to the other would show.
TEST(ModuleFile, DefaultsOursAndWarnings) {
    Folder dir;
    // The line end is there to be stripped: the password expected below is the six characters
    // s3cret. The mode 0600 matters as well, since a password file that every user may read is
    // refused in the next test.
    dir.Write("bmc.pass", "s3cret\n", 0600);
    // pass_file is a bare name, to be found beside the module file and not in the test's working
    // directory. The last regex is escaped twice: the C++ literal's four backslashes are two in
    // the file, and YAML's double quotes make them one, giving (?i)\bcorrectable. The mode 0640
    // shows that a file its group may read still loads.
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
    // "empty:" has no value at all, which must count as a module without settings and not as a
    // fault.
    const bmcexport::RemoteModule& e = f.modules.at("empty");
    EXPECT_EQ(e.privilege, bmcexport::Privilege::kOperator) << "FreeIPMI's default";
    EXPECT_EQ(e.driver, bmcexport::Driver::kLan);
    EXPECT_EQ(e.timeoutMs, 9000u) << "inside Prometheus's default 10 s";
    EXPECT_EQ(e.collectors, (std::vector<std::string>{"bmc", "ipmi", "chassis", "dcmi"}));
    EXPECT_FALSE(e.fBridgeSensors) << "the BMC's sensors alone, as ipmi_exporter's";
    EXPECT_FALSE(e.fControllerLabel);
    const bmcexport::RemoteModule& o = f.modules.at("ours");
    EXPECT_TRUE(o.fBridgeSensors);
    EXPECT_TRUE(o.fControllerLabel);
    EXPECT_EQ(o.password, "s3cret") << "the first line, without its end";
    EXPECT_EQ(o.privilege, bmcexport::Privilege::kAdmin);
    EXPECT_EQ(o.driver, bmcexport::Driver::kLan20);
    // From [ipmi, sm-lan-mode, ipmi, sel-events]: the name outside kCollectors is dropped, the
    // second ipmi is dropped, and what remains keeps the order written.
    EXPECT_EQ(o.collectors, (std::vector<std::string>{"ipmi", "sel-events"}));
    EXPECT_EQ(o.excludeSensorNames, std::set<std::string>{"PS2 Status"});
    // The rules' names and regexes as written, YAML's quoting undone.
    ASSERT_EQ(o.selEvents.size(), 2u);
    EXPECT_EQ(o.selEvents[0].name, "fan failure");
    EXPECT_EQ(o.selEvents[0].regex, "^Lower Critical - going low ; Sensor Reading = [0-9.]+ RPM");
    EXPECT_EQ(o.selEvents[1].name, "ECC");
    EXPECT_EQ(o.selEvents[1].regex, "(?i)\\bcorrectable");
    // The rule's regex is in lower case and the text has a capital C, so this passes through the
    // (?i) alone. The next two lines show that a match may start later in the text, but not inside
    // a word: in "Uncorrectable" an n stands before the c, so there is no boundary.
    EXPECT_TRUE(o.selEvents[1].Matches("Correctable memory error")) << "case folded";
    EXPECT_TRUE(o.selEvents[1].Matches("Memory: correctable ECC")) << "anywhere in the text";
    EXPECT_FALSE(o.selEvents[1].Matches("Uncorrectable memory error")) << "a word boundary, as Go's \\b";
    EXPECT_TRUE(e.selEvents.empty());
    // A rule changed by a reload is a module changed: its sessions start anew.
    bmcexport::RemoteModule changed = o;
    // The copy differs from the original in this one regex, with the rule's name and the number of
    // rules unchanged. A comparison of names or counts alone would call the two the same and miss
    // the change.
    changed.selEvents[1].regex = "Uncorrectable";
    EXPECT_FALSE(o.SameSettings(changed));
    // The one warning is for the dropped collector; the repeated ipmi in the same list is dropped
    // without a warning of its own.
    ASSERT_EQ(f.warnings.size(), 1u);
    EXPECT_NE(f.warnings[0].find("sm-lan-mode"), std::string::npos) << f.warnings[0];
}

// Each row is a whole module file that LoadModuleFile must refuse. The reason has to begin with
// the file's path, contain the row's text, and show none of the passwords planted in the rows. A
// new row with a new password needs that password added to the list at the end of the loop.
TEST(ModuleFile, EachRefusalNamesItsCauseAndNoPassword) {
    struct Case {
        const char* what;
        std::string text;
        // Most rows use 0600, so that the fault in the text is what gets refused. The rows about
        // access change it: 0644 on a file holding a password, 0666 on a file without one.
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
        {"not YAML", "modules: [\n", 0600, "not valid YAML"},
        {"a module twice", "modules:\n  m:\n    user: a\n  n:\n  m:\n    user: b\n", 0600,
         "modules: m is on line 2 and again on line 5; give it once"},
        {"a key twice in a module", "modules:\n  m:\n    pass: hunter2\n    user: a\n    pass: hunter2\n", 0600,
         "modules.m: pass is on line 3 and again on line 5"},
        {"a key twice in an event rule",
         "modules:\n  m:\n    sel_events:\n      - {name: fan, regex: Fan}\n      - name: a\n        name: b\n", 0600,
         "modules.m.sel_events item 2: name is on line 5 and again on line 6"},
        {"pass and pass_file", "modules:\n  m:\n    pass: hunter2\n    pass_file: open.pass\n", 0600,
         "module m: pass (line 3) and pass_file (line 4) both give the password; keep one of them"},
        {"pass_file and pass", "modules:\n  m:\n    pass_file: open.pass\n    pass: hunter2\n", 0600,
         "module m: pass (line 4) and pass_file (line 3) both give the password"},
        {"a quote left open at the end", "modules:\n  m:\n    user: admin\n    pass: \"hunter2\n", 0600,
         "line 4: the quote opened here is never closed"},
        {"a quote left open mid-file",
         "modules:\n  m:\n    pass: \"hunter2\n    user: admin\n    driver: \"LAN_2_0\"\n", 0600,
         "line 3: the quote opened here closes only on line 5"},
        {"a single quote left open", "modules:\n  m:\n    pass: 'hunter2\n  n:\n    user: 'x'\n", 0600,
         "line 3: the quote opened here closes only on line 5"},
        {"a tab that indents a module", "modules:\n  m:\n\tuser: admin\n", 0600,
         "line 3: a tab indents this line; YAML indents with spaces alone"},
        {"a tab that indents a key", "modules:\n  m:\n    user: a\n  \tpass: hunter2\n", 0600,
         "line 4: a tab indents this line"},
        {"a password of a map", "modules:\n  m:\n    pass:\n      hunter2: 1\n      hunter2: 2\n", 0600,
         "pass (line 4): must be a single value"},
        {"an escape YAML lacks, in a password", "modules:\n  m:\n    pass: \"hunter2\\q\"\n", 0600,
         "line 3: not valid YAML: unknown escape character"},
        {"a password others may read", "modules:\n  m:\n    pass: hunter2\n", 0644,
         "holds passwords and every user may read it"},
        {"a file others may change", "modules: {}\n", 0666, "chmod go-w"},
        {"a pass_file that is not there", "modules:\n  m:\n    pass_file: absent\n", 0600, "absent: cannot read"},
        {"a pass_file others may read", "modules:\n  m:\n    pass_file: open.pass\n", 0600,
         "open.pass: mode 0644 lets every user read the password"},
    };
    // The ASSERT in the body ends the whole test at the first row that loads, as there would be no
    // reason to look at; a wrong reason is an EXPECT and lets the later rows run.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Folder dir;
        // Written for every row, though few name it. In the rows giving both pass and pass_file
        // the file exists, so the reason expected is the conflict and not a missing file; in the
        // last row its mode 0644 is itself the cause.
        dir.Write("open.pass", "hunter3\n", 0644);
        const std::string path = dir.Write("m.yml", c.text, c.mode);
        ModuleFile f;
        std::string why;
        ASSERT_FALSE(bmcexport::LoadModuleFile(path, kCollectors, &f, &why));
        EXPECT_NE(why.find(c.because), std::string::npos) << why;
        // rfind with position 0 tries the start of the string alone, so this asks whether the
        // reason begins with the path.
        EXPECT_EQ(why.rfind(path, 0), 0u) << "begins with the file: " << why;
        // The first three are the passwords of the rows and of open.pass. The last, ": q", is how
        // yaml-cpp ends its message about an unknown escape: it repeats the character after the
        // backslash, which in that row is a piece of the password.
        for (const char* secret : {"hunter2", "hunter3", "seventeen-or-more", ": q"})
            EXPECT_EQ(why.find(secret), std::string::npos) << why;
    }
}

// The one reader of YAML that the module file, the web configuration and
// the event rules' file go through: a slip is told as itself, at its line,
// and what YAML allows of white space and quotes still loads.
TEST(StrictYaml, SlipsAreToldAsThemselvesAndTheRestLoads) {
    // Lists of ten aliases of the list before, twelve deep: 10^12 lists,
    // were each alias walked as a tree.
    std::string aliases = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
    // Builds l1 to l11, each a list of ten aliases of the one before: l1 is [*l0, *l0, ...]. The
    // order matters, since YAML wants an anchor defined before an alias names it. The text grows
    // by one short line a step, while the tree it stands for grows tenfold.
    for (int i = 1; i < 12; ++i) {
        const std::string before = "*l" + std::to_string(i - 1);
        aliases += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + before;
        // Starts at 1 because the line above has already put in the first of the ten.
        for (int n = 1; n < 10; ++n) aliases += ", " + before;
        aliases += "]\n";
    }
    // One table for both outcomes: rows that must load come first, with an empty third field, and
    // the rest give a part of the reason expected.
    struct Case {
        const char* what;
        // A std::string and not a C string, for the row with a NUL: its 15 bytes are given with
        // their length. Built from the literal alone it would end at the NUL, leaving "a: 1" and
        // "b: 2", which is valid YAML and would load.
        std::string text;
        const char* says;  // "": loads
    } cases[] = {
        {"tabs between a key and its value, in brackets and in a block's text",
         "a:\t1\nb: [1,\n\t2]\nc: |\n  x\n  \ty\nd:\n  - \tz\n", ""},
        {"quotes YAML escapes within", "a: 'it''s'\nb: \"say \\\"hi\\\"\"\nc: \"# not a comment\"\n", ""},
        {"a quote within a word", "a: it's\nb: 5\"\n", ""},
        {"an empty document after the first", "a: 1\n---\n", ""},
        {"the end of a document said", "a: 1\n...\n", ""},
        {"the same key in two maps", "a:\n  x: 1\nb:\n  x: 2\n", ""},
        {"aliases of aliases, each list checked once", aliases, ""},
        {"a key twice", "a: 1\nb: 2\na: 3\n", "a is on line 1 and again on line 3; give it once"},
        {"a key twice in a list's map", "l:\n  - {k: 1, k: 2}\n", "l item 1: k is on line 2 and again on line 2"},
        {"a quoted key twice", "a:\n  \"k\": 1\n  k: 2\n", "a: k is on line 2 and again on line 3"},
        {"a quote never closed", "a: 1\nb: \"x\nc: 2\n", "line 2: the quote opened here is never closed"},
        {"a quote closed lines later", "a: \"x\nb: 1\nc: \"y\"\n",
         "line 1: the quote opened here closes only on line 3, taking the lines between as its value"},
        {"a quote left open in a list", "l: [\"a, b]\nc: d\n", "line 1: the quote opened here is never closed"},
        {"a quoted key left open", "\"a: 1\nb: 2\n", "line 1: the quote opened here is never closed"},
        {"a tab that indents", "a:\n  b: 1\n\tc: 2\n", "line 3: a tab indents this line"},
        {"a tab after spaces that indent", "a:\n  b:\n    c: 1\n  \t d: 2\n", "line 4: a tab indents this line"},
        {"a tab on a blank line", "a:\n  b: 1\n\t\n  c: 2\n", "line 3: a tab indents this line"},
        {"a tab after an open quote is the quote's", "a: \"x\n\tb: \"y\"\n", "line 1: the quote opened here"},
        {"a second document", "a: 1\n---\nb: 2\n", "line 2: a second YAML document (after ---); the file is one"},
        // yaml-cpp stops at these and reads what came before as the whole
        // file (nothing, here), or nothing at all.
        {"a line the parser stops at", "# modules\n,modules: {}\n",
         "line 2: not valid YAML: nothing from here on reads as a document"},
        {"a line the parser stops at, after a list", "- a\n,b\n", "line 2: not valid YAML: nothing from here on"},
        {"a NUL, where yaml-cpp would end the text", std::string("a: 1\nb: 2\0c: 3\n", 15),
         "line 2: a control byte, which YAML does not take; the file is text"},
        {"a terminal's escape", "a: \x1b[2J\n", "line 1: a control byte"},
        {"other YAML faults in the parser's words", "a: [1, 2\nb: 3\n", "not valid YAML"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        YAML::Node root;
        std::string why;
        const bool fOk = bmcexport::ParseYaml(c.text, {}, &root, &why);
        // An empty text cannot be left to the search below, since find("") succeeds in every
        // string; it is told apart first and means that the row must load.
        if (*c.says == '\0') {
            EXPECT_TRUE(fOk) << why;
        } else {
            // EXPECT and not ASSERT, so one row wrongly accepted does not hide the results of the
            // rows after it; why is then searched all the same and fails too.
            EXPECT_FALSE(fOk);
            EXPECT_NE(why.find(c.says), std::string::npos) << why;
        }
    }
}

// A target is a host with an optional port, 623 when none is given. A bare IPv6 address is taken
// whole as the host, so a port after one needs brackets: fd00::5 gets 623, while [fd00::5]:6230
// gets 6230. The refused rows check that the reason names the actual slip, such as a scheme in
// front or a number over 255 in an IPv4 address.
TEST(Target, HostAndPortOrWhyNot) {
    struct Case {
        // A std::string for the row with control bytes: its length of 8 is given, so the NUL after
        // "bmc" is part of the target. The reason must show such bytes as \x00 and \x1B, not raw.
        std::string text;
        const char* host;  // null: refused, with says in the reason
        // In refused rows the 0 is filler and is not compared. The parser has to check the range
        // before storing a port in 16 bits: 65536 would wrap to 0.
        std::uint16_t port;
        const char* label;
        // Left empty in accepted rows, where it is not looked at.
        std::string says;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3", 623, "10.1.2.3:623", ""},
        {"10.1.2.3:9001", "10.1.2.3", 9001, "10.1.2.3:9001", ""},
        {"bmc-7.rack_2.example.com", "bmc-7.rack_2.example.com", 623, "bmc-7.rack_2.example.com:623", ""},
        {"bmc7.example.com.", "bmc7.example.com.", 623, "bmc7.example.com.:623", ""},
        {"fd00::5", "fd00::5", 623, "[fd00::5]:623", ""},
        {"[fd00::5]:6230", "fd00::5", 6230, "[fd00::5]:6230", ""},
        {"[fd00::5]", "fd00::5", 623, "[fd00::5]:623", ""},
        {"", nullptr, 0, nullptr, "the target parameter is missing"},
        {"host:0", nullptr, 0, nullptr, "the port must be a number from 1 to 65535"},
        {"host:65536", nullptr, 0, nullptr, "the port must be"},
        {"host:", nullptr, 0, nullptr, "the port must be"},
        {"host:-1", nullptr, 0, nullptr, "the port must be"},
        {"a b", nullptr, 0, nullptr, "\"a b\" is neither an address nor a host name"},
        {"host/path", nullptr, 0, nullptr, "is neither an address nor a host name"},
        {"user@host", nullptr, 0, nullptr, "is neither an address nor a host name"},
        {"..", nullptr, 0, nullptr, "it has an empty label"},
        {"[10.1.2.3]:623", nullptr, 0, nullptr, "\"10.1.2.3\" in brackets is not an IPv6 address"},
        {"[fd00::5]x", nullptr, 0, nullptr, "is [ADDRESS] or [ADDRESS]:PORT"},
        {"fd00::zz", nullptr, 0, nullptr, "is not an IPv6 address"},
        {std::string(300, 'a'), nullptr, 0, nullptr,
         "the host name is 300 characters long; a DNS name has at most 253"},
        {std::string(64, 'b') + ".example.com:623", nullptr, 0, nullptr,
         "is 64 characters long; a label (between dots) has at most 63"},
        {"http://10.1.2.3:623", nullptr, 0, nullptr,
         "target \"http://10.1.2.3:623\": a target is host[:port], without a scheme: give target=10.1.2.3:623"},
        {"https://bmc1.example.com/ipmi?x=1", nullptr, 0, nullptr, "without a scheme: give target=bmc1.example.com"},
        {"http://", nullptr, 0, nullptr, "a target is host[:port], without a scheme"},
        {"10.1.2.300", nullptr, 0, nullptr, "\"10.1.2.300\" is not a valid IPv4 address: 300 is over 255"},
        {"10.1.2.300:623", nullptr, 0, nullptr, "300 is over 255"},
        {"10.1.2", nullptr, 0, nullptr, "is not a valid IPv4 address, which is four numbers from 0 to 255"},
        {"010.1.2.3", nullptr, 0, nullptr, "without leading zeros"},
        {"1.2.3.4.5", nullptr, 0, nullptr, "is not a valid IPv4 address"},
        {std::string("bmc\0\x1b[2J", 8), nullptr, 0, nullptr, "\"bmc\\x00\\x1B[2J\" is neither"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        bmcexport::Target t;
        std::string why;
        const bool fOk = bmcexport::ParseTarget(c.text, &t, &why);
        // Checks both directions at once: a null host demands a refusal, any other host demands
        // success. Being an ASSERT, it keeps the comparisons below from reading a null host or
        // label.
        ASSERT_EQ(fOk, c.host != nullptr) << why;
        if (!fOk) {
            EXPECT_NE(why.find(c.says), std::string::npos) << why;
            // The host of 300 letters would break this bound by itself if quoted in full, so the
            // reason has to shorten what it repeats.
            EXPECT_LT(why.size(), 300u) << "a long target shown whole: " << why;
        } else {
            EXPECT_EQ(t.host, c.host);
            EXPECT_EQ(t.port, c.port);
            // Text() writes the port even when the target gave none, and puts brackets around an
            // IPv6 address, whose own colons would otherwise run into the port's: fd00::5 becomes
            // [fd00::5]:623.
            EXPECT_EQ(t.Text(), c.label);
        }
    }
    bmcexport::Target t;
    std::string why;
    // Exactly at the limit: 63 + 63 + 63 + 61 letters and 3 dots are 253 characters, and no label
    // is over 63. Together with the refused rows of 300 and of 64 this pins both limits.
    const std::string longest =
        std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');
    EXPECT_TRUE(bmcexport::ParseTarget(longest, &t, &why)) << "a DNS name's length: " << why;
}

// Fills one list with a rule of each kind, tries rules that must be refused on the same list, then
// asks it about hosts. The order matters: the last table also shows that the refused rules left
// nothing behind.
TEST(TargetAllowList, AddressesNetworksNamesAndDomains) {
    bmcexport::TargetAllowList allow;
    std::string why;
    // Has to come before the first Add: an empty list allows every target, and the first rule
    // turns it into a list of what is allowed.
    EXPECT_TRUE(allow.Allows({"192.0.2.1", 623}, {})) << "empty: every target";
    for (const char* rule : {"10.1.0.0/16", "192.168.7.9", "fd00::/8", "bmc1.example.com", "*.rack.example.com"})
        ASSERT_TRUE(allow.Add(rule, &why)) << rule << ": " << why;
    const struct {
        const char* rule;
        const char* says;
    } refused[] = {
        {"10.1.0.0/33", "the prefix length must be 0 to 32"},
        {"10.1.0.0/", "the prefix length must be 0 to 32"},
        {"*.", "not an address, a network"},
        {"host/8", "not an address, a network"},
        {"10.0.0.0/8,192.168.0.0/16",
         "one rule per flag; repeat the flag: --remote.allow=10.0.0.0/8 --remote.allow=192.168.0.0/16"},
        {"a b", "one rule per flag; repeat the flag: --remote.allow=a --remote.allow=b"},
        {"10.1.2.300", "\"10.1.2.300\" is not a valid IPv4 address: 300 is over 255"},
        {"10.1.2.300/24", "300 is over 255"},
    };
    for (const auto& r : refused) {
        EXPECT_FALSE(allow.Add(r.rule, &why)) << r.rule;
        // The reason must begin with the flag and the rule as typed, so that among several
        // repeated flags the faulty one can be found.
        EXPECT_EQ(why.rfind(std::string("--remote.allow ") + r.rule + ": ", 0), 0u) << why;
        EXPECT_NE(why.find(r.says), std::string::npos) << why;
    }
    bmcexport::IpAddress inside, outside;
    ASSERT_TRUE(bmcexport::ParseAddress("10.1.200.3", &inside));
    ASSERT_TRUE(bmcexport::ParseAddress("10.2.0.1", &outside));
    struct Case {
        const char* host;
        // The addresses the host's name resolved to. It is empty where the host is itself an
        // address or matches a rule by name, which must be enough without any address.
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
    // A name is matched without regard to case, and *.rack.example.com needs a label and a dot in
    // front, so neither rack.example.com nor evilrack.example.com passes. A name without a rule
    // passes when all its addresses are allowed: one outside refuses it. No addresses at all
    // refuse it as well, which a plain test of "all of them" would let through.
    for (const Case& c : cases) EXPECT_EQ(allow.Allows({c.host, 623}, c.resolved), c.fAllowed) << c.host;
}

}  // namespace
