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
//   Session s(target, module, maker);
//   ScrapeResult r = s.Scrape(deadlineMs);     // opens at the first call
//
// Not thread-safe: the pool (pool.h) lets one scrape at a time use it.
#ifndef VANTIX_BMCEXPORTER_REMOTE_SESSION_H
#define VANTIX_BMCEXPORTER_REMOTE_SESSION_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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

class Session {
public:
    // cancelFd: once readable, the scrape in flight ends at once (the
    // process is stopping); -1 for none.
    Session(Target target, RemoteModule module, SystemMaker maker, bmcclient::SteadyClock clock = nullptr,
            int cancelFd = -1);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // One scrape within deadlineMs. A session that fails is opened again
    // once within the same scrape, when it was open before it (a BMC
    // restarted, a session the BMC dropped); one that cannot open answers
    // ipmi_up 0 for each collector. Why the last open failed: LastError().
    // secondsBefore: what the scrape took before (ipmi_scrape_duration_seconds
    // counts it, and the session's opening, too).
    ScrapeResult Scrape(int deadlineMs, double secondsBefore = 0);

    // Closes the BMC's session (the library sends Close Session); the next
    // scrape opens it again.
    void Close();
    bool IsOpen() const { return system_ != nullptr; }
    const RemoteModule& Module() const { return module_; }
    const std::string& LastError() const { return lastError_; }

private:
    // The session opened and its inventory taken, all by deadline.
    bool Open(std::chrono::steady_clock::time_point deadline);
    // What bounds a call by deadline (max: unbounded).
    CallBound BoundOf(std::chrono::steady_clock::time_point deadline) const;
    // The system's calls bounded by deadline (max: unbounded) and the
    // cancel descriptor.
    void Limit(std::chrono::steady_clock::time_point deadline);
    // The BMC's sensor records, read at the open, checked with one Get SDR
    // Repository Info and read again only when they changed. False when
    // the BMC did not answer.
    bool CheckRecords();

    struct Destroy {
        void operator()(CIPMSystemExport* p) const { DestroyIPMSystem(p); }
    };

    Target target_;
    RemoteModule module_;
    SystemMaker maker_;
    bmcclient::SteadyClock clock_;
    int cancelFd_;
    std::unique_ptr<CIPMSystemExport, Destroy> system_;
    IpmiInfoType inventory_{};  // the system's, as opcode 1 gives it
    std::unique_ptr<Scraper> scraper_;
    std::string lastError_;
    bool fRecordInfo_ = false;  // recordInfo_ is the repository's as last read
    SdrRepositoryInfoStruct recordInfo_{};
};

}  // namespace bmcexport

#endif
