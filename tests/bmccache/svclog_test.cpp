// The report of dropped requests: at most a line a minute, with a count and
// the last cause, on a clock the test turns.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <syslog.h>

#include "svclog.h"

namespace {

std::int64_t gNowMs = 0;
std::int64_t FakeClock() { return gNowMs; }

std::vector<std::string> gLines;
void Capture(int priority, const std::string& line) {
    EXPECT_EQ(priority, LOG_WARNING) << line;
    gLines.push_back(line);
}

class DropReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        gNowMs = 1000000;
        gLines.clear();
        SetEventSink(Capture);
    }
    void TearDown() override { SetEventSink(nullptr); }

    // Advances the clock, then one turn that brings the running count to n.
    void Turn(std::int64_t msLater, Index n, const std::string& cause = "cause") {
        gNowMs += msLater;
        report.Update(n, cause);
    }

    DropReport report{FakeClock};
};

TEST_F(DropReportTest, FirstAtOnceTheRestCountedIntoOneLineAMinuteLater) {
    Turn(0, 0);
    Turn(5000, 0);
    EXPECT_TRUE(gLines.empty()) << "nothing dropped, nothing told";

    Turn(0, 1, "reply path /tmp/a is a regular file");
    ASSERT_EQ(gLines.size(), 1u);
    EXPECT_EQ(gLines[0], "dropped a request without an answer: reply path /tmp/a is a regular file");

    Turn(1000, 2, "b");
    Turn(30000, 4, "c");
    Turn(28999, 4, "c");  // 59.999 s after the first line
    EXPECT_EQ(gLines.size(), 1u) << "within the minute: counted only";

    Turn(1, 4, "c");  // the minute is up: told on the next turn, new drop or not
    ASSERT_EQ(gLines.size(), 2u);
    EXPECT_EQ(gLines[1], "dropped 3 requests without an answer in the last 60 s; the last: c");
    Turn(120000, 4);
    EXPECT_EQ(gLines.size(), 2u) << "nothing untold";

    // After a quiet spell the next one is told at once again.
    Turn(0, 5, "d");
    ASSERT_EQ(gLines.size(), 3u);
    EXPECT_EQ(gLines[2], "dropped a request without an answer: d");
}

TEST_F(DropReportTest, SeveralAtOnceAndACountThatWraps) {
    struct Case {
        const char* what;
        Index nBefore, nAfter;
        const char* line;
    } cases[] = {
        // The first line of a report names no interval.
        {"a mixed read that cost four", 0, 4, "dropped 4 requests without an answer; the last: cause"},
        {"across the wrap of the running count", 0xFFFFFFFEu, 1,
         "dropped 3 requests without an answer in the last 60 s; the last: cause"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DropReport fresh(FakeClock);
        fresh.Update(c.nBefore, "earlier");
        gLines.clear();
        gNowMs += DropReport::kIntervalMs;
        fresh.Update(c.nAfter, "cause");
        ASSERT_EQ(gLines.size(), 1u);
        EXPECT_EQ(gLines[0], c.line);
    }
}

// A client that sends a bad request every second for ten minutes costs the
// log at most one line a minute, and every request is counted in one.
TEST_F(DropReportTest, SteadyDropsNeverTakeMoreThanALineAMinute) {
    Index n = 0;
    for (int second = 0; second < 600; ++second) Turn(1000, ++n);
    Turn(DropReport::kIntervalMs, n);  // the last minute's, told
    ASSERT_LE(gLines.size(), 11u);
    unsigned long told = 0;
    for (const std::string& line : gLines) {
        if (line.rfind("dropped a request", 0) == 0) {
            ++told;
        } else {
            told += std::strtoul(line.c_str() + sizeof("dropped ") - 1, nullptr, 10);
        }
    }
    EXPECT_EQ(told, 600u);
}

}  // namespace
