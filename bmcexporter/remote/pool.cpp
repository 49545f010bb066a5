#include "pool.h"

#include "turn.h"

#include <algorithm>

namespace bmcexport {

struct SessionPool::Entry {
    Entry(const Target& t, const RemoteModule& m, SystemMaker maker, bmcclient::SteadyClock clock, int cancelFd)
        : session(t, m, std::move(maker), std::move(clock), cancelFd) {}
    Turn turn;        // one scrape at a time
    Session session;  // guarded by turn
    // Guarded by the pool's lock.
    std::chrono::steady_clock::time_point lastUsed;
    int users = 0;       // scrapes that hold or wait for it
    bool fGone = false;  // closed and out of the pool: a waiter takes another
};

SessionPool::SessionPool(SystemMaker maker, PoolLimits limits, bmcclient::SteadyClock clock, int cancelFd)
    : maker_(std::move(maker)), limits_(limits), clock_(std::move(clock)), cancelFd_(cancelFd) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

SessionPool::~SessionPool() = default;

bool SessionPool::MakeRoom() {
    // The least recently used of those nobody holds or waits for.
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->second->users == 0 && (victim == entries_.end() || it->second->lastUsed < victim->second->lastUsed))
            victim = it;
    if (victim == entries_.end()) return false;
    victim->second->fGone = true;
    entries_.erase(victim);  // its session closes with its last holder
    return true;
}

std::shared_ptr<SessionPool::Entry> SessionPool::Take(const std::string& key, const Target& target,
                                                      const RemoteModule& module, std::string* pWhy) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second->users == 0 && !it->second->session.Module().SameSettings(module)) {
        it->second->fGone = true;
        entries_.erase(it);
        it = entries_.end();
    }
    if (it == entries_.end()) {
        if (entries_.size() >= limits_.maxSessions && !MakeRoom()) {
            *pWhy = "every one of the " + std::to_string(limits_.maxSessions) +
                    " sessions that --remote.max-sessions allows is in use";
            return nullptr;
        }
        it = entries_.emplace(key, std::make_shared<Entry>(target, module, maker_, clock_, cancelFd_)).first;
    }
    ++it->second->users;
    it->second->lastUsed = clock_();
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
        std::shared_ptr<Entry> e = Take(key, target, module, &why);
        if (e == nullptr) {
            r = UnaskedScrape(module.collectors, taken());
            break;
        }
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
