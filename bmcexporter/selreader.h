// selreader: the BMC's event log, read incrementally across scrapes.
//
//   SelReader reader;                                  // one per Scraper
//   SelTally tally;
//   if (reader.Update(ctx, ctx.SelInfo().value, &tally)) ... tally.counts
//
// The reader keeps, between scrapes, a tally of the entries it has read (how
// many of each state, the latest time of each) and where it stopped: the
// record ID of the last entry it read and whether that was the log's end.
// It keeps no entry itself, so its memory does not grow with the log. At
// each Update it compares the log's info with what it saw:
//   - erase time changed, or fewer entries than it counted: the log was
//     cleared (or entries deleted); it starts again from the first entry;
//   - same count and same last addition time after a whole read: nothing
//     new, and nothing is asked;
//   - otherwise it reads the last entry again for its next record ID (an
//     entry added since makes it point further) and every entry from there.
// A walk cut short (the scrape's bound, a reservation cancelled, the BMC
// gone) keeps what it counted and goes on from there at the next Update.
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
#include <mutex>

#include "collector.h"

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

class SelReader {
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
    void Reset(const SelInfoStruct& info);
    // Reads from wNext to the end; false when cut short (wNext_ then says
    // where to go on), with *pfGone set when the entry asked is not there.
    bool Walk(ScrapeContext& ctx, std::uint16_t wNext, bool* pfGone);
    void Count(const std::uint8_t* pbRecord);

    std::timed_mutex lock_;
    struct Ctx;
    Ctx* ctx_;
    // Everything below is guarded by lock_.
    bool fBaseline_ = false;  // a log has been seen: dwErase_ is its erase time
    std::uint32_t dwErase_ = 0;
    std::uint32_t dwAddition_ = 0;  // the last addition time at the last whole read
    bool fComplete_ = false;        // the tally covers the log as of dwAddition_
    bool fCursor_ = false;          // wCursor_ is the last entry counted
    std::uint16_t wCursor_ = 0;
    std::uint16_t wNext_ = SYSMGMT_SEL_FIRST_ENTRY;  // where a walk cut short goes on
    SelTally tally_;
};

}  // namespace bmcexport

#endif
