// Remote targets' warm sessions over a fake of the management library: the
// collectors ask the library in-process, one session a target and module
// is opened once and kept, asked once more when its BMC fails a scrape,
// kept alive between scrapes and given up for a session per scrape where
// the BMC's table is full, closed when idle, kept warm past the cap (a held
// one gives way only once stale), closed outside the pool's lock when given
// up, a target's scrapes take turns, and the log says one line per change
// of cause.
#include <gtest/gtest.h>

#include <poll.h>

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
        if (onMake) onMake(*systems.back());
        return systems.back().get();
    }
    bmcexport::SystemMaker Fn() {
        return [this](const bmcexport::Target& t, const bmcexport::RemoteModule& m, const bmcexport::CallBound&,
                      std::string* pWhy) { return Make(t, m, pWhy); };
    }
    int Closed() const { return static_cast<int>(fakelib::g_calls.destroyed.size()); }
    std::mutex lock;                                   // sessions of several targets open side by side
    std::function<void(fakelib::FakeSystem&)> onMake;  // what each new system is made like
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

TEST(RemoteSession, AWarmSystemWhoseBmcFailsIsAskedOnceMoreWithinTheScrapeAndKept) {
    Maker maker;
    bmcexport::SessionPool pool(maker.Fn(), {});
    ASSERT_EQ(SeriesOf(pool.Scrape(kBmcA, Module(), 5000)).at("ipmi_up{collector=ipmi,}"), 1);
    // The BMC restarted: its first reading meets silence, then the
    // library's new session answers.
    fakelib::FakeSensor& first = *maker.systems.back()->packages[0]->sensors[0];
    first.readingStatus = SYSMGMT_ERR_TIMEOUT;
    first.failures = 1;
    bmcexport::ScrapeReport report;
    EXPECT_EQ(SeriesOf(pool.Scrape(kBmcA, Module(), 5000, report)).at("ipmi_up{collector=ipmi,}"), 1);
    EXPECT_EQ(report.cause, bmcexport::Cause::kNone) << report.why;
    // One that stays silent: ipmi_up 0 and why.
    first.failures = -1;
    EXPECT_EQ(SeriesOf(pool.Scrape(kBmcA, Module(), 5000, report)).at("ipmi_up{collector=ipmi,}"), 0);
    EXPECT_EQ(report.cause, bmcexport::Cause::kSilent);
    EXPECT_NE(report.why.find("the BMC stopped answering its session"), std::string::npos) << report.why;
    EXPECT_EQ(maker.made[kBmcA.Text()], 1) << "the system and its records kept throughout";
    EXPECT_EQ(maker.Closed(), 0);
}

// Each system made on a LAN session that is open and answers, its BMC
// holding active of its 63 sessions.
std::function<void(fakelib::FakeSystem&)> OnLanSession(std::uint8_t active) {
    return [active](fakelib::FakeSystem& s) {
        s.fSession = true;
        s.session.fOpen = 1;
        s.session.fAnswered = 1;
        s.session.dwOpens = 1;
        s.packages[0]->controller.sessionInfoStatus = 0;
        s.packages[0]->controller.sessionInfo = SessionInfoStruct{1, 63, active, 2, 4, 1};
    };
}

// A BMC whose session table our session fills: a session of its own each
// scrape, closed after it, until the table has room again; each change said
// once, and no keepalive of a session that is not kept.
TEST(RemoteSession, AFullSessionTableMakesASessionPerScrapeUntilItHasRoomAgain) {
    Maker maker;
    maker.onMake = OnLanSession(63);
    bmcexport::SessionPool pool(maker.Fn(), {});
    struct Step {
        bool fReopened;    // the library opened a new session for the scrape
        int active;        // the sessions Get Session Info then counts
        const char* note;  // what the scrape's report says of it
        int closes;        // Close Session so far
    } steps[] = {
        {true, 63, "the BMC's session table is full with ours (63 of 63 sessions): a session of its own each scrape",
         1},
        {true, 63, nullptr, 2},
        {true, 40, "the BMC's session table has room again (40 of 63 sessions with ours): its session kept", 2},
        {false, 40, nullptr, 2},
    };
    int opens = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.active);
        if (!maker.systems.empty()) {
            fakelib::FakeSystem& s = *maker.systems.back();
            s.packages[0]->controller.sessionInfo.bActiveSessions = static_cast<std::uint8_t>(step.active);
            if (step.fReopened) {
                s.session.fOpen = 1;
                s.session.dwOpens = static_cast<std::uint32_t>(opens + 1);
            }
        }
        opens += step.fReopened;
        bmcexport::ScrapeReport report;
        EXPECT_EQ(SeriesOf(pool.Scrape(kBmcA, Module(), 5000, report)).at("ipmi_up{collector=ipmi,}"), 1);
        ASSERT_EQ(report.notes.size(), step.note != nullptr ? 1u : 0u);
        if (step.note != nullptr) {
            EXPECT_EQ(report.notes[0].rfind(step.note, 0), 0u) << report.notes[0];
        }
        EXPECT_EQ(maker.systems.back()->nCloses, step.closes);
        EXPECT_EQ(pool.KeepWarm(), 0u) << "not due, or not kept";
    }
    EXPECT_EQ(maker.made[kBmcA.Text()], 1);
}

// A warm session is kept alive once it has been idle for its time, not
// before, by a Get Session Info; one that is in doubt is left to its next
// scrape. A scrape that comes while a keepalive holds its target gets it
// at once.
TEST(RemoteSession, TheKeeperKeepsADueSessionAliveAndYieldsToAScrape) {
    Maker maker;
    maker.onMake = OnLanSession(2);
    auto now = std::chrono::steady_clock::time_point{};
    bmcexport::SessionPool pool(maker.Fn(), {}, [&] { return now; });
    ASSERT_EQ(SeriesOf(pool.Scrape(kBmcA, Module(), 5000)).at("ipmi_up{collector=ipmi,}"), 1);
    fakelib::FakeSystem& s = *maker.systems.back();
    fakelib::FakeController& bmc = s.packages[0]->controller;
    const int asked = bmc.nSessionInfos;  // the open's own look at the table
    struct Step {
        int secondsLater;  // since the scrape
        bool fAnswered;    // the session's last question was answered
        std::size_t kept;  // keepalives KeepWarm sends
    } steps[] = {{10, true, 0}, {19, true, 0}, {21, true, 1}, {42, false, 0}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.secondsLater);
        now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(step.secondsLater);
        s.session.dwIdleMs = static_cast<std::uint32_t>(step.secondsLater * 1000);
        s.session.fAnswered = step.fAnswered ? 1 : 0;
        EXPECT_EQ(pool.KeepWarm(), step.kept);
    }
    EXPECT_EQ(bmc.nSessionInfos, asked + 1);

    // Answered again at a scrape, due again 21 s later, and a scrape comes
    // while the keepalive waits for its BMC.
    s.session.fAnswered = 1;
    s.session.dwIdleMs = 0;
    ASSERT_EQ(SeriesOf(pool.Scrape(kBmcA, Module(), 5000)).at("ipmi_up{collector=ipmi,}"), 1);
    now += std::chrono::seconds(21);
    s.session.dwIdleMs = 21000;
    std::mutex m;
    std::condition_variable cv;
    bool fInFlight = false, fYielded = false;
    bmc.onSessionInfo = [&] {
        {
            std::lock_guard<std::mutex> hold(m);
            fInFlight = true;
        }
        cv.notify_all();
        pollfd p{s.limitFd, POLLIN, 0};
        const bool fReadable = s.limitFd >= 0 && poll(&p, 1, 10000) == 1;
        std::lock_guard<std::mutex> hold(m);
        fYielded = fReadable;
    };
    std::thread keeper([&] { pool.KeepWarm(); });
    {
        std::unique_lock<std::mutex> hold(m);
        ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(10), [&] { return fInFlight; }));
    }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(SeriesOf(pool.Scrape(kBmcA, Module(), 5000)).at("ipmi_up{collector=ipmi,}"), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "the keepalive's 10 s not waited for";
    keeper.join();
    bmc.onSessionInfo = nullptr;
    EXPECT_TRUE(fYielded);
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

// A scrape that waits out its turn behind one of a target that is failing
// says the target's cause, not the wait: one outage, one line of the log.
TEST(RemoteSession, AScrapeBehindAFailingOneSaysItsCause) {
    fakelib::Reset();
    std::mutex m;
    std::condition_variable cv;
    int nOpening = 0;
    bool fRelease = false;
    bmcexport::SessionPool pool(
        [&](const bmcexport::Target&, const bmcexport::RemoteModule&, const bmcexport::CallBound&, std::string* pWhy) {
            std::unique_lock<std::mutex> lock(m);
            ++nOpening;
            cv.notify_all();
            if (nOpening > 1) cv.wait(lock, [&] { return fRelease; });
            *pWhy = "LAN 2.0 session to 10.0.0.1:623: no answer to Open Session before the caller's deadline";
            return static_cast<CIPMSystemExport*>(nullptr);
        },
        {});
    bmcexport::ScrapeReport report;
    pool.Scrape(kBmcA, Module(), 5000, report);
    EXPECT_EQ(report.cause, bmcexport::Cause::kSilent);
    std::thread held([&] { pool.Scrape(kBmcA, Module(), 60000); });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return nOpening == 2; });
    }
    bmcexport::ScrapeReport waiter;
    pool.Scrape(kBmcA, Module(), 50, waiter);
    EXPECT_EQ(waiter.cause, bmcexport::Cause::kSilent);
    EXPECT_EQ(waiter.why, report.why);
    {
        std::lock_guard<std::mutex> lock(m);
        fRelease = true;
    }
    cv.notify_all();
    held.join();
}

// Sessions given up (idle, or of a module a reload changed or removed) are
// closed outside the pool's lock: another target's scrape goes on while one
// BMC takes its time over Close Session.
TEST(RemoteSession, SessionsGivenUpCloseOutsideThePoolsLock) {
    Maker maker;
    auto now = std::chrono::steady_clock::time_point{};
    bmcexport::SessionPool pool(maker.Fn(), {.maxSessions = 10, .idle = std::chrono::minutes(10)}, [&] { return now; });
    const bmcexport::RemoteModule dcmi = [] {
        bmcexport::RemoteModule m = Module({"dcmi"});
        m.name = "dcmi";
        return m;
    }();
    pool.Scrape(kBmcA, Module(), 5000);
    pool.Scrape(kBmcB, dcmi, 5000);
    pool.Scrape(kBmcC, Module(), 5000);
    std::mutex m;
    std::condition_variable cv;
    bool fClosing = false, fRelease = false, fHeldUntilReleased = false;
    fakelib::g_onDestroy = [&](CIPMSystemExport*) {
        std::unique_lock<std::mutex> lock(m);
        if (fClosing) return;
        fClosing = true;
        cv.notify_all();
        fHeldUntilReleased = cv.wait_for(lock, std::chrono::seconds(10), [&] { return fRelease; });
    };
    std::size_t closed = 0;
    bmcexport::RemoteModule rotated = Module();
    rotated.password = "rotated";
    // A reload: "default" with a new password, "dcmi" gone.
    std::thread reload([&] { closed = pool.Retain({{"default", rotated}}); });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return fClosing; }));
    }
    const bool fScraped = SeriesOf(pool.Scrape({"10.0.0.9", 623}, rotated, 5000)).at("ipmi_up{collector=ipmi,}") == 1;
    {
        std::lock_guard<std::mutex> lock(m);
        fRelease = true;
    }
    cv.notify_all();
    reload.join();
    fakelib::g_onDestroy = nullptr;
    EXPECT_TRUE(fScraped);
    EXPECT_TRUE(fHeldUntilReleased) << "the other target's scrape waited for the close";
    EXPECT_EQ(closed, 3u) << "every session of the old modules";
    EXPECT_EQ(pool.Size(), 1u);
    EXPECT_EQ(maker.Closed(), 3);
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

// What the log says of one target over scrapes whose causes change: one
// line for each change of kind, whatever the words of each scrape; "answers
// again" only after a scrape the BMC answered whole.
TEST(RemoteEndpoint, TheLogSaysEachChangeOfCauseOnce) {
    Maker maker;
    struct Step {
        const char* openFails;  // the words of a refused open; null: it opens (or is open)
        bool fSilent;           // the open session's BMC stops answering
        const char* logged;     // the line the scrape adds, null for none
    } steps[] = {
        {"LAN 2.0 session to 10.1.0.1:623: no answer to Get Channel Authentication Capabilities before the caller's "
         "deadline",
         false, "LAN 2.0 session to 10.1.0.1:623: no answer to Get Channel"},
        {"LAN 2.0 session to 10.1.0.1:623: no answer to RAKP 1 before the caller's deadline", false, nullptr},
        {"LAN 2.0 session to 10.1.0.1:623: " SYSMGMT_NO_SLOT_WORDS
         ": Open Session answered with RMCP+ status 01h (insufficient resources to create a session)",
         false, "LAN 2.0 session to 10.1.0.1:623: the BMC has no session slot free"},
        {nullptr, false, "the target answers again"},
        {nullptr, false, nullptr},
        {nullptr, true, "the BMC stopped answering its session"},
        {nullptr, true, nullptr},
        {nullptr, false, "the target answers again"},
    };
    const char* pszOpenFails = nullptr;
    bmcexport::SessionPool pool(
        [&](const bmcexport::Target& t, const bmcexport::RemoteModule& m, const bmcexport::CallBound&,
            std::string* pWhy) -> CIPMSystemExport* {
            if (pszOpenFails != nullptr) {
                *pWhy = pszOpenFails;
                return nullptr;
            }
            return maker.Make(t, m, pWhy);
        },
        {});
    std::vector<std::string> logged;
    const bmcexport::Logger log([&](const std::string& line) { logged.push_back(line); });
    bmcexport::RemoteEndpoint remote(&pool, bmcexport::TargetAllowList(), bmcexport::ResolveHost, &log);
    auto file = std::make_shared<bmcexport::ModuleFile>();
    file->modules["default"] = Module();
    remote.SetModules(file);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.logged != nullptr ? step.logged : "nothing");
        pszOpenFails = step.openFails;
        if (!maker.systems.empty())
            maker.systems.back()->packages[0]->sensors[0]->readingStatus =
                step.fSilent ? std::uint32_t{SYSMGMT_ERR_TIMEOUT} : 0u;
        const std::size_t before = logged.size();
        remote.Answer({{"target", "10.1.0.1"}}, "");
        ASSERT_EQ(logged.size(), before + (step.logged != nullptr ? 1 : 0));
        if (step.logged != nullptr) {
            std::vector<logtest::Record> records;
            std::string why;
            ASSERT_TRUE(logtest::ParseLogfmtLines(logged.back(), &records, &why)) << why;
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(logtest::Field(records[0], "msg").rfind(step.logged, 0), 0u) << logged.back();
            EXPECT_EQ(logtest::Field(records[0], "target"), "10.1.0.1:623");
        }
    }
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
