// The model's one way to a controller, on its own: what each completion code
// becomes for each family of commands, how an answer is read through its
// template, and how a reservation is taken, kept and renewed.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "command.h"
#include "fake_bus.h"

using namespace sysmgmt;
using namespace sysmgmt_test;

namespace {

// Feeds raw answers to Classify and Decode, then drives Exchange and Reservation over a FakeBus
// that records what is sent. Two tests check how a completion code and a cut answer turn into an
// error; a third compares the request bytes that go out with the fields filled in. The reservation
// test scripts the reads itself, through a callback that never touches the bus, so the bus sees
// only reserve commands. Its cases share nothing: each has its own bus and its own Reservation,
// kept over several runs.
constexpr std::uint32_t kBad = SYSMGMT_ERR_BAD_RESPONSE;
constexpr std::uint32_t kNo = SYSMGMT_ERR_NOT_SUPPORTED;
// The expected error when a completion code is passed on instead of translated: C(0xc5) is the
// base with c5h ORed in.
constexpr std::uint32_t C(std::uint8_t cc) { return SYSMGMT_ERR_COMPLETION_BASE | cc; }

// The same code may mean a missing command in one family and a plain failure in another. In this
// table C1h becomes "not supported" for both IPMI and DCMI, while CCh, D4h and D5h do so for DCMI
// alone. An empty answer lacks even a completion code, so it is a bad response in all three.
TEST(Command, CompletionCodesByFamily) {
    struct Case {
        Bytes answer;
        std::uint32_t plain, ipmi, dcmi;
    } cases[] = {
        {{0x00}, 0, 0, 0},
        {{0x00, 0x12}, 0, 0, 0},
        {{}, kBad, kBad, kBad},
        {{0xc1}, C(0xc1), kNo, kNo},  // invalid command
        {{0xcc, 0xdc}, C(0xcc), C(0xcc), kNo},
        {{0xd4}, C(0xd4), C(0xd4), kNo},
        {{0xd5}, C(0xd5), C(0xd5), kNo},
        {{0xc0}, C(0xc0), C(0xc0), C(0xc0)},  // busy: worth another try, not a missing command
        {{0xc5}, C(0xc5), C(0xc5), C(0xc5)},
        {{0xc7}, C(0xc7), C(0xc7), C(0xc7)},
        {{0xcb}, C(0xcb), C(0xcb), C(0xcb)},
        {{0xff}, C(0xff), C(0xff), C(0xff)},
    };
    for (const Case& k : cases) {
        // The name is the code in decimal, so a failure on C1h is reported as 193. The empty
        // answer has no first byte to read and needs its own name.
        std::string name = k.answer.empty() ? "empty" : std::to_string(k.answer[0]);
        EXPECT_EQ(k.plain, Classify(k.answer, Family::kPlain)) << name;
        EXPECT_EQ(k.ipmi, Classify(k.answer, Family::kIpmi)) << name;
        EXPECT_EQ(k.dcmi, Classify(k.answer, Family::kDcmi)) << name;
    }
}

TEST(Command, AnswersAreReadThroughTheTemplateUpToTheFieldsNeeded) {
    struct Case {
        const char* name;
        Bytes answer;
        // The last field that must have arrived whole; null leaves it to what the template itself
        // requires. With "next_record_id", 00 02 fails because half of the two-byte ID is missing,
        // and 00 02 00 passes without any data.
        const char* pszNeeded;
        std::uint32_t err;
        int dataBytes;  // of record_data, when read
    } cases[] = {
        {"next ID and data", {0x00, 0x02, 0x00, 0xaa, 0xbb}, "next_record_id", 0, 2},
        {"next ID only", {0x00, 0x02, 0x00}, "next_record_id", 0, 0},
        {"next ID cut", {0x00, 0x02}, "next_record_id", kBad, 0},
        {"the template requires data", {0x00, 0x02, 0x00}, nullptr, kBad, 0},
        {"the template's fields all there", {0x00, 0x02, 0x00, 0xaa}, nullptr, 0, 1},
        {"completion code first", {0xc5, 0x02, 0x00, 0xaa}, "next_record_id", C(0xc5), 0},
    };
    // One object for every answer: each must be read as if alone.
    Fiid rs(tmpl_cmd_get_sdr_rs);
    for (const Case& k : cases) {
        std::uint32_t err = Decode(IPMI_CMD_GET_SDR, k.answer, Family::kPlain, rs, k.pszNeeded);
        EXPECT_EQ(k.err, err) << k.name;
        if (err != 0) continue;
        std::uint8_t data[255];
        // The return value is the number of bytes held. The second case expects 0 right after one
        // that left two, so data surviving from the previous answer would show here.
        EXPECT_EQ(k.dataBytes, fiid_obj_get_data(rs.get(), "record_data", data, sizeof data)) << k.name;
        EXPECT_EQ(2u, rs.Field("next_record_id")) << k.name;
    }
}

TEST(Command, RequestComesFromTheFilledTemplateToItsTarget) {
    FakeBus bus;
    bus.answers[{0x30, IPMI_NET_FN_STORAGE_RQ, IPMI_CMD_GET_SDR}] = {0x00, 0x07, 0x00, 0x51};
    Fiid rq(tmpl_cmd_get_sdr_rq), rs(tmpl_cmd_get_sdr_rs);
    // Reservation 0102h, record 0304h, offset 5, 16 bytes to read.
    ASSERT_EQ(0, fill_cmd_get_sdr(0x0102, 0x0304, 5, 16, rq.get()));
    const Target target{0x30, 7, 1};
    ASSERT_EQ(0u, Exchange(bus, target, IPMI_NET_FN_STORAGE_RQ, rq, rs, Family::kPlain, "next_record_id"));
    EXPECT_EQ(7u, rs.Field("next_record_id"));
    ASSERT_EQ(1u, bus.sent.size());
    const SentRequest& sent = bus.sent[0];
    EXPECT_EQ(0x30, sent.bAddress);
    EXPECT_EQ(7, sent.bChannel);
    EXPECT_EQ(1, sent.bLun);
    EXPECT_EQ(IPMI_CMD_GET_SDR, sent.bCmd);
    // Two-byte fields go out low byte first: 0102h as 02 01, 0304h as 04 03, then offset 05 and
    // count 10h. The command is not among the data; it travels in bCmd.
    EXPECT_EQ((Bytes{0x02, 0x01, 0x04, 0x03, 0x05, 0x10}), sent.data);

    // With no answer to decode, the transport's own code must come back unchanged.
    bus.failAll = SYSMGMT_ERR_BRIDGE;
    EXPECT_EQ(SYSMGMT_ERR_BRIDGE, Exchange(bus, target, IPMI_NET_FN_STORAGE_RQ, rq, rs));
}

TEST(Reservation, TakenOnceKeptAndRenewedWhenCancelled) {
    constexpr std::uint32_t kCancelled = C(0xc5);
    struct Case {
        const char* name;
        Reserve what;
        // Decides when a cancelled reservation is replaced once the tries are used up. With two
        // tries and two cancellations, kAtOnce has sent three reserves by the end of the first
        // run; kWhenNeeded has sent two and sends the third at the start of the next run.
        Renewal renewal;
        std::function<void(FakeBus&)> knobs;
        int tries;
        // Reads beyond the end of the script succeed.
        std::vector<std::uint32_t> script;   // what the reads answer, in turn
        // Its length also sets how many times Run is called.
        std::vector<std::uint32_t> results;  // of one Run each
        // The fake numbers SDR reservations 1, 2, 3 and log reservations 101h, 102h, 103h, so the
        // two kinds cannot be mistaken for each other.
        std::vector<std::uint16_t> ids;      // the reservation each read went with
        std::vector<int> reserves;           // reserve commands sent by the end of each run
    } cases[] = {
        {"kept from one run to the next",
         Reserve::kSdrRepository,
         Renewal::kAtOnce,
         [](FakeBus&) {},
         5,
         {0, 0},
         {0, 0},
         {1, 1},
         {1, 1}},
        {"renewed once when cancelled",
         Reserve::kSdrRepository,
         Renewal::kAtOnce,
         [](FakeBus&) {},
         5,
         {kCancelled, 0},
         {0},
         {1, 2},
         {2}},
        {"given up after the tries, renewed at once",
         Reserve::kSdrRepository,
         Renewal::kAtOnce,
         [](FakeBus&) {},
         2,
         {kCancelled, kCancelled, 0},
         {kCancelled, 0},
         {1, 2, 3},
         {3, 3}},
        {"given up after the tries, renewed when needed",
         Reserve::kSel,
         Renewal::kWhenNeeded,
         [](FakeBus&) {},
         2,
         {kCancelled, kCancelled, 0},
         {kCancelled, 0},
         {0x101, 0x102, 0x103},
         {2, 3}},
        {"any other failure keeps it",
         Reserve::kSel,
         Renewal::kWhenNeeded,
         [](FakeBus&) {},
         2,
         {C(0xcb), 0},
         {C(0xcb), 0},
         {0x101, 0x101},
         {1, 1}},
        {"no reservations offered: reads go with 0",
         Reserve::kSel,
         Renewal::kWhenNeeded,
         [](FakeBus& b) { b.selReserveUnsupported = true; },
         2,
         {0, 0},
         {0, 0},
         {0, 0},
         {1, 1}},
        {"reserving fails: no read",
         Reserve::kSdrRepository,
         Renewal::kAtOnce,
         [](FakeBus& b) { b.failAll = SYSMGMT_ERR_TIMEOUT; },
         5,
         {},
         {SYSMGMT_ERR_TIMEOUT},
         {},
         {1}},
        {"a refused reservation keeps its code",
         Reserve::kSel,
         Renewal::kWhenNeeded,
         [](FakeBus& b) {
             // A canned answer is looked up before the fake's own Reserve SEL. C0h means busy, not
             // a missing command, so Run must fail instead of reading with reservation 0.
             b.answers[{0x30, IPMI_NET_FN_STORAGE_RQ, IPMI_CMD_RESERVE_SEL}] = {0xc0};
         },
         2,
         {},
         {C(0xc0)},
         {},
         {1}},
    };
    for (const Case& k : cases) {
        FakeBus bus;
        k.knobs(bus);
        // The log cases go to 30h and the repository cases to the BMC, so a reservation sent to a
        // fixed address fails the check in reserves().
        const Target target{k.what == Reserve::kSel ? std::uint8_t{0x30} : ctlbus::kBmcAddress};
        Reservation reservation(bus, target, k.what, k.renewal);
        std::vector<std::uint16_t> ids;
        std::size_t next = 0;
        auto read = [&](std::uint16_t id) {
            ids.push_back(id);
            return next < k.script.size() ? k.script[next++] : 0u;
        };
        // Counts from the start of the case, so the expected figures are running totals. Refused
        // and failed reserves count too, since the bus records a request before answering it.
        auto reserves = [&bus, &k, &target] {
            int n = 0;
            for (const SentRequest& rq : bus.sent) {
                EXPECT_EQ(target.bAddress, rq.bAddress) << k.name;
                n += rq.bCmd == IPMI_CMD_RESERVE_SDR_REPOSITORY || rq.bCmd == IPMI_CMD_RESERVE_SEL;
            }
            EXPECT_EQ(bus.sent.size(), static_cast<std::size_t>(n)) << k.name << ": nothing but reservations";
            return n;
        };
        std::vector<int> reservesAfter;
        for (std::size_t i = 0; i < k.results.size(); ++i) {
            EXPECT_EQ(k.results[i], reservation.Run(k.tries, read)) << k.name << ", run " << i;
            reservesAfter.push_back(reserves());
        }
        EXPECT_EQ(k.ids, ids) << k.name;
        EXPECT_EQ(k.reserves, reservesAfter) << k.name;
    }
}

}  // namespace
