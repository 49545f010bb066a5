// The "sel-events" collector: the event log's entries counted by the state
// that FreeIPMI's rules give each (selreader.h), read incrementally: a scrape
// of a log that has not changed costs its one Get SEL Info. ipmi_exporter's
// collector of that name counts by state too; it also counts the entries that
// match rules of its configuration file, which this exporter does not have,
// so the latest timestamp here is by state as well.
#include "collector.h"
#include "selreader.h"

namespace bmcexport {

namespace {

class SelEventsCollector : public Collector {
public:
    bool Update(ScrapeContext& ctx) override {
        if (ctx.IsBmcFailed()) return false;
        const auto& a = ctx.SelInfo();
        const Verdict v = Judge(ctx, a);
        // A BMC without the command fails this collector alone, as
        // ipmi_exporter's tool then fails.
        if (v != Verdict::kOk) return false;
        SelTally tally;
        if (!reader_.Update(ctx, a.value, &tally)) return false;
        Families& f = ctx.families();
        for (std::size_t s = 0; s < kSelStates; ++s)
            f.Add("ipmi_sel_events_count_by_state", "Current number of log entries in the SEL by state.",
                  tally.counts[s], {{"state", kSelStateNames[s]}});
        for (std::size_t s = 0; s < kSelStates; ++s)
            if (tally.latest[s] != 0)
                f.Add("ipmi_sel_events_latest_timestamp",
                      "Latest timestamp of log entries in the SEL by state, in seconds since 1970.", tally.latest[s],
                      {{"state", kSelStateNames[s]}});
        return true;
    }

private:
    SelReader reader_;
};

[[maybe_unused]] const bool kRegistered = RegisterCollector("sel-events", false, Make<SelEventsCollector>);

}  // namespace

}  // namespace bmcexport
