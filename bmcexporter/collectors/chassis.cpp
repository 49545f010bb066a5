// The "chassis" collector: one Get Chassis Status of the BMC.
//
// The power state and the drive and cooling faults keep ipmi_exporter's names,
// help texts and values; note ipmi_exporter's polarity of the two faults, 1 for
// no fault. The other faults and the last power event, which ipmi_exporter
// leaves out, are series of their own with 1 for true.
#include "collector.h"

namespace bmcexport {

namespace {

struct Flag {
    const char* name;
    const char* help;
    std::uint8_t ChassisStatusStruct::*field;
};

const Flag kFlags[] = {
    {"ipmi_chassis_power_overload_state", "Whether power was shut down by an overload (1=true, 0=false).",
     &ChassisStatusStruct::fPowerOverload},
    {"ipmi_chassis_power_interlock_state", "Whether a power interlock is active (1=true, 0=false).",
     &ChassisStatusStruct::fInterlock},
    {"ipmi_chassis_power_fault_state", "Whether the main power subsystem has a fault (1=true, 0=false).",
     &ChassisStatusStruct::fPowerFault},
    {"ipmi_chassis_power_control_fault_state",
     "Whether the BMC failed to change the power state it was asked to (1=true, 0=false).",
     &ChassisStatusStruct::fPowerControlFault},
    {"ipmi_chassis_intrusion_state", "Whether a chassis intrusion is active (1=true, 0=false).",
     &ChassisStatusStruct::fIntrusion},
    {"ipmi_chassis_front_panel_lockout_state", "Whether the front panel is locked out (1=true, 0=false).",
     &ChassisStatusStruct::fFrontPanelLockout},
};

struct PowerEvent {
    const char* label;
    std::uint8_t bit;
};

const PowerEvent kPowerEvents[] = {
    {"ac_failed", SYSMGMT_POWER_EVENT_AC_FAILED},   {"overload", SYSMGMT_POWER_EVENT_OVERLOAD},
    {"interlock", SYSMGMT_POWER_EVENT_INTERLOCK},   {"power_fault", SYSMGMT_POWER_EVENT_FAULT},
    {"ipmi_power_on", SYSMGMT_POWER_EVENT_IPMI_ON},
};

class ChassisCollector : public Collector {
public:
    bool Update(ScrapeContext& ctx) override {
        if (ctx.IsBmcFailed()) return false;
        const auto a = bmcclient::Ask<ChassisStatusStruct>(ctx.source(), 0);
        const Verdict v = Judge(ctx, a);
        // A BMC without the command fails this collector alone, as
        // ipmi_exporter's tool then fails.
        if (v != Verdict::kOk) return false;
        const ChassisStatusStruct& s = a.value;
        Families& f = ctx.families();
        f.Add("ipmi_chassis_power_state", "Current power state (1=on, 0=off).", s.fPowerOn != 0 ? 1 : 0, {});
        f.Add("ipmi_chassis_drive_fault_state", "Current drive fault state (1=false, 0=true).",
              s.fDriveFault != 0 ? 0 : 1, {});
        f.Add("ipmi_chassis_cooling_fault_state", "Current Cooling/fan fault state (1=false, 0=true).",
              s.fCoolingFault != 0 ? 0 : 1, {});
        for (const Flag& flag : kFlags) f.Add(flag.name, flag.help, s.*flag.field != 0 ? 1 : 0, {});
        for (const PowerEvent& e : kPowerEvents)
            f.Add("ipmi_chassis_last_power_event_state",
                  "What the BMC says caused the last power change, one series per cause (1=true, 0=false).",
                  (s.bLastPowerEvent & e.bit) != 0 ? 1 : 0, {{"event", e.label}});
        return true;
    }
};

[[maybe_unused]] const bool kRegistered = RegisterCollector("chassis", true, Make<ChassisCollector>);

}  // namespace

}  // namespace bmcexport
