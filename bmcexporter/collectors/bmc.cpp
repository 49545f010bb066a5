// The "bmc" collector: what the BMC tells of itself, as ipmi_exporter's
// collector of that name gives it (from FreeIPMI's bmc-info).
#include <freeipmi/freeipmi.h>

#include "bmcformat.h"
#include "collector.h"

namespace bmcexport {

std::string ManufacturerText(std::uint32_t dwManufacturerId) {
    // bmc-info names an enterprise that FreeIPMI's IANA table knows, and
    // gives the bare number otherwise; dashboards match either form.
    std::string number = std::to_string(dwManufacturerId);
    if (IPMI_IANA_ENTERPRISE_ID_VALID(dwManufacturerId) && ipmi_iana_enterprise_numbers[dwManufacturerId] != nullptr)
        return std::string(ipmi_iana_enterprise_numbers[dwManufacturerId]) + " (" + number + ")";
    return number;
}

namespace {

class BmcCollector : public Collector {
public:
    bool Update(ScrapeContext& ctx) override {
        const IpmiInfoType* info = ctx.ControllerInfo();
        if (info == nullptr || ctx.IsBmcFailed()) return false;
        std::string firmware = bmcclient::FirmwareRevision(info->bFWRev1, info->bFWRev2);
        std::string manufacturer;
        const auto& device = ctx.DeviceInfo();
        if (device.Ok()) {
            firmware = bmcclient::FirmwareRevision(device.value.bFirmwareMajor, device.value.bFirmwareMinor);
            manufacturer = ManufacturerText(device.value.dwManufacturerId);
        } else {
            // A service too old to ask the controller (status 0, no answer),
            // or a BMC without the command, still has the revision of its
            // inventory; anything else is a failure of this part.
            const bool fOlderService = device.outcome == bmcclient::Outcome::kAnswered && device.status == 0;
            if (!fOlderService && Judge(ctx, device) != Verdict::kNotSupported) return false;
        }
        // The system firmware version is not the BMC's to give.
        ctx.families().Add(
            "ipmi_bmc_info", "Constant metric with value '1' providing details about the BMC.", 1,
            {{"firmware_revision", firmware}, {"manufacturer_id", manufacturer}, {"system_firmware_version", "N/A"}});
        return true;
    }
};

[[maybe_unused]] const bool kRegistered = RegisterCollector("bmc", true, Make<BmcCollector>);

}  // namespace

}  // namespace bmcexport
