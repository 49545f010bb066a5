// bmcquery fru through the real daemon and the real library against
// ipmi_sim on the FRU fixture (a sound main board, a satellite's board, an
// area whose checksum fails, an area cut short), field by field beside
// ipmi-fru and ipmitool fru print.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "bmcquery_run.h"
#include "daemon_fixture.h"
#include "vantix_test_paths.h"

#include <unistd.h>

namespace {

// The devices of an ipmi-fru-style listing, by "NAME (ID NNh" of their
// header, each its "FRU ..." lines in order.
using Listing = std::map<std::string, std::vector<std::string>>;
Listing Devices(const std::string& text) {
    Listing out;
    const std::regex header("^FRU Inventory Device: (.*\\(ID [0-9A-F]{2}h).*$");
    std::vector<std::string>* current = nullptr;
    for (const std::string& l : bb::Lines(text)) {
        std::smatch m;
        if (std::regex_match(l, m, header)) {
            current = &out[m[1]];
        } else if (current != nullptr && l.rfind("  FRU ", 0) == 0) {
            current->push_back(l.substr(2));
        }
    }
    return out;
}

// ipmitool fru print's devices by their description, each "Key : value".
std::map<std::string, std::map<std::string, std::string>> IpmitoolDevices(const std::string& text) {
    std::map<std::string, std::map<std::string, std::string>> out;
    const std::regex header("^FRU Device Description : (.*?)\\s*$");
    const std::regex field("^ (.*?)\\s*: (.*)$");
    std::map<std::string, std::string>* current = nullptr;
    for (const std::string& l : bb::Lines(text)) {
        std::smatch m;
        if (std::regex_match(l, m, header)) {
            current = &out[m[1]];
        } else if (current != nullptr && std::regex_match(l, m, field)) {
            (*current)[m[1]] = m[2];
        }
    }
    return out;
}

class FruSim : public ::testing::Test {
protected:
    void SetUp() override {
        unlink(bb::kPipe);
        sim = std::make_unique<bb::Sim>("fru.emu");
        daemon = std::make_unique<bb::ForegroundService>();
        ASSERT_TRUE(bb::WaitServed(30000)) << "the daemon did not come up against the sim";
    }
    std::unique_ptr<bb::Sim> sim;
    std::unique_ptr<bb::ForegroundService> daemon;
};

TEST_F(FruSim, FieldsAgreeWithIpmiFruAndBadDataIsNamed) {
    const Ran r = BmcqueryRun("fru");
    const Listing ours = Devices(r.out);
    const Listing peer = Devices(sim->Freeipmi("ipmi-fru", "--bridge-fru"));
    ASSERT_FALSE(peer.empty()) << "ipmi-fru printed no device";
    // The BMC's devices, the bad ones' errors included, line by line.
    for (const char* device : {"Main Board (ID 00h", "Spare Board (ID 01h", "Riser (ID 02h"}) {
        SCOPED_TRACE(device);
        ASSERT_EQ(ours.count(device), 1u) << r.out;
        ASSERT_EQ(peer.count(device), 1u);
        EXPECT_EQ(ours.at(device), peer.at(device));
    }
    // The one departure: ipmi-fru names the satellite's device by the
    // satellite's controller locator, bmcquery by the device's own locator.
    ASSERT_EQ(ours.count("Sat FRU (ID 00h"), 1u) << r.out;
    ASSERT_EQ(peer.count("Satellite MC (ID 00h"), 1u);
    EXPECT_EQ(ours.at("Sat FRU (ID 00h"), peer.at("Satellite MC (ID 00h"));

    EXPECT_NE(r.out.find("FRU Inventory Device: Sat FRU (ID 00h, controller 30h)"), std::string::npos);
    EXPECT_EQ(r.exit, 1) << "bad data is a failure";
    EXPECT_NE(r.err.find("Spare Board): checksum:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Riser): truncated:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Main Board"), std::string::npos) << r.err;
}

TEST_F(FruSim, SoundAreasAgreeWithIpmitoolAndBadOnesAreNotPrintedAsItPrintsThem) {
    const Ran r = BmcqueryRun("fru");
    const Listing ours = Devices(r.out);
    const auto peer = IpmitoolDevices(sim->Ipmitool("fru print"));
    // ipmitool's keys beside bmcquery's (ipmi-fru's) labels.
    const std::map<std::string, std::string> keys = {
        {"Chassis Type", "Chassis Type"},
        {"Chassis Part Number", "Chassis Part Number"},
        {"Chassis Serial", "Chassis Serial Number"},
        {"Chassis Extra", "Chassis Custom Info"},
        {"Board Mfg", "Board Manufacturer"},
        {"Board Product", "Board Product Name"},
        {"Board Serial", "Board Serial Number"},
        {"Board Part Number", "Board Part Number"},
        {"Board Extra", "Board Custom Info"},
        {"Product Manufacturer", "Product Manufacturer Name"},
        {"Product Name", "Product Name"},
        {"Product Part Number", "Product Part/Model Number"},
        {"Product Version", "Product Version"},
        {"Product Serial", "Product Serial Number"},
        {"Product Asset Tag", "Product Asset Tag"},
        {"Product Extra", "Product Custom Info"},
    };
    auto fields = [](const std::vector<std::string>& lines) {
        std::map<std::string, std::string> out;
        for (const std::string& l : lines) {
            const size_t colon = l.find(": ");
            if (colon != std::string::npos) out[l.substr(4, colon - 4)] = l.substr(colon + 2);
        }
        return out;
    };
    const std::pair<const char*, const char*> sound[] = {{"Builtin FRU Device (ID 0)", "Main Board (ID 00h"},
                                                         {"Sat FRU (ID 0)", "Sat FRU (ID 00h"}};
    for (const auto& [theirs, mine] : sound) {
        SCOPED_TRACE(mine);
        ASSERT_EQ(peer.count(theirs), 1u);
        ASSERT_EQ(ours.count(mine), 1u) << r.out;
        const auto got = fields(ours.at(mine));
        int compared = 0;
        for (const auto& [key, value] : peer.at(theirs)) {
            const auto k = keys.find(key);
            if (k == keys.end()) continue;
            const auto g = got.find(k->second);
            ASSERT_NE(g, got.end()) << key;
            EXPECT_EQ(g->second, value) << key;
            ++compared;
        }
        EXPECT_GT(compared, 3);
        // The date: ipmitool's "Fri Mar 15 09:30:00 2024 UTC", ipmi-fru's words.
        EXPECT_EQ(got.at("Board Manufacturing Date/Time"), "03/15/24 - 09:30:00");
    }
    // ipmitool prints the fields of the area whose checksum fails and the
    // cut serial of the short one; bmcquery prints neither, only the error.
    ASSERT_EQ(peer.count("Riser (ID 2)"), 1u);
    EXPECT_EQ(peer.at("Riser (ID 2)").at("Board Serial"), "RSN000000");
    EXPECT_EQ(ours.at("Riser (ID 02h"), std::vector<std::string>{"FRU Error: FRU area length invalid"});
    ASSERT_EQ(peer.count("Spare Board (ID 1)"), 1u);
    EXPECT_EQ(peer.at("Spare Board (ID 1)").at("Board Serial"), "BSN0000001");
    EXPECT_EQ(ours.at("Spare Board (ID 01h"), std::vector<std::string>{"FRU Error: board info area checksum invalid"});
}

TEST_F(FruSim, JsonNamesEachDeviceAndItsFault) {
    const Ran r = BmcqueryRun("--json fru");
    EXPECT_EQ(r.exit, 1);
    // One object per device, in package order.
    const std::regex device(
        "\\{\"package\": ([0-9]+), \"index\": ([0-9]+), \"controller\": ([0-9]+), \"id\": "
        "([0-9]+), \"name\": \"([^\"]*)\"");
    std::vector<std::string> names;
    for (auto m = std::sregex_iterator(r.out.begin(), r.out.end(), device); m != std::sregex_iterator(); ++m)
        names.push_back((*m)[5].str() + "@" + (*m)[3].str() + "/" + (*m)[4].str());
    EXPECT_EQ(names, (std::vector<std::string>{"Main Board@32/0", "Spare Board@32/1", "Riser@32/2", "Sat FRU@48/0"}));
    EXPECT_NE(r.out.find("\"asset_tag\": \"ASSET-0042\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"custom\": [\"Rack 12\"]"), std::string::npos);
    EXPECT_NE(r.out.find("\"manufacturing_time\": 1710495000"), std::string::npos);
    EXPECT_NE(r.out.find("\"fault\": \"checksum\""), std::string::npos);
    EXPECT_NE(r.out.find("\"fault\": \"truncated\""), std::string::npos);
    EXPECT_EQ(r.out.find("BSN0000001"), std::string::npos) << "nothing of a bad area is printed";
}

}  // namespace
