#pragma once

// Values one thread is done with, released by other threads as they pass by: the thread that
// hands a value over pays for a lock and a move, not for freeing everything the value owns.
// An import's writer hands back each batch it stored, thousands of small strings, and the
// parsing threads free them between batches of their own. At most `most` values wait: past
// that, nobody is releasing them, and the handing thread releases them itself. Safe to use
// from several threads at once; what still waits is released with the object.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace tallio {

template <typename T>
class HandedBackValues final {
public:
    explicit HandedBackValues(size_t most) : most_(most) {}
    HandedBackValues(const HandedBackValues&) = delete;
    HandedBackValues& operator=(const HandedBackValues&) = delete;

    void handOver(T&& value) {
        std::vector<T> released;  // destroyed after the lock is let go
        {
            std::lock_guard lock(mutex_);
            waiting_.push_back(std::move(value));
            if (waiting_.size() > most_) released.swap(waiting_);
            count_.store(waiting_.size(), std::memory_order_relaxed);
        }
    }

    // Releases every value waiting; cheap when none is.
    void releaseWaiting() {
        if (count_.load(std::memory_order_relaxed) == 0) return;
        std::vector<T> released;
        {
            std::lock_guard lock(mutex_);
            released.swap(waiting_);
            count_.store(0, std::memory_order_relaxed);
        }
    }

private:
    const size_t most_;
    std::mutex mutex_;
    std::vector<T> waiting_;
    std::atomic<size_t> count_{0};
};

}  // namespace tallio
