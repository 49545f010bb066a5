// selreader: the BMC's event log, read incrementally across scrapes.
//
//   SelReader reader(options.selEvents);               // one per Scraper
//   SelTally tally;
//   if (reader.Update(ctx, ctx.SelInfo().value, &tally)) ... tally.counts, tally.rules
//
// The reader keeps, between scrapes, a tally of the entries it has read
// (how many of each state; for each rule, how many matched it and the
// latest time among those) and where it stopped, in a bmcclient::SelCursor
// (bmcsel.h says which entries each Update asks). It keeps no entry
// itself, so its memory does not grow with the log: each entry is read,
// judged and put in words once. A walk cut short (the scrape's bound, a
// reservation cancelled, the BMC gone) keeps what it counted and goes on
// from there at the next Update; a log found cleared starts over.
//
// It judges and words each entry as ipmi_exporter's ipmi-sel run does
// (--output-event-state --interpret-oem-data): the state is FreeIPMI's
// interpretation of the record (Nominal, Warning, Critical, or N/A where
// its rules name none), the text FreeIPMI's own (bmcsel.h's SelFormatter),
// both with the BMC's maker and product for FreeIPMI's OEM rules, the text
// with the sensors' names and conversions of the BMC's records. These are
// gathered through the scrape's source at the first entry after the log is
// first seen or found cleared: the maker costs the BMC one Get Device ID
// (none where the bmc collector asked it in the same scrape), the records
// none; the texts, and so the records, only where there are rules. An
// entry that cannot be judged for want of them is left for the next Update.
//
// Thread-safe: scrapes that run at once take turns, each waiting at most as
// long as its own scrape has left.
#ifndef VANTIX_BMCCACHE_EXPORTER_SELREADER_H
#define VANTIX_BMCCACHE_EXPORTER_SELREADER_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bmcsel.h"
#include "collector.h"
#include "turn.h"

namespace bmcexport {

enum SelState : std::size_t { kSelNominal, kSelWarning, kSelCritical, kSelUnknown, kSelStates };

// The state names, as ipmi-sel prints them.
extern const char* const kSelStateNames[kSelStates];

// The entries one rule matched, and the latest time among them (seconds
// since 1970, SelDateSeconds of their texts; 0 while none had one).
struct SelRuleTally {
    std::uint32_t count = 0;
    std::int64_t latest = 0;
};

struct SelTally {
    std::array<std::uint32_t, kSelStates> counts{};
    std::vector<SelRuleTally> rules;  // one a rule, in the rules' order
    std::uint32_t nEntries = 0;
};

// An entry's time as ipmi_exporter reads ipmi-sel's Date and Time columns
// ("Nov-14-2023", "22:13:20"): Go's layout "Jan-02-2006 15:04:05" in UTC,
// in seconds since 1970; 0 for anything else ("PostInit", "N/A").
std::int64_t SelDateSeconds(const std::string& date, const std::string& time);

class SelReader : private bmcclient::SelCursor::Sink {
public:
    explicit SelReader(SelEventRules rules = {});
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
    void OnReset() override;
    bool OnEntry(const bmcclient::SelRecord& entry) override;
    // What the entries are judged and worded with, through the scrape under
    // way; false when it could not be had.
    bool Gather();
    void UseOemData(const bmcclient::SelOemData* pOem);
    void CountRules(const bmcclient::SelRecord& entry);

    const SelEventRules rules_;
    Turn turn_;
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
    // Everything below is guarded by turn_.
    ScrapeContext* scrape_ = nullptr;  // during an Update
    bmcclient::SelCursor cursor_;
    SelTally tally_;
    bool fGathered_ = false;  // names_ and the maker stand for the log as it is
    bmcclient::SensorNames names_;
    std::unique_ptr<bmcclient::SelFormatter> formatter_;  // loaded at the first rule's need
};

}  // namespace bmcexport

#endif
