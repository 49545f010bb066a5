// The library on a remote BMC that its caller names, against a private
// ipmi_sim: sessions of both drivers opened from given settings with no
// settings file, refusals that say why without the password, the session
// closed when the system is destroyed or given back, Get Session Info and
// the session's state; the repository's change seen in one
// command and read again by a refresh; FRU inventory areas read whole,
// bridged for the satellite.
//
// Runs inside the sandbox: /usr/dozadive/etc/sysmgmt.conf and /tmp are the
// test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"
#include "sysmgmt.h"
#include "vantix_test_paths.h"

namespace {

using testsupport::Sim;
using Bytes = std::vector<std::uint8_t>;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The sim's own settings, as a caller with a module file would make them.
SysmgmtSettings SettingsFor(const Sim& sim, std::uint8_t driver) {
    SysmgmtSettings s;
    s.host = "127.0.0.1";
    s.port = static_cast<std::uint16_t>(std::stoul(sim.port()));
    s.user = FirstLine(ReadFile(sim.dir() + "/user"));
    s.password = ReadFile(sim.dir() + "/password");
    s.driver = driver;
    // Short bounds, so that the refusals that show as silence (a wrong
    // LAN 1.5 password, nothing listening) come back soon.
    s.sessionTimeoutMs = 2000;
    s.retransmissionTimeoutMs = 200;
    std::string why;
    if (SysMgmtParseWorkaroundFlags(driver, {"opensesspriv"}, &s.workarounds, nullptr, &why) != 0) ADD_FAILURE() << why;
    return s;
}

struct Destroy {
    void operator()(CIPMSystemExport* p) const { DestroyIPMSystem(p); }
};
using System = std::unique_ptr<CIPMSystemExport, Destroy>;

class Registered : public ::testing::Test {
protected:
    Registered() { RegisterWithAPI(); }
    ~Registered() override { UnRegisterWithAPI(); }
};

struct Driver {
    const char* name;
    std::uint8_t driver;
};
const Driver kDrivers[] = {{"LAN_2_0", SYSMGMT_DRIVER_LAN_2_0}, {"LAN", SYSMGMT_DRIVER_LAN}};

std::string SensorName(CSensorExport* s) {
    Sdr* sdr = s->GetSdr();
    if (sdr->recordType == 0x01)
        return std::string(reinterpret_cast<const char*>(sdr->body.t10_01.name),
                           sdr->body.t10_01.nameTypeLength & 0x1f);
    return std::string(reinterpret_cast<const char*>(sdr->body.t10_02.name), sdr->body.t10_02.nameTypeLength & 0x1f);
}

// The "active sessions" count of the sim's Get Session Info, as ipmitool
// (itself one of them) shows it; -1 when it cannot be read.
int ActiveSessions(const Sim& sim) {
    std::string out = sim.Ipmitool("session info active");
    std::size_t at = out.find("active sessions");
    if (at == std::string::npos) return -1;
    return std::stoi(out.substr(out.find(':', at) + 1));
}

TEST_F(Registered, GivenSettingsOpenEitherDriverWithoutTheSettingsFile) {
    Sim sim;
    // A settings file that others may read is refused: the settings path
    // fails, the caller's settings are not affected by it.
    sim.InstallSettings("", 0644);
    ASSERT_EQ(nullptr, System(CreateIPMSystem()));
    const std::uint32_t fileError = SysMgmtLastCreateError();
    for (const Driver& d : kDrivers) {
        SysmgmtError error;
        error.code = 0xdead;
        System system(CreateIPMSystemFor(SettingsFor(sim, d.driver), &error));
        ASSERT_NE(nullptr, system) << d.name << ": " << error.text;
        EXPECT_EQ(0u, error.code) << d.name;
        EXPECT_EQ("", error.text) << d.name;
        ASSERT_EQ(0u, system->Initialize()) << d.name;
        EXPECT_EQ(10u, system->GetSdrCount()) << d.name;
        ASSERT_EQ(2u, system->GetPackageCount()) << d.name;
        EXPECT_EQ(10, system->GetPackageByIndex(1)->GetController()->GetDeviceId().bVersion) << d.name;
        CSensorExport* cpu = system->GetPackageByIndex(0)->GetSensorByIndex(0);
        ASSERT_EQ("CPU Temp", SensorName(cpu));
        SensorReadingStruct reading;
        ASSERT_EQ(0u, cpu->GetReading(&reading)) << d.name;
        EXPECT_DOUBLE_EQ(45.0, reading.tAnalog.rConvertedReading) << d.name;
    }
    EXPECT_EQ(fileError, SysMgmtLastCreateError()) << "the settings path's cause is its own";
}

TEST_F(Registered, RefusalsSayWhyAndNeverThePassword) {
    Sim sim;
    const std::string real = SettingsFor(sim, SYSMGMT_DRIVER_LAN_2_0).password;
    const std::string wrong = "Wr0ngPassw0rd-xyz";
    struct Case {
        const char* name;
        std::uint8_t driver;
        void (*change)(SysmgmtSettings*, const std::string& wrong);
        std::uint32_t code;
    } cases[] = {
        {"wrong password, LAN 2.0", SYSMGMT_DRIVER_LAN_2_0,
         [](SysmgmtSettings* s, const std::string& w) { s->password = w; }, SYSMGMT_ERR_CONNECT},
        {"wrong password, LAN 1.5", SYSMGMT_DRIVER_LAN,
         [](SysmgmtSettings* s, const std::string& w) { s->password = w.substr(0, 16); }, SYSMGMT_ERR_CONNECT},
        {"unknown user", SYSMGMT_DRIVER_LAN_2_0, [](SysmgmtSettings* s, const std::string&) { s->user = "nobody"; },
         SYSMGMT_ERR_CONNECT},
        {"password too long for its driver", SYSMGMT_DRIVER_LAN,
         [](SysmgmtSettings* s, const std::string& w) { s->password = w; }, SYSMGMT_ERR_SETTINGS},
        {"no such driver", 7, [](SysmgmtSettings*, const std::string&) {}, SYSMGMT_ERR_SETTINGS},
        {"nothing listening", SYSMGMT_DRIVER_LAN_2_0,
         [](SysmgmtSettings* s, const std::string&) {
             s->port = static_cast<std::uint16_t>(s->port + 1);
             s->sessionTimeoutMs = 700;
         },
         SYSMGMT_ERR_TIMEOUT},
    };
    for (const Case& k : cases) {
        SysmgmtSettings s =
            SettingsFor(sim, k.driver == SYSMGMT_DRIVER_LAN ? k.driver : std::uint8_t{SYSMGMT_DRIVER_LAN_2_0});
        s.driver = k.driver;
        k.change(&s, wrong);
        SysmgmtError error;
        EXPECT_EQ(nullptr, System(CreateIPMSystemFor(s, &error))) << k.name;
        EXPECT_EQ(k.code, error.code) << k.name << ": " << error.text;
        EXPECT_FALSE(error.text.empty()) << k.name;
        EXPECT_EQ(std::string::npos, error.text.find(real)) << k.name << ": " << error.text;
        EXPECT_EQ(std::string::npos, error.text.find(wrong.substr(0, 16))) << k.name << ": " << error.text;
    }
    // Null for the error is allowed, and a refusal leaves nothing behind
    // that stops the right settings from working.
    SysmgmtSettings bad = SettingsFor(sim, SYSMGMT_DRIVER_LAN_2_0);
    bad.password = wrong;
    EXPECT_EQ(nullptr, System(CreateIPMSystemFor(bad)));
    EXPECT_NE(nullptr, System(CreateIPMSystemFor(SettingsFor(sim, SYSMGMT_DRIVER_LAN_2_0))));
}

TEST_F(Registered, DestroyingTheSystemClosesItsSession) {
    Sim sim;
    for (const Driver& d : kDrivers) {
        ASSERT_EQ(1, ActiveSessions(sim)) << d.name << ": only ipmitool's own";
        System system(CreateIPMSystemFor(SettingsFor(sim, d.driver)));
        ASSERT_NE(nullptr, system) << d.name;
        ASSERT_EQ(0u, system->Initialize());
        EXPECT_EQ(2, ActiveSessions(sim)) << d.name;
        system.reset();
        // Close Session was answered before the destructor returned; the
        // sim would otherwise hold the slot until its idle drop, 30 s.
        EXPECT_EQ(1, ActiveSessions(sim)) << d.name;
    }
}

// What a pool of warm sessions asks of the system: Get Session Info counts
// the sessions at the BMC as ipmitool sees them, the session's state, and
// a session given back (CloseSession) that the next call opens anew with
// the records kept.
TEST_F(Registered, SessionInfoStateAndASessionGivenBack) {
    Sim sim;
    for (const Driver& d : kDrivers) {
        SCOPED_TRACE(d.name);
        System system(CreateIPMSystemFor(SettingsFor(sim, d.driver)));
        ASSERT_NE(nullptr, system);
        ASSERT_EQ(0u, system->Initialize());
        CIPMControllerExport* bmc = system->GetPackageByIndex(0)->GetController();
        SessionInfoStruct info;
        ASSERT_EQ(0u, bmc->GetSessionInfo(&info));
        EXPECT_EQ(63, info.bMaxSessions) << "the sim's table";
        EXPECT_EQ(ActiveSessions(sim) - 1, info.bActiveSessions) << "ours, without ipmitool's own";
        EXPECT_EQ(SYSMGMT_PRIVILEGE_ADMIN, info.bPrivilege);
        SessionStateStruct state;
        std::string why = "untouched";
        ASSERT_EQ(0u, system->GetSessionState(&state, &why));
        EXPECT_EQ(1, state.fOpen);
        EXPECT_EQ(1, state.fAnswered);
        EXPECT_EQ(1u, +state.dwOpens);
        EXPECT_GT(+state.dwRoundTripUs, 0u);
        EXPECT_EQ(0u, +state.dwLastOpenError);
        EXPECT_EQ("", why);

        ASSERT_EQ(0u, system->CloseSession());
        EXPECT_EQ(1, ActiveSessions(sim)) << "given back at once";
        ASSERT_EQ(0u, system->GetSessionState(&state, nullptr));
        EXPECT_EQ(0, state.fOpen);
        SensorReadingStruct reading;
        ASSERT_EQ(0u, system->GetPackageByIndex(0)->GetSensorByIndex(0)->GetReading(&reading)) << "opened anew";
        ASSERT_EQ(0u, system->GetSessionState(&state, nullptr));
        EXPECT_EQ(1, state.fOpen);
        EXPECT_EQ(2u, +state.dwOpens);
        EXPECT_EQ(10u, system->GetSdrCount()) << "the records kept";
    }
}

// Polls fn until it is true or the deadline passes.
bool WaitFor(const std::function<bool()>& fn, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!fn()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST_F(Registered, RepositoryInfoSeesAnAdditionAndRefreshReadsIt) {
    Sim sim;
    System system(CreateIPMSystemFor(SettingsFor(sim, SYSMGMT_DRIVER_LAN_2_0)));
    ASSERT_NE(nullptr, system);
    ASSERT_EQ(0u, system->Initialize());
    CIPMControllerExport* bmc = system->GetPackageByIndex(0)->GetController();
    SdrRepositoryInfoStruct before;
    ASSERT_EQ(0u, bmc->GetSdrRepositoryInfo(&before));
    EXPECT_EQ(0x51, before.bVersion);
    EXPECT_EQ(system->GetSdrCount(), +before.wRecordCount);
    EXPECT_TRUE(before.bOperations & SYSMGMT_SDR_OP_RESERVE);
    ASSERT_EQ(5u, system->GetPackageByIndex(0)->GetSensorCount());

    // A compact record for BMC sensor 0x06 "Spare Temp", added while the
    // sim runs.
    sim.Console(
        "main_sdr_add 0x20 0x00 0x00 0x51 0x02 0x25 0x20 0x00 0x06 0x37 0x01 0x67 0x40 0x01 0x01 0x00 0x00 "
        "0x00 0x00 0x00 0x00 0x00 0x01 0x00 0x01 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0xca 0x53 0x70 0x61 0x72 "
        "0x65 0x20 0x54 0x65 0x6d 0x70");
    SdrRepositoryInfoStruct after;
    ASSERT_TRUE(WaitFor([&] { return bmc->GetSdrRepositoryInfo(&after) == 0 && after.wRecordCount != 10; }));
    EXPECT_EQ(11u, +after.wRecordCount);
    // The sim stamps additions in whole seconds, on a clock of its own
    // that the test cannot read: an addition in the second of the last
    // one keeps its time, so the count is what tells.
    EXPECT_GE(+after.dwLastAddition, +before.dwLastAddition);
    EXPECT_EQ(+before.dwLastErase, +after.dwLastErase);
    EXPECT_EQ(10u, system->GetSdrCount()) << "read again only when asked";

    ASSERT_EQ(0u, system->Refresh());
    EXPECT_EQ(11u, system->GetSdrCount());
    CIPMPackageExport* bmcPackage = system->GetPackageByIndex(0);
    ASSERT_EQ(6u, bmcPackage->GetSensorCount());
    EXPECT_EQ("Spare Temp", SensorName(bmcPackage->GetSensorByIndex(5)));
    SensorReadingStruct reading;
    EXPECT_EQ(0u, bmcPackage->GetSensorByIndex(0)->GetReading(&reading)) << "the new objects work";
    EXPECT_EQ(0u, bmcPackage->GetController()->GetSdrRepositoryInfo(&before));
    EXPECT_EQ(+after.dwLastAddition, +before.dwLastAddition);
}

// The bytes that fru.emu gives device `device` of controller `mc`, from the
// fixture's mc_add_fru_data line and its continuations.
Bytes FixtureFru(const std::string& mc, int device) {
    std::string dir = IPMISIM_SCRIPT;
    dir.resize(dir.rfind('/'));
    std::istringstream in(ReadFile(dir + "/fru.emu"));
    Bytes bytes;
    bool fIn = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string w;
        words >> w;
        if (w == "mc_add_fru_data") {
            std::string addr, dev;
            words >> addr >> dev;
            fIn = addr == mc && std::stoi(dev, nullptr, 16) == device;
            continue;
        }
        if (!fIn) continue;
        for (std::istringstream again(line); again >> w;)
            if (w != "\\") bytes.push_back(static_cast<std::uint8_t>(std::stoi(w, nullptr, 16)));
        if (line.empty() || line.back() != '\\') fIn = false;
    }
    return bytes;
}

TEST_F(Registered, FruAreasReadBackAsTheFixtureHoldsThem) {
    Sim sim("fru.emu");
    System system(CreateIPMSystemFor(SettingsFor(sim, SYSMGMT_DRIVER_LAN_2_0)));
    ASSERT_NE(nullptr, system);
    ASSERT_EQ(0u, system->Initialize());
    ASSERT_EQ(2u, system->GetPackageCount());
    struct Case {
        const char* name;
        std::uint32_t package, index;
        const char* mc;
        std::uint32_t device;
    } cases[] = {
        {"main board: chassis, board and product", 0, 0, "0x20", 0},
        {"spare board: bad checksum", 0, 1, "0x20", 1},
        {"riser: cut short", 0, 2, "0x20", 2},
        {"the satellite's, bridged", 1, 0, "0x30", 0},
    };
    EXPECT_EQ(3u, system->GetPackageByIndex(0)->GetFruCount());
    EXPECT_EQ(1u, system->GetPackageByIndex(1)->GetFruCount());
    for (const Case& k : cases) {
        CFruExport* fru = system->GetPackageByIndex(k.package)->GetFruByIndex(k.index);
        ASSERT_NE(nullptr, fru) << k.name;
        EXPECT_EQ(k.device, fru->GetFruDeviceId()) << k.name;
        EXPECT_EQ(std::stoul(k.mc, nullptr, 16), fru->GetAddress()) << k.name;
        EXPECT_EQ(0x11, fru->GetLocator()->recordType) << k.name;
        const Bytes expected = FixtureFru(k.mc, static_cast<int>(k.device));
        ASSERT_FALSE(expected.empty()) << k.name;
        FruAreaInfoStruct info;
        ASSERT_EQ(0u, fru->GetAreaInfo(&info)) << k.name;
        EXPECT_EQ(expected.size(), +info.wSizeBytes) << k.name;
        EXPECT_EQ(0, info.fByWords) << k.name;
        Bytes data;
        ASSERT_EQ(0u, fru->ReadArea(&data)) << k.name;
        EXPECT_EQ(expected, data) << k.name;
    }
    EXPECT_EQ(nullptr, system->GetPackageByIndex(0)->GetFruByIndex(3));

    // The same records without FRU data: the device is named, its read
    // fails with the controller's code.
    Sim plain;
    System other(CreateIPMSystemFor(SettingsFor(plain, SYSMGMT_DRIVER_LAN_2_0)));
    ASSERT_NE(nullptr, other);
    ASSERT_EQ(0u, other->Initialize());
    CFruExport* absent = other->GetPackageByIndex(0)->GetFruByIndex(0);
    ASSERT_NE(nullptr, absent);
    Bytes data = {1};
    EXPECT_EQ(SYSMGMT_ERR_COMPLETION_BASE | 0xcc, absent->ReadArea(&data));
    EXPECT_TRUE(data.empty());
}

}  // namespace
