// The real daemon through the real library against a private ipmi_sim,
// compared with what ipmitool reports for the same sim; and a soak of
// concurrent clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "bmcclient.h"
#include "bmcformat.h"
#include "daemon_fixture.h"
#include "udp_relay.h"
#include "vantix_test_paths.h"

#include <sys/stat.h>
#include <unistd.h>

using bmcclient::Client;
using bmcclient::MakeRequest;
using bmcclient::Result;

namespace {

// Gives each test a simulated controller of its own with the real daemon in front of it, and ways
// to ask both: Ask goes through the daemon's pipe, while RawReading and the sim's Ipmitool go to
// the controller directly.
class Sim : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears away a pipe left by an earlier run, so that the pipe found later is this
        // daemon's. The sim has to be up before the daemon, which needs a controller to open when
        // it starts.
        unlink(bb::kPipe);
        sim = std::make_unique<bb::Sim>();
        daemon = std::make_unique<bb::ForegroundService>();
        // A fatal failure in SetUp keeps the test body from running against a daemon that is not
        // there.
        ASSERT_TRUE(bb::WaitServed(30000)) << "the daemon did not come up against the sim";
    }

    // One request and its answer. A failed exchange is recorded but does not stop the test, and
    // the answer may then still be zeroed, which reads as status 0. Callers therefore check fields
    // as well as the status.
    ResponseBlock Ask(Index op, Index p = 0, Index s = 0) {
        ResponseBlock rsp{};
        EXPECT_EQ(client.Query(MakeRequest(op, p, s), &rsp), Result::kOk) << "opcode " << op;
        return rsp;
    }

    // A field of ipmitool's "mc info" ("Firmware Revision", "Device Revision").
    static std::string McField(const std::string& info, const std::string& name) {
        // Takes the first word after the colon, or "?" so that a missing field fails the
        // comparison instead of throwing. The name goes into the pattern as it is and must hold no
        // special characters.
        std::smatch m;
        std::regex re(name + "\\s*:\\s*(\\S+)");
        return std::regex_search(info, m, re) ? m[1].str() : "?";
    }

    // The raw reading byte ipmitool gets for sensor number n.
    int RawReading(const std::string& target, int n) {
        // Sends Get Sensor Reading (network function 0x04, command 0x2d) and takes the first byte
        // of the hex reply. An empty target means the BMC; "-t 0x30" bridges to the satellite.
        // Output that does not start with a number gives -1, which no reading byte can equal.
        char args[64];
        std::snprintf(args, sizeof(args), "%s raw 0x04 0x2d 0x%02x", target.c_str(), n);
        const std::string out = sim->Ipmitool(args);
        char* end = nullptr;
        const unsigned long v = std::strtoul(out.c_str(), &end, 16);
        return end == out.c_str() ? -1 : static_cast<int>(v);
    }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // client goes first, then the daemon, and the sim last, while nothing uses it any more.
    std::unique_ptr<bb::Sim> sim;
    std::unique_ptr<bb::ForegroundService> daemon;
    Client client{bb::kPipe, 10000};
};

// Compares the daemon's view of both controllers with ipmitool's "mc info", once for the BMC and
// once bridged to the satellite at 0x30.
TEST_F(Sim, ControllerInformationAgreesWithIpmitool) {
    const std::string bmc = sim->Ipmitool("mc info");
    const std::string sat = sim->Ipmitool("-t 0x30 mc info");
    ResponseBlock rsp = Ask(OP_GET_IPMI_INFO);
    ASSERT_EQ(rsp.status, 0u);
    const IpmiInfoType& info = rsp.data.IpmiData;
    EXPECT_EQ(info.nPackages, 2u);
    // Five sensors of the BMC and one of the satellite.
    EXPECT_EQ(info.nSensors, 6u);
    EXPECT_EQ(info.nFRUs, 2u);
    EXPECT_GE(info.bVersion, 9);
    char fw[16];
    // The top bit of the first byte is a status flag and not part of the major revision, so it is
    // masked off. The minor revision is BCD, which is why it prints as hex: 0x15 becomes "15".
    std::snprintf(fw, sizeof(fw), "%x.%02x", info.bFWRev1 & 0x7F, info.bFWRev2);
    EXPECT_EQ(McField(bmc, "Firmware Revision"), fw);
    EXPECT_EQ(McField(bmc, "Device Revision"), std::to_string(info.bDevRev));

    struct Case {
        Index iPackage;
        Byte addr;
        // References to the two strings above, which outlive the table.
        const std::string& ipmitool;
    } cases[] = {{0, 0x20, bmc}, {1, 0x30, sat}};
    for (const Case& c : cases) {
        rsp = Ask(OP_GET_PACKAGE_INFO, c.iPackage);
        ASSERT_EQ(rsp.status, 0u);
        EXPECT_EQ(rsp.data.PkgData.bAddr, c.addr);
        std::string text = bmcclient::FixedText(rsp.data.PkgData.szFWVersion, 20);
        // "B.02.15": the letter is the device revision, then firmware major.minor.
        ASSERT_EQ(text.size(), 7u) << text;
        // Letters count from A as 0, so 'B' stands for device revision 1.
        EXPECT_EQ(std::to_string(text[0] - 'A'), McField(c.ipmitool, "Device Revision"));
        // Going through stoi drops the leading zero that ipmitool does not print: "02" and "15"
        // become "2.15".
        EXPECT_EQ(std::to_string(std::stoi(text.substr(2, 2))) + "." + text.substr(5, 2),
                  McField(c.ipmitool, "Firmware Revision"));
    }
    // Packages count from 0, so with two of them index 2 is the first that does not exist.
    EXPECT_EQ(Ask(OP_GET_PACKAGE_INFO, 2).status, ERR_NO_PACKAGE);
}

TEST_F(Sim, ReadingsAndRecordsAgreeWithIpmitool) {
    // Package 0 holds the BMC's sensors 1 to 5 in repository order,
    // package 1 the satellite's 0x10.
    struct Case {
        // The daemon addresses a sensor by package and position, ipmitool by target and sensor
        // number; each row ties the two together.
        Index p, s;
        const char* target;
        int number;
    } cases[] = {
        {0, 0, "", 0x01}, {0, 1, "", 0x02}, {0, 2, "", 0x03},
        {0, 3, "", 0x04}, {0, 4, "", 0x05}, {1, 0, "-t 0x30", 0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sensor " << c.number);
        ResponseBlock rsp = Ask(OP_GET_SENSOR_READING, c.p, c.s);
        ASSERT_EQ(rsp.status, 0u) << bmcclient::StatusName(rsp.status);
        EXPECT_EQ(rsp.cbData, 26u);
        // Only an analog reading has a raw byte to compare. For the other types the status and the
        // size are checked.
        if (rsp.data.tReadings.ReadingType == SYSMGMT_READING_ANALOG) {
            EXPECT_EQ(rsp.data.tReadings.tAnalog.bRawReading, RawReading(c.target, c.number));
        }
        EXPECT_EQ(Ask(OP_GET_SENSOR_SDR, c.p, c.s).status, 0u);
    }
    // One past the last of package 0's five sensors.
    EXPECT_EQ(Ask(OP_GET_SENSOR_READING, 0, 5).status, ERR_NO_SENSOR);

    // The version 1.0 records carry their fields; the others only their ID.
    ResponseBlock fan = Ask(OP_GET_SENSOR_SDR, 0, 2);
    EXPECT_EQ(fan.data.tSdr.sensorNumber, 0x03);
    EXPECT_EQ(bmcclient::RecordName(fan.data.tSdr), "Fan 1");
    // Unit code 18 is revolutions per minute.
    EXPECT_EQ(fan.data.tSdr.sensorUnits2, 18);
    ResponseBlock inlet = Ask(OP_GET_SENSOR_SDR, 0, 4);
    EXPECT_EQ(bmcclient::RecordName(inlet.data.tSdr), "Inlet Temp");
    ResponseBlock cpu = Ask(OP_GET_SENSOR_SDR, 0, 0);
    // A record that is not version 1.0 comes as its header: the ID 2 is there, but the sensor
    // number stays 0 although this is sensor 0x01.
    EXPECT_EQ(cpu.data.tSdr.recordId, 2);
    EXPECT_EQ(cpu.data.tSdr.sensorNumber, 0);

    // Nothing is cached: a changed reading shows at once.
    sim->Console("sensor_set_value 0x20 0x00 0x01 0x55 0x00");
    // Waits until ipmitool sees the new value, since the sim applies a console command in its own
    // time. Asking the daemon sooner could fetch the old reading and fail for no fault of the
    // daemon.
    ASSERT_TRUE(bb::WaitFor([&] { return RawReading("", 1) == 0x55; }, 5000));
    ResponseBlock hot = Ask(OP_GET_SENSOR_READING, 0, 0);
    EXPECT_EQ(hot.data.tReadings.tAnalog.bRawReading, 0x55);
    // The new value of 0x55 also crosses a threshold, so the status has to follow the reading.
    EXPECT_NE(hot.data.tReadings.tAnalog.bThresholdStatus, 0);
}

TEST_F(Sim, BmcqueryPrintsTheSameAsIpmitool) {
    const std::string ipmitool = sim->Ipmitool("sensor reading 'Fan 1'");
    EXPECT_NE(ipmitool.find("4800"), std::string::npos) << ipmitool;
    const std::string out = bb::Shell(std::string(BMCQUERY_BIN) + " reading 0 2");
    EXPECT_NE(out.find("4800.000"), std::string::npos) << out;
    EXPECT_NE(out.find("RPM"), std::string::npos) << out;
    const std::string table = bb::Shell(std::string(BMCQUERY_BIN) + " sensors");
    EXPECT_NE(table.find("Inlet Temp"), std::string::npos) << table;
    EXPECT_EQ(bb::Lines(table).size(), 10u) << table;  // header, six sensors, what the columns are
    const std::string json = bb::Shell(std::string(BMCQUERY_BIN) + " --json package 1");
    EXPECT_NE(json.find("\"firmware version\": \"C.01.07\""), std::string::npos) << json;
    EXPECT_EQ(std::system((std::string(BMCQUERY_BIN) + " reading 0 9 2>/dev/null").c_str()) >> 8, 1);
}

// The same fixture under a suite name of its own, so the long run can be chosen or left out by a
// test filter.
class Soak : public Sim {};

// Eight clients asking mixed opcodes, nPerClient requests each; the number
// of wrong or missing answers.
int RunClients(int nPerClient) {
    // Shared by the eight threads, hence atomic. The threads count failures instead of asserting,
    // and the caller asserts on the sum.
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    clients.reserve(8);
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop goes on changing it. The captures by reference stay valid
        // because the threads are joined before this function returns.
        clients.emplace_back([&, t] {
            // A client for each thread, so that the concurrency is met in the daemon and not in a
            // shared object.
            Client c(bb::kPipe, 10000);
            for (int i = 0; i < nPerClient; ++i) {
                static const Index ops[] = {OP_GET_IPMI_INFO, OP_GET_PACKAGE_INFO, OP_GET_SENSOR_READING,
                                            OP_GET_SENSOR_SDR, 7};
                // The offset t makes clients ask different opcodes at the same step. For package 0
                // one client pairs a given sensor with the same opcode each time, but the eight
                // offsets together cover every pairing.
                const Index op = ops[(i + t) % 5];
                // Five requests go to package 0, sensors 0 to 4, then five to package 1's one
                // sensor: i = 7 asks package 1 sensor 0, and i = 13 asks package 0 sensor 3.
                const Index p = (i / 5) % 2, s = p == 0 ? static_cast<Index>(i % 5) : 0;
                ResponseBlock rsp;
                // rsp starts out uninitialised, so its fields may be looked at only once Query has
                // returned kOk. The order of the conditions sees to that.
                if (c.Query(MakeRequest(op, p, s), &rsp) != Result::kOk || rsp.opCode != op || rsp.status != 0) {
                    ++failures;
                    continue;
                }
                // These checks catch an answer meant for another client: it could have a good
                // status but would name the wrong package or record. Opcode 7 is checked by its
                // opcode and status alone.
                bool right = true;
                if (op == OP_GET_IPMI_INFO) right = rsp.data.IpmiData.nSensors == 6;
                if (op == OP_GET_PACKAGE_INFO) right = rsp.data.PkgData.bAddr == (p ? 0x30 : 0x20);
                if (op == OP_GET_SENSOR_READING) right = rsp.data.tReadings.ReadingType != 0;
                // Package 0's sensors have record IDs 2 to 6 in order, and the satellite's one
                // sensor has 10.
                if (op == OP_GET_SENSOR_SDR) right = rsp.data.tSdr.recordId == (p ? 10 : 2 + s);
                if (!right) ++failures;
            }
        });
    }
    for (auto& c : clients) c.join();
    return failures;
}

TEST_F(Soak, EightClientsFiveThousandRequestsEach) {
    // A first round touches every path once, so that the memory the
    // library and the C runtime take on first use does not count as growth.
    EXPECT_EQ(RunClients(500), 0);
    // Measured while idle: right after an answer the reply pipe may still be open.
    EXPECT_TRUE(bb::WaitFor([&] { return !bb::HoldsReplyPipe(daemon->pid()); }, 10000));
    // The baseline is taken once the reply pipe is closed. An open one would be counted in and
    // could hide one leaked descriptor later.
    const int fdsBefore = bb::OpenDescriptors(daemon->pid());
    const long rssBefore = bb::ResidentKiB(daemon->pid());

    // Eight clients make this 40,000 requests.
    EXPECT_EQ(RunClients(5000), 0);
    // A busy machine can hold the last reply pipe open a while longer;
    // a leak never goes.
    EXPECT_TRUE(bb::WaitFor([&] { return bb::OpenDescriptors(daemon->pid()) <= fdsBefore; }, 10000))
        << fdsBefore << " before, now:\n"
        << bb::DescriptorTargets(daemon->pid());
    const long rssAfter = bb::ResidentKiB(daemon->pid());
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine, so resident memory
    // grows with every allocation the library makes; only a plain build
    // says whether it is kept.
    (void)rssBefore;
    (void)rssAfter;
#else
    // Resident memory moves in pages: allow a few, far below what keeping
    // even a few bytes per request of 40,000 would take.
    EXPECT_LE(rssAfter, rssBefore + 128) << "resident KiB before " << rssBefore << ", after " << rssAfter;
#endif
}

// ---- records of today's controllers: opcode 13 against both peers ----

// What the peers say of one sensor record.
struct PeerRecord {
    // Also the key by which ipmitool's rows find their record, so the sensors of a simulated
    // controller need different names.
    std::string name;
    // The numbers come from ipmi-sensors -v. A field it does not print stays 0.
    unsigned number = 0, owner = 0, lun = 0, entity = 0, instance = 0, sensorType = 0, readingType = 0;
    std::string units;                           // ipmi-sensors' units, "N/A" where it gives none
    std::string ipmitoolNumber, ipmitoolEntity;  // "01h", "3.1"
};

// Stops at the first character that is no digit of the base, so "20h" in base 16 gives 0x20. Text
// without a number gives 0.
unsigned Number(const std::string& text, int base) {
    return static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, base));
}

// By record ID, from ipmi-sensors -v, its plain listing and ipmitool's sdr
// elist. ipmi-sensors -v gives up at the first bridged sensor of a listing
// (against ipmi_sim it fails to read the thresholds over the bridge), after
// the record's fields: so one record a call.
std::map<unsigned, PeerRecord> PeerRecords(const bb::Sim& sim, unsigned nRecords) {
    std::map<unsigned, PeerRecord> records;
    // The record whose fields are being read. It may point into the map while more records are
    // added, because a std::map does not move its elements.
    PeerRecord* p = nullptr;
    // Splits at the first ": " of a line, since the label part admits no colon. Lines of another
    // shape are passed over.
    const std::regex field("^([A-Za-z/ ]+): (.*)$");
    std::string verbose;
    for (unsigned id = 1; id <= nRecords; ++id) verbose += sim.IpmiSensors("-v -r " + std::to_string(id));
    for (const std::string& line : bb::Lines(verbose)) {
        std::smatch m;
        if (!std::regex_match(line, m, field)) continue;
        const std::string key = m[1], value = m[2];
        // A record ID opens a new record, and the lines after it belong to that record until the
        // next ID. Anything before the first one is dropped below.
        if (key == "Record ID") p = &records[Number(value, 10)];
        if (p == nullptr) continue;
        std::smatch v;
        if (key == "ID String") p->name = value;
        if (key == "Sensor Number") p->number = Number(value, 10);
        if (key == "Sensor Owner ID") p->owner = Number(value, 16);
        if (key == "Sensor Owner LUN") p->lun = Number(value, 16);
        if (key == "Entity Instance") p->instance = Number(value, 10);
        if (key == "Event/Reading Type Code") p->readingType = Number(value, 16);
        // "processor (3)", or the bare number for an ID FreeIPMI has no name for.
        if (key == "Entity ID" && std::regex_search(value, v, std::regex("(^|\\()(\\d+)\\)?$")))
            p->entity = Number(v[2], 10);
        // The type stands as hex in brackets at the end of the line, so "(1h)" gives 1.
        if (key == "Sensor Type" && std::regex_search(value, v, std::regex("\\(([0-9A-Fa-f]+)h\\)$")))
            p->sensorType = Number(v[1], 16);
    }
    for (const std::string& line :
         bb::Lines(sim.IpmiSensors("--no-header-output --comma-separated-output --non-abbreviated-units"))) {
        const std::vector<std::string> cells = bb::Cells(line, ',');
        // The size is tested before the cells are used, and count() keeps the heading or a stray
        // row from creating a record through operator[].
        if (cells.size() >= 5 && records.count(Number(cells[0], 10))) records[Number(cells[0], 10)].units = cells[4];
    }
    for (const std::string& line : bb::Lines(sim.Ipmitool("sdr elist all"))) {
        const std::vector<std::string> cells = bb::Cells(line);
        if (cells.size() < 4) continue;
        for (auto& r : records) {
            // Joined by name: a row goes to every record of that name, and a later row replaces an
            // earlier one.
            if (r.second.name != cells[0]) continue;
            r.second.ipmitoolNumber = cells[1];
            r.second.ipmitoolEntity = cells[3];
        }
    }
    return records;
}

// The tests and helpers of Sim over another emulated controller. SetUp replaces the base's and
// does not call it, as that would start the default sim first.
class ModernSim : public Sim {
protected:
    void SetUp() override {
        unlink(bb::kPipe);
        sim = std::make_unique<bb::Sim>("modern.emu");
        daemon = std::make_unique<bb::ForegroundService>();
        ASSERT_TRUE(bb::WaitServed(30000)) << "the daemon did not come up against the sim";
    }
};

TEST_F(ModernSim, Opcode13CarriesEveryRecordAsThePeersReadIt) {
    // Record IDs are wanted here, not a sensor count: the IDs run past the ten sensors, and a
    // sensor whose ID was not read would fail the lookup below.
    const std::map<unsigned, PeerRecord> peers = PeerRecords(*sim, 13);
    ResponseBlock info = Ask(OP_GET_IPMI_INFO);
    ASSERT_EQ(info.data.IpmiData.nPackages, 3u);
    ASSERT_EQ(info.data.IpmiData.nSensors, 10u);
    std::set<std::string> seen, sameInOpcode12;
    for (Index p = 0; p < 3; ++p) {
        const Index nSensors = Ask(OP_GET_PACKAGE_INFO, p).data.PkgData.nSensors;
        for (Index s = 0; s < nSensors; ++s) {
            ResponseBlock rsp = Ask(OP_GET_SENSOR_RECORD, p, s);
            ASSERT_EQ(rsp.status, 0u);
            ASSERT_EQ(rsp.cbData, 41u);
            const PipeSDR& r = rsp.data.tSdr;
            const std::string name = bmcclient::RecordName(r);
            SCOPED_TRACE(testing::Message() << "package " << p << " sensor " << s << " \"" << name << "\"");
            // Fatal, because at() would throw on an ID the peers did not report.
            ASSERT_EQ(peers.count(r.recordId), 1u) << "record " << r.recordId;
            const PeerRecord& peer = peers.at(r.recordId);
            EXPECT_EQ(name, peer.name);
            EXPECT_EQ(r.sensorNumber, peer.number);
            EXPECT_EQ(r.sensorOwnerId, peer.owner);
            // The LUN is the low two bits of this byte; the others mean something else.
            EXPECT_EQ(r.sensorOwnerLUN & 0x03, peer.lun);
            EXPECT_EQ(r.entityId, peer.entity);
            // The top bit tells a logical entity from a physical one and is no part of the
            // instance number.
            EXPECT_EQ(r.entityInstance & 0x7F, peer.instance);
            EXPECT_EQ(r.sensorType, peer.sensorType);
            EXPECT_EQ(r.eventReadingBaseType, peer.readingType);
            // Where ipmi-sensors gives no unit there is nothing to compare.
            if (peer.units != "N/A") {
                EXPECT_EQ(bmcclient::RecordUnits(r), peer.units);
            }
            char sz[16];
            // Built in ipmitool's own notation, so sensor 1 is "01h" and below entity 3 instance 1
            // is "3.1".
            std::snprintf(sz, sizeof(sz), "%02Xh", r.sensorNumber);
            EXPECT_EQ(peer.ipmitoolNumber, sz) << "ipmitool's number";
            std::snprintf(sz, sizeof(sz), "%u.%u", static_cast<unsigned>(r.entityId),
                          static_cast<unsigned>(r.entityInstance & 0x7F));
            EXPECT_EQ(peer.ipmitoolEntity, sz) << "ipmitool's entity";
            seen.insert(name);

            // Opcode 12 as it always was: the same for version 01h, the
            // header alone for 51h.
            ResponseBlock old = Ask(OP_GET_SENSOR_SDR, p, s);
            ASSERT_EQ(old.status, 0u);
            ASSERT_EQ(old.cbData, 41u);
            // What opcode 12 must give for a record it does not carry in full: ID, version and
            // length, and zero in every other byte. The comparison covers the whole structure, so
            // a stray field fails it.
            PipeSDR header{};
            header.recordId = r.recordId;
            header.sdrVersion = 1;
            header.recordLength = 17;
            if (std::memcmp(&old.data.tSdr, &r, sizeof(r)) == 0) {
                sameInOpcode12.insert(name);
            } else {
                EXPECT_EQ(std::memcmp(&old.data.tSdr, &header, sizeof(header)), 0) << "opcode 12 gives the header only";
            }
        }
    }
    // A set of names, so ten means ten different sensors were reached and none came twice in place
    // of another.
    EXPECT_EQ(seen.size(), 10u);
    EXPECT_EQ(sameInOpcode12, (std::set<std::string>{"Twin v01", "Aux Inlet"})) << "the records of version 01h";
}

TEST_F(ModernSim, BmcquerySensorsNamesEverySensorWithItsStatesAndUnits) {
    const std::string table = bb::Shell(std::string(BMCQUERY_BIN) + " sensors; echo exit=$?");
    const std::vector<std::string> lines = bb::Lines(table);
    ASSERT_EQ(lines.size(), 15u) << table;  // header, ten sensors, what the columns are, exit status
    EXPECT_EQ(lines.back(), "exit=0") << table;
    const size_t stateColumn = lines[0].find("STATE"), freeipmiColumn = lines[0].find("FREEIPMI"),
                 unitsColumn = lines[0].find("UNITS");
    ASSERT_NE(stateColumn, std::string::npos);
    ASSERT_NE(freeipmiColumn, std::string::npos);
    struct Row {
        const char* name;
        const char* units;
        const char* state;
        const char* freeipmi;
    } rows[] = {
        // CPU Temp is above its upper non-critical threshold, which
        // FreeIPMI's own rules call nominal. Board Health's OEM sensor type
        // has no rule in FreeIPMI: unknown, as ipmi_exporter's NaN, not
        // nominal.
        {"CPU Temp", "degrees C", "nc", "Nominal"},
        {"12V Rail", "Volts", "ok", "Nominal"},
        {"Twin v51", "degrees C", "ok", "Nominal"},
        {"Twin v01", "degrees C", "ok", "Nominal"},
        {"Board Health", "-", "na", "N/A"},
        {"Fan Duty", "%", "ok", "Nominal"},
        {"Sat Temp", "degrees C", "ok", "Nominal"},
        {"Sat Flow", "liters / minute", "ok", "Nominal"},
        {"Aux Energy", "Watts * hour", "nr", "Critical"},
        {"Aux Inlet", "degrees C", "ok", "Nominal"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto line = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.find(r.name) != std::string::npos; });
        ASSERT_NE(line, lines.end()) << table;
        // Every column starts where its heading does, discrete rows too.
        EXPECT_EQ(line->compare(stateColumn, std::strlen(r.state) + 1, std::string(r.state) + " "), 0) << table;
        EXPECT_EQ(line->substr(freeipmiColumn), r.freeipmi) << table;
        EXPECT_EQ(line->compare(unitsColumn, std::strlen(r.units), r.units), 0) << table;
    }
}

// ---- start-ups the real library refuses ----

class SimStart : public ::testing::Test {
protected:
    // Starts the sim but no daemon: the tests change the settings first and then start the daemon
    // themselves.
    void SetUp() override {
        unlink(bb::kPipe);
        sim = std::make_unique<bb::Sim>();
    }
    std::unique_ptr<bb::Sim> sim;
};

// A refusal that only a mended file or account cures is tried once: the
// operator hears it at once, and the BMC sees one session opened, not
// three. The relay between them counts the opens.
TEST_F(SimStart, RefusedSettingsAndPasswordsAreToldOnceWithTheirCauseNeverTheSecret) {
    UdpRelay relay(std::stoi(sim->port()), 0);
    const std::string conf = "/usr/dozadive/etc/sysmgmt.conf";
    const std::string settings =
        std::regex_replace(bb::ReadFile(conf), std::regex("port = .*"), "port = " + std::to_string(relay.port()));
    const std::string password = bb::ReadFile(sim->dir() + "/password");
    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
        const char* cause;
        long nOpens;  // sessions the BMC sees opened
    } cases[] = {
        {"readable by others", settings, 0644,
         "failed: SYSMGMT_ERR_SETTINGS (0x00200002): settings file /usr/dozadive/etc/sysmgmt.conf: mode 0644 lets "
         "group or others read or write it",
         0},
        {"a malformed line", settings + "pasword = " + password + "\n", 0600,
         "failed: SYSMGMT_ERR_SETTINGS (0x00200002): settings file /usr/dozadive/etc/sysmgmt.conf: line 10: unknown "
         "key \"pasword\"",
         0},
        {"a wrong password",
         std::regex_replace(settings, std::regex("password = .*"),
                            "password = " + std::string(password.rbegin(), password.rend())),
         0600, "failed: SYSMGMT_ERR_CONNECT (0x00200004): LAN 2.0 session to 127.0.0.1:", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(conf, std::ios::trunc) << c.text;
        ASSERT_EQ(chmod(conf.c_str(), c.mode), 0);
        bb::SyslogCapture syslog;
        const long opensBefore = relay.Opens();
        EXPECT_EQ(bb::StartDaemon({}, "/tmp/start.err"), 2) << "no controller opened";
        EXPECT_NE(access(bb::kPipe, F_OK), 0);
        const std::string attempt = std::string("start attempt 1 of 3 ") + c.cause;
        EXPECT_EQ(syslog.Count(attempt), 1) << attempt << "\n" << syslog.All();
        EXPECT_EQ(syslog.Count("start attempt"), 1) << "a refusal is not tried again\n" << syslog.All();
        EXPECT_EQ(bb::Lines(bb::ReadFile("/tmp/start.err")).size(), 1u) << bb::ReadFile("/tmp/start.err");
        EXPECT_EQ(relay.Opens() - opensBefore, c.nOpens);
        EXPECT_EQ(syslog.All().find(password), std::string::npos) << "the password reached the log";
        EXPECT_EQ(bb::ReadFile("/tmp/start.err").find(password), std::string::npos) << "the password was printed";
    }
}

// Silence may pass (a BMC still booting, a cable being plugged): it keeps
// its three attempts, each bounded by the session timeout.
TEST_F(SimStart, SilentBmcIsTriedThreeTimes) {
    UdpRelay relay(std::stoi(sim->port()), 0);
    RelayFaults silence;
    silence.silence = true;
    relay.SetFaults(RelayDirection::kToBmc, silence);
    sim->InstallSettingsWith("port", "port = " + std::to_string(relay.port()) +
                                         "\nsession_timeout_ms = 500\nretransmission_timeout_ms = 200");
    bb::SyslogCapture syslog;
    EXPECT_EQ(bb::StartDaemon(), 2) << "no controller opened";
    for (int n = 1; n <= 3; ++n) {
        const std::string attempt =
            "start attempt " + std::to_string(n) + " of 3 failed: SYSMGMT_ERR_TIMEOUT (0x00200005)";
        EXPECT_EQ(syslog.Count(attempt), 1) << attempt << "\n" << syslog.All();
    }
    EXPECT_EQ(syslog.Count("start attempt"), 3) << syslog.All();
    EXPECT_NE(access(bb::kPipe, F_OK), 0);
}

TEST_F(SimStart, DeadControllerIsAFailureNotAnEmptyTable) {
    // Short bounds, so that each request to the dead controller fails fast.
    std::ofstream("/usr/dozadive/etc/sysmgmt.conf", std::ios::app)
        << "session_timeout_ms = 600\nretransmission_timeout_ms = 200\n";
    bb::ForegroundService daemon;
    ASSERT_TRUE(bb::WaitServed(30000));
    sim.reset();  // the controller goes away; the service stays
    const std::string out = bb::Shell(std::string(BMCQUERY_BIN) + " sensors 2>" + "/tmp/stderr; echo exit=$?");
    const std::string err = bb::ReadFile("/tmp/stderr");
    EXPECT_NE(out.find("exit=1"), std::string::npos) << out;
    const std::string timeout =
        "the BMC did not answer the service in time (SYSMGMT_ERR_TIMEOUT); check that the BMC "
        "is powered and reachable, then ask again\n";
    // Told once: nothing more is asked of the dead BMC, nor of the
    // satellite behind it.
    EXPECT_EQ(err, "bmcquery: package 0: " + timeout) << err;
    // A client tells the dead controller from a stopped service.
    bmcclient::Client client(bb::kPipe, 10000);
    ResponseBlock rsp;
    ASSERT_EQ(client.Query(MakeRequest(OP_GET_SENSOR_READING, 0, 0), &rsp), Result::kOk);
    EXPECT_EQ(bmcclient::StatusKindOf(rsp.status), bmcclient::StatusKind::kControllerFailed);
    daemon.Kill();
    EXPECT_EQ(client.Query(MakeRequest(OP_GET_IPMI_INFO), &rsp), Result::kNoService);
    EXPECT_EQ(bb::Shell(std::string(BMCQUERY_BIN) + " info 2>&1; echo exit=$?"),
              "bmcquery: no service at /var/dozadive/pipe.in: nobody serves the request pipe (No such device or "
              "address), so bmccache is not running; start it (systemctl start bmccache) and wait until it "
              "serves\nexit=3\n");
}

}  // namespace
