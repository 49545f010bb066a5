// The command line of bmcexporter and its textfile writer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "listen.h"
#include "options.h"
#include "textfile.h"

namespace {

// Values are given both as --flag=value and as the next argument. Refused rows cover an address
// without a port, a port above 65535, a path without its leading slash, a duration without a unit
// or of zero, a missing value and unknown collectors.
TEST(Options, CommandLines) {
    struct Case {
        std::vector<std::string> args;
        // When false, the remaining columns are only fillers: a refused line is checked for its
        // reason and nothing else.
        bool fOk;
        std::string listen, path;
        // Both in milliseconds, from --bmccache.timeout and --scrape.timeout. Fractions are
        // allowed: "9.5s" must become 9500. Without the flags they are 5000 and 8000.
        int requestMs, scrapeMs;
        // Holds just the collectors named on the command line, true for --collector.NAME and false
        // for --no-collector.NAME. An empty map means that no such flag was given, not that no
        // collector runs.
        std::map<std::string, bool> collectors = {};
        // Empty stands for a command line without --textfile, and "--textfile=" with nothing after
        // it is refused. A "-" is passed on as it is.
        std::string textfile = "";
    } cases[] = {
        {{}, true, ":9291", "/metrics", 5000, 8000},
        {{"--web.listen-address=127.0.0.1:9999", "--web.telemetry-path", "/m"},
         true,
         "127.0.0.1:9999",
         "/m",
         5000,
         8000},
        {{"--bmccache.timeout=250ms", "--scrape.timeout", "9.5s"}, true, ":9291", "/metrics", 250, 9500},
        {{"--web.listen-address=[::1]:9291"}, true, "[::1]:9291", "/metrics", 5000, 8000},
        {{"--web.listen-address=localhost"}, false, "", "", 0, 0},
        {{"--web.listen-address=:99999"}, false, "", "", 0, 0},
        {{"--web.telemetry-path=metrics"}, false, "", "", 0, 0},
        {{"--scrape.timeout=5"}, false, "", "", 0, 0},
        {{"--scrape.timeout=0s"}, false, "", "", 0, 0},
        {{"--bmccache.timeout"}, false, "", "", 0, 0},
        // Every registered collector has its two flags, and only those.
        {{"--no-collector.ipmi", "--collector.bmc"},
         true,
         ":9291",
         "/metrics",
         5000,
         8000,
         {{"ipmi", false}, {"bmc", true}}},
        {{"--collector.sel-events", "--no-collector.dcmi"},
         true,
         ":9291",
         "/metrics",
         5000,
         8000,
         {{"sel-events", true}, {"dcmi", false}}},
        {{"--collector.nosuch"}, false, "", "", 0, 0},
        {{"--collector."}, false, "", "", 0, 0},
        {{"--textfile", "/var/lib/node/bmc.prom"}, true, ":9291", "/metrics", 5000, 8000, {}, "/var/lib/node/bmc.prom"},
        {{"--textfile=-"}, true, ":9291", "/metrics", 5000, 8000, {}, "-"},
        {{"--textfile="}, false, "", "", 0, 0},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        bmcexport::CommandLine cl;
        std::string why;
        // Fatal, so that the fields of a line wrongly refused are not compared.
        ASSERT_EQ(bmcexport::ParseCommandLine(c.args, &cl, &why), c.fOk) << why;
        if (!c.fOk) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        // A list of exactly one: an address given on the command line replaces the default ":9291"
        // and is not added to it.
        EXPECT_EQ(cl.listenAddresses, std::vector<std::string>{c.listen});
        EXPECT_EQ(cl.telemetryPath, c.path);
        EXPECT_EQ(cl.scrape.requestTimeoutMs, c.requestMs);
        EXPECT_EQ(cl.scrape.scrapeTimeoutMs, c.scrapeMs);
        EXPECT_EQ(cl.scrape.collectors, c.collectors);
        EXPECT_EQ(cl.textfile, c.textfile);
    }
    // The newline is part of the text looked for, so nothing may follow the default on that line.
    EXPECT_NE(bmcexport::CollectorUsage().find("  ipmi (on by default)\n"), std::string::npos)
        << bmcexport::CollectorUsage();
    std::string host, why;
    std::uint16_t port = 0;
    ASSERT_TRUE(bmcexport::SplitListenAddress(":9291", &host, &port, &why)) << why;
    EXPECT_EQ(host, "") << "all interfaces by default";
    EXPECT_EQ(port, 9291);
    // The brackets keep the colons of an IPv6 address apart from the one before the port, and are
    // not part of the host returned.
    ASSERT_TRUE(bmcexport::SplitListenAddress("[::1]:80", &host, &port, &why)) << why;
    EXPECT_EQ(host, "::1");
}

// ipmi_exporter's command lines, 1.6.1's and 1.10's: each starts this
// exporter, the log as asked, the flags of its own ways to reach a BMC
// named for the warning and nothing more.
TEST(Options, IpmiExportersCommandLines) {
    using bmcexport::LogFormat;
    using bmcexport::LogLevel;
    struct Case {
        std::vector<std::string> args;
        // Only the start of the reason has to match, so the parser may add more after it.
        const char* refusal;  // null: accepted
        LogLevel level = LogLevel::kInfo;
        LogFormat format = LogFormat::kLogfmt;
        // Flag names without their values, in the order expected: "--freeipmi.path=/usr/sbin" is
        // listed as "--freeipmi.path". Flags that are accepted but missing here, such as
        // --config.file and --web.systemd-socket, must not be reported as ignored.
        std::vector<std::string> ignored = {};
    } cases[] = {
        {{}, nullptr},
        {{"--config.file=/etc/prometheus/ipmi_remote.yml", "--web.listen-address=:9290", "--web.listen-address",
          "[::1]:9290", "--web.config.file=/etc/web.yml", "--log.level=debug", "--log.format=json",
          "--freeipmi.path=/usr/sbin"},
         nullptr,
         LogLevel::kDebug,
         LogFormat::kJson,
         {"--freeipmi.path"}},
        // Kingpin's default for the FreeIPMI path is empty.
        {{"--freeipmi.path=", "--native-ipmi", "--log.level", "warn"},
         nullptr,
         LogLevel::kWarn,
         LogFormat::kLogfmt,
         {"--freeipmi.path", "--native-ipmi"}},
        {{"--no-native-ipmi", "--log.level=error", "--log.format", "logfmt", "--web.systemd-socket"},
         nullptr,
         LogLevel::kError,
         LogFormat::kLogfmt,
         {"--no-native-ipmi"}},
        {{"--log.level=warning"}, "--log.level is one of debug, info, warn, error, not \"warning\""},
        // 1.10 takes the level in any case.
        {{"--log.level=DEBUG"}, nullptr, LogLevel::kDebug},
        {{"--log.format=text"}, "--log.format is logfmt or json, not \"text\""},
        {{"--log.level"}, "--log.level needs a value"},
        {{"--native-ipmi=true"}, "--native-ipmi takes no value"},
        {{"--freeipmi.path"}, "--freeipmi.path needs a value"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        bmcexport::CommandLine cl;
        std::string why;
        ASSERT_EQ(bmcexport::ParseCommandLine(c.args, &cl, &why), c.refusal == nullptr) << why;
        if (c.refusal != nullptr) {
            // Searching backwards from position 0 can match only at the very start, which makes
            // this a prefix test.
            EXPECT_EQ(why.rfind(c.refusal, 0), 0u) << why;
            continue;
        }
        EXPECT_EQ(cl.logLevel, c.level);
        EXPECT_EQ(cl.logFormat, c.format);
        EXPECT_EQ(cl.ignoredFlags, c.ignored);
    }
    // Kingpin's help flags: the usage, or the manual page.
    for (const char* help : {"-h", "--help", "--help-long"}) {
        // A fresh one for each flag, so that a help flag set in one round cannot make the next one
        // pass.
        bmcexport::CommandLine cl;
        std::string why;
        ASSERT_TRUE(bmcexport::ParseCommandLine({help}, &cl, &why)) << why;
        EXPECT_TRUE(cl.fHelp && !cl.fHelpMan) << help;
    }
    bmcexport::CommandLine cl;
    std::string why;
    ASSERT_TRUE(bmcexport::ParseCommandLine({"--help-man"}, &cl, &why)) << why;
    // The two kinds of help exclude each other: asking for the manual page must not set fHelp as
    // well.
    EXPECT_TRUE(cl.fHelpMan && !cl.fHelp);
}

// The local scrape's event rules: a module's sel_events in a file of their
// own, read and checked at the start by the module file's reader.
TEST(Options, SelEventRulesFile) {
    // An array and not a pointer to a literal, because mkdtemp writes the name it chose over the
    // X's.
    char sz[] = "/tmp/selrules.XXXXXX";
    ASSERT_NE(mkdtemp(sz), nullptr);
    const std::string dir = sz;
    struct Case {
        const char* what;
        const char* text;  // null: no file
        // The permissions the file gets before it is read. Writing by group or others is what gets
        // it refused: 0644 and 0600 pass, 0666 does not, though its text, an empty list, is valid.
        mode_t mode;
        std::vector<std::pair<std::string, std::string>> rules;  // accepted: each name and regex
        // Null means that the file must be accepted. An empty rules column alone does not mean
        // refusal, as an empty file is accepted and gives no rules.
        const char* because;                                     // refused: a part of the reason
    } cases[] = {
        {"the list itself",
         "- name: ecc\n  regex: (?i)correctable\n- {name: all, regex: ''}\n",
         0644,
         {{"ecc", "(?i)correctable"}, {"all", ""}},
         nullptr},
        {"a module's key pasted whole",
         "sel_events:\n  - {name: fan, regex: '^Lower Critical'}\n",
         0600,
         {{"fan", "^Lower Critical"}},
         nullptr},
        {"an empty file", "", 0600, {}, nullptr},
        {"another key", "sel_events: []\nmodules: {}\n", 0600, {}, "(line 2): the file holds a list of rules"},
        {"a regex that does not compile",
         "- {name: fan, regex: 'Fan ['}\n",
         0600,
         {},
         "(line 1): rule 1 (fan): the regex \"Fan [\" is not one"},
        {"in a module's key, as the module file says it",
         "sel_events:\n  - {regex: Fan}\n",
         0600,
         {},
         ": sel_events (line 2): rule 1 has no name"},
        {"a file others may change", "[]\n", 0666, {}, "chmod go-w"},
        {"no file", nullptr, 0, {}, "cannot read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir + "/rules.yml";
        // Each case uses the same path, so the file of the case before has to go; otherwise "no
        // file" would find one.
        std::filesystem::remove(path);
        if (c.text != nullptr) {
            // The stream is a temporary that is closed at the end of this statement, so the text
            // is on file before the parser opens it.
            std::ofstream(path) << c.text;
            // Set explicitly because the umask cuts the mode of a new file: under the common 022,
            // 0666 would turn into 0644 and the refusal would not be tested.
            chmod(path.c_str(), c.mode);
        }
        bmcexport::CommandLine cl;
        std::string why;
        // The rules file is read while the command line is parsed, so a bad one makes the parse
        // itself fail, with the reason in why.
        const bool fOk =
            bmcexport::ParseCommandLine({"--collector.sel-events", "--collector.sel-events.rules", path}, &cl, &why);
        if (c.because != nullptr) {
            ASSERT_FALSE(fOk);
            // The reason must begin with the flag and the path, so that the user knows which file
            // is meant; the detail from the reader comes after it.
            EXPECT_EQ(why.rfind("--collector.sel-events.rules: " + path, 0), 0u) << why;
            EXPECT_NE(why.find(c.because), std::string::npos) << why;
            continue;
        }
        ASSERT_TRUE(fOk) << why;
        // Copied into pairs so that one comparison covers names, regexes and their order, and a
        // failure prints them all.
        std::vector<std::pair<std::string, std::string>> got;
        for (const bmcexport::SelEventRule& r : cl.scrape.collect.selEvents) got.emplace_back(r.name, r.regex);
        EXPECT_EQ(got, c.rules);
    }
    std::filesystem::remove_all(dir);
}

// Gives each test an empty directory of its own, so that whatever a write leaves behind can be
// seen by listing it.
class TextFile : public ::testing::Test {
protected:
    void SetUp() override {
        char sz[] = "/tmp/textfile.XXXXXX";
        ASSERT_NE(mkdtemp(sz), nullptr);
        dir = sz;
    }
    // Runs also when a failed ASSERT has ended the test's body early.
    void TearDown() override { std::filesystem::remove_all(dir); }
    // Lists the names directly in the directory, without going into subdirectories. The order is
    // unspecified, which does not matter while the callers expect a single entry.
    std::vector<std::string> Entries() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
        return out;
    }
    std::string dir;
};

TEST_F(TextFile, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
    const std::string path = dir + "/bmc.prom";
    std::string what;
    ASSERT_EQ(bmcexport::WriteFileAtomically(path, "old 1\n", &what), 0) << what;
    // Under this mask a file created with 0644 ends up as 0600, so the mode expected below cannot
    // come from creation alone; the writer has to set it itself.
    umask(077);
    ASSERT_EQ(bmcexport::WriteFileAtomically(path, "new 2\n", &what), 0) << what;
    std::stringstream ss;
    ss << std::ifstream(path).rdbuf();
    EXPECT_EQ(ss.str(), "new 2\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "readable by a collector of another user whatever the umask";
    EXPECT_EQ(Entries(), std::vector<std::string>{"bmc.prom"});
}

TEST_F(TextFile, FailureNamesTheStepAndLeavesNothingBehind) {
    std::string what;
    // The result is an errno value, 0 for success, and what names the step that failed. Here the
    // directory does not exist, so already the temporary file cannot be created.
    EXPECT_EQ(bmcexport::WriteFileAtomically(dir + "/missing/bmc.prom", "x\n", &what), ENOENT);
    EXPECT_EQ(what, "create temporary file");
    // A directory in the file's place: the rename fails, the temporary goes.
    std::filesystem::create_directories(dir + "/bmc.prom/inner");
    // Any error will do, as the check is about the step reached: the temporary file was written
    // and only putting it in place failed.
    EXPECT_NE(bmcexport::WriteFileAtomically(dir + "/bmc.prom", "x\n", &what), 0);
    EXPECT_EQ(what, "rename");
    // The one entry is the directory made above, so the temporary file was removed after the
    // failed rename.
    EXPECT_EQ(Entries(), std::vector<std::string>{"bmc.prom"});
}

}  // namespace
