// pool: the warm sessions of every remote target, at most one per target
// and module. Scrapes of one target take turns on its session; scrapes of
// different targets run side by side (the HTTP front bounds how many at
// once). A session idle past the idle time is closed (CloseIdle, which the
// front calls now and then); past maxSessions the least recently used idle
// session is closed to make room. A module whose settings changed (a
// reload) gets a new session.
//
//   SessionPool pool(maker, {.maxSessions = 1000, .idle = std::chrono::minutes(10)});
//   ScrapeResult r = pool.Scrape(target, module, deadlineMs);
#ifndef VANTIX_BMCEXPORTER_REMOTE_POOL_H
#define VANTIX_BMCEXPORTER_REMOTE_POOL_H

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "session.h"

namespace bmcexport {

struct PoolLimits {
    std::size_t maxSessions = 1000;
    std::chrono::milliseconds idle = std::chrono::minutes(10);
};

class SessionPool {
public:
    // cancelFd: once readable, every scrape in flight ends at once (the
    // process is stopping); -1 for none.
    SessionPool(SystemMaker maker, PoolLimits limits, bmcclient::SteadyClock clock = nullptr, int cancelFd = -1);
    ~SessionPool();
    SessionPool(const SessionPool&) = delete;
    SessionPool& operator=(const SessionPool&) = delete;

    // One scrape of target with module's settings, within deadlineMs, the
    // wait for the target's earlier scrape included. *pWhy (when given)
    // says why nothing could be asked: the session cap with every session
    // busy, a wait past the deadline, or the session's failure to open.
    // secondsBefore: what the scrape took before it came here, which its
    // duration counts too.
    ScrapeResult Scrape(const Target& target, const RemoteModule& module, int deadlineMs, std::string* pWhy = nullptr,
                        double secondsBefore = 0);

    // Closes the sessions idle for longer than the idle time; how many.
    std::size_t CloseIdle();
    // Sessions held, open or not.
    std::size_t Size() const;

private:
    struct Entry;
    std::shared_ptr<Entry> Take(const std::string& key, const Target& target, const RemoteModule& module,
                                std::string* pWhy);
    bool MakeRoom();

    SystemMaker maker_;
    PoolLimits limits_;
    bmcclient::SteadyClock clock_;
    int cancelFd_;
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<Entry>> entries_;  // by target and module
};

}  // namespace bmcexport

#endif
