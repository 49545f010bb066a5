// The "sel" collector: the event log's size from one Get SEL Info, which
// the "sel-events" collector shares when both run. ipmi_exporter's names, help
// texts and values, and the time of the last addition beside them.
#include "collector.h"
#include "selreader.h"

namespace bmcexport {

namespace {

class SelCollector : public Collector {
public:
    bool Update(ScrapeContext& ctx) override {
        if (ctx.IsBmcFailed()) return false;
        const auto& a = ctx.SelInfo();
        const Verdict v = Judge(ctx, a);
        // A BMC without the command fails this collector alone, as
        // ipmi_exporter's tool then fails.
        if (v != Verdict::kOk) return false;
        Families& f = ctx.families();
        f.Add("ipmi_sel_logs_count", "Current number of log entries in the SEL.", a.value.wEntries, {});
        f.Add("ipmi_sel_free_space_bytes", "Current free space remaining for new SEL entries.", a.value.wFreeBytes, {});
        // A BMC that never added an entry says so with a time that is none.
        if (a.value.dwLastAddition != 0 && a.value.dwLastAddition != 0xFFFFFFFF)
            f.Add("ipmi_sel_last_addition_timestamp_seconds",
                  "When the last entry was added to the SEL, in seconds since 1970 (values below 536870912 "
                  "count seconds since the BMC started).",
                  a.value.dwLastAddition, {});
        return true;
    }
};

[[maybe_unused]] const bool kRegistered = RegisterCollector("sel", true, Make<SelCollector>);

}  // namespace

}  // namespace bmcexport
