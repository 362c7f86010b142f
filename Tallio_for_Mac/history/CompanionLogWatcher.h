#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace tallio {

// Reports that something below the watched log folders changed, without saying what.
// The companion reacts by scheduling a scan; the import finds out by itself which files
// are new or longer.
//
// Each non-empty watch() opens one inotify instance with a watch on every folder below
// the given folders, and a thread of its own that reads its events; folders created later
// are watched as they appear. Delivery: the first change after a quiet spell calls
// onChange at once, later changes are folded so that onChange runs at most once per
// latency (5 s), at the end of the window. Changes from before watch() are never
// reported.
//
// watch() and the destructor belong to the owner's thread. onChange and the log sink run
// on the watcher's thread; they must be safe to call from there and must not call back
// into the watcher (the owner posts the change to its own thread).
class CompanionLogWatcher final {
public:
    using OnChange = std::function<void()>;
    // Receives one line when the per-user inotify watch limit stops the watcher from
    // watching every folder; called at most once per watcher.
    using LogSink = std::function<void(std::string_view message)>;

    static constexpr std::chrono::milliseconds defaultLatency{5000};

    explicit CompanionLogWatcher(OnChange onChange, LogSink log = {},
                                 std::chrono::milliseconds latency = defaultLatency);
    ~CompanionLogWatcher();
    CompanionLogWatcher(const CompanionLogWatcher&) = delete;
    CompanionLogWatcher& operator=(const CompanionLogWatcher&) = delete;

    // Stops the current watch, then watches every folder below `folders` (none for an
    // empty list). A folder that cannot be watched is left out; when no inotify instance
    // can be created the watcher stays idle until the next call.
    void watch(const std::vector<std::filesystem::path>& folders);

    // Whether a watch is running (false after an empty list or a failed start).
    bool isWatching() const { return stream_ != nullptr; }

private:
    class Stream;
    friend class Stream;

    void logWatchLimitOnce();

    OnChange onChange_;
    LogSink log_;
    std::chrono::milliseconds latency_;
    std::atomic<bool> limitLogged_ = false;
    std::unique_ptr<Stream> stream_;
};

}  // namespace tallio
