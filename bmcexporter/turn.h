// turn: one holder at a time, and a wait for the turn that ends at a
// deadline: what scrapes of one target, or of one event log, take in turn.
//
//   Turn turn;
//   Turn::Hold hold(turn, deadline);
//   if (!hold) -> the earlier holder still held it at the deadline
//
// Rather than std::timed_mutex, whose timed lock goes through
// pthread_mutex_clocklock, which ThreadSanitizer does not follow: the
// threads stage would take every such unlock for a fault and miss what the
// lock orders.
#ifndef VANTIX_BMCEXPORTER_TURN_H
#define VANTIX_BMCEXPORTER_TURN_H

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace bmcexport {

class Turn {
public:
    // Held from a successful wait to the end of the scope.
    class Hold {
    public:
        Hold(Turn& turn, std::chrono::steady_clock::time_point deadline) : turn_(turn), fHeld_(turn.Take(deadline)) {}
        ~Hold() {
            if (fHeld_) turn_.Give();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        explicit operator bool() const { return fHeld_; }

    private:
        Turn& turn_;
        bool fHeld_;
    };

private:
    bool Take(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(lock_);
        if (!free_.wait_until(lock, deadline, [this] { return !fHeld_; })) return false;
        fHeld_ = true;
        return true;
    }
    void Give() {
        {
            std::lock_guard<std::mutex> lock(lock_);
            fHeld_ = false;
        }
        free_.notify_one();
    }

    std::mutex lock_;
    std::condition_variable free_;
    bool fHeld_ = false;
};

}  // namespace bmcexport

#endif
