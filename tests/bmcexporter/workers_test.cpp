// The scrapes' threads: every job in flight has one of its own, up to the
// cap, so that a job blocked on a silent BMC holds up no other; past the
// cap jobs wait for a free thread; idle threads end, down to one; Join runs
// what was posted. The threads stage runs these under ThreadSanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "workers.h"

namespace {

using namespace std::chrono_literals;

// Jobs that block until released, and what they did.
struct Jobs {
    std::mutex m;
    std::condition_variable cv;
    int running = 0, mostAtOnce = 0, done = 0;
    bool fReleased = false;

    std::function<void()> Blocking() {
        return [this] {
            std::unique_lock<std::mutex> lock(m);
            mostAtOnce = std::max(mostAtOnce, ++running);
            cv.notify_all();
            cv.wait(lock, [this] { return fReleased; });
            --running;
            ++done;
            cv.notify_all();
        };
    }
    // Waits (at most 10 s) until pred holds.
    bool Await(const std::function<bool()>& pred) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 10s, pred);
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m);
        fReleased = true;
        cv.notify_all();
    }
};

TEST(Workers, EachJobInFlightHasAThreadOfItsOwnUpToTheCap) {
    Jobs jobs;
    bmcexport::Workers workers({.maxThreads = 8, .idle = 60s});
    for (int i = 0; i < 8; ++i) workers.Post(jobs.Blocking());
    ASSERT_TRUE(jobs.Await([&] { return jobs.running == 8; })) << "a job waited behind a blocked one";
    for (int i = 0; i < 3; ++i) workers.Post(jobs.Blocking());
    EXPECT_EQ(workers.Threads(), 8u);
    jobs.Release();
    ASSERT_TRUE(jobs.Await([&] { return jobs.done == 11; })) << "the jobs past the cap ran once threads were free";
    EXPECT_EQ(jobs.mostAtOnce, 8);
}

TEST(Workers, IdleThreadsEndDownToOneAndJoinRunsWhatWasPosted) {
    Jobs jobs;
    bmcexport::Workers workers({.maxThreads = 4, .idle = 20ms});
    for (int i = 0; i < 4; ++i) workers.Post(jobs.Blocking());
    ASSERT_TRUE(jobs.Await([&] { return jobs.running == 4; }));
    jobs.Release();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (workers.Threads() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(workers.Threads(), 1u) << "idle ones ended, one stayed";

    for (int i = 0; i < 5; ++i) workers.Post(jobs.Blocking());
    workers.Join();
    EXPECT_EQ(jobs.done, 9);
    EXPECT_EQ(workers.Threads(), 0u);
}

}  // namespace
