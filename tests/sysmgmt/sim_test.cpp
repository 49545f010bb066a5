// The library against a real IPMI peer: a private ipmi_sim (tests/support/
// ipmisim) per test, compared with what ipmitool and FreeIPMI's tools report
// for the same sim (sensors, device identity, chassis, event log, DCMI
// power, watchdog), and the faults a service meets: a BMC that dies and
// comes back, wrong credentials, nothing listening, an idle session, a BMC
// without DCMI, a log reservation taken away mid-walk.
//
// Runs inside the sandbox: /usr/dozadive/etc/sysmgmt.conf and /tmp are the
// test's own.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "caught_code.h"
#include "sim_fixture.h"
#include "sysmgmt.h"

namespace {

using testsupport::CaughtCode;
using testsupport::Sim;

// Cuts blanks, tabs and newlines off both ends. A string with nothing else in it has no first kept
// character, so that case returns "" before the subtraction would use npos as a position.
std::string Trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\n"), e = s.find_last_not_of(" \t\n");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Turns the tools' blank-separated hex into numbers, so " 20 01\n" becomes {32, 1}. Line breaks
// separate words just as blanks do, which lets an answer wrapped over several lines parse as one
// list. A word that does not start as a hex number makes std::stoi throw, which fails the test.
std::vector<int> HexBytes(const std::string& text) {
    std::vector<int> bytes;
    std::istringstream in(text);
    std::string word;
    while (in >> word) bytes.push_back(std::stoi(word, nullptr, 16));
    return bytes;
}

// Descriptors of this process, and whether each is close-on-exec.
std::map<int, bool> Descriptors() {
    std::map<int, bool> fds;
    DIR* dir = opendir("/proc/self/fd");
    // Reading the directory opens a descriptor that shows up in its own listing. It is left out
    // below, since it is gone once the function returns and would distort comparisons between two
    // snapshots.
    int own = dirfd(dir);
    while (struct dirent* e = readdir(dir)) {
        // Skips "." and "..", whose names would otherwise convert to descriptor 0.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        int fd = static_cast<int>(std::strtol(e->d_name, nullptr, 10));
        // FD_CLOEXEC is read here, while the descriptor is known to be open, so a later comparison
        // needs no further call on it.
        if (fd != own) fds[fd] = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    }
    closedir(dir);
    return fds;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Register, create and initialize; null when creation failed.
class Library {
public:
    Library() { RegisterWithAPI(); }
    // The system goes before the registration it was created under. A test that declares its Sim
    // ahead of its Library also gets this destructor run while the Sim object still exists,
    // because locals are destroyed in reverse order.
    ~Library() {
        if (system_) DestroyIPMSystem(system_);
        UnRegisterWithAPI();
    }
    // Destroys the system of an earlier call first, so at most one exists per Library and package,
    // controller or sensor pointers taken from the earlier one must not be used afterwards. After
    // a failed creation system_ is null, and the next call simply tries again.
    CIPMSystemExport* Open() {
        if (system_) DestroyIPMSystem(system_);
        system_ = CreateIPMSystem();
        if (system_) system_->Initialize();
        return system_;
    }
    CIPMSystemExport* system() const { return system_; }

private:
    CIPMSystemExport* system_ = nullptr;
};

// Chooses the record layout by type, because the name sits at a different place in a full record
// (0x01) than in the compact one used for the rest. The low five bits of the type/length byte are
// the length, so 0xc8 gives 8 characters; the name is cut by that count and not by a terminating
// zero.
std::string SensorName(CSensorExport* s) {
    Sdr* sdr = s->GetSdr();
    if (sdr->recordType == 0x01)
        return std::string(reinterpret_cast<const char*>(sdr->body.t10_01.name),
                           sdr->body.t10_01.nameTypeLength & 0x1f);
    return std::string(reinterpret_cast<const char*>(sdr->body.t10_02.name), sdr->body.t10_02.nameTypeLength & 0x1f);
}

TEST(CrossCheck, DeviceIdsRecordsSensorsAndReadingsMatchTheTools) {
    Sim sim;
    sim.InstallSettings();
    Library lib;
    CIPMSystemExport* system = lib.Open();
    ASSERT_NE(nullptr, system);

    // Records: ipmitool's count of the repository.
    std::string info = sim.Ipmitool("sdr info");
    std::size_t at = info.find("Record Count");
    ASSERT_NE(std::string::npos, at) << info;
    // Takes the number after the first colon that follows the label; std::stoul skips the blanks
    // before it and stops at the first character that is no digit.
    EXPECT_EQ(std::stoul(info.substr(info.find(':', at) + 1)), system->GetSdrCount());
    ASSERT_EQ(2u, system->GetPackageCount());

    // Device IDs: the raw answer of each controller, bridged for 0x30, and
    // FreeIPMI's firmware revision text for the BMC.
    const char* targets[] = {"", "-t 0x30 "};
    // Package 0 is asked directly and package 1 through "-t 0x30 ", so the index into targets has
    // to follow the library's package order.
    for (std::uint32_t i = 0; i < 2; ++i) {
        CIPMControllerExport* c = system->GetPackageByIndex(i)->GetController();
        GlobGetDeviceIdResponse id = c->GetDeviceId();
        EXPECT_EQ(10, id.bVersion);
        std::vector<int> raw = HexBytes(sim.Ipmitool(std::string(targets[i]) + "raw 0x06 0x01"));
        ASSERT_GE(raw.size(), 11u);
        // The library's answer is viewed as bytes with the completion code in front. ipmitool
        // prints the data without that code, hence the shift by one below: raw[0] is compared with
        // bytes[1], raw[10] with bytes[11].
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&id.u.v10);
        EXPECT_EQ(0, bytes[0]);
        for (std::size_t k = 0; k < 11; ++k) EXPECT_EQ(raw[k], bytes[k + 1]) << "controller " << i << " byte " << k;
    }
    GlobGetDeviceIdResponse bmcId = system->GetPackageByIndex(0)->GetController()->GetDeviceId();
    char fw[16];
    // The top bit of the first revision byte is the device-available flag, not part of the number,
    // and the second byte is BCD, so it prints as hex: 0x82 and 0x15 give "2.15".
    std::snprintf(fw, sizeof fw, "%d.%02x", bmcId.u.v10.firmwareRev1 & 0x7f, bmcId.u.v10.firmwareRev2);
    // The ": " in front ties the match to the start of a value, so "2.15" is not found inside
    // "12.15".
    EXPECT_NE(std::string::npos, sim.Freeipmi("bmc-info", "--get-device-id").find(std::string(": ") + fw));

    // Sensors of each controller: FreeIPMI's verbose listing names each
    // record's owner. Readings: FreeIPMI's converted value (2 decimals),
    // ipmitool's raw answer (bridged where the owner is the satellite).
    std::string table = sim.Freeipmi(
        "ipmi-sensors", "--bridge-sensors --sdr-cache-recreate --no-header-output --comma-separated-output");
    std::string verbose = sim.Freeipmi("ipmi-sensors", "--bridge-sensors -vv");
    std::map<std::string, std::string> ownerOf;
    std::istringstream vin(verbose);
    std::string line, name;
    while (std::getline(vin, line)) {
        // A record's name and its owner stand on separate lines, so the name is remembered until
        // the owner line arrives. The offsets 11 and 17 are the lengths of the two prefixes.
        if (line.rfind("ID String: ", 0) == 0) name = line.substr(11);
        if (line.rfind("Sensor Owner ID: ", 0) == 0 && !name.empty()) ownerOf[name] = line.substr(17);
    }
    std::map<std::string, std::string> valueOf;
    std::istringstream tin(table);
    while (std::getline(tin, line)) {
        std::vector<std::string> f;
        std::stringstream ls(line);
        std::string field;
        while (std::getline(ls, field, ',')) f.push_back(field);
        // Column 1 is the sensor's name and column 3 its reading. Lines with fewer than four
        // columns are passed over, so f[3] exists wherever it is read.
        if (f.size() >= 4) valueOf[f[1]] = f[3];
    }
    std::size_t sensors = 0;
    for (std::uint32_t i = 0; i < 2; ++i) {
        CIPMPackageExport* p = system->GetPackageByIndex(i);
        char owner[8];
        // Written the way FreeIPMI prints an owner, two capital hex digits and an "h": address
        // 0x30 becomes "30h".
        std::snprintf(owner, sizeof owner, "%02Xh", p->GetController()->GetAddress());
        for (std::uint32_t k = 0; k < p->GetSensorCount(); ++k, ++sensors) {
            CSensorExport* s = p->GetSensorByIndex(k);
            std::string n = SensorName(s);
            // A name FreeIPMI did not list yields an empty string from the map, which cannot equal
            // the owner text, so a missing sensor fails here too.
            EXPECT_EQ(owner, ownerOf[n]) << n;
            SensorReadingStruct r;
            ASSERT_EQ(0u, s->GetReading(&r)) << n;
            char number[8];
            // The number is read through the full-record layout for compact records as well: the
            // sensor number has the same offset in both kinds of SDR.
            std::snprintf(number, sizeof number, "0x%02x", s->GetSdr()->body.t10_01.sensorNumber);
            // This is Get Sensor Reading. The answer holds the raw reading, a flags byte, then one
            // or two bytes of threshold status or asserted states, which is why at least three
            // bytes are required here and four in the discrete branch.
            std::vector<int> raw = HexBytes(sim.Ipmitool(std::string(i ? "-t 0x30 " : "") + "raw 0x04 0x2d " + number));
            ASSERT_GE(raw.size(), 3u) << n;
            if (r.ReadingType == SYSMGMT_READING_ANALOG) {
                EXPECT_EQ(raw[0], r.tAnalog.bRawReading) << n;
                // Six thresholds use the low six bits; the two above are reserved and may be set
                // in the raw answer, so 0xc8 compares as 0x08.
                EXPECT_EQ(raw[2] & 0x3f, r.tAnalog.bThresholdStatus) << n;
                const std::string& tool = valueOf[n];
                if (tool != "N/A") {
                    // FreeIPMI rounds to two decimals, so half of the last one is the largest
                    // honest difference. The unary plus hands the macro a copy of the value and
                    // not a reference to the struct's field.
                    EXPECT_NEAR(std::stod(tool), +r.tAnalog.rConvertedReading, 0.005) << n;
                } else {
                    // Without conversion factors the library reports NaN, which compares unequal
                    // to everything, itself included, so it needs std::isnan.
                    EXPECT_TRUE(std::isnan(+r.tAnalog.rConvertedReading)) << n << ": a compact record gives no value";
                }
            } else {
                ASSERT_EQ(SYSMGMT_READING_DISCRETE, +r.ReadingType) << n;
                ASSERT_GE(raw.size(), 4u) << n;
                // There are fifteen states over two bytes, low byte first, and the top bit of the
                // second is reserved: 0x01 and 0x80 make 0x0001.
                EXPECT_EQ(raw[2] | (raw[3] & 0x7f) << 8, +r.tDiscrete.wStateAssertions) << n;
            }
        }
    }
    // A fixed total keeps the loops above from passing because a controller reported no sensors.
    EXPECT_EQ(6u, sensors);

    // ipmitool's converted values, as it prints them (up to 3 decimals; it
    // bridges to the owner by itself), for every sensor with factors.
    std::map<std::string, double> converted;
    std::string args = "sensor reading";
    for (std::uint32_t i = 0; i < 2; ++i) {
        CIPMPackageExport* p = system->GetPackageByIndex(i);
        for (std::uint32_t k = 0; k < p->GetSensorCount(); ++k) {
            CSensorExport* s = p->GetSensorByIndex(k);
            SensorReadingStruct r;
            // Compact records carry no factors and so have no converted value to compare. The 0x01
            // test comes first, so they are not read at all.
            if (s->GetSdr()->recordType != 0x01 || s->GetReading(&r) != 0) continue;
            converted[SensorName(s)] = r.tAnalog.rConvertedReading;
            // Each name is quoted, since names such as CPU Temp contain a blank and would
            // otherwise reach ipmitool as two arguments.
            args += " '" + SensorName(s) + "'";
        }
    }
    ASSERT_EQ(4u, converted.size());
    std::istringstream rin(sim.Ipmitool(args));
    std::size_t compared = 0;
    while (std::getline(rin, line)) {
        std::size_t bar = line.find('|');
        if (bar == std::string::npos) continue;
        std::string n = Trim(line.substr(0, bar));
        // Checked before the lookup below, because indexing the map with an unknown name would add
        // it with the value 0 and change the size compared at the end.
        ASSERT_EQ(1u, converted.count(n)) << line;
        // Half of ipmitool's third decimal, the same rounding rule as for FreeIPMI's two.
        EXPECT_NEAR(std::stod(line.substr(bar + 1)), converted[n], 0.0005) << line;
        ++compared;
    }
    // Catches names that ipmitool left out of its answer, which the loop alone would not notice.
    EXPECT_EQ(converted.size(), compared);
    // The other direction of the owner check: FreeIPMI lists no sensor that the library did not
    // enumerate.
    EXPECT_EQ(ownerOf.size(), sensors) << verbose;

    // A changed reading is seen on the next call, and agrees with ipmitool.
    sim.Console("sensor_set_value 0x20 0x00 0x01 0x55 0x00");
    SensorReadingStruct r;
    CSensorExport* cpu = system->GetPackageByIndex(0)->GetSensorByIndex(0);
    // The console command takes effect some time after it is sent, so the reading is repeated
    // until the raw value is 0x55, up to 50 times with 20 ms between, about a second of waiting.
    // The comma operator makes each test look at a fresh reading.
    for (int tries = 0; tries < 50 && (cpu->GetReading(&r), r.tAnalog.bRawReading != 0x55); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // 0x55 is 85, and this sensor's factors map the raw value to the same number of units.
    EXPECT_EQ(85.0, +r.tAnalog.rConvertedReading);
    EXPECT_EQ(0x08, r.tAnalog.bThresholdStatus) << "above upper non-critical";
    std::string reading = sim.Ipmitool("sensor reading 'CPU Temp'");
    EXPECT_NE(std::string::npos, reading.find("| 85")) << reading;
}

TEST(Faults, DeadBmcFailsWithinTheBoundAndTheNextCallReconnects) {
    Sim sim;
    sim.InstallSettings("session_timeout_ms = 700\n");
    // Taken after the sim is started but before the library opens anything, so what the test
    // process and the sim's fixture already hold is not blamed on the library at the end.
    std::map<int, bool> inherited = Descriptors();
    Library lib;
    CIPMSystemExport* system = lib.Open();
    ASSERT_NE(nullptr, system);
    CIPMPackageExport* bmc = system->GetPackageByIndex(0);
    CSensorExport* cpu = bmc->GetSensorByIndex(0);
    CSensorExport* sat = system->GetPackageByIndex(1)->GetSensorByIndex(0);
    SensorReadingStruct r;
    ASSERT_EQ(0u, cpu->GetReading(&r));

    sim.Kill();
    // Two rounds, because they start from different states: the first call meets a session that
    // was working, the later ones follow a failure. Each must time out by itself, and the times
    // must not add up from call to call.
    for (int i = 0; i < 2; ++i) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(SYSMGMT_ERR_TIMEOUT, cpu->GetReading(&r)) << i;
        // The configured timeout is 0.7 s. The limit is looser to leave room for retries and a
        // slow machine, yet far below an unbounded wait.
        EXPECT_LT(Seconds(start), 4.0) << i;
        start = std::chrono::steady_clock::now();
        // GetDeviceId returns the answer itself and has no error result, so its failure is
        // collected through CaughtCode, unlike GetReading, which returns the code.
        EXPECT_EQ(SYSMGMT_ERR_TIMEOUT, CaughtCode([&] { bmc->GetController()->GetDeviceId(); })) << i;
        EXPECT_LT(Seconds(start), 4.0) << i;
    }

    // Counted while the controller is down and after four failed calls, so descriptors left behind
    // by those calls are already in it; the comparison below then concerns the reconnect.
    std::map<int, bool> before = Descriptors();
    ASSERT_TRUE(sim.Restart());
    EXPECT_EQ(0u, cpu->GetReading(&r));
    EXPECT_EQ(0x2d, r.tAnalog.bRawReading);
    EXPECT_EQ(0u, sat->GetReading(&r)) << "bridged after the reconnect";
    EXPECT_EQ(10, bmc->GetController()->GetDeviceId().bVersion);

    // The reopens leaked no descriptor, and the session's socket is
    // close-on-exec.
    std::map<int, bool> after = Descriptors();
    // The one extra descriptor allowed is the socket of the new session, which may not have been
    // open when the first count was made.
    EXPECT_LE(after.size(), before.size() + 1);
    for (const auto& fd : after) {
        // Descriptors from the first snapshot are skipped, because their flags were chosen before
        // the library was opened.
        if (inherited.count(fd.first) == 0) {
            EXPECT_TRUE(fd.second) << "descriptor " << fd.first;
        }
    }
}

TEST(Faults, AbsentSatelliteIsABoundedFailure) {
    Sim sim;
    sim.InstallSettings("session_timeout_ms = 700\n");
    Library lib;
    CIPMSystemExport* system = lib.Open();
    ASSERT_NE(nullptr, system);
    sim.Console("mc_disable 0x30");
    // The sim carries the command out when it next reads its console.
    bool fDisabled = false;
    // Asks with ipmitool and not with the library, so the wait does not touch the session under
    // test. It gives up after 100 tries, which is 5 s of pauses plus the time ipmitool takes.
    for (int i = 0; i < 100 && !fDisabled; ++i) {
        fDisabled = sim.Ipmitool("-t 0x30 raw 0x06 0x01").find("Unable") != std::string::npos;
        if (!fDisabled) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fDisabled) << "the sim still answers for the satellite after mc_disable";
    auto start = std::chrono::steady_clock::now();
    std::uint32_t code = CaughtCode([&] { system->GetPackageByIndex(1)->GetController()->GetDeviceId(); });
    // Either code is accepted: what matters is that the call fails in bounded time, not whether
    // the failure shows as a bridging error or as silence.
    EXPECT_TRUE(code == SYSMGMT_ERR_BRIDGE || code == SYSMGMT_ERR_TIMEOUT) << std::hex << code;
    EXPECT_LT(Seconds(start), 4.0);
    SensorReadingStruct r;
    // The failed bridged request must not spoil the session it travelled over, so the next direct
    // request has to succeed on the same system.
    EXPECT_EQ(0u, system->GetPackageByIndex(0)->GetSensorByIndex(0)->GetReading(&r)) << "the BMC still answers";
}

TEST(Faults, BadCredentialsOrNothingListeningGiveNullThenAnotherTryConnects) {
    Sim sim;
    Library lib;
    struct Case {
        const char* name;
        // The name of the setting a case is about, and the complete line to use for it.
        std::string key, line;
    } cases[] = {
        {"wrong password", "password", "password = not-the-one"},
        {"unknown user", "user", "user = nobody"},
    };
    for (const Case& c : cases) {
        // The short timeout travels in the same argument, after a line break, so a case that ends
        // in waiting is bounded as well.
        sim.InstallSettingsWith(c.key, c.line + "\nsession_timeout_ms = 700");
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(nullptr, lib.Open()) << c.name;
        EXPECT_LT(Seconds(start), 4.0) << c.name;
    }

    sim.InstallSettings("session_timeout_ms = 700\n");
    sim.Stop();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, lib.Open()) << "nothing listening";
    EXPECT_LT(Seconds(start), 4.0);
    ASSERT_TRUE(sim.Restart());
    // The same Library object has failed three times by now, so this also shows that a failed Open
    // leaves nothing behind that blocks a later one.
    ASSERT_NE(nullptr, lib.Open()) << "a second start attempt connects";
    // Reads something obtained over the connection, which a non-null pointer alone would not
    // prove.
    EXPECT_EQ(10u, lib.system()->GetSdrCount());
}

TEST(Faults, SettingsReadableByOthersOrMalformedAreRefused) {
    Sim sim;
    Library lib;
    sim.InstallSettings("", 0644);
    EXPECT_EQ(nullptr, lib.Open()) << "readable by others";
    sim.InstallSettings("", 0640);
    EXPECT_EQ(nullptr, lib.Open()) << "readable by the group";
    sim.InstallSettings("port = 1\n");
    EXPECT_EQ(nullptr, lib.Open()) << "a key given twice";
    // The same Library now opens with the default settings, so the refusals above came from the
    // file's mode or content and not from the attempts before.
    sim.InstallSettings();
    EXPECT_NE(nullptr, lib.Open());

    // No settings file means in band; the sandbox has no IPMI device (and
    // no /dev/mem to find one through), so there is nothing to open.
    unlink(testsupport::kSettingsPath);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, lib.Open()) << "in band without a device";
    EXPECT_LT(Seconds(start), 4.0);

    // Without registering first there is no system.
    sim.InstallSettings();
    // The failed Open just above had already destroyed the earlier system, so none is alive while
    // the registration is withdrawn.
    UnRegisterWithAPI();
    EXPECT_EQ(nullptr, CreateIPMSystem());
    // Restores the registration that the destructor of lib will withdraw, keeping the two calls
    // paired.
    RegisterWithAPI();
}

TEST(Idle, SessionTimedOutOnEitherSideIsReopenedAtOnce) {
    // An idle session meets two things: the session timeout of the
    // settings passing (it bounds one call and no longer ends the session),
    // and the BMC's own idle drop (the sim's is 30 s). A short timeout
    // reaches the first in a moment; a restarted sim, which knows no
    // session any more, is the BMC after its drop.
    const int kTimeoutMs = 1000;
    Sim sim;
    // With 200 ms a try, the two tries of the probe cost about 400 ms, which leaves some 600 ms of
    // the one-second limit below for the reopen.
    sim.InstallSettings("session_timeout_ms = " + std::to_string(kTimeoutMs) + "\nretransmission_timeout_ms = 200\n");
    Library lib;
    CIPMSystemExport* system = lib.Open();
    ASSERT_NE(nullptr, system);
    CSensorExport* cpu = system->GetPackageByIndex(0)->GetSensorByIndex(0);
    CSensorExport* sat = system->GetPackageByIndex(1)->GetSensorByIndex(0);
    SensorReadingStruct r;
    ASSERT_EQ(0u, cpu->GetReading(&r));
    struct Step {
        const char* name;
        bool fBmcDropped;
    } steps[] = {{"idle past the session timeout", false}, {"and dropped by the BMC too", true}};
    for (const Step& step : steps) {
        // The restart comes before the pause, so the second step has both conditions at once: the
        // timeout has passed and the BMC has forgotten the session.
        if (step.fBmcDropped) {
            ASSERT_TRUE(sim.Restart()) << step.name;
        }
        // The state is the timeout having passed: idle for longer than it.
        std::this_thread::sleep_for(std::chrono::milliseconds(kTimeoutMs * 3 / 2));
        // The clock starts after the pause of 1500 ms, one and a half times the timeout, so it
        // measures the call alone.
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0u, cpu->GetReading(&r)) << step.name;
        // A call that waited out the dead session's whole bound could not
        // come back before the timeout; the probe's two tries and a reopen
        // take less.
        EXPECT_LT(Seconds(start), kTimeoutMs / 1000.0) << step.name;
        // A bridged request right after the reopen shows that the new session also serves the
        // satellite, not just the BMC itself.
        EXPECT_EQ(0u, sat->GetReading(&r)) << step.name << ", bridged";
    }
}

}  // namespace

namespace {

TEST(Idle, ReopenedSessionsDoNotUseUpTheBmcsSessions) {
    // The sim lets one user hold 10 sessions: a reopen that left the old
    // session open would run out after a few idle periods.
    Sim sim;
    sim.InstallSettings("session_timeout_ms = 600\nretransmission_timeout_ms = 200\n");
    Library lib;
    CIPMSystemExport* system = lib.Open();
    ASSERT_NE(nullptr, system);
    CSensorExport* cpu = system->GetPackageByIndex(0)->GetSensorByIndex(0);
    SensorReadingStruct r;
    // Each pause of 700 ms outlasts the 600 ms timeout, so each reading has to cope with an
    // expired session. Fourteen rounds go past the limit of 10, and the index in the message tells
    // in which round sessions ran out.
    for (int i = 0; i < 14; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        ASSERT_EQ(0u, cpu->GetReading(&r)) << "after idle period " << i;
    }
}

}  // namespace

namespace {

// The text after "Label :" on the first line of text that starts with it
// (leading blanks ignored), trimmed; "" when there is none.
std::string Field(const std::string& text, const std::string& label) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::string t = Trim(line);
        // A prefix test alone would confuse labels that begin alike; the check after the colon is
        // found settles it.
        if (t.rfind(label, 0) != 0) continue;
        std::size_t colon = t.find(':', label.size());
        // Only blanks may stand between label and colon. For the label "Device", the line "Device
        // ID : 32" leaves "ID" there and is skipped, and the search goes on.
        if (colon == std::string::npos || Trim(t.substr(label.size(), colon - label.size())) != "") continue;
        // The first colon after the label ends it, so later colons stay in the value and a time
        // such as 15:40:15 comes back whole.
        return Trim(t.substr(colon + 1));
    }
    return "";
}

// The number inside "(0x..)" of a field.
unsigned Parenthesised(const std::string& value) {
    std::size_t open = value.find("(0x");
    // Parsing starts after the bracket and stops at the closing one: "(0x44)" gives 0x44. 0xffff
    // stands for a field without such a number.
    return open == std::string::npos ? 0xffffu : static_cast<unsigned>(std::stoul(value.substr(open + 1), nullptr, 16));
}

// Opens the library on the first call and reuses that system afterwards, so settings have to be in
// place before the first use. Repeated calls within a test do not reconnect by themselves. Returns
// null when the open fails.
CIPMControllerExport* Bmc(Library& lib) {
    CIPMSystemExport* system = lib.system() != nullptr ? lib.system() : lib.Open();
    return system != nullptr ? system->GetPackageByIndex(0)->GetController() : nullptr;
}

TEST(CrossCheck, DeviceInfoOfEachControllerAgreesWithIpmitool) {
    Sim sim;
    Library lib;
    ASSERT_NE(nullptr, lib.Open());
    const char* targets[] = {"", "-t 0x30 "};
    for (std::uint32_t i = 0; i < 2; ++i) {
        DeviceInfoStruct d;
        ASSERT_EQ(0u, lib.system()->GetPackageByIndex(i)->GetController()->GetDeviceInfo(&d)) << i;
        std::string info = sim.Ipmitool(std::string(targets[i]) + "mc info");
        EXPECT_EQ(std::to_string(d.bDeviceId), Field(info, "Device ID")) << i;
        EXPECT_EQ(std::to_string(d.bDeviceRevision), Field(info, "Device Revision")) << i;
        char fw[16];
        // The minor revision is BCD and therefore printed as two hex digits, while the major one
        // is a plain number: 2 and 0x05 give "2.05".
        std::snprintf(fw, sizeof fw, "%u.%02x", d.bFirmwareMajor, d.bFirmwareMinor);
        EXPECT_EQ(fw, Field(info, "Firmware Revision")) << i;
        EXPECT_EQ(std::to_string(d.bIpmiVersionMajor) + "." + std::to_string(d.bIpmiVersionMinor),
                  Field(info, "IPMI Version"))
            << i;
        EXPECT_EQ(std::to_string(d.dwManufacturerId), Field(info, "Manufacturer ID")) << i;
        // ipmitool adds the ID in hex after a blank, so the text is cut there. Without a blank,
        // find gives npos and substr keeps the whole value.
        EXPECT_EQ(std::to_string(d.wProductId),
                  Field(info, "Product ID").substr(0, Field(info, "Product ID").find(' ')))
            << i;
        // The two say the same thing with opposite sense: a device busy updating is one that is
        // not available.
        EXPECT_EQ(d.fUpdateInProgress ? "no" : "yes", Field(info, "Device Available")) << i;
        EXPECT_EQ(d.fProvidesDeviceSdrs ? "yes" : "no", Field(info, "Provides Device SDRs")) << i;
        // Both sides are spelled out as "SEL" or "no SEL", so a mismatch shows in words which of
        // the two claims the log.
        EXPECT_EQ(std::string(d.bDeviceSupport & SYSMGMT_DEVICE_SUPPORT_SEL ? "" : "no ") + "SEL",
                  std::string(info.find("SEL Device") != std::string::npos ? "" : "no ") + "SEL")
            << i;
        ASSERT_EQ(1, d.fAuxRevisionPresent) << i;
        // The four bytes follow on lines of their own after the label. Whatever comes after the
        // colon is parsed as hex, which relies on this being the last field of the output.
        std::string auxText = info.substr(info.find("Aux Firmware Rev Info"));
        std::vector<int> aux = HexBytes(auxText.substr(auxText.find(':') + 1));
        ASSERT_EQ(4u, aux.size()) << info;
        for (int k = 0; k < 4; ++k) EXPECT_EQ(aux[static_cast<std::size_t>(k)], d.abAuxRevision[k]) << i;
        // And what the older call reports of the same answer.
        GlobGetDeviceIdResponse id = lib.system()->GetPackageByIndex(i)->GetController()->GetDeviceId();
        EXPECT_EQ(id.u.v10.deviceType, d.bDeviceId) << i;
    }
}

std::string PowerEventWords(std::uint8_t bits) {
    const char* words[] = {"ac-failed", "overload", "interlock", "fault", "command"};
    std::string out;
    // Bit b selects words[b], lowest first, with a blank between words: 0x11 gives "ac-failed
    // command" and 0x1f all five. With no bit set the result is "", the same as Field gives for a
    // label with nothing after its colon.
    for (int b = 0; b < 5; ++b)
        if (bits & (1 << b)) out += std::string(out.empty() ? "" : " ") + words[b];
    return out;
}

void ExpectChassisAsIpmitool(const ChassisStatusStruct& c, const std::string& text, const std::string& name) {
    auto tf = [](std::uint8_t f) { return std::string(f ? "true" : "false"); };
    auto active = [](std::uint8_t f) { return std::string(f ? "active" : "inactive"); };
    const char* policies[] = {"always-off", "previous", "always-on", "unknown"};
    // Field returns "" for a label it cannot find, which none of these state words equals, so a
    // line missing from ipmitool's output fails the comparison.
    EXPECT_EQ(c.fPowerOn ? "on" : "off", Field(text, "System Power")) << name;
    EXPECT_EQ(tf(c.fPowerOverload), Field(text, "Power Overload")) << name;
    EXPECT_EQ(active(c.fInterlock), Field(text, "Power Interlock")) << name;
    EXPECT_EQ(tf(c.fPowerFault), Field(text, "Main Power Fault")) << name;
    EXPECT_EQ(tf(c.fPowerControlFault), Field(text, "Power Control Fault")) << name;
    // The mask keeps the index within the four names; 3 is the value ipmitool calls unknown.
    EXPECT_EQ(policies[c.bRestorePolicy & 3], Field(text, "Power Restore Policy")) << name;
    EXPECT_EQ(PowerEventWords(c.bLastPowerEvent), Field(text, "Last Power Event")) << name;
    EXPECT_EQ(active(c.fIntrusion), Field(text, "Chassis Intrusion")) << name;
    EXPECT_EQ(active(c.fFrontPanelLockout), Field(text, "Front-Panel Lockout")) << name;
    EXPECT_EQ(tf(c.fDriveFault), Field(text, "Drive Fault")) << name;
    EXPECT_EQ(tf(c.fCoolingFault), Field(text, "Cooling/Fan Fault")) << name;
}

TEST(Peers, ChassisStatusAgreesWithIpmitool) {
    // The sim's own answer: power through its chassis control, no faults.
    {
        // The inner block ends the plain sim and its library before the second pair is created, so
        // the later half does not run beside them.
        Sim sim;
        Library lib;
        ChassisStatusStruct c;
        ASSERT_EQ(0u, Bmc(lib)->GetChassisStatus(&c));
        EXPECT_EQ(1, c.fPowerOn);
        ExpectChassisAsIpmitool(c, sim.Ipmitool("chassis status"), "plain sim");
        // The change is made by another client, so the library has to ask the controller again and
        // cannot answer from the status it fetched before.
        sim.Ipmitool("chassis power off");
        ASSERT_EQ(0u, Bmc(lib)->GetChassisStatus(&c));
        EXPECT_EQ(0, c.fPowerOn) << "after a chassis power off";
    }
    // Leaves the test here when the module is absent. The part above has run by then, and its
    // failures still count.
    if (!Sim::HaveModule()) GTEST_SKIP() << "simext.so not built";
    Sim sim("vantix.emu", Sim::kModule);
    Library lib;
    const std::vector<std::vector<std::string>> cases = {
        {"power_on=1", "drive_fault=0", "cooling_fault=0"},
        {"drive_fault=1", "cooling_fault=1", "intrusion=1", "front_panel_lockout=1"},
        {"power_on=0", "power_overload=1", "interlock=1", "power_fault=1", "power_control_fault=1",
         "last_power_event=0x1f", "restore_policy=2"},
        {"power_on=1", "last_power_event=0x11", "restore_policy=0", "power_overload=0", "interlock=0"},
        {"restore_policy=3", "last_power_event=0x08"},
    };
    // No expected values are listed, because the library and ipmitool question the same sim in the
    // same state. The values have to be set before both reads, and no case may change them in
    // between.
    for (const auto& values : cases) {
        sim.Set(values);
        std::string name = values.front() + "...";
        ChassisStatusStruct c;
        ASSERT_EQ(0u, Bmc(lib)->GetChassisStatus(&c)) << name;
        ExpectChassisAsIpmitool(c, sim.Ipmitool("chassis status"), name);
    }
    // Here a fixed value is checked as well. Agreement alone would also hold if a setting never
    // reached the sim and both readers saw the old state.
    sim.Set({"drive_fault=1"});
    ChassisStatusStruct c;
    ASSERT_EQ(0u, Bmc(lib)->GetChassisStatus(&c));
    EXPECT_EQ(1, c.fDriveFault) << "a value set while the sim runs is in its next answer";
}

TEST(Peers, PowerReadingAgreesWithIpmitoolAndABmcWithoutDcmiIsToldApart) {
    {
        Sim sim;
        Library lib;
        PowerReadingStruct p;
        EXPECT_EQ(SYSMGMT_ERR_NOT_SUPPORTED, Bmc(lib)->GetPowerReading(&p)) << "the sim has no DCMI";
        EXPECT_NE(std::string::npos, sim.Ipmitool("dcmi power reading").find("Invalid command"));
    }
    if (!Sim::HaveModule()) GTEST_SKIP() << "simext.so not built";
    Sim sim("vantix.emu", Sim::kModule);
    Library lib;
    PowerReadingStruct p;
    // The first round uses the values the sim starts with, the second a different number for each
    // field, so two fields swapped by the library would show.
    for (const auto& values : std::vector<std::vector<std::string>>{
             {},
             {"dcmi_current=95", "dcmi_minimum=90", "dcmi_maximum=1200", "dcmi_average=400", "dcmi_period_ms=3600000",
              "dcmi_active=0", "dcmi_timestamp=1712345678"}}) {
        sim.Set(values);
        ASSERT_EQ(0u, Bmc(lib)->GetPowerReading(&p));
        std::string text = sim.Ipmitool("dcmi power reading");
        EXPECT_EQ(std::to_string(p.wCurrentWatts) + " Watts", Field(text, "Instantaneous power reading")) << text;
        EXPECT_EQ(std::to_string(p.wMinimumWatts) + " Watts", Field(text, "Minimum during sampling period"));
        EXPECT_EQ(std::to_string(p.wMaximumWatts) + " Watts", Field(text, "Maximum during sampling period"));
        EXPECT_EQ(std::to_string(p.wAverageWatts) + " Watts", Field(text, "Average power reading over sample period"));
        EXPECT_EQ(p.fMeasurementActive ? "activated" : "deactivated", Field(text, "Power reading state is"));
        char period[32];
        // The library counts in milliseconds and ipmitool prints whole seconds padded to eight
        // digits: 3600000 becomes "00003600 Seconds."
        std::snprintf(period, sizeof period, "%08u Seconds.", p.dwPeriodMs / 1000);
        EXPECT_NE(std::string::npos, text.find(period)) << text;
        char stamp[32];
        std::time_t t = p.dwTimestamp;
        // Formatted as UTC, so the result does not depend on the machine's zone: 1712345678
        // becomes "04/05/24 19:34:38".
        std::strftime(stamp, sizeof stamp, "%m/%d/%y %H:%M:%S", std::gmtime(&t));
        EXPECT_NE(std::string::npos, text.find(stamp)) << text;
    }
    // p still holds the last round's answer, and 95 is the value set there, so the second set of
    // values did arrive.
    EXPECT_EQ(95, +p.wCurrentWatts);

    // How controllers without DCMI, or with it turned off, answer.
    struct Case {
        std::vector<std::string> values;
        std::uint32_t err;
    } cases[] = {
        {{"dcmi=0"}, SYSMGMT_ERR_NOT_SUPPORTED},
        {{"dcmi=1", "dcmi_completion=0xcc"}, SYSMGMT_ERR_NOT_SUPPORTED},
        {{"dcmi_completion=0xd4"}, SYSMGMT_ERR_NOT_SUPPORTED},
        {{"dcmi_completion=0xd5"}, SYSMGMT_ERR_NOT_SUPPORTED},
        {{"dcmi_completion=0xc0"}, SYSMGMT_ERR_COMPLETION_BASE | 0xc0},
        {{"dcmi_completion=0"}, 0},
    };
    // The order matters to the reader: DCMI is absent, then present but refusing. Completion codes
    // 0xcc, 0xd4 and 0xd5 are folded into one "not supported" error, while 0xc0, a busy
    // controller, stays visible in the low byte because it says nothing about support. The last
    // case clears the code and must succeed, so an earlier refusal is not remembered.
    for (const Case& c : cases) {
        sim.Set(c.values);
        EXPECT_EQ(c.err, Bmc(lib)->GetPowerReading(&p)) << c.values.back();
    }
}

TEST(Peers, WatchdogTimerAgreesWithIpmitool) {
    {
        Sim sim;
        Library lib;
        WatchdogTimerStruct w;
        EXPECT_EQ(SYSMGMT_ERR_BAD_RESPONSE, Bmc(lib)->GetWatchdogTimer(&w)) << "the sim's answer is two bytes short";
    }
    if (!Sim::HaveModule()) GTEST_SKIP() << "simext.so not built";
    Sim sim("vantix.emu", Sim::kModule);
    Library lib;
    for (const auto& values : std::vector<std::vector<std::string>>{
             {},
             {"watchdog_use=3", "watchdog_running=0", "watchdog_dont_log=1", "watchdog_action=3",
              "watchdog_pretimeout_interrupt=2", "watchdog_pretimeout_interval=10", "watchdog_expiration_flags=0x18",
              "watchdog_initial=6000", "watchdog_present=17"}}) {
        sim.Set(values);
        WatchdogTimerStruct w;
        ASSERT_EQ(0u, Bmc(lib)->GetWatchdogTimer(&w));
        std::string text = sim.Ipmitool("mc watchdog get");
        // The number in brackets is the raw byte: the low three bits are the use and bit 6 is the
        // running flag, so 0x44 means use 4 and running.
        unsigned use = Parenthesised(Field(text, "Watchdog Timer Use"));
        EXPECT_EQ(w.bTimerUse, use & 7) << text;
        EXPECT_EQ(w.fRunning, (use >> 6) & 1) << text;
        EXPECT_EQ(w.fRunning ? "Started/Running" : "Stopped", Field(text, "Watchdog Timer Is"));
        EXPECT_EQ(w.fLogging ? "On" : "Off", Field(text, "Watchdog Timer Logging"));
        // One byte again, with the action in the low three bits and the pre-timeout interrupt in
        // bits 4 to 6: action 3 with interrupt 2 is 0x23.
        unsigned action = Parenthesised(Field(text, "Watchdog Timer Action"));
        EXPECT_EQ(w.bTimeoutAction, action & 7) << text;
        EXPECT_EQ(w.bPreTimeoutInterrupt, (action >> 4) & 7) << text;
        EXPECT_EQ(std::to_string(w.bPreTimeoutIntervalSec) + " seconds", Field(text, "Pre-timeout interval"));
        EXPECT_EQ(w.bExpirationFlags, Parenthesised(Field(text, "Timer Expiration Flags"))) << text;
        char countdown[32];
        // Countdowns are in tenths of a second, split by division and remainder so no floating
        // point is involved: 6000 prints as "600.0 sec" and 17 as "1.7 sec".
        std::snprintf(countdown, sizeof countdown, "%u.%u sec", w.wInitialCountdown / 10u, w.wInitialCountdown % 10u);
        EXPECT_EQ(countdown, Field(text, "Initial Countdown"));
        std::snprintf(countdown, sizeof countdown, "%u.%u sec", w.wPresentCountdown / 10u, w.wPresentCountdown % 10u);
        EXPECT_EQ(countdown, Field(text, "Present Countdown"));
    }
}

// ipmi-sel --hex-dump: each entry's 16 bytes, by record ID.
std::map<unsigned, std::vector<int>> HexDump(const Sim& sim) {
    std::map<unsigned, std::vector<int>> out;
    std::istringstream in(sim.Freeipmi("ipmi-sel", "--hex-dump"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("RID:", 0) != 0) continue;
        std::vector<int> bytes;
        // Each byte is printed in its own brackets, so the two characters after each "[" are one
        // byte.
        for (std::size_t at = line.find('['); at != std::string::npos; at = line.find('[', at + 1))
            bytes.push_back(std::stoi(line.substr(at + 1, 2), nullptr, 16));
        // Lines that did not yield a whole record are dropped. The key is the record ID from the
        // first two bytes, low byte first: 0x2c 0x01 is 300.
        if (bytes.size() == 16) out[static_cast<unsigned>(bytes[0] | bytes[1] << 8)] = bytes;
    }
    return out;
}

// The library's walk of the whole log; *pErr the first failure.
std::vector<SelEntryStruct> WalkLog(CIPMControllerExport* c, std::uint32_t* pErr,
                                    const std::function<void(std::size_t)>& between = nullptr) {
    std::vector<SelEntryStruct> entries;
    std::uint16_t id = SYSMGMT_SEL_FIRST_ENTRY;
    *pErr = 0;
    // The cap ends the walk even if the next-record links form a circle. In that case *pErr stays
    // 0, so callers also compare the number of entries.
    while (entries.size() < 2000) {
        SelEntryStruct e;
        // On failure the entries read so far are still returned, and the caller learns from *pErr
        // that the list is incomplete.
        if ((*pErr = c->GetSelEntry(id, &e)) != 0) break;
        entries.push_back(e);
        // Tested after the entry has been stored, since the record that carries the end marker is
        // itself a valid last entry.
        if (e.wNextRecordId == SYSMGMT_SEL_LAST_ENTRY) break;
        id = e.wNextRecordId;
        // Runs between two fetches with the count so far, and not after the last entry. Tests use
        // it to disturb the controller at an exact place in the walk.
        if (between) between(entries.size());
    }
    return entries;
}

// A log time as ipmi-sel --info prints it: "Post-Init N s" for a time
// counted from the controller's start, else the calendar date and time
// ("01/02/2027 - 15:40:15") as the controller keeps it, without a zone.
std::string SelTimeText(std::uint32_t t) {
    // In IPMI, times up to and including 0x20000000 count seconds since the controller
    // initialised, so 90 prints as "Post-Init 90 s".
    if (t <= 0x20000000) return "Post-Init " + std::to_string(t) + " s";
    const std::time_t seconds = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char sz[32];
    std::strftime(sz, sizeof sz, "%m/%d/%Y - %H:%M:%S", &tm);
    return sz;
}

TEST(Peers, EventLogInfoAndEveryEntryAgreeWithIpmitoolAndIpmiSel) {
    Sim sim("sel.emu");
    Library lib;
    CIPMControllerExport* bmc = Bmc(lib);
    ASSERT_NE(nullptr, bmc);
    SelInfoStruct info;
    ASSERT_EQ(0u, bmc->GetSelInfo(&info));
    EXPECT_EQ(500, +info.wEntries);
    std::string tool = sim.Ipmitool("sel info");
    EXPECT_EQ(std::to_string(info.wEntries), Field(tool, "Entries"));
    EXPECT_EQ(std::to_string(info.wFreeBytes) + " bytes", Field(tool, "Free Space"));
    EXPECT_EQ(info.fOverflow ? "true" : "false", Field(tool, "Overflow"));
    EXPECT_EQ("1.5 (v1.5, v2 compliant)", Field(tool, "Version"));
    // The version is BCD with the digits swapped: the low half, 1, is the major number and the
    // high half, 5, the minor, which ipmitool shows as 1.5.
    EXPECT_EQ(0x51, info.bVersion);
    std::string fi = sim.Freeipmi("ipmi-sel", "--info");
    EXPECT_EQ(std::to_string(info.wEntries), Field(fi, "Number of log entries"));
    EXPECT_EQ(SelTimeText(info.dwLastAddition), Field(fi, "Recent addition timestamp"));
    EXPECT_EQ(SelTimeText(info.dwLastErase), Field(fi, "Recent erase timestamp"));
    EXPECT_EQ("supported", Field(fi, "Reserve SEL Command"));
    // An equality and not a bit test, so it also fails if the library reports an operation beyond
    // these two.
    EXPECT_EQ(SYSMGMT_SEL_OP_RESERVE | SYSMGMT_SEL_OP_DELETE, info.bOperations);

    // The whole walk, one entry a command; halfway, another client takes the
    // log's reservation, which the library renews by itself.
    std::uint32_t err;
    std::vector<SelEntryStruct> entries = WalkLog(bmc, &err, [&](std::size_t n) {
        // This raw command is Reserve SEL; a new reservation cancels the one before it. With 500
        // entries, 250 puts that in the middle of the walk.
        if (n == 250) sim.Ipmitool("raw 0x0a 0x42");
    });
    ASSERT_EQ(0u, err);
    ASSERT_EQ(+info.wEntries, entries.size());
    std::map<unsigned, std::vector<int>> dump = HexDump(sim);
    // The dump is keyed by record ID, so equal sizes also mean that no two of its records shared
    // an ID.
    ASSERT_EQ(entries.size(), dump.size());
    std::set<unsigned> types;
    for (const SelEntryStruct& e : entries) {
        unsigned id = e.abRecord[0] | e.abRecord[1] << 8;
        ASSERT_EQ(1u, dump.count(id)) << id;
        for (std::size_t k = 0; k < 16; ++k) EXPECT_EQ(dump[id][k], e.abRecord[k]) << "entry " << id << " byte " << k;
        types.insert(e.abRecord[2]);
        // Record types from 0xe0 up are OEM records without a timestamp; their bytes 3 to 6 are
        // free data and must not be read as a time.
        if (e.abRecord[2] < 0xe0) {
            // The time is stored low byte first. The top byte is made unsigned before the shift,
            // because a byte of 0x80 or more promoted to int would be shifted into the sign bit.
            std::uint32_t ts = e.abRecord[3] | e.abRecord[4] << 8 | e.abRecord[5] << 16 |
                               static_cast<std::uint32_t>(e.abRecord[6]) << 24;
            EXPECT_LE(ts, +info.dwLastAddition) << id;
            EXPECT_GT(ts, 0x20000000u) << id << ": a calendar time, as the log's clock was set at start";
        }
    }
    // One type from each class, standard, OEM with a time and OEM without, so the checks above
    // have met all three.
    EXPECT_EQ((std::set<unsigned>{0x02, 0xc1, 0xe0}), types);

    // ipmitool's list: the same record IDs in the same order.
    std::vector<unsigned> listed;
    // Entry lines are told from others by their "|" and begin with the record ID in hex;
    // std::stoul skips leading blanks and stops after the number.
    std::istringstream in(sim.Ipmitool("sel elist"));
    for (std::string line; std::getline(in, line);)
        if (line.find('|') != std::string::npos) listed.push_back(static_cast<unsigned>(std::stoul(line, nullptr, 16)));
    // Has to stop the test on a mismatch, because the loop below indexes both lists by the same i.
    ASSERT_EQ(entries.size(), listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i)
        EXPECT_EQ(listed[i], static_cast<unsigned>(entries[i].abRecord[0] | entries[i].abRecord[1] << 8)) << i;
}

TEST(Peers, EmptyAndClearedLogs) {
    Sim sim("sel.emu");
    Library lib;
    CIPMControllerExport* bmc = Bmc(lib);
    ASSERT_NE(nullptr, bmc);
    SelEntryStruct e;
    // Reading an entry before the clear is what makes this case: the library must already hold a
    // reservation for the clear to cancel.
    ASSERT_EQ(0u, bmc->GetSelEntry(SYSMGMT_SEL_FIRST_ENTRY, &e)) << "a reservation is taken and kept";
    sim.Ipmitool("sel clear");
    SelInfoStruct info;
    ASSERT_EQ(0u, bmc->GetSelInfo(&info));
    EXPECT_EQ(0, +info.wEntries);
    EXPECT_EQ("0", Field(sim.Ipmitool("sel info"), "Entries"));
    EXPECT_EQ(SelTimeText(info.dwLastErase), Field(sim.Freeipmi("ipmi-sel", "--info"), "Recent erase timestamp"));
    EXPECT_NE(0u, +info.dwLastErase) << "the clear is dated";
    // 0xcb is IPMI's code for a record that is not present. Getting it, and not the code for a
    // cancelled reservation, shows that the library renewed the reservation and asked again.
    EXPECT_EQ(SYSMGMT_ERR_COMPLETION_BASE | 0xcb, bmc->GetSelEntry(SYSMGMT_SEL_FIRST_ENTRY, &e))
        << "the clear cancelled the kept reservation; the new one finds nothing";

    // A log that was empty from the start, read by a library with no earlier reservation, has to
    // give the same answer as a cleared one.
    Sim empty("modern.emu");
    Library other;
    ASSERT_EQ(0u, Bmc(other)->GetSelInfo(&info));
    EXPECT_EQ(0, +info.wEntries);
    EXPECT_EQ(SYSMGMT_ERR_COMPLETION_BASE | 0xcb, Bmc(other)->GetSelEntry(SYSMGMT_SEL_FIRST_ENTRY, &e));
}

TEST(Faults, ControllerDyingDuringALogWalkIsABoundedFailure) {
    Sim sim("sel.emu");
    sim.InstallSettings("session_timeout_ms = 700\n");
    Library lib;
    CIPMControllerExport* bmc = Bmc(lib);
    ASSERT_NE(nullptr, bmc);
    std::uint32_t err;
    auto start = std::chrono::steady_clock::now();
    std::vector<SelEntryStruct> entries = WalkLog(bmc, &err, [&](std::size_t n) {
        if (n == 100) {
            sim.Kill();
            // The clock is restarted at the kill, so the limit below covers the failing fetch and
            // not the 100 entries read before it.
            start = std::chrono::steady_clock::now();
        }
    });
    EXPECT_EQ(SYSMGMT_ERR_TIMEOUT, err);
    // The callback runs after the 100th entry is stored, so the next fetch is the one that fails
    // and the entries already read are kept.
    EXPECT_EQ(100u, entries.size());
    EXPECT_LT(Seconds(start), 4.0) << "one bounded failure ends the walk";
    ASSERT_TRUE(sim.Restart());
    // Starts again from the first entry and does not resume, so the full 500 are expected.
    entries = WalkLog(bmc, &err);
    EXPECT_EQ(0u, err) << "the next walk reconnects";
    EXPECT_EQ(500u, entries.size());
}

}  // namespace
