#include "collector.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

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
    byName_.clear();
    return out;
}

namespace {

const SensorExclusions kNoExclusions;

}  // namespace

ScrapeContext::ScrapeContext(bmcclient::Dialog* dialog, LinkFactory links, Families* families,
                             const SensorExclusions* exclusions)
    : dialog_(dialog),
      makeLink_(std::move(links)),
      families_(families),
      exclusions_(exclusions != nullptr ? exclusions : &kNoExclusions) {}

bmcclient::Link* ScrapeContext::link(size_t i) {
    while (links_.size() <= i) links_.push_back(makeLink_());
    return links_[i].get();
}

const IpmiInfoType* ScrapeContext::ControllerInfo() {
    if (!fInfoAsked_) {
        fInfoAsked_ = true;
        ResponseBlock rsp;
        fInfo_ =
            dialog_->Ask(link(0), OP_GET_IPMI_INFO, 0, 0, &rsp) == bmcclient::Outcome::kAnswered && rsp.status == 0;
        info_ = rsp.data.IpmiData;
    }
    return fInfo_ ? &info_ : nullptr;
}

const bmcclient::ControllerAnswer<SelInfoStruct>& ScrapeContext::SelInfo() {
    if (!fSelInfoAsked_) {
        fSelInfoAsked_ = true;
        if (!fBmcFailed_) selInfo_ = bmcclient::Ask<SelInfoStruct>(dialog_, link(0), 0);
    }
    return selInfo_;
}

void ReportUnserved(Index opCode) {
    static std::mutex lock;
    static std::set<Index> reported;
    std::lock_guard<std::mutex> hold(lock);
    if (reported.insert(opCode).second)
        std::fprintf(stderr,
                     "bmcexporter: the service answers opcode %u with nothing: it is older than this exporter, "
                     "and the series that need it are left out; upgrade bmccache\n",
                     static_cast<unsigned>(opCode));
}

bool RegisterCollector(const char* name, bool fDefault, CollectorFactory make) {
    if (!Registry().emplace(name, CollectorEntry{fDefault, make}).second) {
        std::fprintf(stderr, "bmcexporter: collector %s registered twice\n", name);
        std::abort();
    }
    return true;
}

const std::map<std::string, CollectorEntry>& Collectors() { return Registry(); }

}  // namespace bmcexport
