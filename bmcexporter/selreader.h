// selreader: the BMC's event log, read incrementally across scrapes.
//
//   SelReader reader;                                  // one per Scraper
//   SelTally tally;
//   if (reader.Update(ctx, ctx.SelInfo().value, &tally)) ... tally.counts
//
// The reader keeps, between scrapes, a tally of the entries it has read (how
// many of each state, the latest time of each) and where it stopped, in a
// bmcclient::SelCursor (bmcsel.h says which entries each Update asks). It
// keeps no entry itself, so its memory does not grow with the log. A walk
// cut short (the scrape's bound, a reservation cancelled, the BMC gone)
// keeps what it counted and goes on from there at the next Update.
//
// Each entry's state is FreeIPMI's interpretation of its record bytes (the
// rules that FreeIPMI's ipmi-sel names an event's state by), Nominal,
// Warning, Critical, or N/A where the rules name none.
//
// Thread-safe: scrapes that run at once take turns, each waiting at most as
// long as its own scrape has left.
#ifndef VANTIX_BMCCACHE_EXPORTER_SELREADER_H
#define VANTIX_BMCCACHE_EXPORTER_SELREADER_H

#include <array>
#include <cstdint>

#include "bmcsel.h"
#include "collector.h"
#include "turn.h"

namespace bmcexport {

enum SelState : std::size_t { kSelNominal, kSelWarning, kSelCritical, kSelUnknown, kSelStates };

// The state names, as ipmi-sel prints them.
extern const char* const kSelStateNames[kSelStates];

struct SelTally {
    std::array<std::uint32_t, kSelStates> counts{};
    // The latest calendar time (seconds since 1970) among the entries of
    // each state; 0 when none of them carries one (OEM records without a
    // timestamp, times counted from the BMC's start).
    std::array<std::uint32_t, kSelStates> latest{};
    std::uint32_t nEntries = 0;
};

// A timestamp of the event log that is a calendar time: above the range
// that counts seconds from the BMC's start, and not "never".
bool IsCalendarTime(std::uint32_t dwTime);

class SelReader : private bmcclient::SelCursor::Sink {
public:
    SelReader();
    ~SelReader();
    SelReader(const SelReader&) = delete;
    SelReader& operator=(const SelReader&) = delete;

    // Brings the tally up to date with the log that info (this scrape's
    // Get SEL Info) describes, asking the entries it lacks through ctx;
    // *pTally is the tally of the whole log on true. False when the log
    // could not be read to its end in this scrape (a BMC failure is told to
    // ctx as for any collector).
    bool Update(ScrapeContext& ctx, const SelInfoStruct& info, SelTally* pTally);

    // The state FreeIPMI gives one 16-byte entry.
    SelState Interpret(const std::uint8_t* pbRecord);

private:
    void OnReset() override { tally_ = SelTally{}; }
    void OnEntry(const bmcclient::SelRecord& entry) override;

    Turn turn_;
    struct Ctx;
    Ctx* ctx_;
    // Everything below is guarded by turn_.
    bmcclient::SelCursor cursor_;
    SelTally tally_;
};

}  // namespace bmcexport

#endif
