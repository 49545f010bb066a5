// The "ipmi" collector: every sensor of the BMC, and of the controllers
// behind it where the options say so, named as ipmi_exporter's collector of
// that name names them (sensormap.h), from one walk over its source
// (bmcsource.h). A controller that fails costs the scrape one more wait at
// most: its remaining readings are not asked, and a sensor without a
// reading gives no series, as with ipmi_exporter.
//
// A sensor is told apart by its record ID and name: record IDs are unique
// within the BMC's repository, which holds the satellites' records too, so
// the controller's address (a label only where asked for) is never needed
// for that.
#include <algorithm>
#include <mutex>
#include <set>
#include <string>

#include "collector.h"
#include "sensormap.h"

namespace bmcexport {

namespace {

void AddSensor(Families* families, const SensorSeries& s, bool fControllerLabel) {
    const FamilyNames& names = NamesOf(s.family);
    std::vector<prometheus::ClientMetric::Label> labels;
    if (fControllerLabel) labels.push_back({"controller", s.controller});
    labels.push_back({"id", s.id});
    labels.push_back({"name", s.name});
    if (s.family == Family::kGeneric) labels.push_back({"type", s.type});
    families->Add(names.value, names.valueHelp, s.value, labels);
    families->Add(names.state, names.stateHelp, s.state, labels);
    if (s.fDiscrete)
        families->Add("ipmi_sensor_asserted_states",
                      "The discrete states a sensor asserts, bit n for state n.",
                      s.assertedStates, labels);
}

class IpmiCollector : public Collector {
public:
    bool Update(ScrapeContext& ctx) override {
        const IpmiInfoType* info = ctx.ControllerInfo();
        if (info == nullptr) return false;
        bmcclient::WalkPolicy policy;
        policy.fSkipFailedControllers = true;
        Sink sink(this, &ctx.families(), ctx.options());
        // The BMC is package 0; the others are the controllers behind it,
        // each question to them bridged.
        // A copy: std::min takes references, and the record is packed.
        const Index nAll = info->nPackages;
        const Index nPackages = ctx.options().fBridgedSensors ? nAll : std::min<Index>(nAll, 1);
        ctx.source().WalkSensors(nPackages, policy, &sink);
        if (ctx.source().BmcFailed()) ctx.BmcFailed();
        return !ctx.source().BmcFailed();
    }

private:
    class Sink : public bmcclient::WalkVisitor {
    public:
        Sink(IpmiCollector* owner, Families* families, const CollectorOptions& options)
            : owner_(owner), families_(families), options_(options) {}
        bool OnSensor(const bmcclient::SensorAnswer& a) override {
            SensorSeries series;
            bool fMapped;
            {
                std::lock_guard<std::mutex> lock(owner_->mapperLock_);
                fMapped = owner_->mapper_.Map(a, &series);
            }
            if (!fMapped || options_.exclude.Excludes(a.record.recordId, series.name)) return true;
            // A BMC that lists one record twice: one series, not two that
            // the exposition would reject as one.
            if (seen_.insert(series.id + '\n' + series.name).second)
                AddSensor(families_, series, options_.fControllerLabel);
            return true;
        }

    private:
        IpmiCollector* owner_;
        Families* families_;
        const CollectorOptions& options_;
        std::set<std::string> seen_;
    };

    // FreeIPMI's interpretation context is not thread-safe.
    std::mutex mapperLock_;
    SensorMapper mapper_;
};

[[maybe_unused]] const bool kRegistered = RegisterCollector("ipmi", true, Make<IpmiCollector>);

}  // namespace

}  // namespace bmcexport
