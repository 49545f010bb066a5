#include "pool.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "logger.h"
#include "turn.h"

namespace bmcexport {

struct SessionPool::Entry {
    Entry(const Target& t, const RemoteModule& m, SystemMaker maker, bmcclient::SteadyClock clock, int cancelFd)
        : session(t, m, std::move(maker), std::move(clock), cancelFd) {}
    Turn turn;        // one scrape, or one keepalive, at a time
    Session session;  // guarded by turn
    // Guarded by the pool's lock.
    std::chrono::steady_clock::time_point lastUsed, lastTaken;
    // The longest lately between two scrapes' starts: a shorter one
    // lowers it halfway, so that the scrapes of two Prometheus servers,
    // close together and then far apart, keep the longer.
    std::chrono::steady_clock::duration interval{};
    int users = 0;        // scrapes that hold or wait for it, and a keepalive
    bool fTaken = false;  // lastTaken is set
    bool fGone = false;   // closed and out of the pool: a waiter takes another
    // How its last scrape fared, for a scrape that could not get a turn.
    Cause lastCause = Cause::kNone;
    std::string lastWhy;
    // When the session wants keeping alive, as its last holder saw it.
    std::chrono::steady_clock::time_point keepDue = std::chrono::steady_clock::time_point::max();
    bool fKeeping = false;  // a keeper has it
    int yieldFd = -1;       // the keepalive's cancel descriptor while one runs

    std::chrono::steady_clock::duration StaleAfter() const {
        if (interval == std::chrono::steady_clock::duration::zero()) return kStaleUnseen;
        return 3 * interval;
    }
};

namespace {

// With the pool full and none of its sessions stale, the next look through
// it: so that a scrape beyond the cap costs a look through thousands of
// sessions at most this often.
constexpr std::chrono::seconds kStaleLookEvery{1};

}  // namespace

SessionPool::SessionPool(SystemMaker maker, PoolLimits limits, bmcclient::SteadyClock clock, int cancelFd,
                         std::function<void(const std::string&)> log)
    : maker_(std::move(maker)), limits_(limits), clock_(std::move(clock)), cancelFd_(cancelFd), log_(std::move(log)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
    if (!log_) log_ = [](const std::string& line) { ProcessLog().Warn(line); };
}

SessionPool::~SessionPool() = default;

void SessionPool::Retire(std::map<std::string, std::shared_ptr<Entry>>::iterator it) {
    it->second->fGone = true;
    retired_.push_back(it->second);
    entries_.erase(it);
}

void SessionPool::CloseRetired() {
    std::vector<std::shared_ptr<Entry>> closing;
    {
        std::lock_guard<std::mutex> hold(lock_);
        closing.swap(retired_);
    }
    // Close Session goes out here, outside the pool's lock (or later, with
    // the last scrape that holds one of them).
}

bool SessionPool::MakeRoom() {
    const auto now = clock_();
    if (now < noneStaleUntil_) return false;
    // The longest unused of the stale ones that nobody holds or waits for;
    // and when none is, the first moment one may be.
    auto victim = entries_.end();
    auto firstStale = now + kStaleLookEvery;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Entry& e = *it->second;
        if (e.users != 0) continue;
        const auto staleAt = e.lastUsed + e.StaleAfter();
        if (staleAt > now) {
            firstStale = std::min(firstStale, staleAt);
        } else if (victim == entries_.end() || e.lastUsed < victim->second->lastUsed) {
            victim = it;
        }
    }
    if (victim == entries_.end()) {
        noneStaleUntil_ = firstStale;
        return false;
    }
    Retire(victim);  // its session closes outside the lock
    return true;
}

std::shared_ptr<SessionPool::Entry> SessionPool::Take(const std::string& key, const Target& target,
                                                      const RemoteModule& module) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto now = clock_();
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second->users == 0 && !it->second->session.Module().SameSettings(module)) {
        Retire(it);
        it = entries_.end();
    }
    if (it == entries_.end()) {
        if (entries_.size() >= limits_.maxSessions && !MakeRoom()) {
            if (!fCapSaid_) {
                fCapSaid_ = true;
                log_(std::to_string(entries_.size()) +
                     " sessions held, as many as --remote.max-sessions allows: a further target is scraped on a "
                     "session opened for its scrape alone, until a held one goes unused for three of its scrape "
                     "intervals");
            }
            // Out of the pool: it closes at the scrape's end.
            auto once = std::make_shared<Entry>(target, module, maker_, clock_, cancelFd_);
            ++once->users;
            return once;
        }
        it = entries_.emplace(key, std::make_shared<Entry>(target, module, maker_, clock_, cancelFd_)).first;
    }
    Entry& e = *it->second;
    if (e.fTaken) e.interval = std::max(now - e.lastTaken, e.interval / 2);
    e.fTaken = true;
    e.lastTaken = now;
    // A keepalive holds the target: it yields at once.
    if (e.yieldFd >= 0) {
        const std::uint64_t one = 1;
        if (write(e.yieldFd, &one, sizeof one) < 0) {
            // Full only after 2^64 - 1 writes: the keepalive ends anyway.
        }
    }
    ++e.users;
    e.lastUsed = now;
    return it->second;
}

ScrapeResult SessionPool::Scrape(const Target& target, const RemoteModule& module, int deadlineMs, std::string* pWhy,
                                 double secondsBefore) {
    ScrapeReport report;
    ScrapeResult r = Scrape(target, module, deadlineMs, report, secondsBefore);
    if (pWhy != nullptr) *pWhy = report.why;
    return r;
}

ScrapeResult SessionPool::Scrape(const Target& target, const RemoteModule& module, int deadlineMs, ScrapeReport& report,
                                 double secondsBefore) {
    report = ScrapeReport();
    const std::string key = target.Text() + '\n' + module.name;
    const auto start = clock_();
    const auto deadline = start + std::chrono::milliseconds(deadlineMs);
    const auto taken = [&] { return secondsBefore + std::chrono::duration<double>(clock_() - start).count(); };
    ScrapeResult r;
    bool fDone = false;
    while (!fDone) {
        std::shared_ptr<Entry> e = Take(key, target, module);
        CloseRetired();
        // The wait in real time, whatever clock the deadline is kept by.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_());
        const Turn::Hold turn(e->turn, std::chrono::steady_clock::now() + std::max(wait, std::chrono::milliseconds(0)));
        bool fAsked = false;
        auto due = std::chrono::steady_clock::time_point::max();
        // A turn that came at the deadline leaves nothing to ask the BMC
        // with: the scrape lost it to the earlier one, not to the BMC.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_());
        if (wait.count() <= 0 || !turn || left.count() <= 0) {
            r = UnaskedScrape(module.collectors, taken());
            fDone = true;
            std::lock_guard<std::mutex> hold(lock_);
            // Behind a scrape that fails, the same cause: one outage is
            // one line of the log, whichever scrape of it met it.
            if (e->lastCause != Cause::kNone && e->lastCause != Cause::kBusy) {
                report.cause = e->lastCause;
                report.why = e->lastWhy;
            } else {
                report.cause = Cause::kBusy;
                report.why = "the target's earlier scrape still ran at the deadline";
            }
        } else if (!e->fGone) {
            r = e->session.Scrape(static_cast<int>(left.count()), taken(), &report);
            due = e->session.KeepAliveDue();
            fAsked = true;
            fDone = true;
        }
        std::lock_guard<std::mutex> hold(lock_);
        --e->users;
        e->lastUsed = clock_();
        if (fAsked) {
            e->lastCause = report.cause;
            e->lastWhy = report.why;
            e->keepDue = due;
        }
    }
    return r;
}

std::size_t SessionPool::RetireWhere(const std::function<bool(const Entry&)>& fGiveUp) {
    std::size_t n = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (fGiveUp(*it->second)) {
                Retire(it++);
                ++n;
            } else {
                ++it;
            }
        }
    }
    CloseRetired();
    return n;
}

std::size_t SessionPool::CloseIdle() {
    const auto now = clock_();
    return RetireWhere([&](const Entry& e) { return e.users == 0 && now - e.lastUsed > limits_.idle; });
}

std::size_t SessionPool::Retain(const std::map<std::string, RemoteModule>& modules) {
    return RetireWhere([&](const Entry& e) {
        const RemoteModule& held = e.session.Module();
        const auto kept = modules.find(held.name);
        return kept == modules.end() || !kept->second.SameSettings(held);
    });
}

void SessionPool::KeepAlive(const std::shared_ptr<Entry>& e, int yieldFd, std::atomic<std::size_t>* pAsked) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        e->yieldFd = yieldFd;
    }
    {
        // Only a target no scrape holds; one that comes meanwhile cancels
        // the keepalive through yieldFd.
        const Turn::Hold turn(e->turn, std::chrono::steady_clock::now());
        auto due = std::chrono::steady_clock::time_point::max();
        if (turn && !e->fGone) {
            if (e->session.KeepAlive(std::chrono::steady_clock::now() + kKeepAliveBound, yieldFd)) ++*pAsked;
            due = e->session.KeepAliveDue();
        }
        std::lock_guard<std::mutex> hold(lock_);
        e->yieldFd = -1;
        e->fKeeping = false;
        --e->users;
        if (turn) e->keepDue = due;
    }
    std::uint64_t drained;
    if (read(yieldFd, &drained, sizeof drained) < 0) {
        // Not written: nothing to drain.
    }
}

std::size_t SessionPool::KeepWarm() {
    std::vector<std::shared_ptr<Entry>> due;
    {
        std::lock_guard<std::mutex> hold(lock_);
        const auto now = clock_();
        for (const auto& kv : entries_) {
            Entry& e = *kv.second;
            if (e.users != 0 || e.fKeeping || e.keepDue > now) continue;
            ++e.users;
            e.fKeeping = true;
            due.push_back(kv.second);
        }
    }
    if (due.empty()) return 0;
    std::atomic<std::size_t> next{0}, asked{0};
    const auto keep = [&] {
        const int yieldFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        for (std::size_t i; (i = next++) < due.size();) {
            if (yieldFd < 0) {
                // No descriptor to yield by: not kept, the next round tries.
                std::lock_guard<std::mutex> hold(lock_);
                due[i]->fKeeping = false;
                --due[i]->users;
                continue;
            }
            KeepAlive(due[i], yieldFd, &asked);
        }
        if (yieldFd >= 0) close(yieldFd);
    };
    std::vector<std::thread> keepers;
    const std::size_t n = std::min<std::size_t>(kKeepers, due.size());
    for (std::size_t i = 1; i < n; ++i) keepers.emplace_back(keep);
    keep();
    for (std::thread& t : keepers) t.join();
    CloseRetired();
    return asked.load();
}

std::size_t SessionPool::Size() const {
    std::lock_guard<std::mutex> hold(lock_);
    return entries_.size();
}

}  // namespace bmcexport
