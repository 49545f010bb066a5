#include "selreader.h"

#include <chrono>
#include <cstring>

#include <freeipmi/freeipmi.h>

#include "bmcsel.h"

namespace bmcexport {

namespace {

// Times up to this count seconds from the BMC's start.
constexpr std::uint32_t kLastRelativeTime = 0x20000000;
constexpr std::uint32_t kNever = 0xFFFFFFFF;

constexpr std::uint8_t kRecordTypeSystemEvent = 0x02;
constexpr std::size_t kRecordSize = sizeof(SelEntryStruct::abRecord);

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

void SelReader::OnEntry(const bmcclient::SelRecord& entry) {
    const SelState state = Interpret(entry.abRecord);
    ++tally_.counts[state];
    ++tally_.nEntries;
    std::uint32_t dwTime = 0;
    if (entry.Timestamp(&dwTime) && IsCalendarTime(dwTime) && dwTime > tally_.latest[state])
        tally_.latest[state] = dwTime;
}

bool SelReader::Update(ScrapeContext& ctx, const SelInfoStruct& info, SelTally* pTally) {
    const Turn::Hold hold(turn_, std::chrono::steady_clock::now() + std::chrono::milliseconds(ctx.source().LeftMs()));
    if (!hold) return false;
    const bmcclient::SelCursor::Result r = bmcclient::UpdateSel(ctx.source(), &cursor_, 0, info, this);
    if (r.fFailed) Judge(ctx, r.failure);
    if (!r.fComplete) return false;
    *pTally = tally_;
    return true;
}

}  // namespace bmcexport
