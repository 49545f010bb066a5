#include "pool.h"

#include "turn.h"

#include <algorithm>
#include <cstdio>

namespace bmcexport {

struct SessionPool::Entry {
    Entry(const Target& t, const RemoteModule& m, SystemMaker maker, bmcclient::SteadyClock clock, int cancelFd)
        : session(t, m, std::move(maker), std::move(clock), cancelFd) {}
    Turn turn;        // one scrape at a time
    Session session;  // guarded by turn
    // Guarded by the pool's lock.
    std::chrono::steady_clock::time_point lastUsed, lastTaken;
    // The longest lately between two scrapes' starts: a shorter one
    // lowers it halfway, so that the scrapes of two Prometheus servers,
    // close together and then far apart, keep the longer.
    std::chrono::steady_clock::duration interval{};
    int users = 0;        // scrapes that hold or wait for it
    bool fTaken = false;  // lastTaken is set
    bool fGone = false;   // closed and out of the pool: a waiter takes another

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
    if (!log_) log_ = [](const std::string& line) { std::fprintf(stderr, "bmcexporter: %s\n", line.c_str()); };
}

SessionPool::~SessionPool() = default;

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
    victim->second->fGone = true;
    entries_.erase(victim);  // its session closes with its last holder
    return true;
}

std::shared_ptr<SessionPool::Entry> SessionPool::Take(const std::string& key, const Target& target,
                                                      const RemoteModule& module) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto now = clock_();
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second->users == 0 && !it->second->session.Module().SameSettings(module)) {
        it->second->fGone = true;
        entries_.erase(it);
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
    ++e.users;
    e.lastUsed = now;
    return it->second;
}

ScrapeResult SessionPool::Scrape(const Target& target, const RemoteModule& module, int deadlineMs, std::string* pWhy,
                                 double secondsBefore) {
    std::string why;
    const std::string key = target.Text() + '\n' + module.name;
    const auto start = clock_();
    const auto deadline = start + std::chrono::milliseconds(deadlineMs);
    const auto taken = [&] { return secondsBefore + std::chrono::duration<double>(clock_() - start).count(); };
    ScrapeResult r;
    bool fDone = false;
    while (!fDone) {
        std::shared_ptr<Entry> e = Take(key, target, module);
        // The wait in real time, whatever clock the deadline is kept by.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_());
        const Turn::Hold turn(e->turn, std::chrono::steady_clock::now() + std::max(wait, std::chrono::milliseconds(0)));
        if (wait.count() <= 0 || !turn) {
            why = "the target's earlier scrape still ran at the deadline";
            r = UnaskedScrape(module.collectors, taken());
            fDone = true;
        } else if (!e->fGone) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_());
            r = e->session.Scrape(static_cast<int>(std::max<std::int64_t>(left.count(), 0)), taken());
            if (!e->session.IsOpen()) why = e->session.LastError();
            fDone = true;
        }
        std::lock_guard<std::mutex> hold(lock_);
        --e->users;
        e->lastUsed = clock_();
    }
    if (pWhy != nullptr) *pWhy = why;
    return r;
}

std::size_t SessionPool::CloseIdle() {
    std::vector<std::shared_ptr<Entry>> closing;
    {
        std::lock_guard<std::mutex> hold(lock_);
        const auto now = clock_();
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second->users == 0 && now - it->second->lastUsed > limits_.idle) {
                it->second->fGone = true;
                closing.push_back(it->second);
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Close Session goes out here, outside the pool's lock.
    return closing.size();
}

std::size_t SessionPool::Size() const {
    std::lock_guard<std::mutex> hold(lock_);
    return entries_.size();
}

}  // namespace bmcexport
