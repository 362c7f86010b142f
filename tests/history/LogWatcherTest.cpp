#include "history/CompanionLogWatcher.h"

#include "support/TestSupport.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tallio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using test::appendFile;
using test::TempDir;
using test::writeFile;

// Generous: a change reported "at once" arrives within milliseconds; the margin only
// absorbs a loaded machine or a sanitizer build.
constexpr auto promptly = 3s;
// How long a callback that must not come is given to show up. inotify delivers within
// milliseconds, so a fault shows long before this.
constexpr auto quietPeriod = 1500ms;
// A short window for tests whose subject is not the window itself.
constexpr auto shortLatency = 300ms;

// Counts the watcher's callbacks and lets the test wait for them with a deadline.
class CallbackRecorder final {
public:
    CompanionLogWatcher::OnChange callback() {
        return [this] {
            std::lock_guard lock(mutex_);
            times_.push_back(Clock::now());
            changed_.notify_all();
        };
    }

    // Waits until at least `count` callbacks have arrived; false when the timeout passes first.
    bool waitFor(size_t count, Clock::duration timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return times_.size() >= count; });
    }

    size_t count() {
        std::lock_guard lock(mutex_);
        return times_.size();
    }

    std::vector<Clock::time_point> times() {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> times_;
};

class LogWatcherTest : public ::testing::Test {
protected:
    fs::path folder(const std::string& name) {
        const auto path = dir_ / name;
        fs::create_directories(path);
        return path;
    }

    TempDir dir_;
    CallbackRecorder recorder_;
};

TEST_F(LogWatcherTest, FirstAppendIsReportedAtOnceAtAnyDepth) {
    struct Case {
        const char* file;
    };
    for (const Case& c : {Case{"session.jsonl"}, Case{"project/2026/12/rollout.jsonl"}}) {
        SCOPED_TRACE(c.file);
        TempDir root;
        writeFile(root / c.file, "{}\n");
        CallbackRecorder recorder;
        CompanionLogWatcher watcher(recorder.callback());
        watcher.watch({root.path()});
        ASSERT_TRUE(watcher.isWatching());

        appendFile(root / c.file, "{\"type\":\"assistant\"}\n");
        EXPECT_TRUE(recorder.waitFor(1, promptly));
    }
}

TEST_F(LogWatcherTest, BurstOfAppendsGivesOneCallbackAtOnceAndOneAfterTheWindow) {
    // Long enough to tell the window's end from the burst's, shorter than the application's.
    constexpr std::chrono::milliseconds window = 1s;
    const auto logs = folder("projects");
    const auto file = logs / "session.jsonl";
    writeFile(file, "");
    CompanionLogWatcher watcher(recorder_.callback(), {}, window);
    watcher.watch({logs});

    // Appends spread over the first half of the window, however slowly the machine runs them.
    const auto burstEnd = Clock::now() + window / 2;
    for (int i = 0; i == 0 || Clock::now() < burstEnd; ++i) {
        appendFile(file, "{\"line\":" + std::to_string(i) + "}\n");
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(recorder_.waitFor(1, promptly));
    ASSERT_TRUE(recorder_.waitFor(2, window + promptly));
    EXPECT_FALSE(recorder_.waitFor(3, quietPeriod));

    const auto times = recorder_.times();
    EXPECT_GE(times[1] - times[0], window - 100ms);
}

TEST_F(LogWatcherTest, FoldersAddedAfterWatchAreWatched) {
    struct Case {
        const char* name;
        bool movedIn;  // renamed into the tree from outside, rather than made in place
    };
    for (const Case& c : {Case{"made in place", false}, Case{"moved in", true}}) {
        SCOPED_TRACE(c.name);
        TempDir root;
        TempDir outside;
        CallbackRecorder recorder;
        CompanionLogWatcher watcher(recorder.callback(), {}, shortLatency);
        watcher.watch({root.path()});

        const fs::path nested = root / "new-project/2026";
        if (c.movedIn) {
            fs::create_directories(outside / "new-project/2026");
            fs::rename(outside / "new-project", root / "new-project");
        } else {
            fs::create_directories(nested);
        }
        ASSERT_TRUE(recorder.waitFor(1, promptly));
        // Let the window of the folder's own events close before the file is written.
        std::this_thread::sleep_for(3 * shortLatency);
        const size_t before = recorder.count();

        writeFile(nested / "session.jsonl", "{}\n");
        EXPECT_TRUE(recorder.waitFor(before + 1, promptly));
    }
}

TEST_F(LogWatcherTest, RepointingStopsReportsFromTheOldFolders) {
    const auto oldFolder = folder("old");
    const auto newFolder = folder("new");
    CompanionLogWatcher watcher(recorder_.callback(), {}, shortLatency);
    watcher.watch({oldFolder});
    watcher.watch({newFolder});

    writeFile(oldFolder / "a.jsonl", "{}\n");
    EXPECT_FALSE(recorder_.waitFor(1, quietPeriod));

    writeFile(newFolder / "b.jsonl", "{}\n");
    EXPECT_TRUE(recorder_.waitFor(1, promptly));
}

TEST_F(LogWatcherTest, ChangesBeforeWatchingTheSameListAgainAreNotReplayed) {
    const auto logs = folder("logs");
    CompanionLogWatcher watcher(recorder_.callback(), {}, shortLatency);
    watcher.watch({logs});
    writeFile(logs / "a.jsonl", "{}\n");
    ASSERT_TRUE(recorder_.waitFor(1, promptly));

    // Inside the window: held back for a later callback, which the new watch drops.
    appendFile(logs / "a.jsonl", "{}\n");
    watcher.watch({logs});
    EXPECT_FALSE(recorder_.waitFor(2, shortLatency + quietPeriod));

    // The new watch has had no callback yet, so its first change goes through at once.
    appendFile(logs / "a.jsonl", "{}\n");
    EXPECT_TRUE(recorder_.waitFor(2, promptly));
}

TEST_F(LogWatcherTest, EmptyListLeavesNoWatch) {
    const auto logs = folder("logs");
    CompanionLogWatcher watcher(recorder_.callback(), {}, shortLatency);
    EXPECT_FALSE(watcher.isWatching());
    watcher.watch({logs});
    EXPECT_TRUE(watcher.isWatching());
    watcher.watch({});
    EXPECT_FALSE(watcher.isWatching());

    writeFile(logs / "a.jsonl", "{}\n");
    EXPECT_FALSE(recorder_.waitFor(1, quietPeriod));
}

TEST_F(LogWatcherTest, MissingFoldersAreLeftOutAndTheRestWatched) {
    const auto logs = folder("logs");
    CompanionLogWatcher watcher(recorder_.callback());
    watcher.watch({dir_ / "missing", logs});
    writeFile(logs / "a.jsonl", "{}\n");
    EXPECT_TRUE(recorder_.waitFor(1, promptly));
}

// Watchers are created, re-pointed and destroyed while another thread keeps writing and
// making folders. Each watcher's callback touches state freed right after the watcher,
// so a callback after destruction shows up under the address sanitizer.
TEST_F(LogWatcherTest, DestroyingWhileEventsArriveIsClean) {
    const auto logs = folder("busy");
    std::atomic<bool> stop = false;
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            const auto sub = logs / ("d" + std::to_string(i % 20));
            std::error_code ignored;
            fs::create_directories(sub / "inner", ignored);
            appendFile(sub / "inner/log.jsonl", "{}\n");
            if (i % 50 == 49) fs::remove_all(sub, ignored);
        }
    });

    std::atomic<int> total = 0;
    for (int round = 0; round < 30; ++round) {
        auto perWatcher = std::make_unique<int>(0);
        {
            CompanionLogWatcher watcher(
                [&total, counter = perWatcher.get()] {
                    ++*counter;
                    ++total;
                },
                {}, std::chrono::milliseconds(0));
            watcher.watch({logs});
            std::this_thread::sleep_for(5ms);
            watcher.watch({logs, dir_.path()});
            std::this_thread::sleep_for(5ms);
        }
        perWatcher.reset();
    }
    stop = true;
    writer.join();
    EXPECT_GT(total.load(), 0);
}

// Runs in a child process inside a new user namespace whose inotify watch limit is tiny,
// so the limit is real and no other process on the machine is affected. Returns the exit
// code: 0 when the watcher kept working and logged exactly once.
int runUnderWatchLimit(const fs::path& root) {
    if (::unshare(CLONE_NEWUSER) != 0) return 77;
    const int limitFile = ::open("/proc/sys/user/max_inotify_watches", O_WRONLY);
    if (limitFile < 0) return 77;
    const bool limited = ::write(limitFile, "3", 1) == 1;
    ::close(limitFile);
    if (!limited) return 77;

    std::atomic<int> logged = 0;
    CallbackRecorder recorder;
    CompanionLogWatcher watcher(
        recorder.callback(), [&](std::string_view) { ++logged; }, shortLatency);
    watcher.watch({root});
    if (!watcher.isWatching()) return 1;
    if (logged != 1) return 2;

    // The root is watched first, so it is among the folders that fit.
    appendFile(root / "session.jsonl", "{}\n");
    if (!recorder.waitFor(1, promptly)) return 3;

    // More folders and another watch call meet the limit again without logging again.
    std::this_thread::sleep_for(3 * shortLatency);
    fs::create_directories(root / "later/deeper");
    if (!recorder.waitFor(2, promptly)) return 4;
    watcher.watch({root});
    appendFile(root / "session.jsonl", "{}\n");
    if (!recorder.waitFor(3, promptly)) return 5;
    return logged == 1 ? 0 : 6;
}

TEST_F(LogWatcherTest, WatchLimitKeepsTheWatchedFoldersAndLogsOnce) {
    for (int i = 0; i < 6; ++i) folder("limited/project" + std::to_string(i) + "/sub");
    const auto root = dir_ / "limited";
    writeFile(root / "session.jsonl", "");

    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(runUnderWatchLimit(root));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "user namespaces are not available here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed in the child";
}

}  // namespace
}  // namespace tallio
