// The settings file: what is accepted, what refuses the whole file, and the
// checks that keep a password file private.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "ctlbus.h"

namespace {

using ctlbus::Settings;
using namespace std::string_literals;

const char kValid[] =
    "# test BMC\n"
    "interface = lan\n"
    "host = 127.0.0.1\n"
    "port = 50123\n"
    "user = vantix\n"
    "password = s3cret\n"
    "privilege = operator\n"
    "cipher_suite = 17\n"
    "workarounds = opensesspriv, authcap\n"
    "session_timeout_ms = 2000\n"
    "retransmission_timeout_ms = 250\n";

TEST(ParseSettings, AcceptsEveryKey) {
    Settings s;
    ASSERT_EQ(0u, ctlbus::ParseSettings(kValid, &s));
    EXPECT_EQ(ctlbus::Interface::kLan, s.interface);
    EXPECT_EQ("127.0.0.1", s.host);
    EXPECT_EQ(50123, s.port);
    EXPECT_EQ("vantix", s.user);
    EXPECT_EQ("s3cret", s.password);
    // The word operator is stored as the number 3.
    EXPECT_EQ(3, s.privilege);
    EXPECT_EQ(17, s.cipherSuite);
    // The names are ORed into one mask: opensesspriv gives 0x10 and authcap 0x01, so the two
    // together give 0x11.
    EXPECT_EQ(0x11u, s.workarounds);
    EXPECT_EQ(2000u, s.sessionTimeoutMs);
    EXPECT_EQ(250u, s.retransmissionTimeoutMs);

    Settings d;
    // Text that sets no key at all is still valid, also with a CRLF line end, and leaves the
    // defaults in place.
    ASSERT_EQ(0u, ctlbus::ParseSettings("\n# nothing but a comment\r\n", &d));
    EXPECT_EQ(ctlbus::Interface::kInband, d.interface) << "in band by default";
    EXPECT_EQ(4000u, d.sessionTimeoutMs);

    // Blanks around the = are optional, and double quotes keep leading and trailing blanks as part
    // of the value. The port is left out here, so the default 623 has to show.
    ASSERT_EQ(0u, ctlbus::ParseSettings("interface=lan\nhost=bmc\npassword = \" two words \"\n", &d));
    EXPECT_EQ(" two words ", d.password);
    EXPECT_EQ(623, d.port);
}

// Each text breaks one rule. Numbers sit just outside their range (port 0 and 65536) and strings
// are one byte over (17 for the user, 21 for the password). Most of them name no interface and so
// stay in band, which shows that values are checked even where no LAN session would use them.
TEST(ParseSettings, AnyFaultRefusesTheWholeFile) {
    const char* cases[] = {
        "colour = blue\n",
        "interface = lan\nhost = a\nhost = b\n",
        "interface = serial\n",
        "interface = lan\n",  // no host
        "interface = lan\nhost = a b\n",
        "interface = lan\nhost = a:623\n",
        "port = 0\n",
        "port = 65536\n",
        "port = 12x\n",
        "port =\n",
        "user = seventeen-bytes-x\n",
        "password = twenty-one-bytes-long\n",
        "privilege = root\n",
        "cipher_suite = 4\n",
        "cipher_suite = 18\n",
        "workarounds = opensesspriv,nosuch\n",
        "session_timeout_ms = 100\n",
        "session_timeout_ms = 1000\nretransmission_timeout_ms = 2000\n",
        "just words\n",
    };
    for (const char* text : cases) {
        Settings s;
        // A marker for partial results: several texts hold a good host line before the fault, and
        // a parser that stored values as it went would overwrite this.
        s.host = "untouched";
        std::string t(text);
        EXPECT_EQ(SYSMGMT_ERR_SETTINGS, ctlbus::ParseSettings(t, &s)) << t;
        EXPECT_EQ("untouched", s.host) << t;
    }
    // The length has to be given, because a plain C string would end at the zero byte and leave a
    // valid file with the password x. It is 16 + 9 + 15 = 40 bytes: the interface line, the host
    // line, and the password line with its zero byte.
    std::string withNul("interface = lan\nhost = a\npassword = x\0y\n", 40);
    Settings s;
    EXPECT_EQ(SYSMGMT_ERR_SETTINGS, ctlbus::ParseSettings(withNul, &s));
}

// Gives each test a new directory of its own under /tmp. The settings file itself is not created,
// so a test can also load a path where nothing exists.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/sysmgmt-settings.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        path_ = dir_ + "/sysmgmt.conf";
    }
    void TearDown() override {
        // Results are ignored because a test makes only some of these files. A test that creates
        // another name has to add it here, or the rmdir below fails on a directory that is not
        // empty.
        for (const char* name : {"/sysmgmt.conf", "/link.conf", "/fifo.conf"}) unlink((dir_ + name).c_str());
        EXPECT_EQ(0, rmdir(dir_.c_str()));
    }
    void Write(const std::string& text, mode_t mode) {
        // The temporary stream is closed at the end of this statement, before the mode is changed.
        // chmod then sets the exact mode, which at creation would depend on the umask.
        std::ofstream(path_) << text;
        ASSERT_EQ(0, chmod(path_.c_str(), mode));
    }
    std::string dir_, path_;
};

TEST_F(SettingsFile, OnlyAPrivateRegularFileIsUsed) {
    Settings s;
    // This must come before the first Write: a missing file counts as success and yields the
    // in-band default.
    ASSERT_EQ(0u, ctlbus::LoadSettings(path_.c_str(), &s)) << "missing: in band";
    EXPECT_EQ(ctlbus::Interface::kInband, s.interface);

    // Each refused mode adds a single bit to 0600: read or write, for group or for others. The
    // owner's own bits are free, so 0400 and 0700 pass.
    struct Case {
        mode_t mode;
        std::uint32_t err;
    } cases[] = {{0600, 0},
                 {0400, 0},
                 {0700, 0},
                 {0640, SYSMGMT_ERR_SETTINGS},
                 {0604, SYSMGMT_ERR_SETTINGS},
                 {0620, SYSMGMT_ERR_SETTINGS},
                 {0602, SYSMGMT_ERR_SETTINGS}};
    for (const Case& c : cases) {
        Write(kValid, c.mode);
        // A new object for each mode, so that a password loaded in an accepted round cannot show
        // up in a refused one.
        Settings got;
        EXPECT_EQ(c.err, ctlbus::LoadSettings(path_.c_str(), &got)) << std::oct << c.mode;
        EXPECT_EQ(c.err == 0 ? "s3cret" : "", got.password) << std::oct << c.mode;
    }

    Write(kValid, 0600);
    // Giving a file away needs root, so other users skip this step.
    if (geteuid() == 0) {
        ASSERT_EQ(0, chown(path_.c_str(), 12345, 12345));
        EXPECT_EQ(SYSMGMT_ERR_SETTINGS, ctlbus::LoadSettings(path_.c_str(), &s)) << "someone else's file";
        // Ownership goes back to root so that the cases below are refused for their own reason and
        // not for the owner.
        ASSERT_EQ(0, chown(path_.c_str(), 0, 0));
    }
    // The target is a valid file with mode 0600, so the link itself is the one thing left to
    // refuse.
    std::string link = dir_ + "/link.conf";
    ASSERT_EQ(0, symlink(path_.c_str(), link.c_str()));
    EXPECT_EQ(SYSMGMT_ERR_SETTINGS, ctlbus::LoadSettings(link.c_str(), &s)) << "a symbolic link";
    EXPECT_EQ(SYSMGMT_ERR_SETTINGS, ctlbus::LoadSettings(dir_.c_str(), &s)) << "a directory";
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A
    // loader that opened it that way would hang the test rather than fail it.
    std::string fifo = dir_ + "/fifo.conf";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    EXPECT_EQ(SYSMGMT_ERR_SETTINGS, ctlbus::LoadSettings(fifo.c_str(), &s)) << "a FIFO, without hanging";

    Write(std::string(kValid) + "bogus\n", 0600);
    Settings kept;
    kept.host = "kept";
    EXPECT_EQ(SYSMGMT_ERR_SETTINGS, ctlbus::LoadSettings(path_.c_str(), &kept)) << "malformed";
    EXPECT_EQ("kept", kept.host);
}

// Why a file was refused, for the service's log: the rule, the line and the
// key, never a value (any of them may be, or hold, the password). An
// unknown key is named for its typo, escaped and cut short, and not at all
// where it overlaps the file's password.
TEST(ParseSettings, RefusalSaysWhichLineRuleAndKeyButNoValue) {
    struct Case {
        std::string text;
        const char* why;
        const char* secret;  // what must not reach the reason
    } cases[] = {
        {"colour = blue\n", "line 1: unknown key \"colour\"", "blue"},
        {"# c\npasword = hunter2\n", "line 2: unknown key \"pasword\"", "hunter2"},
        {"hunter2 = x\n", "line 1: unknown key \"hunter2\"", "= x"},
        // A password with "=" in it, on a line of its own, reads as a key.
        {"password = ab=cd\nab=cd\n", "line 2: unknown key (not named: it overlaps the password)", "ab"},
        {"user = a\nsecret=word\npassword = \"secret=word\"\n",
         "line 2: unknown key (not named: it overlaps the password)", "secret"},
        {"ses\x1b[2Jsion_timeout_ms = 1000\n", "line 1: unknown key \"ses\\x1B[2Jsion_timeout_ms\"", "\x1b"},
        {"p\xc3\xa4ssword = hunter2\n", "line 1: unknown key \"p\\xC3\\xA4ssword\"", "hunter2"},
        {"a\"b\\c\td = 1\n", "line 1: unknown key \"a\\x22b\\x5Cc\\x09d\"", "\t"},
        {std::string(40, 'k') + " = hunter2\n",
         "line 1: unknown key \"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\" (the first 32 bytes)", "hunter2"},
        {"  = hunter2\n", "line 1: no key before the =", "hunter2"},
        {"# c\nuser = a\nuser = b\n", "line 3: key user given twice", nullptr},
        {"port = 12x\n", "line 1: bad value for port", "12x"},
        {"password = twenty-one-bytes-secret\n", "line 1: bad value for password", "secret"},
        {"\n\nhunter2hunter2\n", "line 3: not of the form key = value", "hunter2"},
        {"interface = lan\nhost = a\npassword = hunter2\0x\n"s, "line 3: the value of password holds a zero byte",
         "hunter2"},
        {"a\0b = hunter2\n"s, "line 1: unknown key \"a\\x00b\"", "hunter2"},
        {"# hunter2\0\n"s, "line 1: holds a zero byte", "hunter2"},
        {"hunter2\0\n"s, "line 1: holds a zero byte", "hunter2"},
        {"interface = lan\n", "interface lan without a host", nullptr},
        {"session_timeout_ms = 1000\nretransmission_timeout_ms = 2000\n",
         "retransmission_timeout_ms is above session_timeout_ms", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Settings s;
        std::string why;
        EXPECT_EQ(SYSMGMT_ERR_SETTINGS, ctlbus::ParseSettings(c.text, &s, &why));
        EXPECT_EQ(why, c.why);
        // Null marks the cases that have no value to look for.
        if (c.secret != nullptr) {
            EXPECT_EQ(why.find(c.secret), std::string::npos) << "a value reached the reason";
        }
        // The reason must be printable ASCII throughout, so a control byte or escape sequence in a
        // key cannot reach a terminal or log raw. The unsigned type makes bytes above 0x7f print
        // as positive numbers.
        for (unsigned char ch : why) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << "a raw byte " << int{ch} << " in " << why;
    }
}

TEST_F(SettingsFile, RefusedFileSaysWhichRuleItBroke) {
    std::string why;
    Settings s;
    Write(kValid, 0644);
    EXPECT_EQ(SYSMGMT_ERR_SETTINGS, ctlbus::LoadSettings(path_.c_str(), &s, &why));
    EXPECT_EQ(why, "settings file " + path_ + ": mode 0644 lets group or others read or write it; it holds a password");
    std::string link = dir_ + "/link.conf";
    // The target still has mode 0644 here, yet the expected reason is the link: that rule is
    // reported ahead of the mode.
    ASSERT_EQ(0, symlink(path_.c_str(), link.c_str()));
    EXPECT_EQ(SYSMGMT_ERR_SETTINGS, ctlbus::LoadSettings(link.c_str(), &s, &why));
    EXPECT_EQ(why, "settings file " + link + ": is a symbolic link");
    if (geteuid() == 0) {
        // Back to a private mode, so that the owner is the one rule broken.
        Write(kValid, 0600);
        ASSERT_EQ(0, chown(path_.c_str(), 12345, 12345));
        EXPECT_EQ(SYSMGMT_ERR_SETTINGS, ctlbus::LoadSettings(path_.c_str(), &s, &why));
        EXPECT_EQ(why, "settings file " + path_ + ": is owned by user 12345, neither root nor this user");
        ASSERT_EQ(0, chown(path_.c_str(), 0, 0));
    }
    Write(std::string(kValid) + "s3cret\n", 0600);
    EXPECT_EQ(SYSMGMT_ERR_SETTINGS, ctlbus::LoadSettings(path_.c_str(), &s, &why));
    EXPECT_EQ(why, "settings file " + path_ + ": line 12: not of the form key = value");
}

TEST(WorkaroundNames, EachDriverTakesItsOwnFlagsAndSaysWhichNamesSetNothing) {
    using ctlbus::Interface;
    // A mask has meaning only together with its driver. For kLan the six names give 0x6f, every
    // bit up to 0x40 except 0x10, which is opensesspriv. For kLan15 that name sets nothing, though
    // 0x10 is among the bits of 0x3f. A name known elsewhere is listed as ignored, in the order
    // given, and is no error.
    struct Case {
        Interface driver;
        std::vector<std::string> names;
        std::uint32_t flags;
        std::vector<std::string> ignored;
    } cases[] = {
        {Interface::kLan, {}, 0, {}},
        {Interface::kLan, {"opensesspriv"}, 0x10, {}},
        {Interface::kLan,
         {"authcap", "intel20", "supermicro20", "sun20", "integritycheckvalue", "nochecksumcheck"},
         0x6f,
         {}},
        // The other session's and the tools' names set nothing here.
        {Interface::kLan, {"opensesspriv", "idzero", "discretereading"}, 0x10, {"idzero", "discretereading"}},
        {Interface::kLan15,
         {"authcap", "idzero", "forcepermsg", "unexpectedauth", "endianseq", "noauthcodecheck"},
         0x3f,
         {}},
        {Interface::kLan15, {"nochecksumcheck", "opensesspriv"}, 0x40, {"opensesspriv"}},
    };
    for (const Case& k : cases) {
        // Stale values in both outputs show that a successful call replaces them, even for an
        // empty list of names.
        std::uint32_t flags = 0xdead;
        std::vector<std::string> ignored = {"stale"};
        std::string why;
        ASSERT_EQ(0u, ctlbus::ParseWorkaroundNames(k.driver, k.names, &flags, &ignored, &why)) << why;
        EXPECT_EQ(k.flags, flags) << k.names.size();
        EXPECT_EQ(k.ignored, ignored);
    }
    std::uint32_t flags = 7;
    std::string why;
    // A valid name comes before the unknown one, so flags staying 7 shows that nothing is stored
    // until all names have passed. Null is accepted for the ignored list.
    EXPECT_EQ(SYSMGMT_ERR_SETTINGS,
              ctlbus::ParseWorkaroundNames(Interface::kLan, {"opensesspriv", "nosuch"}, &flags, nullptr, &why));
    EXPECT_NE(std::string::npos, why.find("nosuch")) << why;
    EXPECT_EQ(7u, flags);
    // In band takes no workarounds at all: even an empty list is refused.
    EXPECT_EQ(SYSMGMT_ERR_SETTINGS, ctlbus::ParseWorkaroundNames(Interface::kInband, {}, &flags));
}

TEST(CheckSettings, CallersSettingsMeetTheFilesRulesAndTheRefusalNamesNoValue) {
    Settings lan;
    lan.interface = ctlbus::Interface::kLan;
    lan.host = "bmc-7.example";
    lan.user = "vantix";
    lan.password = "topsecret-password20";  // 20 bytes: RMCP+ takes them
    // The unchanged base has to pass, or the refusals below would prove nothing about the single
    // change each case makes.
    EXPECT_EQ(0u, ctlbus::CheckSettings(lan));
    // Each change breaks one rule of the valid base. Adding one byte makes the password 21 long,
    // and switching to kLan15 alone makes the same 20 bytes too many. A retransmission timeout of
    // 5000 exceeds the default session timeout of 4000.
    struct Case {
        const char* name;
        void (*change)(Settings*);
    } cases[] = {
        {"no host", [](Settings* s) { s->host.clear(); }},
        {"host with a port", [](Settings* s) { s->host = "bmc:623"; }},
        {"port 0", [](Settings* s) { s->port = 0; }},
        {"user too long", [](Settings* s) { s->user = "seventeen-bytes-x"; }},
        {"password too long", [](Settings* s) { s->password += "x"; }},
        {"20 bytes of password on LAN 1.5", [](Settings* s) { s->interface = ctlbus::Interface::kLan15; }},
        {"privilege callback", [](Settings* s) { s->privilege = 1; }},
        {"cipher suite 4", [](Settings* s) { s->cipherSuite = 4; }},
        {"authentication type OEM on LAN 1.5",
         [](Settings* s) {
             // The base password would already be refused on this driver, so it is shortened to
             // leave the authentication type as the only fault.
             s->interface = ctlbus::Interface::kLan15;
             s->password = "short";
             s->authenticationType = 5;
         }},
        {"session timeout too short", [](Settings* s) { s->sessionTimeoutMs = 499; }},
        {"retransmission above the session timeout", [](Settings* s) { s->retransmissionTimeoutMs = 5000; }},
    };
    for (const Case& k : cases) {
        // A fresh copy for each case, so changes do not add up.
        Settings s = lan;
        k.change(&s);
        std::string why;
        EXPECT_EQ(SYSMGMT_ERR_SETTINGS, ctlbus::CheckSettings(s, &why)) << k.name;
        EXPECT_FALSE(why.empty()) << k.name;
        // Searching for the start of the password also catches a reason that quotes just part of
        // it.
        EXPECT_EQ(std::string::npos, why.find("topsecret")) << k.name << ": " << why;
    }
}

TEST(CheckSettings, TheHostIsAnAddressOrANameAndARefusalSaysWhichRuleItBroke) {
    // User and password stay empty, and the accepted hosts show that CheckSettings allows this.
    Settings lan;
    lan.interface = ctlbus::Interface::kLan;
    // Colons are fine inside an IPv6 address but not as a port suffix, and brackets are refused. A
    // name may end in one dot and hold underscores, but may not start with a hyphen or have an
    // empty part between dots. A % needs a zone after it. Length and blanks have reasons of their
    // own.
    struct Case {
        std::string host;
        const char* why;  // null: accepted
    } cases[] = {
        {"192.0.2.17", nullptr},
        {"2001:db8::10", nullptr},
        {"::1", nullptr},
        {"fe80::1%eth0", nullptr},
        {"bmc", nullptr},
        {"bmc-7.rack_2.example.", nullptr},
        {"", "host is empty"},
        {std::string(256, 'a'), "host is longer than 255 bytes"},
        {"bmc 7", "host holds a blank or control byte"},
        {"bmc\t", "host holds a blank or control byte"},
        {std::string("bmc\x7f"), "host holds a blank or control byte"},
        {"bmc:623", "host is neither an address nor a name"},
        {"192.0.2.17:623", "host is neither an address nor a name"},
        {"[2001:db8::10]", "host is neither an address nor a name"},
        {"2001:db8::10:x", "host is neither an address nor a name"},
        {"fe80::1%", "host is neither an address nor a name"},
        {"-bmc", "host is neither an address nor a name"},
        {"bmc..example", "host is neither an address nor a name"},
        {"b\xc3\xa9mc", "host is neither an address nor a name"},
    };
    for (const Case& k : cases) {
        Settings s = lan;
        s.host = k.host;
        std::string why;
        if (k.why == nullptr) {
            EXPECT_EQ(0u, ctlbus::CheckSettings(s, &why)) << k.host << ": " << why;
        } else {
            EXPECT_EQ(SYSMGMT_ERR_SETTINGS, ctlbus::CheckSettings(s, &why)) << k.host;
            EXPECT_EQ(k.why, why) << k.host;
        }
        // The settings file takes the same hosts.
        Settings parsed;
        // The host is quoted so that an empty one, or one with a blank or tab, reaches the parser
        // as a value. Only the result code is compared, not the wording.
        EXPECT_EQ(k.why == nullptr ? 0u : SYSMGMT_ERR_SETTINGS,
                  ctlbus::ParseSettings("interface = lan\nhost = \"" + k.host + "\"\n", &parsed))
            << k.host;
    }
}

}  // namespace
