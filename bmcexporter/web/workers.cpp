#include "workers.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace bmcexport {

Workers::Workers(const Limits& limits) : limits_(limits) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!Spawn()) throw std::system_error(EAGAIN, std::generic_category(), "cannot start a worker thread");
}

Workers::~Workers() { Join(); }

bool Workers::Spawn() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, limits_.stackBytes != 0 ? limits_.stackBytes : kStackBytes);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &Workers::Main, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    ++threads_;
    return true;
}

void* Workers::Main(void* self) {
    static_cast<Workers*>(self)->Work();
    return nullptr;
}

void Workers::Work() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        while (queue_.empty() && !fStopping_) {
            ++idle_;
            const bool fWork = work_.wait_for(lock, limits_.idle, [this] { return !queue_.empty() || fStopping_; });
            --idle_;
            // One stays, so that a scrape never waits for a thread to start
            // after a quiet spell, nor finds none when the system has no
            // more to give.
            if (!fWork && threads_ > 1) {
                --threads_;
                return;
            }
        }
        if (queue_.empty()) {
            if (--threads_ == 0) ended_.notify_all();
            return;
        }
        std::function<void()> job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what it holds goes before the next wait
        lock.lock();
    }
}

void Workers::Post(std::function<void()> job) {
    std::lock_guard<std::mutex> hold(lock_);
    queue_.push_back(std::move(job));
    // Jobs not yet taken beyond the threads waiting to take them: another
    // thread, where the cap allows one. A failed start leaves the job to
    // the next thread that is free.
    if (queue_.size() > idle_ && threads_ < std::max<std::size_t>(limits_.maxThreads, 1)) Spawn();
    work_.notify_one();
}

void Workers::Join() {
    std::unique_lock<std::mutex> lock(lock_);
    fStopping_ = true;
    work_.notify_all();
    ended_.wait(lock, [this] { return threads_ == 0; });
}

std::size_t Workers::Threads() const {
    std::lock_guard<std::mutex> hold(lock_);
    return threads_;
}

std::size_t Workers::Idle() const {
    std::lock_guard<std::mutex> hold(lock_);
    return idle_;
}

}  // namespace bmcexport
