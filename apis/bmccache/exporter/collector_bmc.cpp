// The "bmc" collector: what the service tells of the BMC, as the field's
// exporter's collector of that name gives it.
#include "bmcformat.h"
#include "collector.h"

namespace bmcexport {

namespace {

class BmcCollector : public Collector {
public:
    bool Update(ScrapeContext& ctx) override {
        const IpmiInfoType* info = ctx.ControllerInfo();
        if (info == nullptr) return false;
        // The service does not tell the manufacturer; the system firmware
        // version is not the BMC's to give.
        ctx.families().Add("ipmi_bmc_info", "Constant metric with value '1' providing details about the BMC.", 1,
                           {{"firmware_revision", bmcclient::FirmwareRevision(info->bFWRev1, info->bFWRev2)},
                            {"manufacturer_id", ""},
                            {"system_firmware_version", "N/A"}});
        return true;
    }
};

[[maybe_unused]] const bool kRegistered = RegisterCollector("bmc", true, Make<BmcCollector>);

}  // namespace

}  // namespace bmcexport
