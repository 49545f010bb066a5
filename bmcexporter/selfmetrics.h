// selfmetrics: the exporter's own series, served at the telemetry path
// beside the collectors' as the Prometheus exporters serve theirs (not at
// /ipmi, which carries a target's series alone, and not in --textfile's
// file, whose host has node_exporter for that): the process collector's
// series of the Prometheus client libraries, under their names, and
// bmcexporter_build_info.
//
//   std::string text = RenderText(scrape.families) + RenderText(SelfMetricFamilies());
//
// Read afresh at each call, cheaply: /proc/self/stat once, the entries of
// /proc/self/fd, getrlimit; the boot time once a process. A figure that
// cannot be read is left out, the others are still there.
#ifndef VANTIX_BMCEXPORTER_SELFMETRICS_H
#define VANTIX_BMCEXPORTER_SELFMETRICS_H

#include <cstdint>
#include <string>
#include <vector>

#include <prometheus/metric_family.h>

namespace bmcexport {

// The figures of /proc/self/stat that the series need.
struct ProcessStat {
    std::uint64_t userTicks = 0, systemTicks = 0;  // utime, stime: CPU time in clock ticks
    std::uint64_t startTicks = 0;                  // starttime: clock ticks after boot
    std::uint64_t virtualBytes = 0;                // vsize
    std::uint64_t residentPages = 0;               // rss
};

// The text of /proc/PID/stat; false when it is not one. The command name
// (field 2) may hold spaces and parentheses: the fields after it are found
// from its last ')'.
bool ParseProcessStat(const std::string& text, ProcessStat* out);

// process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_resident_memory_bytes,
// process_start_time_seconds, and bmcexporter_build_info{version, revision}.
std::vector<prometheus::MetricFamily> SelfMetricFamilies();

// The project's version ("1.0.0"), and the tree's git describe at build
// time ("unknown" when not built from git).
const char* BuildVersion();
const char* BuildRevision();

}  // namespace bmcexport

#endif
