// The "sel-events" collector, as ipmi_exporter's collector of that name
// gives it: the event log's entries counted by the state that FreeIPMI's
// rules give each, for the states some entry has, and by the rules of the
// module's sel_events (or --collector.sel-events.rules), each rule's count
// and latest time whether or not an entry matched it. Read incrementally
// (selreader.h): a scrape of a log that has not changed costs its one Get
// SEL Info.
#include "collector.h"
#include "selreader.h"

namespace bmcexport {

namespace {

class SelEventsCollector : public Collector {
public:
    explicit SelEventsCollector(const CollectorOptions& options)
        : rules_(options.selEvents), reader_(options.selEvents) {}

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
        // ipmi_exporter counts the states that its lines show: a state no
        // entry has is no series.
        for (std::size_t s = 0; s < kSelStates; ++s)
            if (tally.counts[s] != 0)
                f.Add("ipmi_sel_events_count_by_state", "Current number of log entries in the SEL by state.",
                      tally.counts[s], {{"state", kSelStateNames[s]}});
        for (std::size_t i = 0; i < rules_.size(); ++i) {
            f.Add("ipmi_sel_events_count_by_name", "Current number of custom log entries in the SEL by name.",
                  tally.rules[i].count, {{"name", rules_[i].name}});
            f.Add("ipmi_sel_events_latest_timestamp", "Latest timestamp of custom log entries in the SEL by name.",
                  static_cast<double>(tally.rules[i].latest), {{"name", rules_[i].name}});
        }
        return true;
    }

private:
    const SelEventRules rules_;
    SelReader reader_;
};

[[maybe_unused]] const bool kRegistered = RegisterCollector("sel-events", false, Make<SelEventsCollector>);

}  // namespace

}  // namespace bmcexport
