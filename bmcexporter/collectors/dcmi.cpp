// The "dcmi" collector: one DCMI Get Power Reading of the BMC.
//
// ipmi_exporter's rule: a BMC that refuses DCMI (or lacks it) fails the
// collector, ipmi_up 0; one that answers but is not measuring power is up
// and gives no power series. The current power keeps ipmi_exporter's name,
// help text and value; the statistics beside it, their period and whether
// measurement is active are series of their own.
#include "collector.h"

namespace bmcexport {

namespace {

class DcmiCollector : public Collector {
public:
    bool Update(ScrapeContext& ctx) override {
        if (ctx.IsBmcFailed()) return false;
        const auto a = bmcclient::Ask<PowerReadingStruct>(ctx.source(), 0);
        if (Judge(ctx, a) != Verdict::kOk) return false;
        const PowerReadingStruct& r = a.value;
        Families& f = ctx.families();
        f.Add("ipmi_dcmi_power_measurement_active",
              "Whether the BMC is measuring power (1=true, 0=false: the readings then carry no meaning).",
              r.fMeasurementActive != 0 ? 1 : 0, {});
        if (r.fMeasurementActive == 0) return true;
        f.Add("ipmi_dcmi_power_consumption_watts", "Current power consumption in Watts.", r.wCurrentWatts, {});
        f.Add("ipmi_dcmi_power_consumption_minimum_watts",
              "Lowest power consumption in Watts over the statistics period.", r.wMinimumWatts, {});
        f.Add("ipmi_dcmi_power_consumption_maximum_watts",
              "Highest power consumption in Watts over the statistics period.", r.wMaximumWatts, {});
        f.Add("ipmi_dcmi_power_consumption_average_watts",
              "Average power consumption in Watts over the statistics period.", r.wAverageWatts, {});
        f.Add("ipmi_dcmi_power_statistics_period_seconds",
              "The period that the minimum, maximum and average power cover, in seconds.", r.dwPeriodMs / 1000.0, {});
        return true;
    }
};

[[maybe_unused]] const bool kRegistered = RegisterCollector("dcmi", true, Make<DcmiCollector>);

}  // namespace

}  // namespace bmcexport
