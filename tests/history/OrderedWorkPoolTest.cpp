#include "history/HandedBackValues.h"
#include "history/OrderedWorkPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace tallio {
namespace {

// Items come out task by task and in each task's order, and what the threads hold stays
// within the budget (plus the queue of the task the consumer reads), however far the window
// lets them run ahead: tasks of no items, of one, and of many more than a queue holds, read
// by a consumer slower than the threads.
TEST(OrderedWorkPoolTest, HandsItemsOverInOrderWithinTheBudget) {
    const struct {
        size_t threads, window, queueLength, budget;
    } cases[] = {{1, 1, 1, 1}, {4, 64, 2, 8}, {8, 64, 2, 3}, {3, 5, 4, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, window " << c.window << ", budget " << c.budget);
        constexpr size_t kTasks = 120;
        const auto itemsOf = [](size_t task) { return task % 7 == 0 ? 0 : task % 5 == 0 ? 9 : task % 3; };
        std::atomic<long> held{0};
        std::atomic<long> mostHeld{0};
        OrderedWorkPool<std::pair<size_t, size_t>, int> pool(
            kTasks, c.threads, c.window, c.queueLength, c.budget, [] { return 0; },
            [&](int&, size_t task, const auto& emit) {
                for (size_t i = 0; i < itemsOf(task); ++i) {
                    const long now = held.fetch_add(1) + 1;
                    long most = mostHeld.load();
                    while (now > most && !mostHeld.compare_exchange_weak(most, now)) {
                    }
                    if (!emit({task, i})) return;
                }
            });
        for (size_t task = 0; task < kTasks; ++task) {
            size_t expected = 0;
            while (std::optional<std::pair<size_t, size_t>> item = pool.next(task)) {
                held.fetch_sub(1);
                EXPECT_EQ(*item, std::make_pair(task, expected));
                ++expected;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            EXPECT_EQ(expected, itemsOf(task));
        }
        // An item counts as held from just before it is emitted until just after the consumer
        // took it: each thread and the consumer may count one more than the pool keeps.
        EXPECT_LE(mostHeld.load(), static_cast<long>(c.budget + c.queueLength + c.threads + 1));
    }
}

// Items that weigh more count for more against the budget: however the heavy and the light
// ones mix, the weight the threads hold stays within the budget plus one heaviest item for
// each place the count above allows beyond it, and everything still comes out in order.
TEST(OrderedWorkPoolTest, WeighsItemsAgainstTheBudget) {
    constexpr size_t kTasks = 200;
    constexpr size_t kThreads = 4;
    constexpr size_t kQueueLength = 2;
    constexpr size_t kBudget = 100;
    constexpr size_t kHeaviest = 50;
    const auto itemsOf = [](size_t task) { return task % 4 == 0 ? size_t{6} : size_t{1}; };
    const auto weightOf = [](size_t task, size_t item) { return (task + item) % 3 != 0 ? kHeaviest : size_t{1}; };
    std::atomic<long> held{0};
    std::atomic<long> mostHeld{0};
    OrderedWorkPool<size_t, int> pool(
        kTasks, kThreads, 1024, kQueueLength, kBudget, [] { return 0; },
        [&](int&, size_t task, const auto& emit) {
            for (size_t i = 0; i < itemsOf(task); ++i) {
                const size_t weight = weightOf(task, i);
                const long now = held.fetch_add(static_cast<long>(weight)) + static_cast<long>(weight);
                long most = mostHeld.load();
                while (now > most && !mostHeld.compare_exchange_weak(most, now)) {
                }
                if (!emit(size_t{weight})) return;
            }
        },
        [](const size_t& weight) { return weight; });
    for (size_t task = 0; task < kTasks; ++task) {
        size_t count = 0;
        while (std::optional<size_t> weight = pool.next(task)) {
            held.fetch_sub(static_cast<long>(*weight));
            EXPECT_EQ(*weight, weightOf(task, count));
            ++count;
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        EXPECT_EQ(count, itemsOf(task));
    }
    EXPECT_LE(mostHeld.load(), static_cast<long>(kBudget + kHeaviest * (1 + kQueueLength + kThreads + 1)));
}

// The oldest task still running keeps room in the budget: quick later tasks, whose items
// wait while the consumer is busy with an earlier task, cannot block it, so its items are
// ready by the time the consumer gets to it.
TEST(OrderedWorkPoolTest, LaterTasksLeaveRoomForTheOldestRunningOne) {
    constexpr size_t kTasks = 40;
    std::atomic<int> slowPushed{0};
    OrderedWorkPool<size_t, int> pool(
        kTasks, 3, 64, 2, 10, [] { return 0; },
        [&](int&, size_t task, const auto& emit) {
            if (task == 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                for (size_t i = 0; i < 2; ++i) {
                    if (!emit(size_t{task})) return;
                    slowPushed.fetch_add(1);
                }
                return;
            }
            emit(size_t{task});
        });
    EXPECT_EQ(pool.next(0), std::optional<size_t>(0));
    // Still reading the first task: the second one finishes meanwhile, behind the later ones.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (slowPushed.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(slowPushed.load(), 2);
    EXPECT_EQ(pool.next(0), std::nullopt);
    for (size_t task = 1; task < kTasks; ++task) {
        size_t count = 0;
        while (std::optional<size_t> item = pool.next(task)) {
            EXPECT_EQ(*item, task);
            ++count;
        }
        EXPECT_EQ(count, task == 1 ? 2u : 1u);
    }
}

// Tasks added while the pool runs start at once, before the last one is added, and come
// out in the order they were added; a pool that never got a task ends at once.
TEST(OrderedWorkPoolTest, RunsTasksAsTheyAreAdded) {
    using Pool = OrderedWorkPool<size_t, int>;
    constexpr size_t kTasks = 60;
    std::atomic<size_t> started{0};
    {
        Pool pool(
            Pool::AddedTasks{}, 4, 16, 2, 8, [] { return 0; },
            [&](int&, size_t task, const auto& emit) {
                started.fetch_add(1);
                for (size_t i = 0; i < task % 3; ++i) {
                    if (!emit(size_t{task * 10 + i})) return;
                }
            });
        for (size_t task = 0; task < kTasks; ++task) {
            EXPECT_EQ(pool.addTask(), task);
            if (task == 0) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
                while (started.load() == 0 && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                EXPECT_EQ(started.load(), 1u);  // the first task ran before the second was added
            }
        }
        pool.closeTasks();
        for (size_t task = 0; task < kTasks; ++task) {
            size_t count = 0;
            while (std::optional<size_t> item = pool.next(task)) {
                EXPECT_EQ(*item, task * 10 + count);
                ++count;
            }
            EXPECT_EQ(count, task % 3);
        }
    }
    Pool idle(
        Pool::AddedTasks{}, 4, 16, 2, 8, [] { return 0; }, [](int&, size_t, const auto&) {});
    idle.closeTasks();
}

// Stopping wakes every thread blocked on a full queue or the budget; the pool then ends.
TEST(OrderedWorkPoolTest, StoppingEndsTasksBlockedOnTheBudget) {
    std::atomic<int> refused{0};
    {
        OrderedWorkPool<int, int> pool(
            16, 4, 16, 1, 2, [] { return 0; },
            [&](int&, size_t, const auto& emit) {
                for (int i = 0; i < 100; ++i) {
                    if (!emit(int{i})) {
                        refused.fetch_add(1);
                        return;
                    }
                }
            });
        EXPECT_EQ(pool.next(0), std::optional<int>(0));
        pool.stop();
    }
    EXPECT_GT(refused.load(), 0);
}

// Every value handed back is released exactly once: by a thread that releases what waits, by
// the thread handing them over once too many wait, or with the object.
TEST(HandedBackValuesTest, EveryValueIsReleasedOnceByWhoeverPassesBy) {
    struct Counted {
        std::atomic<int>* released;
        std::thread::id* releasedOn;
        Counted(std::atomic<int>* r, std::thread::id* on) : released(r), releasedOn(on) {}
        Counted(Counted&& other) noexcept
            : released(std::exchange(other.released, nullptr)), releasedOn(other.releasedOn) {}
        Counted& operator=(Counted&&) = delete;
        ~Counted() {
            if (released == nullptr) return;  // moved from
            released->fetch_add(1);
            *releasedOn = std::this_thread::get_id();
        }
    };
    std::atomic<int> released{0};
    std::thread::id releasedOn;
    const auto value = [&] { return Counted(&released, &releasedOn); };
    {
        HandedBackValues<Counted> values(8);
        for (int i = 0; i < 8; ++i) values.handOver(value());
        EXPECT_EQ(released.load(), 0);  // they wait
        std::thread passerBy([&] { values.releaseWaiting(); });
        const std::thread::id passer = passerBy.get_id();
        passerBy.join();
        EXPECT_EQ(released.load(), 8);
        EXPECT_EQ(releasedOn, passer);

        // Nobody passes by: the ninth value waiting makes the handing thread release all nine.
        for (int i = 0; i < 9; ++i) values.handOver(value());
        EXPECT_EQ(released.load(), 17);
        EXPECT_EQ(releasedOn, std::this_thread::get_id());

        // Handing over and releasing at once loses none and releases none twice.
        std::atomic<bool> done{false};
        std::thread releaser([&] {
            while (!done.load()) values.releaseWaiting();
        });
        for (int i = 0; i < 5000; ++i) values.handOver(value());
        done = true;
        releaser.join();
        values.releaseWaiting();
        EXPECT_EQ(released.load(), 5017);
        values.handOver(value());
    }
    EXPECT_EQ(released.load(), 5018);  // the last one went with the object
}

}  // namespace
}  // namespace tallio
