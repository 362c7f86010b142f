#pragma once

// Runs numbered tasks on a pool of threads and hands what each task produces to one
// consumer, task by task in number order, item by item in the order the task produced them.
// Tasks may be added while the pool runs (AddedTasks): the threads start on the first ones
// while later ones are still being found.
//
// Memory stays bounded whatever the number of tasks: a task starts only while it is at most
// `window` tasks ahead of the one the consumer is reading, a task that has `queueLength`
// items waiting blocks until the consumer takes one, and a task ahead of the one the
// consumer reads also blocks while items of all tasks weighing `itemBudget` wait (each item
// weighs what `weigh` says, or 1). A wide window with a budget lets the threads run far
// ahead over small tasks without holding many items of large ones. Tasks after the oldest
// one still running only get half the budget: quicker to finish, they could otherwise fill
// it and leave that task, the one the consumer needs soonest, blocked while the consumer
// waits for it. The task the consumer waits for was started before every later one, is never
// held back by the budget and only ever waits for the consumer, so the pool cannot
// deadlock. Stopping (or destroying) the pool wakes every blocked task; the items a task
// emits after that are dropped, and the threads are joined.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tallio {

template <typename Item, typename Context>
class OrderedWorkPool final {
public:
    // Emits one item of the running task; returns false once the pool stops (the task
    // should then end early).
    using Emit = std::function<bool(Item&&)>;
    // Runs task `index` with the thread's own context; everything it emits, then its end,
    // reaches the consumer. It must not throw.
    using Work = std::function<void(Context& context, size_t index, const Emit& emit)>;
    // What an item counts for against the budget: at least 1.
    using Weigh = std::function<size_t(const Item& item)>;

    // Tag of a pool whose tasks are added one by one while it runs (see addTask).
    struct AddedTasks {};

    // `makeContext` runs once on each thread, for what a thread reuses from task to task.
    OrderedWorkPool(size_t taskCount, size_t threadCount, size_t window, size_t queueLength, size_t itemBudget,
                    std::function<Context()> makeContext, Work work, Weigh weigh = {})
        : OrderedWorkPool(AddedTasks{}, threadCount, window, queueLength, itemBudget, std::move(makeContext),
                          std::move(work), std::move(weigh)) {
        for (size_t i = 0; i < taskCount; ++i) addTask();
        closeTasks();
    }

    // A pool without tasks yet: its threads start as tasks are added, up to `threadCount`.
    OrderedWorkPool(AddedTasks, size_t threadCount, size_t window, size_t queueLength, size_t itemBudget,
                    std::function<Context()> makeContext, Work work, Weigh weigh = {})
        : makeContext_(std::move(makeContext)),
          work_(std::move(work)),
          weigh_(std::move(weigh)),
          threadCount_(std::max<size_t>(threadCount, 1)),
          window_(std::max<size_t>(window, 1)),
          queueLength_(std::max<size_t>(queueLength, 1)),
          itemBudget_(std::max<size_t>(itemBudget, 1)),
          laterBudget_(std::max<size_t>(itemBudget_ / 2, 1)) {
        blockedPushers_.reserve(threadCount_);
        threads_.reserve(threadCount_);
    }

    ~OrderedWorkPool() {
        stop();
        for (auto& thread : threads_) thread.join();
    }

    OrderedWorkPool(const OrderedWorkPool&) = delete;
    OrderedWorkPool& operator=(const OrderedWorkPool&) = delete;

    // Adds the next task, numbered from 0 in the order tasks are added, and starts a thread
    // for it while fewer than `threadCount` run. Tasks are added by one thread, the one that
    // closes them; the threads end only once they are closed.
    size_t addTask() {
        size_t index = 0;
        {
            std::lock_guard lock(mutex_);
            index = slots_.size();
            slots_.emplace_back();
        }
        workAllowed_.notify_one();
        if (threads_.size() < threadCount_) threads_.emplace_back([this] { runTasks(); });
        return index;
    }

    // No task comes after those added: idle threads end.
    void closeTasks() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        workAllowed_.notify_all();
    }

    // The next item of task `index`, waiting for it; none once the task has ended and all
    // its items were taken. Tasks must be read in number order, each until it gives none.
    std::optional<Item> next(size_t index) {
        std::unique_lock lock(mutex_);
        Slot& slot = slots_[index];
        if (slot.items.empty() && !slot.ended && !stopped_) {
            waitingFor_ = index;
            itemReady_.wait(lock, [&] { return !slot.items.empty() || slot.ended || stopped_; });
            waitingFor_ = kNobody;
        }
        if (slot.items.empty()) {
            std::vector<Item>().swap(slot.items);  // a run of many tasks keeps no room for those done
            if (reading_ <= index) {
                reading_ = index + 1;  // this task is done: one more may start
                workAllowed_.notify_one();
                wakePushers();  // the next task is free of the budget
            }
            return std::nullopt;
        }
        Item item = std::move(slot.items.front());
        slot.items.erase(slot.items.begin());
        waiting_ -= weightOf(item);
        wakePushers();
        return item;
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            for (BlockedPusher* pusher : blockedPushers_) pusher->roomMade.notify_one();
        }
        workAllowed_.notify_all();
        itemReady_.notify_all();
    }

private:
    static constexpr size_t kNobody = static_cast<size_t>(-1);

    struct BlockedPusher {
        size_t index;
        std::condition_variable roomMade;
    };

    struct Slot {
        std::vector<Item> items;  // at most queueLength: a deque would hold a block even when empty
        bool ended = false;
    };

    size_t weightOf(const Item& item) const { return weigh_ ? std::max<size_t>(weigh_(item), 1) : 1; }

    void runTasks() {
        Context context = makeContext_();
        for (;;) {
            size_t index = 0;
            {
                std::unique_lock lock(mutex_);
                workAllowed_.wait(lock, [&] {
                    return stopped_ || (closed_ && nextTask_ >= slots_.size()) ||
                           (nextTask_ < slots_.size() && nextTask_ < reading_ + window_);
                });
                if (stopped_ || nextTask_ >= slots_.size()) {
                    workAllowed_.notify_one();  // pass the end on to the next idle thread
                    return;
                }
                index = nextTask_++;
            }
            const Emit emit = [this, index](Item&& item) { return push(index, std::move(item)); };
            work_(context, index, emit);
            std::lock_guard lock(mutex_);
            slots_[index].ended = true;
            if (waitingFor_ == index) itemReady_.notify_one();
            if (index == oldestRunning_) {
                while (oldestRunning_ < nextTask_ && slots_[oldestRunning_].ended) ++oldestRunning_;
                wakePushers();  // a new oldest task gets the whole budget
            }
        }
    }

    // Whether task `index` has room for one more item now.
    bool mayPush(size_t index) const {
        if (slots_[index].items.size() >= queueLength_) return false;
        return index <= reading_ || waiting_ < (index == oldestRunning_ ? itemBudget_ : laterBudget_);
    }

    // Wakes the blocked threads that now have room, and only those: on a machine where
    // waking a thread is dear, waking all of them for each item taken cost more than the
    // consumer's own work.
    void wakePushers() {
        for (BlockedPusher* pusher : blockedPushers_) {
            if (mayPush(pusher->index)) pusher->roomMade.notify_one();
        }
    }

    bool push(size_t index, Item&& item) {
        std::unique_lock lock(mutex_);
        Slot& slot = slots_[index];
        if (!stopped_ && !mayPush(index)) {
            BlockedPusher pusher{index, {}};
            blockedPushers_.push_back(&pusher);
            pusher.roomMade.wait(lock, [&] { return stopped_ || mayPush(index); });
            blockedPushers_.erase(std::find(blockedPushers_.begin(), blockedPushers_.end(), &pusher));
        }
        if (stopped_) return false;
        waiting_ += weightOf(item);
        slot.items.push_back(std::move(item));
        if (waitingFor_ == index) itemReady_.notify_one();
        return true;
    }

    std::function<Context()> makeContext_;
    Work work_;
    Weigh weigh_;
    std::mutex mutex_;
    std::condition_variable itemReady_;    // the consumer: an item or the end of the task it waits for
    std::condition_variable workAllowed_;  // idle threads: a task may start
    std::deque<Slot> slots_;               // a slot stays in place as tasks are added
    bool closed_ = false;                  // no task will be added any more
    size_t threadCount_;
    size_t window_;
    size_t queueLength_;
    size_t itemBudget_;
    size_t laterBudget_;  // what tasks after the oldest running one may fill
    size_t waiting_ = 0;  // the weight of the items emitted and not taken yet, of all tasks
    size_t nextTask_ = 0;
    size_t reading_ = 0;                          // the task the consumer reads; tasks before it are done
    size_t oldestRunning_ = 0;                    // no task before it is still running
    std::vector<BlockedPusher*> blockedPushers_;  // threads waiting for room for an item
    size_t waitingFor_ = kNobody;                 // the task whose item the consumer waits for
    bool stopped_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tallio
