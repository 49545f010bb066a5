// workers: the threads that the HTTP server's scrapes run on, one for each
// scrape in flight. A scrape blocks its thread for as long as its BMC takes
// to answer (a silent one: its whole deadline), so a scrape that finds no
// thread idle starts one, up to maxThreads; the server refuses scrapes past
// its in-flight limit before they get here, so none waits behind another.
// A thread idle for `idle` ends, down to one.
//
//   Workers workers({.maxThreads = 1024});
//   workers.Post([] { ... });     // from any thread
//   workers.Join();               // runs what was posted, then ends them all
//
// Each thread has a stack of stackBytes (a scrape's own use is measured in
// workers.cpp), not the process's default of 8 MiB, so that a thousand of
// them fit the address space of a 32-bit process.
#ifndef VANTIX_BMCEXPORTER_WEB_WORKERS_H
#define VANTIX_BMCEXPORTER_WEB_WORKERS_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VANTIX_WORKERS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VANTIX_WORKERS_SANITIZED 1
#endif
#endif

namespace bmcexport {

class Workers {
public:
    struct Limits {
        std::size_t maxThreads = 1;
        std::chrono::milliseconds idle = std::chrono::seconds(60);
        std::size_t stackBytes = 0;  // 0: kStackBytes
    };
    // A scrape's deepest stack, FreeIPMI's packet buffers included, is
    // about 150 KiB; a sanitizer's frames need more.
#ifdef VANTIX_WORKERS_SANITIZED
    static constexpr std::size_t kStackBytes = 4u << 20;
#else
    static constexpr std::size_t kStackBytes = 512u << 10;
#endif

    // Starts the first thread; throws std::system_error when it cannot.
    explicit Workers(const Limits& limits);
    ~Workers();  // Join()
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Runs job on an idle thread, or on a new one, or, with maxThreads
    // busy (or no thread to be had from the system), once one is free.
    void Post(std::function<void()> job);
    // Takes no more work; returns once every job posted has run and every
    // thread has ended.
    void Join();

    // Threads running now, and those of them waiting for work.
    std::size_t Threads() const;
    std::size_t Idle() const;

private:
    static void* Main(void* self);
    void Work();
    bool Spawn();  // under lock_

    const Limits limits_;
    mutable std::mutex lock_;
    std::condition_variable work_, ended_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0, idle_ = 0;
    bool fStopping_ = false;
};

}  // namespace bmcexport

#endif
