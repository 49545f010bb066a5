// The "bmc-watchdog" collector: one Get Watchdog Timer of the BMC, in
// ipmi_exporter's bmc-watchdog collector's names, labels and values (its
// label texts are those of FreeIPMI's bmc-watchdog tool, whose output
// ipmi_exporter reads). Off by default, as there.

#include "bmcformat.h"
#include "collector.h"

namespace bmcexport {

namespace {

// One series per code of the range, each labelled with its name (the
// client kit's, FreeIPMI's words), 1 for the code the BMC gives. A reserved
// code names none of them: every series 0.
void AddStateSet(Families* f, const char* name, const char* help, const char* label, bmcclient::CodeRange codes,
                 const char* (*text)(Byte), Byte bActive) {
    for (unsigned code = codes.bFirst; code <= codes.bLast; ++code)
        f->Add(name, help, code == bActive ? 1 : 0, {{label, text(static_cast<Byte>(code))}});
}

class WatchdogCollector : public Collector {
public:
    bool Update(ScrapeContext& ctx) override {
        if (ctx.IsBmcFailed()) return false;
        const auto a = bmcclient::Ask<WatchdogTimerStruct>(ctx.source(), 0);
        const Verdict v = Judge(ctx, a);
        // A BMC without the command fails this collector alone, as
        // ipmi_exporter's tool then fails.
        if (v != Verdict::kOk) return false;
        const WatchdogTimerStruct& w = a.value;
        Families& f = ctx.families();
        f.Add("ipmi_bmc_watchdog_timer_state", "Watchdog timer running (1: running, 0: stopped)",
              w.fRunning != 0 ? 1 : 0, {});
        AddStateSet(&f, "ipmi_bmc_watchdog_timer_use_state", "Watchdog timer use (1: active, 0: inactive)", "name",
                    bmcclient::kWatchdogUses, bmcclient::WatchdogUseText, w.bTimerUse);
        f.Add("ipmi_bmc_watchdog_logging_state",
              "Watchdog log flag (1: Enabled, 0: Disabled / note: reverse of freeipmi)", w.fLogging != 0 ? 1 : 0, {});
        AddStateSet(&f, "ipmi_bmc_watchdog_timeout_action_state", "Watchdog timeout action (1: active, 0: inactive)",
                    "action", bmcclient::kWatchdogActions, bmcclient::WatchdogActionText, w.bTimeoutAction);
        AddStateSet(&f, "ipmi_bmc_watchdog_pretimeout_interrupt_state",
                    "Watchdog pre-timeout interrupt (1: active, 0: inactive)", "interrupt",
                    bmcclient::kWatchdogPreTimeouts, bmcclient::WatchdogPreTimeoutText, w.bPreTimeoutInterrupt);
        f.Add("ipmi_bmc_watchdog_pretimeout_interval_seconds", "Watchdog pre-timeout interval in seconds",
              w.bPreTimeoutIntervalSec, {});
        f.Add("ipmi_bmc_watchdog_initial_countdown_seconds", "Watchdog initial countdown in seconds",
              w.wInitialCountdown / 10.0, {});
        f.Add("ipmi_bmc_watchdog_current_countdown_seconds", "Watchdog current countdown in seconds",
              w.wPresentCountdown / 10.0, {});
        return true;
    }
};

[[maybe_unused]] const bool kRegistered = RegisterCollector("bmc-watchdog", false, Make<WatchdogCollector>);

}  // namespace

}  // namespace bmcexport
