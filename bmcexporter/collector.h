// collector: the exporter's parts, one per concern, each putting out its own
// metric families at every scrape.
//
// A collector implements Update: ask what it needs of the scrape's source
// (the local service, or a remote BMC through the library: bmcsource.h)
// through the scrape's context, add its samples, and return false when its
// part of the scrape failed. It registers itself once, in its own file, with its name
// and whether it is on by default:
//
//   class ChassisCollector : public Collector { ... };
//   [[maybe_unused]] const bool kRegistered = RegisterCollector("chassis", false, Make<ChassisCollector>);
//
// That line alone gives it its --collector.chassis / --no-collector.chassis
// flag and its ipmi_up{collector="chassis"} series; the file, in
// collectors/, goes into the source list of bmcexporter/CMakeLists.txt
// beside the others. The scrape (scrape.h) runs the enabled collectors one
// after another, the sensor walk ("ipmi") first and the others in name
// order, on the same source and within one bound, times each and reports each one's success. Once one has found the
// BMC failed (ScrapeContext::BmcFailed), the others ask it nothing more.
//
// One collector object serves every scrape of its Scraper, and scrapes may
// run in several threads at once: Update keeps its per-scrape state on its
// own stack, and guards what it keeps between scrapes.
#ifndef VANTIX_BMCCACHE_EXPORTER_COLLECTOR_H
#define VANTIX_BMCCACHE_EXPORTER_COLLECTOR_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <prometheus/metric_family.h>

#include "bmcsource.h"
#include "selrules.h"
#include "sysmgmt_errors.h"

namespace bmcexport {

// Metric families by name, so that the samples of one name share one.
class Families {
public:
    // A gauge sample of family name (made with its help text at its first
    // sample).
    void Add(const char* name, const char* help, double value, std::vector<prometheus::ClientMetric::Label> labels);
    void Clear() { byName_.clear(); }
    std::vector<prometheus::MetricFamily> Take();

private:
    std::map<std::string, prometheus::MetricFamily> byName_;
};

// Sensors left out of a scrape, by record ID or by name.
struct SensorExclusions {
    std::set<std::uint32_t> ids;
    std::set<std::string> names;
    bool Excludes(std::uint32_t id, const std::string& name) const {
        return ids.count(id) != 0 || names.count(name) != 0;
    }
};

// FRU data rarely changes and some BMCs read it slowly: the "fru"
// collector reads every device at its first scrape and again once this
// long has passed since.
constexpr int kDefaultFruRefreshMs = 3600000;  // 1 hour

// What the collectors of one Scraper are made with.
struct CollectorOptions {
    SensorExclusions exclude;  // sensors the ipmi collector leaves out
    // The ipmi collector's sensors of the controllers behind the BMC
    // (bridged), beside the BMC's own; and the controller's address as a
    // label of every sensor series, which ipmi_exporter has not.
    bool fBridgedSensors = true;
    bool fControllerLabel = false;
    int fruRefreshMs = kDefaultFruRefreshMs;
    // The sel-events collector's rules (a module's sel_events, or
    // --collector.sel-events.rules): its entries counted by name.
    SelEventRules selEvents;
    // The clock that intervals between scrapes are kept by; null: the
    // steady clock (tests pass one of their own).
    bmcclient::SteadyClock clock;
};

// What one scrape gives its collectors.
class ScrapeContext {
public:
    ScrapeContext(bmcclient::Source* source, Families* families, const CollectorOptions* options);
    ScrapeContext(const ScrapeContext&) = delete;
    ScrapeContext& operator=(const ScrapeContext&) = delete;

    // Every question of the scrape goes to it: it bounds each by what is
    // left of the scrape and asks nothing once the service has gone.
    bmcclient::Source& source() { return *source_; }
    Families& families() { return *families_; }
    const CollectorOptions& options() const { return *options_; }
    // The sensors a scrape leaves out (a remote module's exclude lists).
    const SensorExclusions& exclusions() const { return options_->exclude; }

    // The controller information (opcode 1), asked at most once a scrape;
    // null when the source did not give it.
    const IpmiInfoType* ControllerInfo();

    // The BMC's Get Device ID (opcode 14), asked at most once a scrape: the
    // bmc collector's, and who made the BMC for the event log's texts.
    const bmcclient::ControllerAnswer<DeviceInfoStruct>& DeviceInfo();

    // The BMC's event log info (opcode 16), asked at most once a scrape:
    // the collectors that read the log share one command.
    const bmcclient::ControllerAnswer<SelInfoStruct>& SelInfo();

    // A collector found that the BMC does not answer. Everything reaches
    // the controllers through it, so no collector's part of this scrape
    // counts as a success, as for ipmi_exporter, whose tools all
    // fail then.
    void BmcFailed() { fBmcFailed_ = true; }
    bool IsBmcFailed() const { return fBmcFailed_; }

private:
    bmcclient::Source* source_;
    Families* families_;
    const CollectorOptions* options_;
    bool fInfoAsked_ = false;
    bool fInfo_ = false;
    IpmiInfoType info_{};
    bool fDeviceAsked_ = false;
    bmcclient::ControllerAnswer<DeviceInfoStruct> device_;
    bool fSelInfoAsked_ = false;
    bmcclient::ControllerAnswer<SelInfoStruct> selInfo_;
    bool fBmcFailed_ = false;
};

// Logs, once per opcode and process, that the service answered opCode with
// nothing: it is older than this exporter.
void ReportUnserved(Index opCode);

// How a collector takes one answer of the BMC (opcodes 14 to 19).
enum class Verdict {
    kOk,            // the value is there
    kNotSupported,  // the BMC lacks the command: nothing to export; the collector's failure alone
    kFailed,        // this part of the scrape failed
};

// Judges a, and tells ctx when the failure blames the BMC itself (it did not
// answer the service, or the service waited a whole request timeout on it),
// so that the rest of the scrape neither counts as a success nor asks it
// again. A service too old to know the question fails the collector, and
// says so once in the log, with the answer's opcode.
template <typename T>
Verdict Judge(ScrapeContext& ctx, const bmcclient::ControllerAnswer<T>& a) {
    if (a.Ok()) return Verdict::kOk;
    if (a.outcome == bmcclient::Outcome::kAnswered && a.status == SYSMGMT_ERR_NOT_SUPPORTED)
        return Verdict::kNotSupported;
    if (a.outcome == bmcclient::Outcome::kHeldUp ||
        (a.outcome == bmcclient::Outcome::kAnswered && bmcclient::ControllerFailed(a.status)))
        ctx.BmcFailed();
    if (a.outcome == bmcclient::Outcome::kAnswered && a.status == 0 && !a.fServed) ReportUnserved(a.kOpCode);
    return Verdict::kFailed;
}

class Collector {
public:
    virtual ~Collector() = default;
    // Adds this collector's samples to ctx.families(); false when its part
    // of the scrape failed (ipmi_up 0 for it).
    virtual bool Update(ScrapeContext& ctx) = 0;
};

using CollectorFactory = std::unique_ptr<Collector> (*)(const CollectorOptions& options);

// A collector made with the options, where its constructor takes them.
template <class T>
std::unique_ptr<Collector> Make(const CollectorOptions& options) {
    if constexpr (std::is_constructible_v<T, const CollectorOptions&>) {
        return std::make_unique<T>(options);
    } else {
        (void)options;
        return std::make_unique<T>();
    }
}

struct CollectorEntry {
    bool fDefault = true;  // on unless --no-collector.NAME
    CollectorFactory make = nullptr;
};

// The manufacturer as FreeIPMI's bmc-info prints it: "NAME (N)" for an
// enterprise its IANA table names, else the bare number.
std::string ManufacturerText(std::uint32_t dwManufacturerId);

// Registers a collector by name, from a static initialiser of its file;
// returns true. A name registered twice is a programming error and aborts.
bool RegisterCollector(const char* name, bool fDefault, CollectorFactory make);

// Every registered collector, by name.
const std::map<std::string, CollectorEntry>& Collectors();

}  // namespace bmcexport

#endif
