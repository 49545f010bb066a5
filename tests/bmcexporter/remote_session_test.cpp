// Remote targets' warm sessions over a fake of the management library: the
// collectors ask the library in-process, one session a target and module
// is opened once and kept, reopened once when it fails, closed when idle,
// kept warm past the cap, and a target's scrapes take turns.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "endpoint.h"
#include "fake_sysmgmt.h"
#include "log_lines.h"
#include "pool.h"
#include "sysmgmt_errors.h"

namespace {

using Series = std::map<std::string, double>;

Series SeriesOf(const bmcexport::ScrapeResult& r) {
    Series out;
    for (const prometheus::MetricFamily& f : r.families)
        for (const prometheus::ClientMetric& m : f.metric) {
            std::string key = f.name + "{";
            for (const auto& l : m.label) key += l.name + "=" + l.value + ",";
            out[key + "}"] = m.gauge.value;
        }
    return out;
}

bmcexport::RemoteModule Module(std::vector<std::string> collectors = {"ipmi"}) {
    bmcexport::RemoteModule m;
    m.name = "default";
    m.user = "monitor";
    m.password = "secret";
    m.timeoutMs = 2000;  // a command's bound: a second open fits in the scrapes' 5 s
    m.collectors = std::move(collectors);
    return m;
}

// Makes sample systems and keeps them; counts what it was asked.
struct Maker {
    Maker() { fakelib::Reset(); }
    CIPMSystemExport* Make(const bmcexport::Target& t, const bmcexport::RemoteModule&, std::string* pWhy) {
        std::lock_guard<std::mutex> hold(lock);
        ++made[t.Text()];
        if (fRefuse) {
            *pWhy = "the BMC refused the session";
            return nullptr;
        }
        systems.push_back(fakelib::MakeSampleSystem());
        return systems.back().get();
    }
    bmcexport::SystemMaker Fn() {
        return [this](const bmcexport::Target& t, const bmcexport::RemoteModule& m, const bmcexport::CallBound&,
                      std::string* pWhy) { return Make(t, m, pWhy); };
    }
    int Closed() const { return static_cast<int>(fakelib::g_calls.destroyed.size()); }
    std::mutex lock;  // sessions of several targets open side by side
    std::map<std::string, int> made;
    bool fRefuse = false;
    std::vector<std::unique_ptr<fakelib::FakeSystem>> systems;
};

const bmcexport::Target kBmcA{"10.0.0.1", 623}, kBmcB{"10.0.0.2", 623}, kBmcC{"10.0.0.3", 623};

TEST(RemoteSession, WarmAcrossScrapesWithTheServicesOwnAnswers) {
    Maker maker;
    bmcexport::SessionPool pool(maker.Fn(), {});
    for (int i = 0; i < 3; ++i) {
        const Series s = SeriesOf(pool.Scrape(kBmcA, Module(), 5000));
        EXPECT_EQ(s.at("ipmi_up{collector=ipmi,}"), 1);
        EXPECT_EQ(s.at("ipmi_sensor_value{id=2,name=Sensor 1,type=Reserved,}"), 11);
    }
    EXPECT_EQ(maker.made[kBmcA.Text()], 1) << "one session for every scrape";
    EXPECT_EQ(maker.Closed(), 0);
}

TEST(RemoteSession, ExcludedAndRepeatedSensorsGiveNoSecondSeries) {
    Maker maker;
    bmcexport::RemoteModule m = Module();
    m.excludeSensorIds = {1};
    m.excludeSensorNames = {"Sensor 2"};
    bmcexport::SessionPool pool(
        [&](const bmcexport::Target& t, const bmcexport::RemoteModule& mod, const bmcexport::CallBound&,
            std::string* pWhy) {
            CIPMSystemExport* p = maker.Make(t, mod, pWhy);
            // The BMC lists its second sensor twice.
            auto& sensors = maker.systems.back()->packages[0]->sensors;
            auto again = std::make_unique<fakelib::FakeSensor>(*sensors[1]);
            sensors.push_back(std::move(again));
            return p;
        },
        {});
    const bmcexport::ScrapeResult r = pool.Scrape(kBmcA, m, 5000);
    int nSensor1 = 0;
    for (const prometheus::MetricFamily& f : r.families)
        for (const prometheus::ClientMetric& metric : f.metric)
            for (const auto& l : metric.label) nSensor1 += f.name == "ipmi_sensor_value" && l.value == "Sensor 1";
    EXPECT_EQ(nSensor1, 1) << "one series of the sensor listed twice";
    const Series s = SeriesOf(r);
    EXPECT_EQ(s.count("ipmi_sensor_value{id=1,name=Sensor 0,type=Reserved,}"), 0u) << "by ID";
    EXPECT_EQ(s.count("ipmi_sensor_value{id=3,name=Sensor 2,type=Reserved,}"), 0u) << "by name";
    EXPECT_EQ(s.at("ipmi_sensor_value{id=2,name=Sensor 1,type=Reserved,}"), 11);
    EXPECT_EQ(s.at("ipmi_up{collector=ipmi,}"), 1) << "a repeated record is no failure";
}

TEST(RemoteSession, AFailedSessionIsOpenedAgainOnceWithinTheScrape) {
    Maker maker;
    bmcexport::SessionPool pool(maker.Fn(), {});
    ASSERT_EQ(SeriesOf(pool.Scrape(kBmcA, Module(), 5000)).at("ipmi_up{collector=ipmi,}"), 1);
    // The BMC restarted: the old session's every command times out.
    for (auto& s : maker.systems.back()->packages[0]->sensors) {
        s->readingStatus = SYSMGMT_ERR_TIMEOUT;
    }
    const Series s = SeriesOf(pool.Scrape(kBmcA, Module(), 5000));
    EXPECT_EQ(s.at("ipmi_up{collector=ipmi,}"), 1) << "answered on the new session";
    EXPECT_EQ(maker.made[kBmcA.Text()], 2);
    EXPECT_EQ(maker.Closed(), 1) << "the old session closed";
}

TEST(RemoteSession, ATargetThatRefusesCostsItsOwnScrapeAlone) {
    Maker maker;
    bmcexport::SessionPool pool(maker.Fn(), {});
    maker.fRefuse = true;
    std::string why;
    const Series s = SeriesOf(pool.Scrape(kBmcA, Module({"ipmi", "bmc"}), 5000, &why));
    EXPECT_EQ(s.at("ipmi_up{collector=ipmi,}"), 0);
    EXPECT_EQ(s.at("ipmi_up{collector=bmc,}"), 0);
    EXPECT_EQ(why, "the BMC refused the session");
    maker.fRefuse = false;
    EXPECT_EQ(SeriesOf(pool.Scrape(kBmcB, Module(), 5000)).at("ipmi_up{collector=ipmi,}"), 1);
    EXPECT_EQ(SeriesOf(pool.Scrape(kBmcA, Module(), 5000)).at("ipmi_up{collector=ipmi,}"), 1) << "tried again";
}

TEST(RemoteSession, IdleSessionsCloseAndNewSettingsGetANewSession) {
    Maker maker;
    auto now = std::chrono::steady_clock::time_point{};
    bmcexport::SessionPool pool(maker.Fn(), {.maxSessions = 10, .idle = std::chrono::minutes(10)}, [&] { return now; });
    pool.Scrape(kBmcA, Module(), 5000);
    now += std::chrono::minutes(5);
    pool.Scrape(kBmcB, Module(), 5000);
    now += std::chrono::minutes(6);
    EXPECT_EQ(pool.CloseIdle(), 1u) << "A, idle for 11 minutes; B for 6";
    now += std::chrono::minutes(5);
    EXPECT_EQ(pool.CloseIdle(), 1u);
    EXPECT_EQ(pool.Size(), 0u);
    EXPECT_EQ(maker.Closed(), 2);

    bmcexport::RemoteModule changed = Module();
    pool.Scrape(kBmcA, Module(), 5000);
    changed.password = "rotated";
    pool.Scrape(kBmcA, changed, 5000);
    EXPECT_EQ(maker.made[kBmcA.Text()], 3) << "new settings, new session";
    EXPECT_EQ(pool.Size(), 1u);
}

// More targets than sessions, each scraped every 15 s as Prometheus does:
// the sessions held stay warm, the target beyond them is scraped on a
// session of its own each time (whole, and closed after), and a held one
// makes room only once it has missed its scrapes. LRU would close every
// session just before it was due.
TEST(RemoteSession, PastTheCapTheHeldSessionsStayWarmUntilOneGoesStale) {
    Maker maker;
    auto now = std::chrono::steady_clock::time_point{};
    std::vector<std::string> logged;
    bmcexport::SessionPool pool(
        maker.Fn(), {.maxSessions = 2, .idle = std::chrono::minutes(10)}, [&] { return now; }, -1,
        [&](const std::string& line) { logged.push_back(line); });
    const auto round = [&](const std::vector<bmcexport::Target>& targets) {
        for (const bmcexport::Target& t : targets)
            EXPECT_EQ(SeriesOf(pool.Scrape(t, Module(), 5000)).at("ipmi_up{collector=ipmi,}"), 1) << t.Text();
        now += std::chrono::seconds(15);
    };
    for (int i = 0; i < 4; ++i) round({kBmcA, kBmcB, kBmcC});
    EXPECT_EQ(maker.made[kBmcA.Text()], 1);
    EXPECT_EQ(maker.made[kBmcB.Text()], 1);
    EXPECT_EQ(maker.made[kBmcC.Text()], 4) << "a session of its own each scrape";
    EXPECT_EQ(maker.Closed(), 4) << "each closed after its scrape";
    EXPECT_EQ(pool.Size(), 2u);
    ASSERT_EQ(logged.size(), 1u) << "said once";
    EXPECT_NE(logged[0].find("2 sessions held, as many as --remote.max-sessions allows"), std::string::npos)
        << logged[0];

    // B is no longer scraped: stale once unused for three of its intervals.
    round({kBmcA, kBmcC});
    round({kBmcA, kBmcC});
    EXPECT_EQ(maker.made[kBmcC.Text()], 6) << "B unused for 30 s is not stale yet";
    round({kBmcA, kBmcC});
    round({kBmcA, kBmcC});
    EXPECT_EQ(maker.made[kBmcC.Text()], 7) << "C held from the scrape that found B unused for 45 s";
    EXPECT_EQ(maker.made[kBmcA.Text()], 1);
    EXPECT_EQ(maker.Closed(), 7) << "C's six of its own, and B's";
    EXPECT_EQ(logged.size(), 1u);

    // A session scraped only once is held against a new target for
    // kStaleUnseen.
    bmcexport::SessionPool single(
        maker.Fn(), {.maxSessions = 1, .idle = std::chrono::minutes(10)}, [&] { return now; }, -1,
        [](const std::string&) {});
    const bmcexport::Target kBmcD{"10.0.0.4", 623};
    single.Scrape(kBmcB, Module(), 5000);
    now += bmcexport::kStaleUnseen - std::chrono::seconds(1);
    single.Scrape(kBmcD, Module(), 5000);
    now += std::chrono::seconds(1);
    single.Scrape(kBmcD, Module(), 5000);
    single.Scrape(kBmcD, Module(), 5000);
    EXPECT_EQ(maker.made[kBmcD.Text()], 2) << "the first on a session of its own, then B's room";
}

// ipmi_scrape_duration_seconds is the whole scrape: what came before the
// pool, the session's opening, the collectors; also where nothing opened.
TEST(RemoteSession, TheDurationCountsTheWholeScrape) {
    Maker maker;
    auto now = std::chrono::steady_clock::time_point{};
    bmcexport::SessionPool pool(
        [&](const bmcexport::Target& t, const bmcexport::RemoteModule& m, const bmcexport::CallBound&,
            std::string* pWhy) {
            now += std::chrono::milliseconds(1500);  // a slow open
            return maker.Make(t, m, pWhy);
        },
        {}, [&] { return now; });
    EXPECT_DOUBLE_EQ(SeriesOf(pool.Scrape(kBmcA, Module(), 5000, nullptr, 0.25)).at("ipmi_scrape_duration_seconds{}"),
                     1.75);
    maker.fRefuse = true;
    EXPECT_DOUBLE_EQ(SeriesOf(pool.Scrape(kBmcB, Module(), 5000)).at("ipmi_scrape_duration_seconds{}"), 1.5);
}

TEST(RemoteSession, ScrapesOfOneTargetTakeTurnsWithinTheirDeadline) {
    fakelib::Reset();
    std::mutex m;
    std::condition_variable cv;
    bool fOpening = false, fRelease = false;
    std::vector<std::unique_ptr<fakelib::FakeSystem>> systems;
    bmcexport::SessionPool pool(
        [&](const bmcexport::Target&, const bmcexport::RemoteModule&, const bmcexport::CallBound&, std::string*) {
            std::unique_lock<std::mutex> lock(m);
            fOpening = true;
            cv.notify_all();
            cv.wait(lock, [&] { return fRelease; });
            systems.push_back(fakelib::MakeSampleSystem());
            return static_cast<CIPMSystemExport*>(systems.back().get());
        },
        {});
    std::thread first([&] { pool.Scrape(kBmcA, Module(), 60000); });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return fOpening; });
    }
    std::string why;
    const Series s = SeriesOf(pool.Scrape(kBmcA, Module(), 50, &why));
    EXPECT_EQ(s.at("ipmi_up{collector=ipmi,}"), 0);
    EXPECT_EQ(why, "the target's earlier scrape still ran at the deadline");
    {
        std::lock_guard<std::mutex> lock(m);
        fRelease = true;
    }
    cv.notify_all();
    first.join();
    EXPECT_EQ(SeriesOf(pool.Scrape(kBmcA, Module(), 5000)).at("ipmi_up{collector=ipmi,}"), 1);
    EXPECT_EQ(systems.size(), 1u) << "the second waited rather than open a session of its own";
}

}  // namespace

namespace {

// Targets scraped side by side, as the scrape pool runs them, each reading
// its FRU devices and sensors: each asks its own system and the scrapes
// share nothing unguarded (the threads stage runs this under
// ThreadSanitizer, which would name what they share).
TEST(RemoteSession, TargetsScrapedSideBySideShareNothing) {
    Maker maker;
    bmcexport::SessionPool pool(maker.Fn(), {});
    const std::vector<bmcexport::Target> targets = {kBmcA, kBmcB, kBmcC, {"10.0.0.4", 623}};
    std::vector<std::thread> scrapers;
    std::atomic<int> whole{0};
    for (const bmcexport::Target& t : targets)
        for (int n = 0; n < 2; ++n)
            scrapers.emplace_back([&pool, &whole, t] {
                for (int i = 0; i < 5; ++i) {
                    const Series s = SeriesOf(pool.Scrape(t, Module({"fru", "ipmi"}), 5000));
                    if (s.at("ipmi_up{collector=fru,}") == 1 && s.at("ipmi_up{collector=ipmi,}") == 1) ++whole;
                }
            });
    for (std::thread& t : scrapers) t.join();
    EXPECT_EQ(whole.load(), static_cast<int>(targets.size()) * 2 * 5);
    for (const bmcexport::Target& t : targets) EXPECT_EQ(maker.made[t.Text()], 1) << t.Text();
}

TEST(RemoteEndpoint, RefusalsSayWhyAndAnAllowedNameIsAskedAtItsCheckedAddress) {
    Maker maker;
    std::vector<std::string> asked;
    bmcexport::SessionPool pool(
        [&](const bmcexport::Target& t, const bmcexport::RemoteModule& m, const bmcexport::CallBound&,
            std::string* pWhy) {
            asked.push_back(t.host);
            return maker.Make(t, m, pWhy);
        },
        {});
    bmcexport::TargetAllowList allow;
    std::string why;
    ASSERT_TRUE(allow.Add("10.1.0.0/16", &why));
    ASSERT_TRUE(allow.Add("fd00::/8", &why));
    std::string logged;
    const bmcexport::Logger log([&](const std::string& line) { logged += line; });
    bmcexport::RemoteEndpoint remote(
        &pool, allow,
        [](const std::string& host) {
            bmcexport::IpAddress a;
            bmcexport::ParseAddress(host == "bmc7.example.com"   ? "10.1.0.7"
                                    : host == "bmc6.example.com" ? "fd00::7"
                                                                 : "192.0.2.9",
                                    &a);
            return std::vector<bmcexport::IpAddress>{a};
        },
        &log);
    EXPECT_EQ(remote.Answer({{"target", "10.1.0.1"}}, "").status, 400) << "no module file";

    auto file = std::make_shared<bmcexport::ModuleFile>();
    file->path = "/etc/vantix/remote.yml";
    file->modules["default"] = Module();
    file->modules["dcmi"] = Module({"dcmi"});
    remote.SetModules(file);
    struct Case {
        std::map<std::string, std::string> params;
        std::string header;
        int status;
        const char* says;
    } cases[] = {
        {{}, "", 400, "the target parameter is missing"},
        {{{"target", "10.1.0.1:99999"}}, "", 400, "the port must be a number from 1 to 65535"},
        {{{"target", "10.1.0.1"}, {"module", "fans"}},
         "",
         400,
         "unknown module \"fans\"; the modules are dcmi, default"},
        // What the client sent comes back escaped, never as it came.
        {{{"target", std::string("a\0b\x1b[31m\r\nX", 11)}}, "", 400, "target \"a\\x00b\\x1B[31m\\x0D\\x0AX\""},
        {{{"target", "10.1.0.1"}, {"module", "f\x7f\xff"}}, "", 400, "unknown module \"f\\x7F\\xFF\""},
        {{{"target", "10.1.0.1"}}, "1\n", 400, "X-Prometheus-Scrape-Timeout-Seconds \"1\\x0A\""},
        {{{"target", "10.2.0.1"}}, "", 403, "target 10.2.0.1:623 is not one that --remote.allow allows"},
        {{{"target", "elsewhere.example.com"}}, "", 403, "is not one that --remote.allow allows"},
        {{{"target", "10.1.0.1"}}, "soon", 400, "leaves no time"},
        {{{"target", "10.1.0.1"}}, "10", 200, "ipmi_up{collector=\"ipmi\"} 1"},
        {{{"target", "10.1.0.1"}, {"module", ""}}, "", 200, "ipmi_up{collector=\"ipmi\"} 1"},
        {{{"target", "bmc7.example.com"}, {"module", "dcmi"}}, "", 200, "ipmi_up{collector=\"dcmi\"}"},
        {{{"target", "bmc6.example.com"}}, "", 200, "ipmi_up{collector=\"ipmi\"} 1"},
        {{{"target", "[fd00::5]:6230"}}, "", 200, "ipmi_up{collector=\"ipmi\"} 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const bmcexport::RemoteAnswer a = remote.Answer(c.params, c.header);
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_NE(a.body.find(c.says), std::string::npos) << a.body;
        if (a.status == 200) continue;
        EXPECT_EQ(a.body.find("/etc/"), std::string::npos) << "a local path: " << a.body;
        for (std::size_t i = 0; i + 1 < a.body.size(); ++i)
            EXPECT_TRUE(a.body[i] >= 0x20 && a.body[i] < 0x7F) << "byte " << i << " of " << a.body;
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"10.1.0.1", "10.1.0.7", "fd00::7", "fd00::5"}))
        << "a name at the address checked, IPv6 ones too";

    maker.fRefuse = true;
    remote.Answer({{"target", "10.1.0.2"}}, "");
    remote.Answer({{"target", "10.1.0.2"}}, "");
    std::vector<logtest::Record> records;
    ASSERT_TRUE(logtest::ParseLogfmtLines(logged, &records, &why)) << why;
    ASSERT_EQ(records.size(), 1u) << "once per change of cause\n" << logged;
    EXPECT_EQ(logtest::Field(records[0], "level"), "error");
    EXPECT_EQ(logtest::Field(records[0], "msg"), "the BMC refused the session");
    EXPECT_EQ(logtest::Field(records[0], "target"), "10.1.0.2:623");
    EXPECT_EQ(logtest::Field(records[0], "module"), "default");
}

// Two modules of one target, one refused (a wrong password, say) and one
// answered, scraped in turn: each module's cause is its own, so the refusal
// is told once, not undone by the other module's success at every scrape;
// the end of it is told once too, for that module.
TEST(RemoteEndpoint, EachTargetAndModuleIsLoggedOncePerChangeOfCause) {
    Maker maker;
    bmcexport::SessionPool pool(
        [&](const bmcexport::Target& t, const bmcexport::RemoteModule& m, const bmcexport::CallBound&,
            std::string* pWhy) {
            if (m.password == "wrong") {
                *pWhy = "the BMC refused the password of user monitor";
                return static_cast<CIPMSystemExport*>(nullptr);
            }
            return maker.Make(t, m, pWhy);
        },
        {});
    std::string logged;
    const bmcexport::Logger log([&](const std::string& line) { logged += line; });
    bmcexport::RemoteEndpoint remote(&pool, {}, bmcexport::ResolveHost, &log);
    auto file = std::make_shared<bmcexport::ModuleFile>();
    file->modules["good"] = Module();
    file->modules["bad"] = Module();
    file->modules["bad"].password = "wrong";
    remote.SetModules(file);
    for (int i = 0; i < 3; ++i)
        for (const char* module : {"good", "bad"})
            for (const char* target : {"10.1.0.1", "10.1.0.2"})
                remote.Answer({{"target", target}, {"module", module}}, "");
    file = std::make_shared<bmcexport::ModuleFile>(*file);
    file->modules["bad"].password = "right";
    remote.SetModules(file);
    remote.Answer({{"target", "10.1.0.1"}, {"module", "bad"}}, "");
    remote.Answer({{"target", "10.1.0.1"}, {"module", "good"}}, "");

    std::vector<logtest::Record> records;
    std::string why;
    ASSERT_TRUE(logtest::ParseLogfmtLines(logged, &records, &why)) << why;
    std::vector<std::string> seen;
    seen.reserve(records.size());
    for (const logtest::Record& r : records)
        seen.push_back(logtest::Field(r, "level") + " " + logtest::Field(r, "target") + " " +
                       logtest::Field(r, "module") + ": " + logtest::Field(r, "msg"));
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "error 10.1.0.1:623 bad: the BMC refused the password of user monitor",
                        "error 10.1.0.2:623 bad: the BMC refused the password of user monitor",
                        "info 10.1.0.1:623 bad: the target answers again",
                    }));
    EXPECT_EQ(logged.find("wrong"), std::string::npos) << "never a password";
}

TEST(RemoteEndpoint, TheDeadlineIsTheShorterOfTheModulesAndPrometheusLessAMargin) {
    struct Case {
        std::uint32_t moduleMs;
        const char* header;
        int ms;
    } cases[] = {
        {20000, "", 20000}, {20000, "10", 9000}, {5000, "10", 5000}, {20000, "0.3", 250},
        {20000, "0", 0},    {20000, "-1", 0},    {20000, "x", 0},    {20000, "10s", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bmcexport::ScrapeDeadlineMs(c.moduleMs, c.header), c.ms) << c.moduleMs << " " << c.header;
}

}  // namespace

namespace {

TEST(RemoteEndpoint, QueryParametersDecodedAsPrometheusSendsThem) {
    using Params = std::map<std::string, std::string>;
    struct Case {
        const char* query;
        Params params;
    } cases[] = {
        {"target=10.1.2.3&module=dcmi", {{"target", "10.1.2.3"}, {"module", "dcmi"}}},
        {"target=%5Bfd00%3A%3A5%5D%3A623", {{"target", "[fd00::5]:623"}}},
        {"module=a+b&module=second", {{"module", "a b"}}},
        {"target=&&x", {{"target", ""}, {"x", ""}}},
        {"target=100%25&bad=%zz%4", {{"target", "100%"}, {"bad", "%zz%4"}}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(bmcexport::ParseQueryString(c.query), c.params) << c.query;
}

}  // namespace
