// session: one remote BMC kept warm for one module's settings: the
// library's system object for it (its LAN session, its sensor records),
// and a Scraper of its own whose every scrape asks that system directly
// (bmcclient::LibrarySource), so that everything the collectors keep
// between scrapes (where the event log was read to, the last FRU read) is
// kept per target.
//
// Each scrape of an open session first asks the BMC's repository info: its
// record count and its last addition and erase times say whether the
// records the session holds are still the BMC's; only then are they read
// again.
//
// The system object, and its records, outlive the LAN session under it:
// the library keeps the session through the BMC's silence and opens a new
// one within the call that finds the old one gone (session.h of the
// library: the probe), so that a scrape answers after a dropped session
// or a restarted BMC with no scrape lost, whenever its deadline leaves
// room for the open. Between scrapes the session is kept alive (KeepAlive,
// which the pool calls when KeepAliveDue says) with Get Session Info, the
// cheapest question there is to a BMC that also tells how full its session
// table is: a BMC drops a session idle for its inactivity time (IPMI's
// default 60 s, ipmi_sim's 30 s), and an interval longer than that would
// otherwise cost a new session, its handshake and its slot, every scrape.
//
// Courtesy to the BMC: after each open the session asks Get Session Info;
// where ours took the last free slot, or the table is full, the target is
// scraped on a session of its own each time (opened, scraped, closed with
// Close Session) until the table has room again, so that an operator's
// ipmitool still gets in; each change of that is a note of the report.
//
//   Session s(target, module, maker);
//   ScrapeReport report;
//   ScrapeResult r = s.Scrape(deadlineMs, 0, &report);     // opens at the first call
//
// Not thread-safe: the pool (pool.h) lets one scrape, or one keepalive, at
// a time use it.
#ifndef VANTIX_BMCEXPORTER_REMOTE_SESSION_H
#define VANTIX_BMCEXPORTER_REMOTE_SESSION_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "librarysource.h"
#include "modules.h"
#include "scrape.h"
#include "target.h"

namespace bmcexport {

// What bounds a session's opening: the scrape's deadline (nanoseconds of
// steady_clock since its epoch; 0 for none) and the cancel descriptor (-1
// for none), as CIPMSystemExport::SetCallLimit takes them.
struct CallBound {
    std::int64_t deadlineNs = 0;
    int cancelFd = -1;
};

// Makes the library's system object for a target and a module's settings,
// its session opened within bound; null with why (words that hold no
// password) when it cannot.
using SystemMaker =
    std::function<CIPMSystemExport*(const Target&, const RemoteModule&, const CallBound&, std::string* pWhy)>;

// The collectors' options of a module: only its collectors on.
Options OptionsOf(const RemoteModule& module);

// Why a scrape did not have every question answered, by kind: the log says
// a change of kind once, whatever the words (which step of a handshake
// went unanswered, say) do from one scrape to the next.
enum class Cause {
    kNone,        // the BMC answered every question
    kSilent,      // the BMC answered nothing: not the session's open, not its questions
    kRefused,     // the BMC refused the session: user, password, privilege, cipher suite
    kNoSlot,      // the BMC had no session slot free
    kUnfinished,  // the BMC answered, but the deadline came before every question was
    kBusy,        // the target's earlier scrape still held it at the deadline
    kFailed,      // anything else: the records could not be read, the exporter is stopping
};

struct ScrapeReport {
    Cause cause = Cause::kNone;
    std::string why;                 // the cause in words, "" for kNone
    std::vector<std::string> notes;  // what changed of the session's ways since the last report
};

// How long a warm session may be idle before it is kept alive: a third of
// IPMI's default inactivity time, two thirds of ipmi_sim's, so that a
// keeper that looks once a second is early for either; a BMC found to drop
// sooner gets half its time (at least kMinKeepAliveAfter).
constexpr std::chrono::milliseconds kKeepAliveAfter{20000};
constexpr std::chrono::milliseconds kMinKeepAliveAfter{5000};

class Session {
public:
    // cancelFd: once readable, the scrape in flight ends at once (the
    // process is stopping); -1 for none.
    Session(Target target, RemoteModule module, SystemMaker maker, bmcclient::SteadyClock clock = nullptr,
            int cancelFd = -1);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // One scrape within deadlineMs; one that cannot open answers ipmi_up 0
    // for each collector. *pReport (when given) says why not every question
    // was answered, and what changed of the session's ways. secondsBefore:
    // what the scrape took before (ipmi_scrape_duration_seconds counts it,
    // and the session's opening, too).
    ScrapeResult Scrape(int deadlineMs, double secondsBefore = 0, ScrapeReport* pReport = nullptr);

    // When the session wants keeping alive (time_point::max(): not, as for
    // a session that is not open, in doubt, or opened per scrape), by the
    // session's clock.
    std::chrono::steady_clock::time_point KeepAliveDue() const;
    // Keeps a session that is due alive with one Get Session Info, every
    // wait of it by deadline and cancelFd; true when it asked the BMC. A
    // full table found there makes the session one per scrape, and closes
    // this one now.
    bool KeepAlive(std::chrono::steady_clock::time_point deadline, int cancelFd);

    // Closes the BMC's session (the library sends Close Session); the next
    // scrape opens it again.
    void Close();
    bool IsOpen() const { return system_ != nullptr; }
    bool IsPerScrape() const { return fPerScrape_; }
    const RemoteModule& Module() const { return module_; }
    // Why the last scrape did not have every question answered ("" when it
    // did), and its kind.
    const std::string& LastError() const { return lastError_; }
    Cause LastCause() const { return lastCause_; }

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    // The system object made (its session open) and its records read and
    // current, all by deadline; false with *pReport saying why not.
    bool Ready(TimePoint deadline, ScrapeReport* pReport);
    bool Make(TimePoint deadline, ScrapeReport* pReport);
    // The BMC's sensor records, read at the open, checked with one Get SDR
    // Repository Info and read again only when they changed. False when
    // the BMC did not answer.
    bool CheckRecords();
    // After a new session: its place in the BMC's table (Get Session Info),
    // and whether this target's sessions are kept or opened per scrape.
    void CheckTable(ScrapeReport* pReport);
    void TakeTable(const SessionInfoStruct& info, ScrapeReport* pReport);
    // The library's session state; false when it has none to tell.
    bool State(SessionStateStruct* pState, std::string* pOpenWhy = nullptr) const;
    // Whether the session is one to keep alive (open, answered, kept
    // between scrapes), with its state.
    bool Keepable(SessionStateStruct* pState) const;
    // A session found gone and reopened after idling for idleMs: the BMC
    // drops them sooner than the keepalive came.
    void LearnDrop(std::uint32_t idleMs);
    // Why the BMC did not answer, from the library's last open when it
    // failed; kUnfinished where it answered during the scrape.
    void SayUnanswered(TimePoint start, ScrapeReport* pReport) const;
    // What bounds a call by deadline (max: unbounded but for the cancel
    // descriptor).
    CallBound BoundOf(TimePoint deadline) const;
    // The system's calls bounded by deadline (max: unbounded) and the
    // cancel descriptor.
    void Limit(TimePoint deadline);

    struct Destroy {
        void operator()(CIPMSystemExport* p) const { DestroyIPMSystem(p); }
    };

    Target target_;
    RemoteModule module_;
    SystemMaker maker_;
    bmcclient::SteadyClock clock_;
    int cancelFd_;
    std::unique_ptr<CIPMSystemExport, Destroy> system_;
    bool fInitialised_ = false;  // the records read and the inventory taken
    IpmiInfoType inventory_{};   // the system's, as opcode 1 gives it
    std::unique_ptr<Scraper> scraper_;
    std::string lastError_;
    Cause lastCause_ = Cause::kNone;
    bool fRecordInfo_ = false;  // recordInfo_ is the repository's as last read
    SdrRepositoryInfoStruct recordInfo_{};
    std::uint32_t opensSeen_ = 0;  // the library's count of opens when its table was last asked
    bool fPerScrape_ = false;      // a session of its own each scrape: the BMC's table is full
    std::chrono::milliseconds keepAliveAfter_ = kKeepAliveAfter;
    std::vector<std::string> notes_;  // for the next report
};

}  // namespace bmcexport

#endif
