// The exporter's own series: /proc/self/stat read by its fields whatever
// the command name holds, and the live process's figures in the units of
// the client libraries' process collector.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "selfmetrics.h"

namespace {

TEST(SelfMetrics, ProcessStatFieldsAfterTheCommandName) {
    // Fields 14, 15 (CPU ticks), 22 (start ticks), 23 (bytes), 24 (pages),
    // with negative priority and nice between them.
    const std::string tail =
        " S 1 2 3 0 -1 4194560 100 0 0 0 1234 567 0 0 -2 -5 9 0 871804 233545728 2580 "
        "18446744073709551615 1 2 3\n";
    struct Case {
        const char* what;
        std::string text;
        bool fOk;
    } cases[] = {
        {"a plain name", "4242 (bmcexporter)" + tail, true},
        {"a name with spaces and parentheses", "4242 (bmc (x) y)" + tail, true},
        {"an empty name", "4242 ()" + tail, true},
        {"no name", "4242 bmcexporter" + tail, false},
        {"cut before rss", "4242 (bmcexporter) S 1 2 3 0 -1 4194560 100 0 0 0 1234 567 0 0 -2 -5 9 0 871804", false},
        {"a word for a number", "4242 (bmcexporter) S 1 2 3 0 -1 4194560 100 0 0 0 x 567 0 0 -2 -5 9 0 8 9 10\n",
         false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bmcexport::ProcessStat st;
        ASSERT_EQ(bmcexport::ParseProcessStat(c.text, &st), c.fOk);
        if (!c.fOk) continue;
        EXPECT_EQ(st.userTicks, 1234u);
        EXPECT_EQ(st.systemTicks, 567u);
        EXPECT_EQ(st.startTicks, 871804u);
        EXPECT_EQ(st.virtualBytes, 233545728u);
        EXPECT_EQ(st.residentPages, 2580u);
    }
}

std::map<std::string, double> Values() {
    std::map<std::string, double> out;
    for (const prometheus::MetricFamily& f : bmcexport::SelfMetricFamilies()) {
        EXPECT_EQ(f.metric.size(), 1u) << f.name;
        EXPECT_EQ(f.type, f.name == "process_cpu_seconds_total" ? prometheus::MetricType::Counter
                                                                : prometheus::MetricType::Gauge)
            << f.name;
        out[f.name] =
            f.type == prometheus::MetricType::Counter ? f.metric.at(0).counter.value : f.metric.at(0).gauge.value;
    }
    return out;
}

TEST(SelfMetrics, TheLiveProcessInTheClientLibrariesUnits) {
    const std::map<std::string, double> before = Values();
    std::map<std::string, double> names;
    for (const auto& v : before) names[v.first] = 0;
    EXPECT_EQ(names, (std::map<std::string, double>{{"bmcexporter_build_info", 0},
                                                    {"process_cpu_seconds_total", 0},
                                                    {"process_max_fds", 0},
                                                    {"process_open_fds", 0},
                                                    {"process_resident_memory_bytes", 0},
                                                    {"process_start_time_seconds", 0},
                                                    {"process_virtual_memory_bytes", 0}}));
    EXPECT_EQ(before.at("bmcexporter_build_info"), 1);

    // Descriptors as counted now: one more open is one more.
    const int h = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(h, 0);
    const double openWithOne = Values().at("process_open_fds");
    close(h);
    EXPECT_EQ(openWithOne, Values().at("process_open_fds") + 1);
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    EXPECT_EQ(before.at("process_max_fds"), static_cast<double>(lim.rlim_cur));

    // Seconds, not clock ticks: started before now, and not before this
    // test's process could have been.
    const double now = static_cast<double>(std::time(nullptr));
    EXPECT_LE(before.at("process_start_time_seconds"), now + 1);
    EXPECT_GT(before.at("process_start_time_seconds"), now - 3600);
    EXPECT_GT(before.at("process_resident_memory_bytes"), 1 << 20) << "bytes, not pages";
    EXPECT_LE(before.at("process_resident_memory_bytes"), before.at("process_virtual_memory_bytes"));

    // CPU time spent shows, in seconds: until the process's own clock has
    // counted a tenth of a second more.
    const std::clock_t start = std::clock();
    volatile double sink = 0;
    while (std::clock() - start < CLOCKS_PER_SEC / 10) sink = sink + 1;
    const double spent = Values().at("process_cpu_seconds_total") - before.at("process_cpu_seconds_total");
    EXPECT_GE(spent, 0.05);
    EXPECT_LT(spent, 5.0);
}

}  // namespace
