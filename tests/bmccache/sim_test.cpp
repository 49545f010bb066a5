// The real daemon through the real library against a private ipmi_sim,
// compared with what ipmitool reports for the same sim; and a soak of
// concurrent clients.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>

#include "bmcclient.h"
#include "bmcformat.h"
#include "daemon_fixture.h"

using bmcclient::Client;
using bmcclient::MakeRequest;
using bmcclient::Result;

namespace {

class Sim : public ::testing::Test {
protected:
    void SetUp() override {
        unlink(bb::kPipe);
        sim = std::make_unique<bb::Sim>();
        ASSERT_EQ(bb::StartDaemon(), 0);
        ASSERT_TRUE(bb::WaitServed(30000)) << "the daemon did not come up against the sim";
        daemon.pid = bb::FindDaemon();
        ASSERT_GT(daemon.pid, 0);
    }

    ResponseBlock Ask(Index op, Index p = 0, Index s = 0) {
        ResponseBlock rsp{};
        EXPECT_EQ(client.Query(MakeRequest(op, p, s), &rsp), Result::kOk) << "opcode " << op;
        return rsp;
    }

    // A field of ipmitool's "mc info" ("Firmware Revision", "Device Revision").
    static std::string McField(const std::string& info, const std::string& name) {
        std::smatch m;
        std::regex re(name + "\\s*:\\s*(\\S+)");
        return std::regex_search(info, m, re) ? m[1].str() : "?";
    }

    // The raw reading byte ipmitool gets for sensor number n.
    int RawReading(const std::string& target, int n) {
        char args[64];
        std::snprintf(args, sizeof(args), "%s raw 0x04 0x2d 0x%02x", target.c_str(), n);
        const std::string out = sim->Ipmitool(args);
        char* end = nullptr;
        const unsigned long v = std::strtoul(out.c_str(), &end, 16);
        return end == out.c_str() ? -1 : static_cast<int>(v);
    }

    std::unique_ptr<bb::Sim> sim;
    bb::DaemonGuard daemon;
    Client client{bb::kPipe, 10000};
};

TEST_F(Sim, ControllerInformationAgreesWithIpmitool) {
    const std::string bmc = sim->Ipmitool("mc info");
    const std::string sat = sim->Ipmitool("-t 0x30 mc info");
    ResponseBlock rsp = Ask(OP_GET_IPMI_INFO);
    ASSERT_EQ(rsp.status, 0u);
    const IpmiInfoType& info = rsp.data.IpmiData;
    EXPECT_EQ(info.nPackages, 2u);
    EXPECT_EQ(info.nSensors, 6u);
    EXPECT_EQ(info.nFRUs, 2u);
    EXPECT_GE(info.bVersion, 9);
    char fw[16];
    std::snprintf(fw, sizeof(fw), "%x.%02x", info.bFWRev1 & 0x7F, info.bFWRev2);
    EXPECT_EQ(McField(bmc, "Firmware Revision"), fw);
    EXPECT_EQ(McField(bmc, "Device Revision"), std::to_string(info.bDevRev));

    struct Case {
        Index iPackage;
        Byte addr;
        const std::string& ipmitool;
    } cases[] = {{0, 0x20, bmc}, {1, 0x30, sat}};
    for (const Case& c : cases) {
        rsp = Ask(OP_GET_PACKAGE_INFO, c.iPackage);
        ASSERT_EQ(rsp.status, 0u);
        EXPECT_EQ(rsp.data.PkgData.bAddr, c.addr);
        std::string text = bmcclient::FixedText(rsp.data.PkgData.szFWVersion, 20);
        // "B.02.15": the letter is the device revision, then firmware major.minor.
        ASSERT_EQ(text.size(), 7u) << text;
        EXPECT_EQ(std::to_string(text[0] - 'A'), McField(c.ipmitool, "Device Revision"));
        EXPECT_EQ(std::to_string(std::stoi(text.substr(2, 2))) + "." + text.substr(5, 2),
                  McField(c.ipmitool, "Firmware Revision"));
    }
    EXPECT_EQ(Ask(OP_GET_PACKAGE_INFO, 2).status, ERR_NO_PACKAGE);
}

TEST_F(Sim, ReadingsAndRecordsAgreeWithIpmitool) {
    // Package 0 holds the BMC's sensors 1 to 5 in repository order,
    // package 1 the satellite's 0x10.
    struct Case {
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
        if (rsp.data.tReadings.ReadingType == SYSMGMT_READING_ANALOG) {
            EXPECT_EQ(rsp.data.tReadings.tAnalog.bRawReading, RawReading(c.target, c.number));
        }
        EXPECT_EQ(Ask(OP_GET_SENSOR_SDR, c.p, c.s).status, 0u);
    }
    EXPECT_EQ(Ask(OP_GET_SENSOR_READING, 0, 5).status, ERR_NO_SENSOR);

    // The version 1.0 records carry their fields; the others only their ID.
    ResponseBlock fan = Ask(OP_GET_SENSOR_SDR, 0, 2);
    EXPECT_EQ(fan.data.tSdr.sensorNumber, 0x03);
    EXPECT_EQ(bmcclient::RecordName(fan.data.tSdr), "Fan 1");
    EXPECT_EQ(fan.data.tSdr.sensorUnits2, 18);
    ResponseBlock inlet = Ask(OP_GET_SENSOR_SDR, 0, 4);
    EXPECT_EQ(bmcclient::RecordName(inlet.data.tSdr), "Inlet Temp");
    ResponseBlock cpu = Ask(OP_GET_SENSOR_SDR, 0, 0);
    EXPECT_EQ(cpu.data.tSdr.recordId, 2);
    EXPECT_EQ(cpu.data.tSdr.sensorNumber, 0);

    // Nothing is cached: a changed reading shows at once.
    sim->Console("sensor_set_value 0x20 0x00 0x01 0x55 0x00");
    ASSERT_TRUE(bb::WaitFor([&] { return RawReading("", 1) == 0x55; }, 5000));
    ResponseBlock hot = Ask(OP_GET_SENSOR_READING, 0, 0);
    EXPECT_EQ(hot.data.tReadings.tAnalog.bRawReading, 0x55);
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
    EXPECT_EQ(bb::Lines(table).size(), 7u) << table;
    const std::string json = bb::Shell(std::string(BMCQUERY_BIN) + " --json package 1");
    EXPECT_NE(json.find("\"firmware version\": \"C.01.07\""), std::string::npos) << json;
    EXPECT_EQ(std::system((std::string(BMCQUERY_BIN) + " reading 0 9 2>/dev/null").c_str()) >> 8, 1);
}

class Soak : public Sim {};

// Eight clients asking mixed opcodes, nPerClient requests each; the number
// of wrong or missing answers.
int RunClients(int nPerClient) {
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    clients.reserve(8);
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&, t] {
            Client c(bb::kPipe, 10000);
            for (int i = 0; i < nPerClient; ++i) {
                static const Index ops[] = {OP_GET_IPMI_INFO, OP_GET_PACKAGE_INFO, OP_GET_SENSOR_READING,
                                            OP_GET_SENSOR_SDR, 7};
                const Index op = ops[(i + t) % 5];
                const Index p = (i / 5) % 2, s = p == 0 ? static_cast<Index>(i % 5) : 0;
                ResponseBlock rsp;
                if (c.Query(MakeRequest(op, p, s), &rsp) != Result::kOk || rsp.opCode != op || rsp.status != 0) {
                    ++failures;
                    continue;
                }
                bool right = true;
                if (op == OP_GET_IPMI_INFO) right = rsp.data.IpmiData.nSensors == 6;
                if (op == OP_GET_PACKAGE_INFO) right = rsp.data.PkgData.bAddr == (p ? 0x30 : 0x20);
                if (op == OP_GET_SENSOR_READING) right = rsp.data.tReadings.ReadingType != 0;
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
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int fdsBefore = bb::OpenDescriptors(daemon.pid);
    const long rssBefore = bb::ResidentKiB(daemon.pid);

    EXPECT_EQ(RunClients(5000), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(bb::OpenDescriptors(daemon.pid), fdsBefore);
    const long rssAfter = bb::ResidentKiB(daemon.pid);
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

}  // namespace
