/*
 * Builds the metric families with which the exporter describes its own process, from /proc,
 * sysconf and getrlimit. SelfMetricFamilies reads its sources afresh at each call, apart from the
 * boot time, the tick rate and the page size, which stay in statics after their first use.
 * ParseProcessStat works on text alone and yields raw ticks and pages, which SelfMetricFamilies
 * scales to seconds and bytes. A source that fails drops its own series and leaves the others, and
 * the build's series is always there.
 */
#include "selfmetrics.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "bmcexporter_build.h"

namespace bmcexport {

namespace {

// A small file of /proc whole ("" when it cannot be read); such files
// report a size of 0, so it is read until the end.
std::string ReadProcFile(const char* path) {
    std::string text;
    const int h = open(path, O_RDONLY | O_CLOEXEC);
    if (h < 0) return text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(h, buf, sizeof(buf));
        // A read interrupted by a signal is tried again; the end of the file or another error ends
        // the loop, and what was read so far is returned.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(h);
    return text;
}

bool ParseUnsigned(const char* text, std::uint64_t* out) {
    // strtoull itself would take leading blanks and a sign, and turn "-1" into a huge value, so
    // the first character must be a digit.
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    // Cleared first, because strtoull sets errno on overflow but does not reset it on success.
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || (*end != '\0' && *end != ' ' && *end != '\n')) return false;
    *out = v;
    return true;
}

// The boot time, seconds since the epoch ("btime" of /proc/stat); 0 when
// unknown. It does not change while the system runs: read once.
std::uint64_t BootTime() {
    // A failed first read is kept as well: 0 then stays for the life of the process.
    static const std::uint64_t bootTime = [] {
        const std::string text = ReadProcFile("/proc/stat");
        // The line end in the pattern ties the match to the start of a line. The pattern is 7
        // characters long, so at + 7 is where the number begins.
        const std::size_t at = text.find("\nbtime ");
        std::uint64_t t = 0;
        if (at == std::string::npos || !ParseUnsigned(text.c_str() + at + 7, &t)) return std::uint64_t{0};
        return t;
    }();
    return bootTime;
}

// Open descriptors, the one that lists them included, as the client
// libraries count them; -1 when they cannot be listed.
long long OpenDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    long long n = 0;
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

prometheus::MetricFamily Family(const char* name, const char* help, prometheus::MetricType type, double value,
                                std::vector<prometheus::ClientMetric::Label> labels = {}) {
    prometheus::MetricFamily f;
    f.name = name;
    f.help = help;
    f.type = type;
    prometheus::ClientMetric m;
    if (type == prometheus::MetricType::Counter)
        m.counter.value = value;
    else
        m.gauge.value = value;
    m.label = std::move(labels);
    f.metric.push_back(std::move(m));
    return f;
}

}  // namespace

bool ParseProcessStat(const std::string& text, ProcessStat* out) {
    // The last ')' is sought because the process name may itself hold blanks and parentheses: in
    // "7 (a) b) S 1" the state is S, not b.
    const std::size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos || text.find('(') > nameEnd) return false;
    // Fields 3 onwards; utime is field 14, stime 15, starttime 22, vsize 23,
    // rss 24.
    std::vector<std::uint64_t> fields;
    std::size_t i = nameEnd + 1;
    constexpr std::size_t kRss = 24 - 3;
    // Runs until index 21 is filled, field n sitting at index n - 3: utime, field 14, lands at 11.
    // A line that ends sooner, or an unsigned field that does not parse, returns false with out
    // untouched.
    while (fields.size() <= kRss) {
        while (i < text.size() && text[i] == ' ') ++i;
        if (i >= text.size()) return false;
        std::uint64_t v = 0;
        if (fields.empty()) {
            v = 0;  // the state, a letter
        } else if (text[i] == '-') {
            v = 0;  // signed fields before rss (priority, nice) go unused
        } else if (!ParseUnsigned(text.c_str() + i, &v)) {
            return false;
        }
        fields.push_back(v);
        while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
    }
    out->userTicks = fields[14 - 3];
    out->systemTicks = fields[15 - 3];
    out->startTicks = fields[22 - 3];
    out->virtualBytes = fields[23 - 3];
    out->residentPages = fields[kRss];
    return true;
}

std::vector<prometheus::MetricFamily> SelfMetricFamilies() {
    using prometheus::MetricType;
    std::vector<prometheus::MetricFamily> out;
    ProcessStat st;
    static const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    static const long pageBytes = sysconf(_SC_PAGESIZE);
    if (ticksPerSecond > 0 && pageBytes > 0 && ParseProcessStat(ReadProcFile("/proc/self/stat"), &st)) {
        const double ticks = static_cast<double>(ticksPerSecond);
        // At 100 ticks a second, 250 user and 50 system ticks give 3 seconds.
        out.push_back(Family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                             MetricType::Counter, static_cast<double>(st.userTicks + st.systemTicks) / ticks));
        out.push_back(Family("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                             static_cast<double>(st.virtualBytes)));
        out.push_back(Family("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                             static_cast<double>(st.residentPages) * static_cast<double>(pageBytes)));
        // startTicks counts from boot, so the boot time is added: 1000000 + 4500 / 100 is 1000045.
        // With no boot time the series is left out, as it would otherwise show a start counted
        // from 1970.
        if (BootTime() != 0)
            out.push_back(Family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                                 MetricType::Gauge,
                                 static_cast<double>(BootTime()) + static_cast<double>(st.startTicks) / ticks));
    }
    const long long fds = OpenDescriptors();
    if (fds >= 0)
        out.push_back(Family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
                             static_cast<double>(fds)));
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0)
        out.push_back(Family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                             static_cast<double>(lim.rlim_cur)));
    out.push_back(Family("bmcexporter_build_info",
                         "A metric with a constant '1' value labeled by version and revision from which bmcexporter "
                         "was built.",
                         MetricType::Gauge, 1, {{"version", BuildVersion()}, {"revision", BuildRevision()}}));
    return out;
}

const char* BuildVersion() { return VANTIX_VERSION; }
const char* BuildRevision() { return VANTIX_REVISION; }

}  // namespace bmcexport
