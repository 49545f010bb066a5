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

TEST(Options, CommandLines) {
    struct Case {
        std::vector<std::string> args;
        bool fOk;
        std::string listen, path;
        int requestMs, scrapeMs;
        std::map<std::string, bool> collectors = {};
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
        ASSERT_EQ(bmcexport::ParseCommandLine(c.args, &cl, &why), c.fOk) << why;
        if (!c.fOk) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(cl.listenAddresses, std::vector<std::string>{c.listen});
        EXPECT_EQ(cl.telemetryPath, c.path);
        EXPECT_EQ(cl.scrape.requestTimeoutMs, c.requestMs);
        EXPECT_EQ(cl.scrape.scrapeTimeoutMs, c.scrapeMs);
        EXPECT_EQ(cl.scrape.collectors, c.collectors);
        EXPECT_EQ(cl.textfile, c.textfile);
    }
    EXPECT_NE(bmcexport::CollectorUsage().find("  ipmi (on by default)\n"), std::string::npos)
        << bmcexport::CollectorUsage();
    std::string host, why;
    std::uint16_t port = 0;
    ASSERT_TRUE(bmcexport::SplitListenAddress(":9291", &host, &port, &why)) << why;
    EXPECT_EQ(host, "") << "all interfaces by default";
    EXPECT_EQ(port, 9291);
    ASSERT_TRUE(bmcexport::SplitListenAddress("[::1]:80", &host, &port, &why)) << why;
    EXPECT_EQ(host, "::1");
}

class TextFile : public ::testing::Test {
protected:
    void SetUp() override {
        char sz[] = "/tmp/textfile.XXXXXX";
        ASSERT_NE(mkdtemp(sz), nullptr);
        dir = sz;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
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
    umask(077);
    ASSERT_EQ(bmcexport::WriteFileAtomically(path, "new 2\n", &what), 0) << what;
    std::stringstream ss;
    ss << std::ifstream(path).rdbuf();
    EXPECT_EQ(ss.str(), "new 2\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "readable by a collector of another user whatever the umask";
    EXPECT_EQ(Entries(), std::vector<std::string>{"bmc.prom"});
}

TEST_F(TextFile, FailureNamesTheStepAndLeavesNothingBehind) {
    std::string what;
    EXPECT_EQ(bmcexport::WriteFileAtomically(dir + "/missing/bmc.prom", "x\n", &what), ENOENT);
    EXPECT_EQ(what, "create temporary file");
    // A directory in the file's place: the rename fails, the temporary goes.
    std::filesystem::create_directories(dir + "/bmc.prom/inner");
    EXPECT_NE(bmcexport::WriteFileAtomically(dir + "/bmc.prom", "x\n", &what), 0);
    EXPECT_EQ(what, "rename");
    EXPECT_EQ(Entries(), std::vector<std::string>{"bmc.prom"});
}

}  // namespace
