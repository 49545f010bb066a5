// The client library's event log walk against a fake service that holds a
// log in memory (its record IDs, the next ID of each, and the faults a
// controller shows), the sensor names taken from records, and FreeIPMI's
// texts for entries of every kind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "bmcsel.h"
#include "sel_record_types.h"
#include "sysmgmt_errors.h"

using bmcclient::Outcome;
using bmcclient::Result;

namespace {

// Tests the walk, the sensor names and the cursor against FakeLog, which answers from the IDs,
// records and faults a test puts in it, and the formatter on entries written out as bytes.
// FakeLink stores a request in Send and lets FakeLog answer it in Wait, all in the calling thread.
// The dialog runs on FakeLog's clock, which moves only by the simulated delays, so time limits are
// tested without waiting. FakeLog also lists the entry IDs asked of it, because the tests check
// what a walk costs as well as what it returns.
constexpr ErrorType kNotPresent = SYSMGMT_ERR_COMPLETION_BASE | 0xCB;
// Completion code C5h, a cancelled reservation. It comes as the status of an answer, so a walk
// that ends on it still has the outcome kAnswered.
constexpr ErrorType kCancelled = SYSMGMT_ERR_COMPLETION_BASE | 0xC5;

// The service and its controller's log, on a clock of its own that moves
// only when an answer takes time.
struct FakeLog {
    std::vector<std::uint16_t> ids;                // the log in its order
    std::map<std::uint16_t, std::uint16_t> next;   // next IDs that differ from the order's
    // Keyed by the ID as asked, not by the entry found: failAt[0] hits the question for the first
    // entry, even where that entry's own ID is 1.
    std::map<std::uint16_t, ErrorType> failAt;     // the status asked IDs get instead
    // Negative means that it does not stop; 0 means dead from the first question on.
    int dieAfter = -1;                             // entries answered before the controller stops answering
    bool fServed = true;                           // knows opcode 17
    bool fGone = false;                            // the service has stopped
    bool fHeldUp = false;                          // the service never answers
    int answerMs = 0;                              // how long each answer takes
    std::vector<std::pair<Index, Index>> records;  // opcode 13: (owner, number) per sensor of package 0
    bool fThreshold = false;                       // the records are of threshold sensors
    bool fConversions = false;                     // answers opcode 20 for them: M is the sensor's index + 1
    int nConversions = 0;                          // opcode 20 questions

    std::vector<std::uint16_t> asked;  // record IDs of opcode 17, in order
    // Counts entries given out, not questions: failed ones leave it alone, and dieAfter is
    // measured against it.
    int nAnswered = 0;
    std::chrono::steady_clock::time_point now{};

    bmcclient::SteadyClock Clock() {
        // The lambda keeps a pointer to this log, so the log must outlive the dialogs that hold
        // the clock and must not be moved meanwhile.
        return [this] { return now; };
    }

    void Answer(const RequestBlock& rq, ResponseBlock* rsp) {
        *rsp = ResponseBlock{};
        rsp->opCode = rq.opCode;
        // Time passes before the request is looked at, so an answer that fails or is not served
        // costs as much as a good one.
        now += std::chrono::milliseconds(answerMs);
        if (rq.opCode == OP_GET_SENSOR_RECORD) return Record(rq, rsp);
        if (rq.opCode == OP_GET_SENSOR_FACTORS) return Conversion(rq, rsp);
        if (rq.opCode != OP_GET_SEL_ENTRY || !fServed) return;  // unserved: status 0, cbData 0
        const auto wAsked = static_cast<std::uint16_t>(rq.iUnit);
        // Noted before the fault checks, so that failed questions are in the list too and its size
        // can be compared with the walk's own nAsked.
        asked.push_back(wAsked);
        // Set before the failures below: a status with a size means that the service knows the
        // opcode and the controller failed, while size 0 with status 0 means that the opcode is
        // unknown.
        rsp->cbData = sizeof(SelEntryStruct);
        // Checked ahead of failAt and the empty log, so a dead controller gives a timeout whatever
        // else is staged.
        if (dieAfter >= 0 && nAnswered >= dieAfter) {
            rsp->status = SYSMGMT_ERR_TIMEOUT;
            return;
        }
        auto f = failAt.find(wAsked);
        if (f != failAt.end()) {
            rsp->status = f->second;
            return;
        }
        size_t i = 0;
        // Must come before the lookup: with no entries, size() - 1 would wrap around and index far
        // outside the vector.
        if (ids.empty()) {
            rsp->status = kNotPresent;
            return;
        }
        // The two special IDs pick an entry by its place: the last one here, while for the first
        // one i simply stays 0. Another ID must match an entry exactly, or the answer is
        // kNotPresent.
        if (wAsked == SYSMGMT_SEL_LAST_ENTRY) {
            i = ids.size() - 1;
        } else if (wAsked != SYSMGMT_SEL_FIRST_ENTRY) {
            while (i < ids.size() && ids[i] != wAsked) ++i;
            if (i == ids.size()) {
                rsp->status = kNotPresent;
                return;
            }
        }
        ++nAnswered;
        SelEntryStruct& e = rsp->data.tSelEntry;
        auto n = next.find(ids[i]);
        // A staged next ID wins; otherwise it is the following entry's ID. The final entry gives
        // SYSMGMT_SEL_LAST_ENTRY, so the value that asks for the last entry also marks the end of
        // the log.
        e.wNextRecordId = n != next.end()      ? n->second
                          : i + 1 < ids.size() ? ids[i + 1]
                                               : std::uint16_t{SYSMGMT_SEL_LAST_ENTRY};
        // The ID is stored low byte first: 500 is 0x01F4 and becomes F4 01.
        e.abRecord[0] = static_cast<std::uint8_t>(ids[i] & 0xFF);
        e.abRecord[1] = static_cast<std::uint8_t>(ids[i] >> 8);
        e.abRecord[2] = 0x02;
        // The low byte of the entry's position, so that entries differ by more than their IDs.
        e.abRecord[3] = static_cast<std::uint8_t>(i);
    }

    void Record(const RequestBlock& rq, ResponseBlock* rsp) {
        rsp->cbData = sizeof(PipeSDR);
        // ERR_NO_SENSOR is how a package's list ends. Package 1 gives it at once, and the
        // collection still reports status 0.
        if (rq.iPackage != 0 || rq.iUnit >= records.size()) {
            rsp->status = ERR_NO_SENSOR;
            return;
        }
        PipeSDR& r = rsp->data.tSdr;
        r.recordId = static_cast<Word>(rq.iUnit + 1);
        r.sdrVersion = 1;
        r.recordLength = 17;
        // Number 0 stages a record without owner, number or name; the collector has to pass over
        // it and go on to the next.
        if (records[rq.iUnit].second == 0) return;  // a bare header
        r.sensorOwnerId = static_cast<Byte>(records[rq.iUnit].first);
        r.sensorNumber = static_cast<Byte>(records[rq.iUnit].second);
        // Event/reading type 1 marks a threshold sensor, the kind whose conversion is asked for.
        if (fThreshold) r.eventReadingBaseType = 0x01;
        const std::string name = "Sensor " + std::to_string(rq.iUnit);
        // The length goes into the low bits, 8 for "Sensor 0", giving 0xC8. The name is copied
        // without a NUL, so this length is what ends it.
        r.nameTypeLength = static_cast<Byte>(0xC0 | name.size());
        std::memcpy(r.name, name.data(), name.size());
    }

    void Conversion(const RequestBlock& rq, ResponseBlock* rsp) {
        // Counted even when the opcode is not served, because the test checks how often an old
        // service is asked.
        ++nConversions;
        if (!fConversions) return;  // unserved
        rsp->cbData = sizeof(SensorConversionStruct);
        SensorConversionStruct c{};
        c.bOwnerId = static_cast<Byte>(records.at(rq.iUnit).first);
        c.bSensorNumber = static_cast<Byte>(records.at(rq.iUnit).second);
        c.fConvertible = 1;
        // M tells which record a conversion was made from: index 2 gives 3, index 0 gives 1.
        c.sM = static_cast<std::int16_t>(rq.iUnit + 1);
        std::memcpy(&rsp->data, &c, sizeof c);
    }
};

class FakeLink final : public bmcclient::Link {
public:
    // The log is borrowed, not owned; tests go on changing it between calls through the same link.
    explicit FakeLink(FakeLog* log) : log_(log) {}
    Result Send(const RequestBlock& rq, int timeoutMs) override {
        // A stopped service fails here, before anything is stored, so FakeLog sees no question at
        // all.
        if (log_->fGone) return Result::kNoService;
        // The request is copied and answered only in Wait; one request is held at a time, and a
        // second Send would replace it.
        rq_ = rq;
        timeoutMs_ = timeoutMs;
        return Result::kOk;
    }
    Result Wait(ResponseBlock* rsp) override {
        if (log_->fHeldUp) {
            // The whole timeout is spent on the fake clock, so the dialog sees the time as gone.
            // Answer is not called, and the log's list of questions stays empty.
            log_->now += std::chrono::milliseconds(timeoutMs_);
            return Result::kTimeout;
        }
        log_->Answer(rq_, rsp);
        return Result::kOk;
    }
    int LastErrno() const override { return 0; }

private:
    FakeLog* log_;
    RequestBlock rq_{};
    int timeoutMs_ = 0;
};

std::vector<std::uint16_t> Range(std::uint16_t first, std::uint16_t last, std::uint16_t step = 1) {
    std::vector<std::uint16_t> ids;
    // The counter is wider than an ID on purpose: a 16-bit one would wrap from 65535 to 0 and not
    // end for a last ID of 65535. Both ends are included, and step must not be 0.
    for (unsigned id = first; id <= last; id += step) ids.push_back(static_cast<std::uint16_t>(id));
    return ids;
}

std::vector<std::uint16_t> IdsOf(const bmcclient::SelWalkResult& r) {
    std::vector<std::uint16_t> ids;
    // The IDs come from the bytes of the entries, so an entry stored in the wrong place or damaged
    // shows as a wrong ID.
    for (const bmcclient::SelRecord& e : r.entries) ids.push_back(e.RecordId());
    return ids;
}

// Walks package 0 with a new link and dialog each time. nLast 0 asks for the whole log; totalMs
// bounds the dialog as a whole and is set by the slow controller's case.
bmcclient::SelWalkResult Walk(FakeLog* log, size_t nLast, int totalMs = 0) {
    FakeLink link(log);
    bmcclient::Dialog dialog(500, totalMs, log->Clock());
    return bmcclient::WalkSel(&dialog, &link, 0, nLast);
}

TEST(WalkSel, ReadsTheWholeLogOrItsLastEntriesAtTheLeastCost) {
    std::vector<std::uint16_t> gap = Range(1, 500);
    // Index 497 holds ID 498, since the range starts at 1.
    gap.erase(gap.begin() + 497);  // 498 deleted
    struct Case {
        const char* what;
        std::vector<std::uint16_t> ids;
        // For the last n entries the walk asks for the last one and guesses the start as its ID -
        // n + 1: 500 and 5 give 496, 40009 and 3 give 40007. One entry is complete with the first
        // question.
        size_t nLast;
        std::vector<std::uint16_t> expected;
        // A wrong guess costs extra. With steps of 16 the guess is 7996, which is no entry: one
        // question for the last, one for the guess, then all 500. With 498 deleted, 496 leads to
        // four entries instead of five, and the 499 entries are walked from the start.
        int nAsked;  // entries asked of the service: each one controller command
    } cases[] = {
        {"the whole log", Range(1, 500), 0, Range(1, 500), 500},
        {"the last five, IDs counting up", Range(1, 500), 5, Range(496, 500), 1 + 5},
        {"the last one: the last entry alone", Range(1, 500), 1, {500}, 1},
        {"as many as there are", Range(1, 500), 500, Range(1, 500), 1 + 500},
        {"more than there are", Range(1, 500), 600, Range(1, 500), 1 + 500},
        {"IDs that step by 16: the guess is no entry", Range(16, 8000, 16), 5, Range(7936, 8000, 16), 1 + 1 + 500},
        {"an entry deleted in the tail: too few from the guess", gap, 5, {495, 496, 497, 499, 500}, 1 + 4 + 499},
        {"IDs that start high", Range(40000, 40009), 3, Range(40007, 40009), 1 + 3},
        {"an empty log", {}, 0, {}, 1},
        {"an empty log, the last five", {}, 5, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeLog log;
        log.ids = c.ids;
        const bmcclient::SelWalkResult r = Walk(&log, c.nLast);
        EXPECT_TRUE(r.fComplete);
        EXPECT_EQ(IdsOf(r), c.expected);
        EXPECT_EQ(r.nAsked, c.nAsked);
        // nAsked is the walk's own count and log.asked the service's; they must agree, or the walk
        // misstates its cost.
        EXPECT_EQ(static_cast<int>(log.asked.size()), c.nAsked);
        if (!r.entries.empty()) {
            EXPECT_EQ(r.entries.front().RecordType(), 0x02) << "the entry's bytes as the controller gave them";
        }
    }
}

TEST(WalkSel, EndsAtTheFirstFailureWithWhatItReadAndWhy) {
    struct Case {
        const char* what;
        size_t nLast;
        // Alters a log of IDs 1 to 500 before the walk. The lambdas capture nothing, which is what
        // lets them convert to this plain function pointer.
        void (*stage)(FakeLog*);
        size_t nRead;
        // With dieAfter 37 the entries 1 to 37 are read and the question for 38 fails. For the
        // last five with 498 failing, the walk starts at 496 and keeps 496 and 497; a failure in
        // the tail does not send it back to the first entry as a missing guess does.
        Outcome outcome;
        // Means something only with kAnswered. When the service is gone or held up there was no
        // answer to take a status from, and it stays 0.
        ErrorType status;
        std::uint16_t wAskedId;
    } cases[] = {
        {"a controller that dies mid-walk", 0, [](FakeLog* l) { l->dieAfter = 37; }, 37, Outcome::kAnswered,
         SYSMGMT_ERR_TIMEOUT, 38},
        {"a reservation cancelled twice running", 0, [](FakeLog* l) { l->failAt[120] = kCancelled; }, 119,
         Outcome::kAnswered, kCancelled, 120},
        {"a reservation cancelled while the last entries are read", 5, [](FakeLog* l) { l->failAt[498] = kCancelled; },
         2, Outcome::kAnswered, kCancelled, 498},
        {"a dead controller, asked for the last entries", 5, [](FakeLog* l) { l->dieAfter = 0; }, 0, Outcome::kAnswered,
         SYSMGMT_ERR_TIMEOUT, SYSMGMT_SEL_LAST_ENTRY},
        {"a BMC without an event log", 0, [](FakeLog* l) { l->failAt[0] = SYSMGMT_ERR_NOT_SUPPORTED; }, 0,
         Outcome::kAnswered, SYSMGMT_ERR_NOT_SUPPORTED, 0},
        {"a stopped service", 0, [](FakeLog* l) { l->fGone = true; }, 0, Outcome::kGone, 0, 0},
        {"a service that never answers", 0, [](FakeLog* l) { l->fHeldUp = true; }, 0, Outcome::kHeldUp, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeLog log;
        log.ids = Range(1, 500);
        c.stage(&log);
        const bmcclient::SelWalkResult r = Walk(&log, c.nLast);
        EXPECT_FALSE(r.fComplete);
        EXPECT_EQ(r.entries.size(), c.nRead);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.wAskedId, c.wAskedId);
        // Stays true even for a service that is gone or silent: only an answer can show that the
        // opcode is unknown.
        EXPECT_TRUE(r.fServed);
        EXPECT_FALSE(r.fLooped);
        if (c.nRead > 0) {
            // Holds because the IDs here count up by one, so the last entry read comes right
            // before the one that failed.
            EXPECT_EQ(r.entries.back().RecordId(), c.wAskedId - 1) << "what was read comes whole and in order";
        }
        // Nothing is asked after the failure.
        EXPECT_EQ(static_cast<size_t>(r.nAsked), c.outcome == Outcome::kAnswered ? log.asked.size() : 1u);
    }
}

TEST(WalkSel, IsBoundedByTheDialogAndByTheLogsOwnIds) {
    {
        SCOPED_TRACE("a controller answering slowly, 100 ms an entry, within a bound of 1 s");
        FakeLog log;
        log.ids = Range(1, 500);
        log.answerMs = 100;
        const bmcclient::SelWalkResult r = Walk(&log, 0, 1000);
        EXPECT_FALSE(r.fComplete);
        // Running out of total time is kNoAnswer, unlike the kHeldUp of a service that does not
        // answer a question at all.
        EXPECT_EQ(r.outcome, Outcome::kNoAnswer);
        // Ten answers of 100 ms fill the second exactly. The check is an upper limit, so it leaves
        // open whether the tenth still fits.
        EXPECT_LE(r.entries.size(), 10u);
        EXPECT_LE(log.now - std::chrono::steady_clock::time_point{}, std::chrono::milliseconds(1000));
    }
    struct Case {
        const char* what;
        // Entry 300 naming 7 as its next makes a circle: 300 entries are read, and 7 is found to
        // have been read before. Without that check the walk would run on without end.
        std::map<std::uint16_t, std::uint16_t> next;
        size_t nRead;
        std::uint16_t wAskedId;
    } cases[] = {
        {"next IDs that come round", {{300, 7}}, 300, 7},
        {"an entry that names itself next", {{5, 5}}, 5, 5},
        {"a next ID of 0, the first entry again", {{9, 0}}, 9, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeLog log;
        log.ids = Range(1, 500);
        log.next = c.next;
        const bmcclient::SelWalkResult r = Walk(&log, 0);
        EXPECT_FALSE(r.fComplete);
        EXPECT_TRUE(r.fLooped);
        EXPECT_EQ(r.entries.size(), c.nRead);
        // The ID that closed the circle is reported but was not asked again: the number of
        // questions equals the number of entries read.
        EXPECT_EQ(r.wAskedId, c.wAskedId);
        EXPECT_EQ(log.asked.size(), c.nRead);
    }
}

TEST(WalkSel, TellsAnOlderServiceFromAFailure) {
    FakeLog log;
    log.ids = Range(1, 5);
    log.fServed = false;
    // Both ways in are tried: the whole log starts with the first entry, the last three with the
    // last one.
    for (size_t nLast : {0, 3}) {
        const bmcclient::SelWalkResult r = Walk(&log, nLast);
        EXPECT_FALSE(r.fComplete);
        EXPECT_FALSE(r.fServed);
        // The status is 0 as in a good answer, so fServed is what tells the caller why there are
        // no entries.
        EXPECT_EQ(r.status, 0u);
        EXPECT_TRUE(r.entries.empty());
    }
}

TEST(SensorNames, EachOwnersSensorNumberNamesItsRecordsName) {
    FakeLog log;
    // Owner 0x20 sensors 1 and 2, the satellite's 1, a bare header, and a
    // second record for 0x20's sensor 1, which does not rename it.
    log.records = {{0x20, 1}, {0x20, 2}, {0x30, 1}, {0x20, 0}, {0x20, 1}};
    FakeLink link(&log);
    bmcclient::Dialog dialog(500, 0, log.Clock());
    bmcclient::SensorNames names;
    // Starts as nonzero so that the check for 0 proves that the call wrote it.
    ErrorType status = 1;
    EXPECT_EQ(bmcclient::CollectSensorNames(&dialog, &link, 2, &names, &status), Outcome::kAnswered);
    EXPECT_EQ(status, 0u);
    struct Case {
        Byte owner, number;
        const char* name;  // null: none
    } cases[] = {
        {0x20, 1, "Sensor 0"}, {0x20, 2, "Sensor 1"}, {0x30, 1, "Sensor 2"}, {0x30, 2, nullptr}, {0x40, 1, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "owner " << int(c.owner) << " sensor " << int(c.number));
        // Owner and number together are the key: number 1 has different names under 0x20 and 0x30,
        // and number 2 is known under 0x20 alone.
        const std::string* p = names.Find(c.owner, c.number);
        if (c.name == nullptr) {
            EXPECT_EQ(p, nullptr);
        } else {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(*p, c.name);
        }
    }
    EXPECT_EQ(names.FindConversion(0x20, 1), nullptr) << "no threshold sensor, no conversion asked";
    EXPECT_EQ(log.nConversions, 0);

    // Threshold sensors: each one's conversion, by its owner and number.
    log.fThreshold = log.fConversions = true;
    // A new object, since the first one already holds names and was filled without conversions.
    bmcclient::SensorNames converted;
    EXPECT_EQ(bmcclient::CollectSensorNames(&dialog, &link, 1, &converted, &status), Outcome::kAnswered);
    ASSERT_NE(converted.FindConversion(0x30, 1), nullptr);
    EXPECT_EQ(converted.FindConversion(0x30, 1)->sM, 3);
    // Records 0 and 4 are both sensor 1 of owner 0x20. The first gives M = 1; if the later one
    // replaced it, M would be 5.
    EXPECT_EQ(converted.FindConversion(0x20, 1)->sM, 1) << "the first record of a sensor number converts it";
    EXPECT_EQ(converted.FindConversion(0x30, 2), nullptr);
    // A service that does not know the question is asked it once.
    log.fConversions = false;
    log.nConversions = 0;
    bmcclient::SensorNames older;
    EXPECT_EQ(bmcclient::CollectSensorNames(&dialog, &link, 1, &older, &status), Outcome::kAnswered);
    // The first threshold sensor's unserved answer settles it for the others, and the names are
    // collected all the same.
    EXPECT_EQ(log.nConversions, 1);
    EXPECT_EQ(older.FindConversion(0x20, 1), nullptr);
    ASSERT_NE(older.Find(0x20, 2), nullptr);

    log.fGone = true;
    EXPECT_EQ(bmcclient::CollectSensorNames(&dialog, &link, 1, &names, &status), Outcome::kGone);
}

bmcclient::SelRecord Bytes(std::vector<std::uint8_t> b) {
    bmcclient::SelRecord r{};
    // A short list leaves the rest of the entry zero, so tests that look only at the ID, the type
    // or the time can stop early; a longer list is cut at the entry's size.
    std::memcpy(r.abRecord, b.data(), std::min(b.size(), sizeof r.abRecord));
    return r;
}

TEST(SelFormatter, FreeIpmisWordsWithTheRecordsNames) {
    bmcclient::SelFormatter freeipmi;
    if (!freeipmi.Loaded()) GTEST_SKIP() << freeipmi.Error();
    bmcclient::SensorNames names;
    PipeSDR cpu{};
    cpu.sensorOwnerId = 0x20;
    cpu.sensorNumber = 0x01;
    // Length 8 in the low bits, exactly the letters of the name, which is stored without a NUL.
    cpu.nameTypeLength = 0xC8;
    std::memcpy(cpu.name, "CPU Temp", 8);
    names.Add(cpu);
    // CPU Temp in degrees C as it stands; 12V Rail in hundredths of 6 mV
    // steps; a compact record's sensor with no factors.
    SensorConversionStruct cpuConversion{};
    cpuConversion.bOwnerId = 0x20;
    cpuConversion.bSensorNumber = 0x01;
    cpuConversion.fConvertible = 1;
    cpuConversion.bUnitsBase = 1;
    // With M = 1 and no exponent the raw byte is the value: 51h is 81 and prints as 81.00 C, and
    // the threshold 50h as 80.00 C.
    cpuConversion.sM = 1;
    names.AddConversion(cpuConversion);
    SensorConversionStruct rail = cpuConversion;
    rail.bSensorNumber = 0x02;
    rail.bUnitsBase = 4;
    // Together with the exponent -2 set next, B4h is 180 * 6 / 100 = 10.80 V and B9h is 185 * 6 /
    // 100 = 11.10 V. No record is added for this sensor, so it prints as "Sensor #2" although its
    // values are converted.
    rail.sM = 6;
    rail.cRExponent = -2;
    names.AddConversion(rail);
    SensorConversionStruct compact = cpuConversion;
    compact.bSensorNumber = 0x05;
    // M = 1 is still there from the copy, so the flag alone must keep the formatter from
    // converting; the values stay raw as 51h and 50h.
    compact.fConvertible = 0;
    names.AddConversion(compact);
    struct Case {
        const char* what;
        // Bytes 3 to 6 are the time, low byte first: 00 f1 53 65 is 1700000000, while 64 18 00 00
        // is 6244 seconds, counted from the start and shown as PostInit. Byte 7 is the owner, byte
        // 11 the sensor number, and bit 7 of byte 12 marks a deassertion. In byte 13 the high half
        // says whether reading and threshold follow: 57h carries both, 07h neither.
        bmcclient::SelRecord entry;
        bmcclient::SelText text;
    } cases[] = {
        {"a threshold event of a named sensor, at a time since 1970",
         Bytes({0x01, 0x00, 0x02, 0x00, 0xf1, 0x53, 0x65, 0x20, 0x00, 0x04, 0x01, 0x01, 0x01, 0x57, 0x51, 0x50}),
         {"1", "Nov-14-2023", "22:13:20", "CPU Temp", "Temperature", "Assertion Event",
          "Upper Non-critical - going high ; Sensor Reading = 81.00 C ; Threshold = 80.00 C"}},
        {"a voltage's reading and threshold with their exponent and unit",
         Bytes({0x02, 0x00, 0x02, 0x00, 0xf1, 0x53, 0x65, 0x20, 0x00, 0x04, 0x02, 0x02, 0x01, 0x52, 0xb4, 0xb9}),
         {"2", "Nov-14-2023", "22:13:20", "Sensor #2", "Voltage", "Assertion Event",
          "Lower Critical - going low ; Sensor Reading = 10.80 V ; Threshold = 11.10 V"}},
        {"a threshold event that carries neither value",
         Bytes({0x03, 0x00, 0x02, 0x00, 0xf1, 0x53, 0x65, 0x20, 0x00, 0x04, 0x01, 0x01, 0x01, 0x07, 0xff, 0xff}),
         {"3", "Nov-14-2023", "22:13:20", "CPU Temp", "Temperature", "Assertion Event",
          "Upper Non-critical - going high"}},
        {"a sensor whose record has no factors keeps the raw bytes",
         Bytes({0x05, 0x00, 0x02, 0x00, 0xf1, 0x53, 0x65, 0x20, 0x00, 0x04, 0x01, 0x05, 0x01, 0x57, 0x51, 0x50}),
         {"5", "Nov-14-2023", "22:13:20", "Sensor #5", "Temperature", "Assertion Event",
          "Upper Non-critical - going high ; Sensor Reading = 51h ; Threshold = 50h"}},
        {"a discrete event of a sensor no record names, at a time since start",
         Bytes({0x04, 0x00, 0x02, 0x64, 0x18, 0x00, 0x00, 0x20, 0x00, 0x04, 0x08, 0x30, 0x6f, 0x01, 0xff, 0xff}),
         {"4", "PostInit", "PostInit", "Sensor #48", "Power Supply", "Assertion Event",
          "Power Supply Failure detected"}},
        {"the same sensor number of another owner",
         Bytes({0x0a, 0x00, 0x02, 0x64, 0x18, 0x00, 0x00, 0x30, 0x00, 0x04, 0x01, 0x01, 0x81, 0x57, 0x4f, 0x50}),
         {"10", "PostInit", "PostInit", "Sensor #1", "Temperature", "Deassertion Event",
          "Upper Non-critical - going high ; Sensor Reading = 4Fh ; Threshold = 50h"}},
        {"an OEM record with a timestamp",
         Bytes({0x08, 0x00, 0xc1, 0x64, 0x18, 0x00, 0x00, 0x1d, 0x7a, 0x0b, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05}),
         {"8", "PostInit", "PostInit", "N/A", "N/A", "N/A", "OEM defined = 00h 01h 02h 03h 04h 05h"}},
        {"an OEM record without one",
         Bytes({0x09, 0x00, 0xe0, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c}),
         {"9", "N/A", "N/A", "N/A", "N/A", "N/A", "OEM defined = 00h 01h 02h 03h 04h 05h 06h 07h 08h 09h 0Ah 0Bh 0Ch"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bmcclient::SelText t;
        // The names are passed with every call. The entry of owner 0x30 has the number of CPU Temp
        // but gets neither its name nor its conversion, hence "Sensor #1" and 4Fh.
        ASSERT_TRUE(freeipmi.Format(c.entry, names, &t)) << freeipmi.Error();
        EXPECT_EQ(t.id, c.text.id);
        EXPECT_EQ(t.date, c.text.date);
        EXPECT_EQ(t.time, c.text.time);
        EXPECT_EQ(t.name, c.text.name);
        EXPECT_EQ(t.type, c.text.type);
        EXPECT_EQ(t.direction, c.text.direction);
        EXPECT_EQ(t.event, c.text.event);
    }
}

// ipmi-sel --interpret-oem-data words the events that FreeIPMI knows of a
// maker's product in that maker's words: an OEM event type (70h) of a Dell
// PowerEdge, with event data 2 and 3.
TEST(SelFormatter, OemEventsInTheMakersWordsOnceTheMakerIsKnown) {
    bmcclient::SelFormatter freeipmi;
    if (!freeipmi.Loaded()) GTEST_SKIP() << freeipmi.Error();
    // Event type 70h is in the OEM range. Event data 1 is A0h: offset 0 in its low half, and OEM
    // codes announced for event data 2 and 3 in its high half.
    const bmcclient::SelRecord entry =
        Bytes({0x01, 0x00, 0x02, 0x00, 0xf1, 0x53, 0x65, 0x20, 0x00, 0x04, 0x00, 0x01, 0x70, 0xa0, 0x01, 0x02});
    const std::string generic = "OEM Event Offset = 00h ; OEM Event Data2 code = 01h ; OEM Event Data3 code = 02h";
    bmcclient::SelOemData dell;
    dell.dwManufacturerId = 674;
    dell.wProductId = 256;
    dell.bIpmiVersionMajor = 2;
    // Differs from the known maker in the manufacturer ID alone, so the change of words rests on
    // that ID.
    bmcclient::SelOemData unknown = dell;
    unknown.dwManufacturerId = 0x0b7a1d;
    struct Case {
        const char* what;
        // Null takes the maker away again. The rows share one formatter and their order matters:
        // the last one shows that an earlier setting leaves no trace.
        const bmcclient::SelOemData* pOem;
        std::string event;
    } cases[] = {
        {"no maker, as at the start", nullptr, generic},
        {"a maker FreeIPMI knows", &dell, "Absent ; OEM Event Data2 code = 01h ; OEM Event Data3 code = 02h"},
        {"one it does not", &unknown, generic},
        {"none again", nullptr, generic},
    };
    bmcclient::SensorNames names;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(freeipmi.SetOemData(c.pOem)) << freeipmi.Error();
        bmcclient::SelText t;
        ASSERT_TRUE(freeipmi.Format(entry, names, &t)) << freeipmi.Error();
        EXPECT_EQ(t.event, c.event);
    }
}

TEST(SelRecord, TimeStampedBySystemEventAndTimestampedOemTypesAlone) {
    for (const fixture::SelRecordType& t : fixture::kSelRecordTypes) {
        SCOPED_TRACE(t.what);
        // Seven bytes reach to the end of the time field. They are the same for every type except
        // the type byte, so that byte alone decides whether there is a time.
        const bmcclient::SelRecord entry = Bytes({0x01, 0x00, t.type, 0x00, 0xf1, 0x53, 0x65});
        std::uint32_t seconds = 0;
        EXPECT_EQ(entry.Timestamp(&seconds), t.fStamped);
        // For a type without a timestamp only the false result counts; what seconds then holds is
        // not checked.
        if (t.fStamped) {
            EXPECT_EQ(seconds, 1700000000u);
        }
    }
}

// What a cursor hands on, in order, and how often it was reset; the entry
// refused, if any, is not taken.
struct Handed final : bmcclient::SelCursor::Sink {
    std::vector<std::uint16_t> ids;
    int resets = 0;
    // Compared with a 16-bit record ID, so -1 matches no entry and means that none is refused.
    int refused = -1;
    // The list of IDs is kept over a reset, so it shows all that was handed on, from before and
    // after a clear.
    void OnReset() override { ++resets; }
    bool OnEntry(const bmcclient::SelRecord& e) override {
        // False tells the cursor that the entry was not taken; it must offer the same one again at
        // the next look.
        if (e.RecordId() == refused) return false;
        ids.push_back(e.RecordId());
        return true;
    }
};

TEST(SelCursor, HandsOnOnlyWhatIsNewAndStartsOverAfterAClear) {
    FakeLog log;
    log.ids = {1, 2, 3};
    FakeLink link(&log);
    bmcclient::Dialog dialog(500, 0, log.Clock());
    bmcclient::SelCursor cursor;
    Handed handed;
    // The cursor tells from the number of entries and the two times whether a look at the log is
    // needed, so each stage below changes them along with the IDs.
    SelInfoStruct info{};
    info.wEntries = 3;
    info.dwLastAddition = 100;
    info.dwLastErase = 50;
    const bmcclient::SelRecord last = Bytes({0x03, 0x00, 0x02});
    // Sets the place to entry 3 without reading the log: what was there before counts as handed
    // on. The three bytes given are enough for the ID.
    cursor.StartAfter(info, &last);

    EXPECT_TRUE(cursor.Update(&dialog, &link, 0, info, &handed).fComplete);
    EXPECT_TRUE(handed.ids.empty());
    EXPECT_TRUE(log.asked.empty()) << "an unchanged log asks no entry";

    // Two added: the last one handed on is asked again for its next ID.
    log.ids = {1, 2, 3, 4, 5};
    info.wEntries = 5;
    info.dwLastAddition = 101;
    EXPECT_TRUE(cursor.Update(&dialog, &link, 0, info, &handed).fComplete);
    EXPECT_EQ(handed.ids, (std::vector<std::uint16_t>{4, 5}));
    // The list is not emptied between stages. It holds just these three questions because the
    // first update asked none.
    EXPECT_EQ(log.asked, (std::vector<std::uint16_t>{3, 4, 5}));
    EXPECT_EQ(handed.resets, 0);

    // Cleared (a new erase time) and written again: from its first entry.
    log.ids = {1, 2};
    info.wEntries = 2;
    info.dwLastAddition = 102;
    // A changed erase time is what shows the clear: ID 2 exists in the new log as well, so the IDs
    // alone would prove nothing.
    info.dwLastErase = 60;
    EXPECT_TRUE(cursor.Update(&dialog, &link, 0, info, &handed).fComplete);
    EXPECT_EQ(handed.resets, 1);
    EXPECT_EQ(handed.ids, (std::vector<std::uint16_t>{4, 5, 1, 2}));

    // Cleared after the info was asked: the place is gone, and the walk
    // starts once more from the new log's first entry.
    log.ids = {9};
    info.wEntries = 3;
    info.dwLastAddition = 103;
    EXPECT_TRUE(cursor.Update(&dialog, &link, 0, info, &handed).fComplete);
    EXPECT_EQ(handed.resets, 2);
    EXPECT_EQ(handed.ids.back(), 9);

    // A controller that fails is told, and the next look goes on from there.
    log.ids = {9, 10};
    info.wEntries = 2;
    info.dwLastAddition = 104;
    // The place is entry 9, which is asked again for its next ID and now times out. Unlike a
    // missing entry, this is a failure and causes no reset.
    log.failAt[9] = SYSMGMT_ERR_TIMEOUT;
    const bmcclient::SelCursor::Result failed = cursor.Update(&dialog, &link, 0, info, &handed);
    EXPECT_FALSE(failed.fComplete);
    ASSERT_TRUE(failed.fFailed);
    EXPECT_EQ(failed.failure.status, SYSMGMT_ERR_TIMEOUT);
    log.failAt.clear();
    // The same info as in the failed look: a failed update must not note it as seen, or this one
    // would find the log unchanged and entry 10 would be lost.
    EXPECT_TRUE(cursor.Update(&dialog, &link, 0, info, &handed).fComplete);
    EXPECT_EQ(handed.ids.back(), 10);
    EXPECT_EQ(handed.resets, 2);
}

TEST(SelCursor, AnEntryTheSinkRefusesIsAskedAgainAndNothingIsSkipped) {
    FakeLog log;
    FakeLink link(&log);
    bmcclient::Dialog dialog(500, 0, log.Clock());
    bmcclient::SelCursor cursor;
    // Cursor and sink are shared by all the steps, so every row goes on from where the row before
    // it stopped and the order cannot be changed.
    Handed handed;
    SelInfoStruct info{};
    struct Step {
        const char* what;
        std::vector<std::uint16_t> ids;
        std::uint32_t erase;
        // The ID that the sink turns down in this step, or -1 for none. With 5 refused out of 4, 5
        // and 6, entry 4 is taken and 6 is held back, so the order is kept when 5 is offered
        // again.
        int refused;
        bool fComplete;
        std::vector<std::uint16_t> handed;  // all so far
    } steps[] = {
        {"the first entry of a log first seen", {1, 2, 3}, 50, 1, false, {}},
        {"taken at the next look", {1, 2, 3}, 50, -1, true, {1, 2, 3}},
        {"one in the middle of new entries", {1, 2, 3, 4, 5, 6}, 50, 5, false, {1, 2, 3, 4}},
        {"the walk goes on before it", {1, 2, 3, 4, 5, 6}, 50, -1, true, {1, 2, 3, 4, 5, 6}},
        {"the first entry of a log found cleared", {7, 8}, 60, 7, false, {1, 2, 3, 4, 5, 6}},
        {"the cleared log from its first entry", {7, 8}, 60, -1, true, {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    std::uint32_t addition = 100;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        log.ids = step.ids;
        info.wEntries = static_cast<Word>(step.ids.size());
        // Goes up with every step, so the info differs from the one before even where the IDs are
        // the same.
        info.dwLastAddition = ++addition;
        info.dwLastErase = step.erase;
        handed.refused = step.refused;
        const bmcclient::SelCursor::Result r = cursor.Update(&dialog, &link, 0, info, &handed);
        EXPECT_EQ(r.fComplete, step.fComplete);
        // A refusal is the one reason for an incomplete update here. It is told apart from a
        // failure of the controller, which fFailed would show.
        EXPECT_EQ(r.fRefused, !step.fComplete);
        EXPECT_FALSE(r.fFailed);
        EXPECT_EQ(handed.ids, step.handed);
    }
    // Six looks give two resets in all, so going on after a refusal does not count as a reset each
    // time.
    EXPECT_EQ(handed.resets, 2);
}

}  // namespace
