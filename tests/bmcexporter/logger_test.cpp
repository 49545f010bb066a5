// The exporter's log: each record one line that a logfmt parser and
// python3's json read back as written, whatever its message holds; UTC
// timestamps with milliseconds; levels below the configured one dropped;
// lines of many threads whole.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "log_lines.h"
#include "logger.h"

namespace {

using bmcexport::LogFormat;
using bmcexport::LogLevel;
using logtest::Record;

// A logger that keeps its lines, at a fixed time.
struct Captured {
    // Declared before log so that it is built first and destroyed last: the sink below appends to
    // it through the captured this. For the same reason a Captured must stay where it was made; a
    // copy's logger would still write into the original's text.
    std::string text;
    // The clock is fixed at 1799069695046 ms, which the tests expect as 2027-01-04T13:34:55.046Z.
    // The sink adds nothing between lines, so each newline in text is the logger's own.
    bmcexport::Logger log{[this](const std::string& line) { text += line; }, [] { return 1799069695046LL; }};
};

TEST(Log, EachRecordIsOneLineThatParsersReadBackAsWritten) {
    // U+FFFD in UTF-8, expected once for each byte that belongs to no valid sequence: the cut E2
    // 82 gives two, the surrogate ED A0 80 three.
    const std::string kReplacement = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        // The two differ only where the value is not valid UTF-8. The control character row needs
        // its length, 12, because a NUL would end a plain C string, and its literal is split
        // because \x01 followed by "de" would be read as one longer hex escape.
        std::string value, readBack;
    } cases[] = {
        {"a word", "answers", "answers"},
        {"a sentence", "the BMC refused the session", "the BMC refused the session"},
        {"quotes and a backslash", "unknown module \"fans\" in C:\\x", "unknown module \"fans\" in C:\\x"},
        {"'=' as in a query", "target=10.1.2.3&module=default", "target=10.1.2.3&module=default"},
        {"line breaks and a tab", "one\ntwo\r\nthree\tfour", "one\ntwo\r\nthree\tfour"},
        {"NUL and other control characters",
         std::string("nul\0soh\x01"
                     "del\x7F",
                     12),
         std::string("nul\0soh\x01"
                     "del\x7F",
                     12)},
        {"empty", "", ""},
        {"UTF-8", "Température 45 °C — 温度", "Température 45 °C — 温度"},
        {"a byte that starts nothing", "bad \xFF byte", "bad " + kReplacement + " byte"},
        {"a cut sequence at the end", "cut \xE2\x82", "cut " + kReplacement + kReplacement},
        {"an overlong slash", "over \xC0\xAF", "over " + kReplacement + kReplacement},
        {"a surrogate", "half \xED\xA0\x80", "half " + kReplacement + kReplacement + kReplacement},
    };
    for (const LogFormat format : {LogFormat::kLogfmt, LogFormat::kJson}) {
        std::string text;
        for (const Case& c : cases) {
            // The value is used both as the message and as a field, so that the quoting of each is
            // tested.
            const std::string line = bmcexport::FormatLogLine(format, 1799069695046LL, LogLevel::kWarn, c.value,
                                                              {{"target", "10.1.2.3:623"}, {"value", c.value}});
            // The first newline must be the last character, so line breaks inside the value have
            // to come out escaped.
            EXPECT_EQ(line.find('\n'), line.size() - 1) << c.what << ": one line\n" << line;
            text += line;
        }
        // All lines are parsed as one text, so a value that upset the end of its record would also
        // spoil the records after it.
        std::vector<Record> records;
        std::string why;
        ASSERT_TRUE(format == LogFormat::kJson ? logtest::ParseJsonLines(text, &records, &why)
                                               : logtest::ParseLogfmtLines(text, &records, &why))
            << why;
        // Fatal, because the loop below pairs record i with cases[i].
        ASSERT_EQ(records.size(), std::size(cases));
        for (std::size_t i = 0; i < records.size(); ++i) {
            SCOPED_TRACE(std::string(format == LogFormat::kJson ? "json: " : "logfmt: ") + cases[i].what);
            const Record expected = {{"ts", "2027-01-04T13:34:55.046Z"},
                                     {"level", "warn"},
                                     {"msg", cases[i].readBack},
                                     {"target", "10.1.2.3:623"},
                                     {"value", cases[i].readBack}};
            EXPECT_EQ(records[i], expected);
        }
    }
    // As the Prometheus exporters write it: bare where it can be.
    EXPECT_EQ(bmcexport::FormatLogLine(LogFormat::kLogfmt, 0, LogLevel::kInfo, "serving /metrics on http://[::1]:9291",
                                       {{"target", "bmc7.example.com:623"}, {"module", ""}}),
              "ts=1970-01-01T00:00:00.000Z level=info msg=\"serving /metrics on http://[::1]:9291\" "
              "target=bmc7.example.com:623 module=\"\"\n");
    // Without extra fields the object holds just its three fixed keys, and the quotes in the
    // message come out as \".
    EXPECT_EQ(bmcexport::FormatLogLine(LogFormat::kJson, 0, LogLevel::kError, "a \"b\"", {}),
              "{\"ts\":\"1970-01-01T00:00:00.000Z\",\"level\":\"error\",\"msg\":\"a \\\"b\\\"\"}\n");
}

TEST(Log, TimestampsAreRfc3339InUtcWithMilliseconds) {
    struct Case {
        // Signed, since times before 1970 count too: -1 must round down to second -1 with 999 ms
        // left, where plain division would give second 0 and a remainder of -1. The other rows sit
        // on leap rules: 2000 has a 29 February, 2100 has none, so 59 days after its New Year it
        // is 1 March.
        long long ms;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {951868799999LL, "2000-02-29T23:59:59.999Z"},
        // Past a 32-bit time_t.
        {2147483648000LL, "2038-01-19T03:14:08.000Z"},
        {2214131696789LL, "2040-02-29T12:34:56.789Z"},
        {4107542400000LL, "2100-03-01T00:00:00.000Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(bmcexport::LogTimestamp(c.ms), c.text) << c.ms;
}

TEST(Log, LevelsAndFormatsAreTheExportersWords) {
    // Used before Configure at first, which pins down the defaults: level info, so the debug line
    // is dropped, and logfmt.
    Captured c;
    c.log.Debug("debug before");
    c.log.Info("info by default");
    // Takes effect from the next record on; the info line already written stays in logfmt.
    c.log.Configure(LogLevel::kWarn, LogFormat::kJson);
    EXPECT_FALSE(c.log.Enabled(LogLevel::kInfo));
    c.log.Info("info dropped");
    c.log.Warn("warn kept");
    c.log.Error("error kept");
    // The whole log is compared, so a record that should have been dropped would show up here, as
    // would a change of order.
    EXPECT_EQ(c.text,
              "ts=2027-01-04T13:34:55.046Z level=info msg=\"info by default\"\n"
              "{\"ts\":\"2027-01-04T13:34:55.046Z\",\"level\":\"warn\",\"msg\":\"warn kept\"}\n"
              "{\"ts\":\"2027-01-04T13:34:55.046Z\",\"level\":\"error\",\"msg\":\"error kept\"}\n");

    // Levels are read in any case, formats only in lower case: "INFO" gives info, but "JSON" is
    // refused. Near misses such as "warning" and the empty word are neither.
    struct Word {
        const char* word;
        const char* level;  // null: not a level
        bool fFormat;
    } words[] = {{"debug", "debug", false}, {"info", "info", false},  {"warn", "warn", false},
                 {"error", "error", false}, {"INFO", "info", false},  {"Warn", "warn", false},
                 {"logfmt", nullptr, true}, {"json", nullptr, true},  {"warning", nullptr, false},
                 {"", nullptr, false},      {"JSON", nullptr, false}, {"Logfmt", nullptr, false}};
    for (const Word& w : words) {
        // Without a starting value; it is read below only for words that must parse as a level.
        LogLevel level;
        LogFormat format;
        EXPECT_EQ(bmcexport::ParseLogLevel(w.word, &level), w.level != nullptr) << w.word;
        EXPECT_EQ(bmcexport::ParseLogFormat(w.word, &format), w.fFormat) << w.word;
        if (w.level != nullptr) {
            EXPECT_STREQ(bmcexport::LogLevelName(level), w.level);
        }
    }
}

// The sink is written one line at a time: no lock of its own is needed, and
// no line is cut by another thread's.
TEST(Log, LinesOfManyThreadsStayWhole) {
    // One log shared by all threads. Its sink appends to a plain std::string without a lock, so
    // the test holds only if the logger itself lets one thread at a time into the sink.
    Captured c;
    std::vector<std::thread> threads;
    threads.reserve(8);
    // The log is captured by reference because all threads must write to the same one, the number
    // by value because t changes while the threads run. The padding makes each line longer than
    // 300 characters, which gives an interleaved write more to cut.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&c, t] {
            for (int i = 0; i < 200; ++i)
                c.log.Info("thread " + std::to_string(t), {{"i", std::to_string(i)}, {"pad", std::string(300, 'x')}});
        });
    // The text may be read only after every writer has ended; besides, destroying a thread that
    // was not joined ends the program.
    for (std::thread& t : threads) t.join();
    std::vector<Record> records;
    std::string why;
    ASSERT_TRUE(logtest::ParseLogfmtLines(c.text, &records, &why)) << why;
    // 8 threads with 200 lines each make 1600 records. Their order is not checked, since it
    // depends on scheduling.
    EXPECT_EQ(records.size(), 8u * 200u);
}

}  // namespace
