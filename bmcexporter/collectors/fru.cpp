// The "fru" collector (off by default): ipmi_fru_info 1 per FRU device of
// every package, its inventory fields as labels, decoded by FreeIPMI's FRU
// parser through the client kit. A device whose data is bad keeps its
// series, with the fault named in its "fault" label and no field of the
// bad area.
#include <chrono>
#include <cstdio>
#include <mutex>

#include "bmcfru.h"
#include "collector.h"

namespace bmcexport {

namespace {

using Labels = std::vector<prometheus::ClientMetric::Label>;

// The first of the texts that is not empty: the product area names the
// product as sold, the board area the board inside it.
const std::string& First(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

std::string Joined(const bmcclient::FruInventory& inv) {
    std::string out;
    for (const auto* custom : {&inv.chassis.custom, &inv.board.custom, &inv.product.custom})
        for (const std::string& s : *custom) out += (out.empty() ? "" : "; ") + s;
    return out;
}

// The labels of one device.
Labels LabelsOf(const bmcclient::FruDevice& d, const bmcclient::FruInventory& inv) {
    char controller[8];
    std::snprintf(controller, sizeof(controller), "0x%02x", d.info.bAddress);
    const auto& b = inv.board;
    const auto& p = inv.product;
    return {
        {"controller", controller},
        {"id", std::to_string(d.info.bDeviceId)},
        {"name", d.name},
        {"manufacturer", First(p.manufacturer, b.manufacturer)},
        {"product", First(p.name, b.productName)},
        {"part_number", First(p.partNumber, b.partNumber)},
        {"serial", First(p.serialNumber, b.serialNumber)},
        {"asset_tag", p.assetTag},
        {"version", p.version},
        {"board_manufacturer", b.manufacturer},
        {"board_product", b.productName},
        {"board_serial", b.serialNumber},
        {"board_part_number", b.partNumber},
        {"manufacturing_date", b.fPresent ? b.mfgDate : ""},
        {"chassis_type", inv.chassis.type},
        {"chassis_part_number", inv.chassis.partNumber},
        {"chassis_serial", inv.chassis.serialNumber},
        {"custom", Joined(inv)},
        {"fault", bmcclient::FruFaultName(inv.fault)},
    };
}

class FruCollector : public Collector {
public:
    explicit FruCollector(const CollectorOptions& options)
        : refresh_(options.fruRefreshMs),
          clock_(options.clock ? options.clock : [] { return std::chrono::steady_clock::now(); }) {}

    bool Update(ScrapeContext& ctx) override {
        const auto now = clock_();
        std::unique_lock<std::mutex> lock(mutex_);
        const bool fDue = !fRead_ || now - readAt_ >= refresh_;
        // One scrape reads at a time; the others meanwhile answer from the
        // last read, or fail if there is none yet.
        if (fDue && !fReading_) {
            fReading_ = true;
            lock.unlock();
            std::vector<Labels> rows;
            const bool fOk = Read(ctx, &rows);
            lock.lock();
            fReading_ = false;
            if (fOk) {
                rows_ = std::move(rows);
                fRead_ = true;
                readAt_ = now;
            } else if (!fRead_) {
                return false;
            }
        }
        if (!fRead_) return false;
        for (const Labels& labels : rows_)
            ctx.families().Add("ipmi_fru_info",
                               "Constant metric with value '1' providing the inventory of a FRU device.", 1, labels);
        return true;
    }

private:
    bool Read(ScrapeContext& ctx, std::vector<Labels>* rows) {
        const IpmiInfoType* info = ctx.ControllerInfo();
        if (info == nullptr || ctx.IsBmcFailed()) return false;
        std::vector<bmcclient::FruDevice> devices;
        bmcclient::FruPackageFailure failure;
        if (ctx.source().ReadFruDevices(info->nPackages, &devices, &failure) != bmcclient::Outcome::kAnswered ||
            failure.status != 0)
            return false;
        if (!decoder_) decoder_ = std::make_unique<bmcclient::FruDecoder>();
        if (!decoder_->Loaded()) return false;
        for (const bmcclient::FruDevice& d : devices) {
            if (!d.fServed) {
                ReportUnserved(OP_GET_FRU_INFO);
                return false;
            }
            bmcclient::FruInventory inv;
            decoder_->Decode(d, &inv);
            rows->push_back(LabelsOf(d, inv));
        }
        return true;
    }

    const std::chrono::milliseconds refresh_;
    const bmcclient::SteadyClock clock_;
    std::mutex mutex_;
    bool fRead_ = false;
    bool fReading_ = false;
    std::chrono::steady_clock::time_point readAt_{};
    std::vector<Labels> rows_;
    std::unique_ptr<bmcclient::FruDecoder> decoder_;  // only the reading scrape uses it
};

[[maybe_unused]] const bool kRegistered = RegisterCollector("fru", false, Make<FruCollector>);

}  // namespace

}  // namespace bmcexport
