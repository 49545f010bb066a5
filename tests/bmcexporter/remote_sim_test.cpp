// A remote target against a private ipmi_sim: the warm session, opened from
// a module's settings, gives the very series the local scrape gives through
// bmccache from the same BMC; a module's event rules count a 500-entry log
// as ipmi_exporter counts ipmi-sel's lines of it, across an entry added and
// the log cleared; a wrong password gives ipmi_up 0 and a cause without it.
//
// Runs inside the sandbox: /var/dozadive, /usr/dozadive/etc and /tmp are the
// test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <string>
#include <thread>

#include "daemon_fixture.h"
#include "maker.h"
#include "modules.h"
#include "peer_fixture.h"
#include "pool.h"
#include "sysmgmt.h"

namespace {

using Series = std::map<std::string, double>;

Series SeriesOf(const bmcexport::ScrapeResult& r) {
    Series out;
    for (const prometheus::MetricFamily& f : r.families) {
        if (f.name == "ipmi_scrape_duration_seconds") continue;
        for (const prometheus::ClientMetric& m : f.metric) {
            std::string key = f.name + "{";
            for (const auto& l : m.label) key += l.name + "=" + l.value + ",";
            out[key + "}"] = m.gauge.value;
        }
    }
    return out;
}

// The series that one has and the other has not, or has with another
// value, one a line.
std::string Differences(const Series& remote, const Series& local) {
    std::string out;
    for (const auto& s : remote) {
        const auto it = local.find(s.first);
        if (it == local.end()) {
            out += "remote only: " + s.first + "\n";
        } else if (it->second != s.second && !(std::isnan(it->second) && std::isnan(s.second))) {
            out += s.first + ": remote " + std::to_string(s.second) + ", local " + std::to_string(it->second) + "\n";
        }
    }
    for (const auto& s : local)
        if (remote.count(s.first) == 0) out += "local only: " + s.first + "\n";
    return out;
}

const std::vector<std::string> kCollectors = {"bmc", "chassis", "dcmi", "ipmi", "sel", "sel-events", "bmc-watchdog"};

bmcexport::RemoteModule ModuleOf(const bb::Sim& sim) {
    bmcexport::RemoteModule m;
    m.name = "default";
    m.user = bb::Lines(bb::ReadFile(sim.dir() + "/user")).at(0);
    m.password = bb::ReadFile(sim.dir() + "/password");
    m.driver = bmcexport::Driver::kLan20;
    m.privilege = bmcexport::Privilege::kAdmin;
    m.timeoutMs = 10000;
    m.collectors = kCollectors;
    m.workaroundFlags = {"opensesspriv"};  // as the sim wants it
    m.fBridgeSensors = true;               // as the local scrape reads them
    return m;
}

class RemoteSim : public ::testing::Test {
protected:
    virtual const char* Fixture() const { return "vantix.emu"; }
    void SetUp() override {
        RegisterWithAPI();
        sim = std::make_unique<bb::Sim>(Fixture(), bb::Sim::kModule);
        target.host = "127.0.0.1";
        target.port = static_cast<std::uint16_t>(std::stoul(sim->port()));
    }
    void TearDown() override { UnRegisterWithAPI(); }
    std::unique_ptr<bb::Sim> sim;
    bmcexport::Target target;
};

TEST_F(RemoteSim, TheSameSeriesAsTheLocalScrapeThroughTheService) {
    bb::ForegroundService daemon;
    ASSERT_TRUE(bb::WaitServed(30000)) << "the daemon did not come up against the sim";
    bmcexport::Options local;
    for (const auto& entry : bmcexport::Collectors()) local.collectors[entry.first] = false;
    for (const std::string& name : kCollectors) local.collectors[name] = true;
    bmcexport::Scraper scraper(local);
    const Series viaService = SeriesOf(scraper.Scrape());
    ASSERT_EQ(viaService.at("ipmi_up{collector=ipmi,}"), 1);

    bmcexport::SessionPool pool(bmcexport::MakeRemoteSystem, {});
    std::string why;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "the session's first scrape" : "warm");
        const Series remote = SeriesOf(pool.Scrape(target, ModuleOf(*sim), 10000, &why));
        EXPECT_EQ(why, "");
        EXPECT_EQ(Differences(remote, viaService), "");
    }
}

TEST_F(RemoteSim, ARecordAddedToTheBmcIsReadAtTheNextScrape) {
    bmcexport::SessionPool pool(bmcexport::MakeRemoteSystem, {});
    const bmcexport::RemoteModule m = ModuleOf(*sim);
    // A compact record has no conversion: a generic sensor without value.
    const std::string spare = "ipmi_sensor_state{id=11,name=Spare Temp,type=Temperature,}";
    ASSERT_EQ(SeriesOf(pool.Scrape(target, m, 10000)).count(spare), 0u);
    // A compact record for BMC sensor 06h, "Spare Temp", and the sensor,
    // added while the sim runs; the record count says so at once.
    sim->Console(
        "main_sdr_add 0x20 0x00 0x00 0x51 0x02 0x25 0x20 0x00 0x06 0x37 0x01 0x67 0x40 0x01 0x01 0x00 0x00 "
        "0x00 0x00 0x00 0x00 0x00 0x01 0x00 0x01 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0xca 0x53 0x70 0x61 0x72 "
        "0x65 0x20 0x54 0x65 0x6d 0x70");
    sim->Console("sensor_add 0x20 0x00 0x06 0x01 0x01");
    Series s;
    EXPECT_TRUE(bb::WaitFor(
        [&] {
            s = SeriesOf(pool.Scrape(target, m, 10000));
            return s.count(spare) != 0;
        },
        10000))
        << "the new record's series never came";
    EXPECT_EQ(s.at("ipmi_up{collector=ipmi,}"), 1);
}

TEST_F(RemoteSim, ARestartedBmcIsAnsweredAtTheNextScrape) {
    bmcexport::SessionPool pool(bmcexport::MakeRemoteSystem, {});
    bmcexport::RemoteModule m = ModuleOf(*sim);
    // Each command's bound: the old session's first one waits it out, and
    // the new session fits in what is left of the deadline.
    m.timeoutMs = 2000;
    ASSERT_EQ(SeriesOf(pool.Scrape(target, m, 10000)).at("ipmi_up{collector=ipmi,}"), 1);
    ASSERT_TRUE(sim->Restart());
    std::string why;
    const Series s = SeriesOf(pool.Scrape(target, m, 10000, &why));
    EXPECT_EQ(s.at("ipmi_up{collector=ipmi,}"), 1) << "the lost session opened again within the scrape: " << why;
    EXPECT_EQ(s.at("ipmi_up{collector=bmc,}"), 1);
}

TEST_F(RemoteSim, ADeadTargetCostsItsOwnScrapeAloneAndItsDeadline) {
    bmcexport::SessionPool pool(bmcexport::MakeRemoteSystem, {});
    const bmcexport::RemoteModule m = ModuleOf(*sim);
    // Nothing answers on this port: the session's open waits out its
    // module's timeout, several seconds, far more than the live scrape.
    bmcexport::RemoteModule deadModule = m;
    deadModule.timeoutMs = 16000;
    std::atomic<bool> fDeadDone{false};
    bmcexport::ScrapeResult dead;
    std::thread t([&] {
        dead = pool.Scrape({"127.0.0.1", 9}, deadModule, 16000);
        fDeadDone = true;
    });
    const Series live = SeriesOf(pool.Scrape(target, m, 10000));
    const bool fLiveFirst = !fDeadDone;
    t.join();
    EXPECT_EQ(live.at("ipmi_up{collector=ipmi,}"), 1);
    EXPECT_TRUE(fLiveFirst) << "the live target waited for the dead one";
    EXPECT_EQ(SeriesOf(dead).at("ipmi_up{collector=ipmi,}"), 0);
}

TEST_F(RemoteSim, AWrongPasswordIsIpmiUpZeroAndACauseWithoutIt) {
    bmcexport::RemoteModule m = ModuleOf(*sim);
    m.password = "not-the-one";
    bmcexport::SessionPool pool(bmcexport::MakeRemoteSystem, {});
    std::string why;
    const Series s = SeriesOf(pool.Scrape(target, m, 10000, &why));
    for (const std::string& name : kCollectors) EXPECT_EQ(s.at("ipmi_up{collector=" + name + ",}"), 0) << name;
    EXPECT_NE(why, "");
    EXPECT_EQ(why.find("not-the-one"), std::string::npos) << why;
}

// The 500-entry event log, its rules in the module file.
class RemoteSimSel : public RemoteSim {
protected:
    const char* Fixture() const override { return "sel.emu"; }
};

// The module's sel_events as the module file gives them.
bmcexport::SelEventRules ModuleRules() {
    bmcexport::ModuleFile file;
    std::string why;
    const std::string text = "modules:\n  default:\n    sel_events:\n" + peer::SelRulesYaml(6);
    EXPECT_TRUE(bmcexport::ParseModuleFile(text, "remote.yml", false, {"sel-events"}, &file, &why)) << why;
    return file.modules.count("default") != 0 ? file.modules.at("default").selEvents : bmcexport::SelEventRules{};
}

peer::SelTally Tally(const bmcexport::ScrapeResult& r) {
    return peer::OurSelTally(peer::Parse(bmcexport::RenderText(r.families)));
}

TEST_F(RemoteSimSel, AModulesEventRulesCountAsIpmiExporterCountsIpmiSelsLines) {
    bmcexport::SessionPool pool(bmcexport::MakeRemoteSystem, {});
    bmcexport::RemoteModule m = ModuleOf(*sim);
    m.selEvents = ModuleRules();
    ASSERT_EQ(m.selEvents.size(), peer::SelRules().size());
    auto ipmiSel = [&] { return peer::IpmiSelTally(sim->Freeipmi("ipmi-sel", peer::kIpmiSelArgs)); };
    std::string why;
    const peer::SelTally first = Tally(pool.Scrape(target, m, 10000, &why));
    EXPECT_EQ(why, "");
    EXPECT_EQ(first, ipmiSel());
    EXPECT_EQ(first.rules.at("every").first, 500);

    // An entry added: counted once more at the next scrape.
    sim->Ipmitool("raw 0x0a 0x44 0x00 0x00 0x02 0 0 0 0 0x20 0x00 0x04 0x01 0x01 0x01 0x59 0x55 0x5a");
    const peer::SelTally added = Tally(pool.Scrape(target, m, 10000));
    EXPECT_EQ(added, ipmiSel());
    EXPECT_EQ(added.rules.at("threshold").first, first.rules.at("threshold").first + 1);

    // Cleared: from nothing again.
    sim->Ipmitool("sel clear");
    ASSERT_TRUE(
        bb::WaitFor([&] { return sim->Ipmitool("sel info").find("Entries          : 0") != std::string::npos; }, 5000));
    const peer::SelTally cleared = Tally(pool.Scrape(target, m, 10000));
    EXPECT_EQ(cleared, ipmiSel());
    EXPECT_TRUE(cleared.states.empty()) << cleared;
    EXPECT_EQ(cleared.rules.at("every"), std::make_pair(0.0, 0.0));
}

TEST_F(RemoteSimSel, TheSameEventSeriesAsTheLocalScrapeThroughTheService) {
    bb::ForegroundService daemon;
    ASSERT_TRUE(bb::WaitServed(30000)) << "the daemon did not come up against the sim";
    bmcexport::Options local;
    for (const auto& entry : bmcexport::Collectors()) local.collectors[entry.first] = false;
    for (const std::string& name : kCollectors) local.collectors[name] = true;
    local.collect.selEvents = ModuleRules();
    bmcexport::Scraper scraper(local);
    const Series viaService = SeriesOf(scraper.Scrape());
    ASSERT_EQ(viaService.at("ipmi_up{collector=sel-events,}"), 1);

    bmcexport::SessionPool pool(bmcexport::MakeRemoteSystem, {});
    bmcexport::RemoteModule m = ModuleOf(*sim);
    m.selEvents = local.collect.selEvents;
    std::string why;
    const Series remote = SeriesOf(pool.Scrape(target, m, 10000, &why));
    EXPECT_EQ(why, "");
    EXPECT_EQ(Differences(remote, viaService), "");
}

}  // namespace
