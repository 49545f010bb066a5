#include "selreader.h"

#include <chrono>
#include <cstring>

#include <freeipmi/freeipmi.h>

#include "bmcsel.h"
#include "wirebytes.h"

namespace bmcexport {

namespace {

// Times up to this count seconds from the BMC's start.
constexpr std::uint32_t kLastRelativeTime = 0x20000000;
constexpr std::uint32_t kNever = 0xFFFFFFFF;

constexpr std::uint8_t kRecordTypeSystemEvent = 0x02;
constexpr std::size_t kRecordSize = sizeof(SelEntryStruct::abRecord);

// More than a log can hold: ends a walk of a BMC whose next IDs go round.
constexpr std::uint32_t kMaxWalk = 0x10000;

bool Gone(const bmcclient::ControllerAnswer<SelEntryStruct>& a) {
    return a.outcome == bmcclient::Outcome::kAnswered &&
           a.status == (SYSMGMT_ERR_COMPLETION_BASE | IPMI_COMP_CODE_REQUESTED_SENSOR_DATA_OR_RECORD_NOT_PRESENT);
}

}  // namespace

const char* const kSelStateNames[kSelStates] = {"Nominal", "Warning", "Critical", "N/A"};

bool IsCalendarTime(std::uint32_t dwTime) { return dwTime > kLastRelativeTime && dwTime != kNever; }

struct SelReader::Ctx {
    ipmi_interpret_ctx_t interpret = nullptr;
};

SelReader::SelReader() : ctx_(new Ctx) {
    ctx_->interpret = ipmi_interpret_ctx_create();
    // The host's rules file where there is one, as ipmi-sel reads it; the
    // library's own rules otherwise.
    if (ctx_->interpret != nullptr) ipmi_interpret_load_sel_config(ctx_->interpret, nullptr);
}

SelReader::~SelReader() {
    if (ctx_->interpret != nullptr) ipmi_interpret_ctx_destroy(ctx_->interpret);
    delete ctx_;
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

void SelReader::Reset(const SelInfoStruct& info) {
    fBaseline_ = true;
    dwErase_ = info.dwLastErase;
    dwAddition_ = 0;
    fComplete_ = false;
    fCursor_ = false;
    wCursor_ = 0;
    wNext_ = SYSMGMT_SEL_FIRST_ENTRY;
    tally_ = SelTally{};
}

void SelReader::Count(const std::uint8_t* pbRecord) {
    const SelState state = Interpret(pbRecord);
    ++tally_.counts[state];
    ++tally_.nEntries;
    std::uint32_t dwTime = 0;
    if (bmcclient::SelTimestamp(pbRecord, &dwTime) && IsCalendarTime(dwTime) && dwTime > tally_.latest[state])
        tally_.latest[state] = dwTime;
}

bool SelReader::Walk(ScrapeContext& ctx, std::uint16_t wNext, bool* pfGone) {
    *pfGone = false;
    for (std::uint32_t n = 0; wNext != SYSMGMT_SEL_LAST_ENTRY && n < kMaxWalk; ++n) {
        const auto a = bmcclient::Ask<SelEntryStruct>(&ctx.dialog(), ctx.link(0), 0, wNext);
        if (!a.Ok()) {
            wNext_ = wNext;
            *pfGone = Gone(a);
            if (!*pfGone) Judge(ctx, a);
            return false;
        }
        Count(a.value.abRecord);
        fCursor_ = true;
        wCursor_ = LoadLe16(a.value.abRecord);
        wNext = a.value.wNextRecordId;
    }
    return true;
}

bool SelReader::Update(ScrapeContext& ctx, const SelInfoStruct& info, SelTally* pTally) {
    std::unique_lock<std::timed_mutex> hold(lock_, std::defer_lock);
    if (!hold.try_lock_for(std::chrono::milliseconds(ctx.dialog().LeftMs()))) return false;

    if (!fBaseline_ || info.dwLastErase != dwErase_ || info.wEntries < tally_.nEntries) Reset(info);
    if (fComplete_ && info.wEntries == tally_.nEntries && info.dwLastAddition == dwAddition_) {
        *pTally = tally_;
        return true;
    }
    // Once, where the walk finds its place gone (the log cleared after its
    // info was asked, the last entry deleted): from the first entry again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::uint16_t wFrom = wNext_;
        bool fGone = false;
        if (info.wEntries == 0 && !fCursor_) {
            wFrom = SYSMGMT_SEL_LAST_ENTRY;
        } else if (fComplete_ && fCursor_) {
            // Where the last entry counted points now.
            const auto a = bmcclient::Ask<SelEntryStruct>(&ctx.dialog(), ctx.link(0), 0, wCursor_);
            if (!a.Ok()) {
                fGone = Gone(a);
                if (!fGone) {
                    Judge(ctx, a);
                    return false;
                }
            }
            wFrom = a.value.wNextRecordId;
        }
        if (!fGone) {
            fComplete_ = false;
            if (Walk(ctx, wFrom, &fGone)) {
                fComplete_ = true;
                dwAddition_ = info.dwLastAddition;
                *pTally = tally_;
                return true;
            }
        }
        if (!fGone) return false;
        Reset(info);
    }
    return false;
}

}  // namespace bmcexport
