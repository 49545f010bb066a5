#include "selreader.h"

#include <cctype>
#include <chrono>
#include <mutex>

#include <freeipmi/freeipmi.h>

#include "bmcsel.h"
#include "logger.h"

namespace bmcexport {

namespace {

constexpr std::uint8_t kRecordTypeSystemEvent = 0x02;
constexpr std::size_t kRecordSize = sizeof(SelEntryStruct::abRecord);

// Logs, once a process, why the rules count nothing.
void ReportNoTexts(const std::string& why) {
    static std::once_flag once;
    std::call_once(once, [&] {
        ProcessLog().Error("the sel-events rules need FreeIPMI's event texts, which could not be loaded: " + why +
                           "; the collector fails until they can (libfreeipmi17)");
    });
}

// Two decimal digits at text[at], or -1.
int TwoDigits(const std::string& text, std::size_t at) {
    if (at + 2 > text.size() || !std::isdigit(static_cast<unsigned char>(text[at])) ||
        !std::isdigit(static_cast<unsigned char>(text[at + 1])))
        return -1;
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

bool IsLeapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to the date of the proleptic Gregorian calendar, in
// 64 bits: a 32-bit time_t (i386) ends in 2038, a log's times in 2106.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

const char* const kSelStateNames[kSelStates] = {"Nominal", "Warning", "Critical", "N/A"};

std::int64_t SelDateSeconds(const std::string& date, const std::string& time) {
    static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // "Nov-14-2023" and "22:13:20": as Go's parse of that layout takes
    // them, the month's name in any case, and nothing more.
    if (date.size() != 11 || date[3] != '-' || date[6] != '-' || time.size() != 8 || time[2] != ':' || time[5] != ':')
        return 0;
    unsigned month = 0;
    for (unsigned m = 0; m < 12 && month == 0; ++m) {
        bool fSame = true;
        for (std::size_t i = 0; i < 3; ++i)
            fSame = fSame && std::tolower(static_cast<unsigned char>(date[i])) == kMonths[m][i];
        if (fSame) month = m + 1;
    }
    const int day = TwoDigits(date, 4), century = TwoDigits(date, 7), years = TwoDigits(date, 9);
    const int hour = TwoDigits(time, 0), minute = TwoDigits(time, 3), second = TwoDigits(time, 6);
    if (month == 0 || day < 1 || century < 0 || years < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59)
        return 0;
    const std::int64_t year = century * 100 + years;
    const unsigned days = kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
    if (static_cast<unsigned>(day) > days) return 0;
    return DaysFromCivil(year, month, static_cast<unsigned>(day)) * 86400 + hour * 3600 + minute * 60 + second;
}

struct SelReader::Ctx {
    ipmi_interpret_ctx_t interpret = nullptr;
};

SelReader::SelReader(SelEventRules rules) : rules_(std::move(rules)), ctx_(std::make_unique<Ctx>()) {
    ctx_->interpret = ipmi_interpret_ctx_create();
    // The host's rules file where there is one, as ipmi-sel reads it; the
    // library's own rules otherwise.
    if (ctx_->interpret != nullptr) ipmi_interpret_load_sel_config(ctx_->interpret, nullptr);
    tally_.rules.resize(rules_.size());
}

SelReader::~SelReader() {
    if (ctx_->interpret != nullptr) ipmi_interpret_ctx_destroy(ctx_->interpret);
}

SelState SelReader::Interpret(const std::uint8_t* pbRecord) {
    // ipmi-sel names a state for system event records alone.
    if (ctx_->interpret == nullptr || pbRecord[2] != kRecordTypeSystemEvent) return kSelUnknown;
    unsigned int state = IPMI_INTERPRET_STATE_UNKNOWN;
    if (ipmi_interpret_sel(ctx_->interpret, pbRecord, kRecordSize, &state) < 0) return kSelUnknown;
    switch (state) {
    case IPMI_INTERPRET_STATE_NOMINAL: return kSelNominal;
    case IPMI_INTERPRET_STATE_WARNING: return kSelWarning;
    case IPMI_INTERPRET_STATE_CRITICAL: return kSelCritical;
    default: return kSelUnknown;
    }
}

void SelReader::OnReset() {
    tally_ = SelTally{};
    tally_.rules.resize(rules_.size());
    // Records and firmware may have changed with the log: asked again.
    fGathered_ = false;
}

void SelReader::UseOemData(const bmcclient::SelOemData* pOem) {
    if (ctx_->interpret != nullptr) {
        if (pOem != nullptr) {
            ipmi_interpret_ctx_set_manufacturer_id(ctx_->interpret, pOem->dwManufacturerId);
            ipmi_interpret_ctx_set_product_id(ctx_->interpret, pOem->wProductId);
        }
        ipmi_interpret_ctx_set_flags(
            ctx_->interpret, pOem != nullptr ? IPMI_INTERPRET_FLAGS_INTERPRET_OEM_DATA : IPMI_INTERPRET_FLAGS_DEFAULT);
    }
    // Refused, the texts stay FreeIPMI's words without the maker's.
    if (formatter_ != nullptr) formatter_->SetOemData(pOem);
}

bool SelReader::Gather() {
    ScrapeContext& ctx = *scrape_;
    if (!rules_.empty()) {
        if (formatter_ == nullptr) formatter_ = std::make_unique<bmcclient::SelFormatter>();
        if (!formatter_->Loaded()) {
            ReportNoTexts(formatter_->Error());
            return false;
        }
    }
    const auto& device = ctx.DeviceInfo();
    bmcclient::SelOemData oem;
    if (device.Ok()) {
        oem.dwManufacturerId = device.value.dwManufacturerId;
        oem.wProductId = device.value.wProductId;
        oem.bIpmiVersionMajor = device.value.bIpmiVersionMajor;
        oem.bIpmiVersionMinor = device.value.bIpmiVersionMinor;
    } else if (device.outcome != bmcclient::Outcome::kAnswered || bmcclient::ControllerFailed(device.status)) {
        Judge(ctx, device);
        return false;
    }
    // A BMC that refuses the command, or a service too old to ask it: its
    // entries judged without their maker's rules.
    UseOemData(device.Ok() ? &oem : nullptr);
    if (!rules_.empty()) {
        const IpmiInfoType* info = ctx.ControllerInfo();
        if (info == nullptr) return false;
        bmcclient::SensorNames names;
        ErrorType status = 0;
        // A record that cannot be had leaves its sensor unnamed, as in ipmi-sel.
        if (ctx.source().CollectSensorNames(info->nPackages, &names, &status) != bmcclient::Outcome::kAnswered)
            return false;
        names_ = std::move(names);
    }
    fGathered_ = true;
    return true;
}

void SelReader::CountRules(const bmcclient::SelRecord& entry) {
    bmcclient::SelText text;
    // An entry FreeIPMI cannot put in words matches no rule.
    if (!formatter_->Format(entry, names_, &text)) return;
    const std::int64_t seconds = SelDateSeconds(text.date, text.time);
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        if (!rules_[i].Matches(text.event)) continue;
        SelRuleTally& t = tally_.rules[i];
        ++t.count;
        if (seconds > t.latest) t.latest = seconds;
    }
}

bool SelReader::OnEntry(const bmcclient::SelRecord& entry) {
    if (!fGathered_ && !Gather()) return false;
    ++tally_.counts[Interpret(entry.abRecord)];
    ++tally_.nEntries;
    if (!rules_.empty()) CountRules(entry);
    return true;
}

bool SelReader::Update(ScrapeContext& ctx, const SelInfoStruct& info, SelTally* pTally) {
    const Turn::Hold hold(turn_, std::chrono::steady_clock::now() + std::chrono::milliseconds(ctx.source().LeftMs()));
    if (!hold) return false;
    scrape_ = &ctx;
    const bmcclient::SelCursor::Result r = bmcclient::UpdateSel(ctx.source(), &cursor_, 0, info, this);
    scrape_ = nullptr;
    if (r.fFailed) Judge(ctx, r.failure);
    if (!r.fComplete) return false;
    *pTally = tally_;
    return true;
}

}  // namespace bmcexport
