/*
 * Keeps the process-wide table of collectors and the state that the collectors of one scrape
 * share. A context puts each shared question to the source at most once and holds the outcome,
 * good or bad, for later callers, while samples gather in Families until Take moves them out. The
 * context has no lock; the set of reported opcodes, which concurrent scrapes share, has one.
 */
#include "collector.h"

#include <cstdlib>
#include <mutex>
#include <set>

#include "logger.h"

namespace bmcexport {

namespace {

// Built at its first use, so that registrations from other files' static
// initialisers find it whatever order they run in.
std::map<std::string, CollectorEntry>& Registry() {
    static std::map<std::string, CollectorEntry> registry;
    return registry;
}

}  // namespace

void Families::Add(const char* name, const char* help, double value,
                   std::vector<prometheus::ClientMetric::Label> labels) {
    // A new name gets an empty family here, which the test below recognises; later samples keep
    // the first one's help text.
    prometheus::MetricFamily& f = byName_[name];
    if (f.name.empty()) {
        f.name = name;
        f.help = help;
        f.type = prometheus::MetricType::Gauge;
    }
    prometheus::ClientMetric m;
    m.gauge.value = value;
    m.label = std::move(labels);
    f.metric.push_back(std::move(m));
}

std::vector<prometheus::MetricFamily> Families::Take() {
    std::vector<prometheus::MetricFamily> out;
    out.reserve(byName_.size());
    for (auto& entry : byName_) out.push_back(std::move(entry.second));
    // Moved-from families hold unspecified contents, so they must go before another Add tests a
    // name.
    byName_.clear();
    return out;
}

ScrapeContext::ScrapeContext(bmcclient::Source* source, Families* families, const CollectorOptions* options)
    : source_(source), families_(families), options_(options) {}

const IpmiInfoType* ScrapeContext::ControllerInfo() {
    if (!fInfoAsked_) {
        // Set before asking, so that a failed question is not repeated.
        fInfoAsked_ = true;
        fInfo_ = bmcclient::AskInventory(*source_, &info_);
    }
    return fInfo_ ? &info_ : nullptr;
}

const bmcclient::ControllerAnswer<DeviceInfoStruct>& ScrapeContext::DeviceInfo() {
    if (!fDeviceAsked_) {
        fDeviceAsked_ = true;
        // Once the BMC has failed, a first call leaves the default answer in place; an answer got
        // earlier is still returned.
        if (!fBmcFailed_) device_ = bmcclient::Ask<DeviceInfoStruct>(*source_, 0);
    }
    return device_;
}

const bmcclient::ControllerAnswer<SelInfoStruct>& ScrapeContext::SelInfo() {
    if (!fSelInfoAsked_) {
        fSelInfoAsked_ = true;
        if (!fBmcFailed_) selInfo_ = bmcclient::Ask<SelInfoStruct>(*source_, 0);
    }
    return selInfo_;
}

void ReportUnserved(Index opCode) {
    static std::mutex lock;
    static std::set<Index> reported;
    std::lock_guard<std::mutex> hold(lock);
    // After opcode 14 is reported, another 14 logs nothing, but 16 still does.
    if (reported.insert(opCode).second)
        ProcessLog().Warn("the service answers opcode " + std::to_string(static_cast<unsigned>(opCode)) +
                          " with nothing: it is older than this exporter, and the series that need it are left out; "
                          "upgrade bmccache");
}

bool RegisterCollector(const char* name, bool fDefault, CollectorFactory make) {
    if (!Registry().emplace(name, CollectorEntry{fDefault, make}).second) {
        ProcessLog().Error(std::string("collector ") + name + " registered twice");
        std::abort();
    }
    // A value to initialise a namespace-scope constant with, where a bare call cannot stand.
    return true;
}

const std::map<std::string, CollectorEntry>& Collectors() { return Registry(); }

}  // namespace bmcexport
