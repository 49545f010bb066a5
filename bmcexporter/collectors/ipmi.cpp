// The "ipmi" collector: every sensor of every package, named as
// ipmi_exporter's collector of that name names them (sensormap.h), from one
// walk over its source (bmcsource.h). A controller that fails costs the scrape
// one more wait at most: its remaining readings are not asked and export NaN.
#include <mutex>
#include <set>
#include <string>

#include "collector.h"
#include "sensormap.h"

namespace bmcexport {

namespace {

void AddSensor(Families* families, const SensorSeries& s) {
    const FamilyNames& names = NamesOf(s.family);
    std::vector<prometheus::ClientMetric::Label> labels{{"controller", s.controller}, {"id", s.id}, {"name", s.name}};
    if (s.family == Family::kGeneric) labels.push_back({"type", s.type});
    families->Add(names.value, names.valueHelp, s.value, labels);
    families->Add(names.state, names.stateHelp, s.state, labels);
    if (s.fDiscrete)
        families->Add("ipmi_sensor_asserted_states",
                      "The discrete states a sensor asserts, bit n for state n (NaN when it gave no reading).",
                      s.assertedStates, labels);
}

class IpmiCollector : public Collector {
public:
    bool Update(ScrapeContext& ctx) override {
        const IpmiInfoType* info = ctx.ControllerInfo();
        if (info == nullptr) return false;
        bmcclient::WalkPolicy policy;
        policy.fSkipFailedControllers = true;
        Sink sink(this, &ctx.families(), &ctx.exclusions());
        ctx.source().WalkSensors(info->nPackages, policy, &sink);
        if (ctx.source().BmcFailed()) ctx.BmcFailed();
        return !ctx.source().BmcFailed();
    }

private:
    class Sink : public bmcclient::WalkVisitor {
    public:
        Sink(IpmiCollector* owner, Families* families, const SensorExclusions* exclusions)
            : owner_(owner), families_(families), exclusions_(exclusions) {}
        bool OnSensor(const bmcclient::SensorAnswer& a) override {
            SensorSeries series;
            bool fMapped;
            {
                std::lock_guard<std::mutex> lock(owner_->mapperLock_);
                fMapped = owner_->mapper_.Map(a, &series);
            }
            if (!fMapped || exclusions_->Excludes(a.record.recordId, series.name)) return true;
            // Some BMCs list a sensor in two records: one series, not two
            // that the exposition would reject as one.
            if (seen_.insert(series.controller + '\n' + series.id + '\n' + series.name).second)
                AddSensor(families_, series);
            return true;
        }

    private:
        IpmiCollector* owner_;
        Families* families_;
        const SensorExclusions* exclusions_;
        std::set<std::string> seen_;
    };

    // FreeIPMI's interpretation context is not thread-safe.
    std::mutex mapperLock_;
    SensorMapper mapper_;
};

[[maybe_unused]] const bool kRegistered = RegisterCollector("ipmi", true, Make<IpmiCollector>);

}  // namespace

}  // namespace bmcexport
