#include "platform/Timers.h"

#include <QElapsedTimer>

#include "support/TestSupport.h"
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace tallio {
namespace {

// The clock ids of this process's open timerfds, as the kernel reports them.
std::vector<int> timerClockIDs() {
    std::vector<int> ids;
    DIR* folder = ::opendir("/proc/self/fdinfo");
    if (folder == nullptr) return ids;
    while (const dirent* entry = ::readdir(folder)) {
        std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
        for (std::string line; std::getline(info, line);) {
            if (line.starts_with("clockid:")) ids.push_back(std::stoi(line.substr(8)));
        }
    }
    ::closedir(folder);
    return ids;
}

TEST(TimersTest, TheSleepRunsOnTheBootClockAndEnds) {
    for (const auto duration : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(std::chrono::milliseconds(30))}) {
        bool woke = false;
        auto sleeper = [](std::chrono::nanoseconds d, bool& done) -> QCoro::Task<> {
            co_await sleepOnBootClock(d);
            done = true;
        };
        QCoro::Task<> task = sleeper(duration, woke);
        EXPECT_FALSE(woke);
        // CLOCK_BOOTTIME is 7: suspended time counts toward the sleep.
        EXPECT_EQ(timerClockIDs(), std::vector<int>{7});
        ASSERT_TRUE(test::waitUntil([&] { return woke; }));
        EXPECT_TRUE(timerClockIDs().empty());  // the timer is closed
    }
}

TEST(TimersTest, TheSchedulerRepeatsAndHoldsBackWhileARunIsOpen) {
    TimerBackgroundActivityScheduler scheduler(
        {.identifier = "test", .repeats = true, .interval = std::chrono::milliseconds(10)});
    int runs = 0;
    BackgroundActivityScheduler::CompletionHandler open;
    scheduler.schedule([&](BackgroundActivityScheduler::CompletionHandler completion) {
        ++runs;
        if (runs == 2) {
            open = std::move(completion);  // the second run stays open for now
        } else {
            completion(BackgroundActivityResult::finished);
        }
    });
    ASSERT_TRUE(test::waitUntil([&] { return runs == 2; }));
    QElapsedTimer waited;
    waited.start();
    test::waitUntil([&] { return waited.elapsed() > 60; });
    EXPECT_EQ(runs, 2);
    open(BackgroundActivityResult::finished);
    ASSERT_TRUE(test::waitUntil([&] { return runs >= 3; }));
}

}  // namespace
}  // namespace tallio
