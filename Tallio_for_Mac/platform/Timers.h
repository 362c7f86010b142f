#pragma once

// Timers that stand in for the platform's: a sleep on the clock that keeps counting while the
// machine is suspended, and a repeating background activity.

#include <QCoroTask>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tallio {

// Resumes, on the calling thread's event loop, once `duration` has passed on CLOCK_BOOTTIME
// (a timerfd), so that time spent suspended counts. Falls back to CLOCK_MONOTONIC, then to a
// plain Qt timer, where the kernel offers no such timer.
QCoro::Task<> sleepOnBootClock(std::chrono::nanoseconds duration);

enum class BackgroundActivityResult { finished, deferred };
enum class QualityOfService { userInteractive, userInitiated, utility, background };

struct BackgroundActivitySettings final {
    std::string identifier;
    bool repeats = false;
    std::chrono::milliseconds interval{0};
    // How late a run may start after its interval; lets the system bunch wake-ups.
    std::chrono::milliseconds tolerance{0};
    QualityOfService qualityOfService = QualityOfService::utility;
};

class BackgroundActivityScheduler {
public:
    using CompletionHandler = std::function<void(BackgroundActivityResult)>;
    // Called for each run with the handler that reports the run's end (from any thread).
    using Block = std::function<void(CompletionHandler)>;

    virtual ~BackgroundActivityScheduler() = default;
    virtual const BackgroundActivitySettings& settings() const = 0;
    // Starts the runs; the first comes one interval from now.
    virtual void schedule(Block block) = 0;
};

using BackgroundActivitySchedulerFactory =
    std::function<std::unique_ptr<BackgroundActivityScheduler>(BackgroundActivitySettings)>;

// Runs the block on the owner's thread from a coarse Qt timer: every interval while it
// repeats, once otherwise. The tolerance lets the timer be coarse (whole seconds). A run that
// has not reported its end yet holds back the next one, which then starts at the next tick.
class TimerBackgroundActivityScheduler final : public BackgroundActivityScheduler {
public:
    explicit TimerBackgroundActivityScheduler(BackgroundActivitySettings settings);
    ~TimerBackgroundActivityScheduler() override;

    const BackgroundActivitySettings& settings() const override { return settings_; }
    void schedule(Block block) override;

private:
    void fire();

    BackgroundActivitySettings settings_;
    Block block_;
    QTimer timer_;
    std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tallio
