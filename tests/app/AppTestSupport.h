#pragma once

// Stand-ins for the companion state's surroundings: a clock moved by hand, a background
// scheduler whose runs the test starts, a login item in memory and a cloud service that
// records what it is handed. Plus a fixture that builds a state over a temporary home.

#include "app/CompanionAppState.h"
#include "platform/LoginItem.h"
#include "platform/SystemLog.h"
#include "platform/Timers.h"
#include "platform/UserDefaults.h"
#include "sync/CloudSyncPersistence.h"

#include <QCoroTask>

#include "support/TestSupport.h"

#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallio::test {

// Wall time and the boot-time sleep move only when the test says so.
class ManualClock final : public CompanionClock {
public:
    explicit ManualClock(Date start) : now_(start) {}

    Date now() const override;
    Calendar calendar() const override { return Calendar::current(); }
    QCoro::Task<> sleepContinuously(std::chrono::milliseconds duration) override;

    // Moves both clocks on and wakes every sleep that has come due, earliest first.
    void advance(double seconds);
    // The next readings of now(), one per call, before it falls back to the current time.
    void script(std::vector<Date> readings);
    int sleeping() const { return static_cast<int>(sleepers_.size()); }

private:
    struct Sleeper;
    mutable Date now_;
    mutable std::deque<Date> scripted_;
    double bootSeconds_ = 0;
    std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

class FakeScheduler final : public BackgroundActivityScheduler {
public:
    explicit FakeScheduler(BackgroundActivitySettings settings) : settings_(std::move(settings)) {}
    const BackgroundActivitySettings& settings() const override { return settings_; }
    void schedule(Block block) override { block_ = std::move(block); }
    // Runs the scheduled block once; the result arrives in `results` when the run reports.
    void fire(std::vector<BackgroundActivityResult>& results);

private:
    BackgroundActivitySettings settings_;
    Block block_;
};

class FakeLoginItem final : public LoginItemService {
public:
    LoginItemStatus status() const override { return status_; }
    void registerItem() override;
    void unregisterItem() override;

    LoginItemStatus status_ = LoginItemStatus::notRegistered;
    // The status a successful register leaves (enabled, or requiresApproval).
    LoginItemStatus statusAfterRegister = LoginItemStatus::enabled;
    std::optional<std::string> failure;  // thrown as LoginItemError when set
    int registrations = 0;
    int unregistrations = 0;
};

// Records envelopes and switch-offs; a sync can be held open until the test lets it end.
class FakeCloudService final : public CompanionCloudService {
public:
    FakeCloudService(PayloadHandler payloadHandler, StatusHandler statusHandler)
        : payloadHandler(std::move(payloadHandler)), statusHandler(std::move(statusHandler)) {}

    QCoro::Task<> sync(CloudSyncEnvelope envelope) override;
    QCoro::Task<> disable(uint64_t revision) override;
    // Lets every held sync end.
    void release();

    PayloadHandler payloadHandler;
    StatusHandler statusHandler;
    std::vector<CloudSyncEnvelope> envelopes;
    std::vector<uint64_t> disabledRevisions;
    bool holdSyncs = false;
    int finishedSyncs = 0;
    uint64_t nextGeneration = 1;

private:
    std::vector<std::coroutine_handle<>> held_;
};

// A state over a temporary HOME (TZ UTC), an in-memory log and settings, the fakes above
// and, unless told otherwise, a real pipeline on a temporary database.
class StateFixture {
public:
    static constexpr double startSeconds = 791'510'400;  // 2026-01-31 00:00:00 UTC

    StateFixture();
    virtual ~StateFixture();

    CompanionAppState& makeState(bool withPipeline = true);
    // The stand-ins above as a state's surroundings (the scheduler and cloud service it makes
    // become scheduler() and cloud()).
    CompanionAppEnvironment environment();
    CompanionAppState& state() { return *state_; }
    void dropState() { state_.reset(); }
    // Leaves a daily row in the history file that cannot be read back, as another program
    // might, so that every load of the daily summaries fails. Drops the state.
    void spoilHistory();
    // Overwrites with random bytes the page that holds the imported events of a small history,
    // which neither the load of the daily summaries nor a scan finding nothing new reads, so that
    // only a check of the whole file finds the damage. Drops the state.
    void garbleHistoryEvents();
    FakeCloudService* cloud() const { return cloud_; }
    // What the cloud service reports, through the handlers the state gave it (the service
    // must have been made). A status from this thread is taken at once.
    void reportStatus(CloudSyncStatus status, uint64_t generation);
    QCoro::Task<> deliverPayload(CloudSyncPayload payload);
    FakeScheduler* scheduler() const { return scheduler_; }
    std::vector<std::string> cycleLines() const;
    std::filesystem::path home() const { return home_.path(); }

    ScopedTimeZone zone_{"UTC"};
    ScopedHome home_;
    InMemoryUserDefaults defaults_;
    CloudSyncPersistence persistence_{defaults_};
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(Date{startSeconds});
    std::shared_ptr<InMemorySystemLog> log_ = std::make_shared<InMemorySystemLog>();
    std::shared_ptr<FakeLoginItem> loginItem_ = std::make_shared<FakeLoginItem>();
    std::shared_ptr<const ProviderHTTPClient> providerClient_;
    // What the keychain gives, and whether each read allowed the prompt.
    ClaudeKeychainResult keychain_ = ClaudeKeychainResult::notFound();
    std::vector<bool> keychainReads_;
    // When set, a keychain read ends with this failure (std::runtime_error) instead.
    std::optional<std::string> keychainFailure_;
    // When set, how long the state's cycle waits for one step.
    std::optional<std::chrono::milliseconds> refreshStepBound_;
    // When set, the state gets this cloud service instead of the recording fake.
    CompanionCloudServiceFactory cloudFactory_;
    int cloudServicesMade = 0;
    int schedulersMade = 0;

private:
    std::unique_ptr<CompanionAppState> state_;
    FakeCloudService* cloud_ = nullptr;
    FakeScheduler* scheduler_ = nullptr;
};

// Runs the event loop until `task` has finished (false when it had not after 10 s).
bool runTask(QCoro::Task<> task);
// Lets queued events run.
void spinEvents();

// A Claude Code log line with usage on 2025-03-04 (UTC); `n` makes it unique.
std::string claudeLogLine(int n);

}  // namespace tallio::test
