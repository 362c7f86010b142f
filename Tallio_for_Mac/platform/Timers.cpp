#include "platform/Timers.h"

#include <QCoroTimer>
#include <QObject>
#include <QSocketNotifier>

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <coroutine>
#include <cstdint>

namespace tallio {

namespace {

// Closes a descriptor when the sleep ends, however it ends.
struct Descriptor final {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Suspends until the notifier reports its descriptor readable.
struct Readable final {
    QSocketNotifier& notifier;
    QMetaObject::Connection connection;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
        notifier.setEnabled(true);
        connection = QObject::connect(&notifier, &QSocketNotifier::activated, &notifier, [this, waiting] {
            QObject::disconnect(connection);
            notifier.setEnabled(false);
            // Resumed from the event loop rather than inside the notifier's own signal, since
            // the sleep ends by destroying the notifier.
            QTimer::singleShot(0, [waiting] { waiting.resume(); });
        });
    }
    void await_resume() const noexcept {}
};

int bootClockTimer() {
    const int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd >= 0) return fd;
    return ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
}

}  // namespace

QCoro::Task<> sleepOnBootClock(std::chrono::nanoseconds duration) {
    Descriptor timer{bootClockTimer()};
    // A zero time would disarm the timer instead of firing it.
    const auto nanoseconds = std::max<int64_t>(duration.count(), 1);
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    if (timer.fd < 0 || ::timerfd_settime(timer.fd, 0, &spec, nullptr) != 0) {
        co_await QCoro::sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
        co_return;
    }
    QSocketNotifier notifier(timer.fd, QSocketNotifier::Read);
    notifier.setEnabled(false);
    co_await Readable{notifier, {}};
    uint64_t expirations = 0;
    [[maybe_unused]] const ssize_t ignored = ::read(timer.fd, &expirations, sizeof expirations);
}

TimerBackgroundActivityScheduler::TimerBackgroundActivityScheduler(BackgroundActivitySettings settings)
    : settings_(std::move(settings)) {
    timer_.setSingleShot(!settings_.repeats);
    timer_.setInterval(settings_.interval);
    timer_.setTimerType(settings_.tolerance >= std::chrono::seconds(1) ? Qt::VeryCoarseTimer : Qt::CoarseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { fire(); });
}

TimerBackgroundActivityScheduler::~TimerBackgroundActivityScheduler() = default;

void TimerBackgroundActivityScheduler::schedule(Block block) {
    block_ = std::move(block);
    timer_.start();
}

void TimerBackgroundActivityScheduler::fire() {
    if (!block_ || running_->exchange(true)) return;
    block_([running = running_](BackgroundActivityResult) { running->store(false); });
}

}  // namespace tallio
