// A controller's questions beyond sensors, on a scripted bus: how each
// answer is decoded into its packed record (compared byte for byte with the
// record's little-endian image), the codes for short answers, completion
// codes and a controller without the command, and the event log walk with
// its reservation.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "fake_bus.h"
#include "system.h"

using namespace sysmgmt;
using namespace sysmgmt_test;

namespace {

// Puts canned answers on a FakeBus, calls a Controller's getters and compares the resulting
// records and codes with tables. For the single-command queries, Ask picks the getter for an Op
// and returns the record as bytes, while CommandOf names the request that must have gone out. The
// log tests instead use the fake's own event log, which checks reservations; Walk follows it from
// entry to entry by the next ID in each answer. The last test builds a whole system to see that a
// satellite controller is addressed as itself.
enum class Op { kDeviceInfo, kChassis, kSelInfo, kPower, kWatchdog, kSdrInfo, kSessionInfo };

// Runs one operation; *pImage gets its record's bytes, prefilled with 0xA5
// so that a record left uncleared shows.
std::uint32_t Ask(CIPMControllerExport* c, Op op, Bytes* pImage) {
    DeviceInfoStruct info;
    ChassisStatusStruct chassis;
    SelInfoStruct sel;
    PowerReadingStruct power;
    WatchdogTimerStruct watchdog;
    SdrRepositoryInfoStruct sdr;
    SessionInfoStruct session;
    // Copies the record whether or not the getter succeeded, so callers can also check what a
    // failed call leaves behind.
    auto image = [pImage](const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        pImage->assign(b, b + n);
    };
    std::uint32_t err = 0;
    switch (op) {
    case Op::kDeviceInfo:
        std::memset(&info, 0xa5, sizeof info);
        err = c->GetDeviceInfo(&info);
        image(&info, sizeof info);
        break;
    case Op::kChassis:
        std::memset(&chassis, 0xa5, sizeof chassis);
        err = c->GetChassisStatus(&chassis);
        image(&chassis, sizeof chassis);
        break;
    case Op::kSelInfo:
        std::memset(&sel, 0xa5, sizeof sel);
        err = c->GetSelInfo(&sel);
        image(&sel, sizeof sel);
        break;
    case Op::kPower:
        std::memset(&power, 0xa5, sizeof power);
        err = c->GetPowerReading(&power);
        image(&power, sizeof power);
        break;
    case Op::kWatchdog:
        std::memset(&watchdog, 0xa5, sizeof watchdog);
        err = c->GetWatchdogTimer(&watchdog);
        image(&watchdog, sizeof watchdog);
        break;
    case Op::kSdrInfo:
        std::memset(&sdr, 0xa5, sizeof sdr);
        err = c->GetSdrRepositoryInfo(&sdr);
        image(&sdr, sizeof sdr);
        break;
    case Op::kSessionInfo:
        std::memset(&session, 0xa5, sizeof session);
        err = c->GetSessionInfo(&session);
        image(&session, sizeof session);
        break;
    }
    return err;
}

// What should reach the bus for one Op. The first two members also key the canned answer, so a
// getter sending some other command would not find it.
struct Command {
    std::uint8_t bNetFn, bCmd;
    Bytes request;  // data bytes the library must send
};

Command CommandOf(Op op) {
    switch (op) {
    case Op::kDeviceInfo: return {0x06, 0x01, {}};
    case Op::kChassis: return {0x00, 0x01, {}};
    case Op::kSelInfo: return {0x0a, 0x40, {}};
    // DCh is the DCMI group byte; the answer must repeat it right after the completion code.
    case Op::kPower: return {0x2c, 0x02, {0xdc, 0x01, 0x00, 0x00}};  // system power statistics
    case Op::kWatchdog: return {0x06, 0x25, {}};
    case Op::kSdrInfo: return {0x0a, 0x20, {}};
    case Op::kSessionInfo: return {0x06, 0x3d, {0x00}};  // the session asked on
    }
    // Reached only by a value outside the enumerators, as each of them returns above.
    return {};
}

// Worked through: 81h and 82h each split into a number and a top-bit flag, giving 1 with 1 and 2
// with 1. The IPMI version 02h becomes 2 and 0, low digit first. The three manufacturer bytes 1d
// 7a 0b are widened to four with a zero. The last four bytes are the optional auxiliary revision:
// 12 bytes are a complete answer without it, and 14 bytes count as not having it, so the record
// never holds half of one.
const Bytes kDeviceIdAnswer = {0x00, 0x20, 0x81, 0x82, 0x15, 0x02, 0x9f, 0x1d, 0x7a, 0x0b, 0x21, 0x04, 1, 2, 3, 4};
// After the completion code and group byte come four two-byte readings, 220, 100, 300 and 210,
// then a four-byte timestamp and a period of 60000 (ea60h). Bit 6 of the closing 40h becomes the
// record's last byte, 1. Cutting the answer to 18 bytes drops just that state byte, and the whole
// answer is then refused.
const Bytes kPowerAnswer = {0x00, 0xdc, 0xdc, 0x00, 0x64, 0x00, 0x2c, 0x01, 0xd2, 0x00,
                            0x00, 0xf1, 0x53, 0x65, 0x60, 0xea, 0x00, 0x00, 0x40};

// n must not exceed the size of b, or the end iterator would lie beyond the vector.
Bytes Cut(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

// Chassis example: dfh is 1101 1111 in binary, so the five low bits become five flags, bits 5 and
// 6 give policy 2, and the reserved top bit is dropped. Watchdog example: 43h gives use 3, running
// and logging; 84h gives use 4, stopped and not logging, because its top bit means "don't log". In
// the log info, 8fh splits into overflow 1 and operations 0fh.
TEST(Queries, AnswersBecomeRecordsOrCodes) {
    // Zeroed records by size: 20 for device info, 11 for both chassis and watchdog, 15 for both
    // log and repository info, 17 for power.
    const Bytes cleared20(20, 0), cleared11(11, 0), cleared15(15, 0), cleared17(17, 0);
    struct Case {
        const char* name;
        Op op;
        Bytes answer;  // from the completion code on
        std::uint32_t err;
        // On an error this is all zeros: a short or refused answer must not leave a partly filled
        // record.
        Bytes image;  // the record afterwards
    } cases[] = {
        {"device ID with auxiliary revision", Op::kDeviceInfo, kDeviceIdAnswer, 0, {0x20, 0x01, 1,    0x02, 0x15,
                                                                                    1,    2,    0,    0x9f, 0x1d,
                                                                                    0x7a, 0x0b, 0x00, 0x21, 0x04,
                                                                                    1,    1,    2,    3,    4}},
        {"device ID without it", Op::kDeviceInfo, Cut(kDeviceIdAnswer, 12), 0, {0x20, 0x01, 1,    0x02, 0x15,
                                                                                1,    2,    0,    0x9f, 0x1d,
                                                                                0x7a, 0x0b, 0x00, 0x21, 0x04,
                                                                                0,    0,    0,    0,    0}},
        {"device ID with part of it", Op::kDeviceInfo, Cut(kDeviceIdAnswer, 14), 0, {0x20, 0x01, 1,    0x02, 0x15,
                                                                                     1,    2,    0,    0x9f, 0x1d,
                                                                                     0x7a, 0x0b, 0x00, 0x21, 0x04,
                                                                                     0,    0,    0,    0,    0}},
        {"device ID of IPMI 0.9", Op::kDeviceInfo, Cut(kDeviceIdAnswer, 7), SYSMGMT_ERR_BAD_RESPONSE, cleared20},
        {"device ID refused", Op::kDeviceInfo, {0xc3}, SYSMGMT_ERR_COMPLETION_BASE | 0xc3, cleared20},

        {"chassis, nothing wrong", Op::kChassis, {0x00, 0x01, 0x00, 0x00}, 0, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"chassis, every fault; reserved bits dropped",
         Op::kChassis,
         {0x00, 0xdf, 0xff, 0x0f, 0xff},
         0,
         {1, 1, 1, 1, 1, 2, 0x1f, 1, 1, 1, 1}},
        {"chassis, power off, policy previous, AC failed",
         Op::kChassis,
         {0x00, 0x20, 0x01, 0x04},
         0,
         {0, 0, 0, 0, 0, 1, 0x01, 0, 0, 1, 0}},
        {"chassis, short", Op::kChassis, {0x00, 0x01, 0x00}, SYSMGMT_ERR_BAD_RESPONSE, cleared11},
        {"chassis, invalid command", Op::kChassis, {0xc1}, SYSMGMT_ERR_NOT_SUPPORTED, cleared11},
        {"chassis, CCh is a failure outside DCMI", Op::kChassis, {0xcc}, SYSMGMT_ERR_COMPLETION_BASE | 0xcc, cleared11},

        {"log info",
         Op::kSelInfo,
         {0x00, 0x51, 0xf4, 0x01, 0x40, 0x1f, 0x10, 0x20, 0x30, 0x40, 0xff, 0xff, 0xff, 0xff, 0x0a},
         0,
         {0x51, 0xf4, 0x01, 0x40, 0x1f, 0x10, 0x20, 0x30, 0x40, 0xff, 0xff, 0xff, 0xff, 0, 0x0a}},
        {"log info, overflow",
         Op::kSelInfo,
         {0x00, 0x51, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x8f},
         0,
         {0x51, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x0f}},
        {"log info, short",
         Op::kSelInfo,
         {0x00, 0x51, 0xf4, 0x01, 0x40, 0x1f, 0x10, 0x20, 0x30, 0x40, 0xff, 0xff, 0xff, 0xff},
         SYSMGMT_ERR_BAD_RESPONSE,
         cleared15},

        {"power reading",
         Op::kPower,
         kPowerAnswer,
         0,
         {0xdc, 0x00, 0x64, 0x00, 0x2c, 0x01, 0xd2, 0x00, 0x00, 0xf1, 0x53, 0x65, 0x60, 0xea, 0x00, 0x00, 1}},
        {"power reading, short", Op::kPower, Cut(kPowerAnswer, 18), SYSMGMT_ERR_BAD_RESPONSE, cleared17},
        {"power reading of another group", Op::kPower,
         [] {
             Bytes b = kPowerAnswer;
             // The group byte. Everything else is a valid reading, so only a check of this byte
             // can refuse the answer.
             b[1] = 0xdd;
             return b;
         }(),
         SYSMGMT_ERR_BAD_RESPONSE, cleared17},
        {"no DCMI: invalid command", Op::kPower, {0xc1}, SYSMGMT_ERR_NOT_SUPPORTED, cleared17},
        {"no DCMI: group byte invalid", Op::kPower, {0xcc, 0xdc}, SYSMGMT_ERR_NOT_SUPPORTED, cleared17},
        {"no DCMI: firewall or licence", Op::kPower, {0xd4}, SYSMGMT_ERR_NOT_SUPPORTED, cleared17},
        {"no DCMI: not in this state", Op::kPower, {0xd5, 0xdc}, SYSMGMT_ERR_NOT_SUPPORTED, cleared17},
        {"DCMI busy is a failure", Op::kPower, {0xc0, 0xdc}, SYSMGMT_ERR_COMPLETION_BASE | 0xc0, cleared17},

        {"watchdog running",
         Op::kWatchdog,
         {0x00, 0x43, 0x21, 0x0a, 0x10, 0xb8, 0x0b, 0xc4, 0x09},
         0,
         {3, 1, 1, 1, 2, 0x0a, 0x10, 0xb8, 0x0b, 0xc4, 0x09}},
        {"watchdog stopped, not logging",
         Op::kWatchdog,
         {0x00, 0x84, 0x00, 0x00, 0x3e, 0x00, 0x00, 0x00, 0x00},
         0,
         {4, 0, 0, 0, 0, 0, 0x3e, 0, 0, 0, 0}},
        {"watchdog without its countdown",
         Op::kWatchdog,
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         SYSMGMT_ERR_BAD_RESPONSE,
         cleared11},
        {"watchdog with half its countdown",
         Op::kWatchdog,
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         SYSMGMT_ERR_BAD_RESPONSE,
         cleared11},
        {"watchdog, nothing at all", Op::kWatchdog, {}, SYSMGMT_ERR_BAD_RESPONSE, cleared11},

        {"repository info",
         Op::kSdrInfo,
         {0x00, 0x51, 0x0b, 0x00, 0xfe, 0xff, 0xca, 0x03, 0x00, 0x00, 0x10, 0x20, 0x30, 0x40, 0x02},
         0,
         {0x51, 0x0b, 0x00, 0xfe, 0xff, 0xca, 0x03, 0x00, 0x00, 0x10, 0x20, 0x30, 0x40, 0, 0x02}},
        {"repository info, overflow and every operation",
         Op::kSdrInfo,
         {0x00, 0x51, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0xef},
         0,
         {0x51, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x0f}},
        {"repository info without its erase time",
         Op::kSdrInfo,
         {0x00, 0x51, 0x0b, 0x00, 0xfe, 0xff, 0xca, 0x03, 0x00, 0x00},
         SYSMGMT_ERR_BAD_RESPONSE,
         cleared15},
        {"repository info, invalid command", Op::kSdrInfo, {0xc1}, SYSMGMT_ERR_NOT_SUPPORTED, cleared15},

        // Handle 3, 63 possible, 62 active, user 2, admin, channel 1; the
        // reserved bits above each count dropped.
        {"session info", Op::kSessionInfo, {0x00, 0x03, 0xff, 0xfe, 0x42, 0x04, 0x11}, 0, {3, 63, 62, 2, 4, 1}},
        {"session info with a LAN channel's address and port",
         Op::kSessionInfo,
         {0x00, 0x01, 0x10, 0x02, 0x02, 0x02, 0x01, 10, 0, 0, 1, 1, 2, 3, 4, 5, 6, 0x6f, 0x02},
         0,
         {1, 16, 2, 2, 2, 1}},
        {"session info without its channel",
         Op::kSessionInfo,
         {0x00, 0x03, 0x3f, 0x3e, 0x02, 0x04},
         SYSMGMT_ERR_BAD_RESPONSE,
         Bytes(6, 0)},
        {"session info, invalid command", Op::kSessionInfo, {0xc1}, SYSMGMT_ERR_NOT_SUPPORTED, Bytes(6, 0)},
    };
    for (const Case& k : cases) {
        FakeBus bus;
        const Command cmd = CommandOf(k.op);
        // Canned for address 20h, the one the controller below is given.
        bus.answers[{0x20, cmd.bNetFn, cmd.bCmd}] = k.answer;
        Controller c(bus, 0x20, 0);
        Bytes image;
        EXPECT_EQ(k.err, Ask(&c, k.op, &image)) << k.name;
        EXPECT_EQ(k.image, image) << k.name;
        // One request even when the answer is a refusal or busy: these queries do not retry. It
        // must be an ASSERT, as the next check reads sent[0].
        ASSERT_EQ(1u, bus.sent.size()) << k.name;
        // Catches wrong data bytes, which the fake ignores when it picks a canned answer.
        EXPECT_EQ(cmd.request, bus.sent[0].data) << k.name;
    }
}

TEST(Queries, TransportFailuresAndBadArgumentsComeBackAsTheirCodes) {
    for (Op op :
         {Op::kDeviceInfo, Op::kChassis, Op::kSelInfo, Op::kPower, Op::kWatchdog, Op::kSdrInfo, Op::kSessionInfo}) {
        FakeBus bus;
        bus.failAll = SYSMGMT_ERR_TIMEOUT;
        Controller c(bus, 0x20, 0);
        Bytes image;
        // The transport's code must come through as it is, without the completion-code base.
        EXPECT_EQ(SYSMGMT_ERR_TIMEOUT, Ask(&c, op, &image)) << static_cast<int>(op);
        // Ask sizes the image to the record, so this compares with zeros of the same length for
        // whichever Op is running.
        EXPECT_EQ(Bytes(image.size(), 0), image) << static_cast<int>(op) << ": cleared on failure";
    }
    FakeBus bus;
    Controller c(bus, 0x20, 0);
    EXPECT_EQ(SYSMGMT_ERR_INVALID_ARGUMENT, c.GetDeviceInfo(nullptr));
    EXPECT_EQ(SYSMGMT_ERR_INVALID_ARGUMENT, c.GetChassisStatus(nullptr));
    EXPECT_EQ(SYSMGMT_ERR_INVALID_ARGUMENT, c.GetSelInfo(nullptr));
    EXPECT_EQ(SYSMGMT_ERR_INVALID_ARGUMENT, c.GetSelEntry(0, nullptr));
    EXPECT_EQ(SYSMGMT_ERR_INVALID_ARGUMENT, c.GetPowerReading(nullptr));
    EXPECT_EQ(SYSMGMT_ERR_INVALID_ARGUMENT, c.GetWatchdogTimer(nullptr));
    EXPECT_EQ(SYSMGMT_ERR_INVALID_ARGUMENT, c.GetSdrRepositoryInfo(nullptr));
    EXPECT_EQ(SYSMGMT_ERR_INVALID_ARGUMENT, c.GetSessionInfo(nullptr));
    // A null pointer has to be refused before anything is sent, so no controller is troubled by a
    // call that cannot deliver.
    EXPECT_TRUE(bus.sent.empty());
}

// Builds a 16-byte log entry: the ID low byte first, the record type, then filler of ID plus
// position. Entry(0x0001) runs 01 00 02 04 05 up to 10h, so bytes from another entry or from a
// shifted offset do not match.
Bytes Entry(std::uint16_t id, std::uint8_t type = 0x02) {
    Bytes e(16, 0);
    e[0] = static_cast<std::uint8_t>(id & 0xff);
    e[1] = static_cast<std::uint8_t>(id >> 8);
    e[2] = type;
    for (std::size_t i = 3; i < e.size(); ++i) e[i] = static_cast<std::uint8_t>(id + i);
    return e;
}

// Walks the log from its first entry; the IDs read, in order.
std::uint32_t Walk(CIPMControllerExport* c, std::vector<std::uint16_t>* pIds) {
    pIds->clear();
    std::uint16_t id = SYSMGMT_SEL_FIRST_ENTRY;
    // The cap keeps a chain of next IDs that loops from hanging the test. Such a walk returns 0
    // with 100 IDs, which the caller's comparison of IDs then rejects.
    for (int guard = 0; guard < 100; ++guard) {
        SelEntryStruct e;
        std::uint32_t err = c->GetSelEntry(id, &e);
        // The IDs read so far stay in *pIds, so a test can see how far the walk got.
        if (err != 0) return err;
        // Taken from the entry itself, not from the ID asked for: the first request names the
        // start of the log, not a real record.
        pIds->push_back(static_cast<std::uint16_t>(e.abRecord[0] | e.abRecord[1] << 8));
        if (e.wNextRecordId == SYSMGMT_SEL_LAST_ENTRY) return 0;
        id = e.wNextRecordId;
    }
    return 0;
}

TEST(SelWalk, OneReservationForTheWholeWalkRenewedOnceWhenCancelled) {
    // The IDs jump from 2 to 10h, so a walk that counted upwards instead of following the next ID
    // would fail. The types differ as well, and entries must come through whatever their type.
    const std::vector<Bytes> log = {Entry(0x0001), Entry(0x0002, 0xc1), Entry(0x0010, 0xe0), Entry(0x0011)};
    const std::vector<std::uint16_t> all = {0x0001, 0x0002, 0x0010, 0x0011};
    struct Case {
        const char* name;
        std::function<void(FakeBus&)> knobs;
        std::uint32_t err;
        std::vector<std::uint16_t> ids;
        // Traced for selCancelAt = 2: the third read goes with 101h, but another client has just
        // reserved, making 102h current, so it answers C5h. The controller reserves again, gets
        // 103h and repeats the read: two reservations and five reads for four entries. When every
        // read is cancelled, it stops after the second with C5h.
        int reservations;  // Reserve SEL commands sent
        int reads;         // Get SEL Entry commands sent
    } cases[] = {
        {"plain", [](FakeBus&) {}, 0, all, 1, 4},
        {"cancelled mid-walk", [](FakeBus& b) { b.selCancelAt = 2; }, 0, all, 2, 5},
        {"cancelled at the first read", [](FakeBus& b) { b.selCancelAt = 0; }, 0, all, 2, 5},
        {"cancelled at every read",
         [](FakeBus& b) { b.selCancelAlways = true; },
         SYSMGMT_ERR_COMPLETION_BASE | 0xc5,
         {},
         2,
         2},
        {"no reservations", [](FakeBus& b) { b.selReserveUnsupported = true; }, 0, all, 1, 4},
        {"empty log", [](FakeBus& b) { b.selEntries.clear(); }, SYSMGMT_ERR_COMPLETION_BASE | 0xcb, {}, 1, 1},
        // Reserve, then two entries: the third read meets a dead controller,
        // and the walk ends there.
        {"controller dies mid-walk", [](FakeBus& b) { b.dieAfter = 3; }, SYSMGMT_ERR_TIMEOUT, {0x0001, 0x0002}, 1, 3},
        {"entry cut short", [](FakeBus& b) { b.selEntries[1].resize(10); }, SYSMGMT_ERR_BAD_RESPONSE, {0x0001}, 1, 2},
    };
    for (const Case& k : cases) {
        FakeBus bus;
        bus.selEntries = log;
        // Must follow the filling of selEntries, because some knobs empty the log or cut an entry.
        k.knobs(bus);
        // A new controller for each case, since the reservation it holds lasts from one
        // GetSelEntry to the next.
        Controller c(bus, 0x20, 0);
        std::vector<std::uint16_t> ids;
        EXPECT_EQ(k.err, Walk(&c, &ids)) << k.name;
        EXPECT_EQ(k.ids, ids) << k.name;
        int reserves = 0, reads = 0;
        // Counts requests sent, not answered: the read that meets the dead controller is included,
        // because the bus records it before failing.
        for (const SentRequest& rq : bus.sent) {
            reserves += rq.bNetFn == 0x0a && rq.bCmd == 0x42;
            reads += rq.bNetFn == 0x0a && rq.bCmd == 0x43;
        }
        EXPECT_EQ(k.reservations, reserves) << k.name;
        EXPECT_EQ(k.reads, reads) << k.name;
    }
}

TEST(SelWalk, EntriesComeWholeByTheirIdsAndTheLastOneByFfffh) {
    FakeBus bus;
    bus.selEntries = {Entry(0x0001), Entry(0x0005, 0xdf), Entry(0x0009, 0xff)};
    Controller c(bus, 0x20, 0);
    SelEntryStruct e;
    ASSERT_EQ(0u, c.GetSelEntry(0x0005, &e));
    // The plus makes a plain int copy; EXPECT_EQ takes its arguments by reference, and a reference
    // cannot be bound to a field of a packed record.
    EXPECT_EQ(0x0009, +e.wNextRecordId);
    EXPECT_EQ(0, std::memcmp(e.abRecord, bus.selEntries[1].data(), 16));
    // Read whole, from offset 0, with the reservation just taken.
    const Bytes& rq = bus.sent.back().data;
    // In order: reservation 0101h, entry 0005h, offset 0, and FFh for the whole entry. rq refers
    // into bus.sent, which the next GetSelEntry makes grow, so it must not be used after this
    // line.
    EXPECT_EQ((Bytes{0x01, 0x01, 0x05, 0x00, 0x00, 0xff}), rq);
    // Asked for by FFFFh, the last entry comes back under its real ID, 9, and again with FFFFh as
    // its next ID.
    ASSERT_EQ(0u, c.GetSelEntry(SYSMGMT_SEL_LAST_ENTRY, &e));
    EXPECT_EQ(+SYSMGMT_SEL_LAST_ENTRY, +e.wNextRecordId);
    EXPECT_EQ(0x09, e.abRecord[0]);
    // Dirties the entry again, so the zeros checked below can only come from the failing call.
    std::memset(&e, 0xa5, sizeof e);
    EXPECT_EQ(SYSMGMT_ERR_COMPLETION_BASE | 0xcb, c.GetSelEntry(0x0004, &e)) << "no such entry";
    EXPECT_EQ(0, +e.wNextRecordId);
    EXPECT_EQ(0, e.abRecord[0]);
}

TEST(Queries, EachControllerIsAskedItselfBridgedForASatellite) {
    auto owned = std::make_unique<FakeBus>();
    // Kept because ownership moves into the system below. The pointer is good only until the
    // system is destroyed.
    FakeBus* bus = owned.get();
    // Two controller locators, hence two packages; the satellite at 30h is the second.
    bus->records = {MakeMcLocator(0x20, "BMC"), MakeMcLocator(0x30, "Satellite MC")};
    // Canned for 30h only. The same question sent to 20h would get C1h, so a good answer proves
    // the satellite was asked. The closing 04h carries the drive fault bit.
    bus->answers[{0x30, 0x00, 0x01}] = {0x00, 0x01, 0x00, 0x04};
    bus->selEntries = {Entry(0x0001)};
    CIPMSystemExport* system = CreateIPMSystemOn(std::move(owned));
    ASSERT_NE(nullptr, system);
    ASSERT_EQ(0u, system->Initialize());
    ASSERT_EQ(2u, system->GetPackageCount());
    CIPMControllerExport* sat = system->GetPackageByIndex(1)->GetController();
    ChassisStatusStruct chassis;
    ASSERT_EQ(0u, sat->GetChassisStatus(&chassis));
    EXPECT_EQ(1, chassis.fDriveFault);
    EXPECT_EQ(0x30, bus->sent.back().bAddress);
    SelEntryStruct e;
    ASSERT_EQ(0u, sat->GetSelEntry(SYSMGMT_SEL_FIRST_ENTRY, &e));
    // The fake serves one log whatever the address, so the entry alone proves nothing; the
    // recorded address shows who was asked.
    EXPECT_EQ(0x30, bus->sent.back().bAddress);
    PowerReadingStruct power;
    EXPECT_EQ(SYSMGMT_ERR_NOT_SUPPORTED, system->GetPackageByIndex(0)->GetController()->GetPowerReading(&power))
        << "the fake's default answer is C1h";
    // Comes last, as the bus goes with the system that owns it.
    DestroyIPMSystem(system);
}

}  // namespace
