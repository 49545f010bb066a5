// pool: the warm sessions of every remote target, at most one per target
// and module. Scrapes of one target take turns on its session; scrapes of
// different targets run side by side (the HTTP front bounds how many at
// once). A session idle past the idle time is closed (CloseIdle, which the
// front calls now and then). A module whose settings changed (a reload)
// gets a new session. Between scrapes the sessions are kept alive
// (KeepWarm, called about once a second), a few at a time, each yielding
// its target at once to a scrape that comes meanwhile.
//
// Past maxSessions a held session makes room only once it is stale: unused
// for three of its own scrape intervals (the longest lately seen between
// two of its scrapes), or for kStaleUnseen when it has been scraped once.
// Prometheus scrapes every target at a steady interval, so closing the
// least recently used would close the very session that is due next, and
// with more targets than sessions every scrape would open one. Instead a
// target that finds no room is scraped on a session of its own, opened for
// that scrape and closed after it, and the sessions held stay warm; the
// first time that happens is said in the log.
//
// Every session given up (idle, stale, of a module reloaded away) is
// closed with Close Session outside the pool's lock, so that no scrape
// waits for another BMC's answer.
//
//   SessionPool pool(maker, {.maxSessions = 10000, .idle = std::chrono::minutes(10)});
//   ScrapeReport report;
//   ScrapeResult r = pool.Scrape(target, module, deadlineMs, report);
#ifndef VANTIX_BMCEXPORTER_REMOTE_POOL_H
#define VANTIX_BMCEXPORTER_REMOTE_POOL_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "session.h"

namespace bmcexport {

struct PoolLimits {
    // A warm session costs some 10 KiB and one descriptor: ten thousand
    // take some 100 MiB, and as many targets take less than two cores at
    // Prometheus's pace.
    std::size_t maxSessions = 10000;
    std::chrono::milliseconds idle = std::chrono::minutes(10);
};

// How long a session scraped only once is held against a new target: past
// Prometheus's usual intervals (up to a minute or two).
constexpr std::chrono::minutes kStaleUnseen{2};

// What one keepalive may take, and how many go at once: a BMC that answers
// takes a round trip; one that does not is left in doubt for its next
// scrape (whose probe finds out) rather than held for longer.
constexpr std::chrono::milliseconds kKeepAliveBound{1500};
constexpr unsigned kKeepers = 4;

class SessionPool {
public:
    // cancelFd: once readable, every scrape in flight ends at once (the
    // process is stopping); -1 for none. log: where the pool says that its
    // cap was reached (null: the process's log, as a warning).
    SessionPool(SystemMaker maker, PoolLimits limits, bmcclient::SteadyClock clock = nullptr, int cancelFd = -1,
                std::function<void(const std::string&)> log = nullptr);
    ~SessionPool();
    SessionPool(const SessionPool&) = delete;
    SessionPool& operator=(const SessionPool&) = delete;

    // One scrape of target with module's settings, within deadlineMs, the
    // wait for the target's earlier scrape included. report says why not
    // every question was answered: the session's own cause, or a wait past the deadline for the
    // target's earlier scrape (which counts as that scrape's cause where
    // the target was failing already: the same outage, not a new one).
    // secondsBefore: what the scrape took before it came here, which its
    // duration counts too.
    ScrapeResult Scrape(const Target& target, const RemoteModule& module, int deadlineMs, ScrapeReport& report,
                        double secondsBefore = 0);
    // The same, *pWhy (when given) the report's words.
    ScrapeResult Scrape(const Target& target, const RemoteModule& module, int deadlineMs, std::string* pWhy = nullptr,
                        double secondsBefore = 0);

    // Closes the sessions idle for longer than the idle time; how many.
    std::size_t CloseIdle();
    // Keeps alive the sessions that are due (Session::KeepAliveDue) and
    // that no scrape holds, kKeepers at a time; how many were asked.
    std::size_t KeepWarm();
    // Closes the sessions whose module modules no longer has with the same
    // settings (a reload); how many. One in use closes after its scrape.
    std::size_t Retain(const std::map<std::string, RemoteModule>& modules);
    // Sessions held, open or not (those of one scrape beyond the cap are
    // not held).
    std::size_t Size() const;

private:
    struct Entry;
    std::shared_ptr<Entry> Take(const std::string& key, const Target& target, const RemoteModule& module);
    // Under lock_: a stale session out of the pool; false when none is.
    bool MakeRoom();
    // Out of the pool, under the lock; closed by CloseRetired.
    void Retire(std::map<std::string, std::shared_ptr<Entry>>::iterator it);
    // Closes what Retire put aside, outside the lock.
    void CloseRetired();
    // Retires, under the lock, the sessions fGiveUp says so of, and closes
    // them outside it; how many.
    std::size_t RetireWhere(const std::function<bool(const Entry&)>& fGiveUp);
    void KeepAlive(const std::shared_ptr<Entry>& e, int yieldFd, std::atomic<std::size_t>* pAsked);

    SystemMaker maker_;
    PoolLimits limits_;
    bmcclient::SteadyClock clock_;
    int cancelFd_;
    std::function<void(const std::string&)> log_;
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<Entry>> entries_;  // by target and module
    // Guarded by lock_: no session can be stale before this (a full pool
    // is looked through at most this often), and whether the cap was said.
    std::chrono::steady_clock::time_point noneStaleUntil_;
    bool fCapSaid_ = false;
    std::vector<std::shared_ptr<Entry>> retired_;  // out of the pool, to be closed
};

}  // namespace bmcexport

#endif
