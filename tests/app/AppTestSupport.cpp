#include "AppTestSupport.h"

#include <QCoreApplication>

#include <SQLiteCpp/Database.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>

namespace tallio::test {

namespace {

// Suspends until someone resumes the stored handle.
struct Parked final {
    // A reference to storage the caller owns; await_suspend writes the handle there, so that
    // storage must outlive the suspension.
    std::coroutine_handle<>& slot;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) noexcept { slot = waiting; }
    void await_resume() const noexcept {}
};

}  // namespace

struct ManualClock::Sleeper final {
    // In boot seconds; the handle stays null until the coroutine has actually suspended.
    double deadline = 0;
    std::coroutine_handle<> waiting;
};

Date ManualClock::now() const {
    // Each call consumes one scripted reading and keeps it, so after script({a, b}) the calls give
    // a, b, b, b until advance() moves now_.
    if (!scripted_.empty()) {
        now_ = scripted_.front();
        scripted_.pop_front();
    }
    return now_;
}

void ManualClock::script(std::vector<Date> readings) { scripted_.assign(readings.begin(), readings.end()); }

QCoro::Task<> ManualClock::sleepContinuously(std::chrono::milliseconds duration) {
    auto sleeper = std::make_shared<Sleeper>();
    // With bootSeconds_ at 10 and a duration of 1500 ms, the deadline is 11.5.
    sleeper->deadline = bootSeconds_ + static_cast<double>(duration.count()) / 1000.0;
    sleepers_.push_back(sleeper);
    co_await Parked{sleeper->waiting};
}

void ManualClock::advance(double seconds) {
    now_ = now_.addingSeconds(seconds);
    bootSeconds_ += seconds;
    // The search restarts after each resume because a woken coroutine may sleep again, and a sleep
    // due within this same advance also wakes.
    for (;;) {
        auto due = std::min_element(sleepers_.begin(), sleepers_.end(),
                                    [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
        // Stops at the earliest sleeper that is not yet due or has not yet parked its handle.
        if (due == sleepers_.end() || (*due)->deadline > bootSeconds_ || !(*due)->waiting) return;
        // The copy keeps the sleeper alive after the erase, while its coroutine runs.
        const std::shared_ptr<Sleeper> sleeper = *due;
        sleepers_.erase(due);
        // Erased before resuming, so a coroutine that sleeps again is never found twice.
        sleeper->waiting.resume();
    }
}

void FakeScheduler::fire(std::vector<BackgroundActivityResult>& results) {
    // The callback appends to `results` whenever the run reports, so the vector must outlive the
    // run.
    block_([&results](BackgroundActivityResult result) { results.push_back(result); });
}

void FakeLoginItem::registerItem() {
    // A failure throws before anything is counted or the status changes.
    if (failure) throw LoginItemError(*failure);
    ++registrations;
    status_ = statusAfterRegister;
}

void FakeLoginItem::unregisterItem() {
    if (failure) throw LoginItemError(*failure);
    ++unregistrations;
    status_ = LoginItemStatus::notRegistered;
}

QCoro::Task<> FakeCloudService::sync(CloudSyncEnvelope envelope) {
    envelopes.push_back(std::move(envelope));
    // A held sync counts in finishedSyncs only after release() resumes it.
    if (holdSyncs) {
        held_.emplace_back();
        co_await Parked{held_.back()};
    }
    ++finishedSyncs;
}

QCoro::Task<> FakeCloudService::disable(uint64_t revision) {
    disabledRevisions.push_back(revision);
    // Each switch-off reports the disabled status under a fresh generation.
    co_await statusHandler(CloudSyncStatus::disabled(), nextGeneration++);
}

void FakeCloudService::release() {
    std::vector<std::coroutine_handle<>> held;
    // Swapping first means a sync that holds again while resuming waits for the next release.
    held.swap(held_);
    for (auto handle : held) handle.resume();
}

StateFixture::StateFixture() = default;
StateFixture::~StateFixture() = default;

CompanionAppState& StateFixture::makeState(bool withPipeline) {
    // Closes the previous state's pipeline before opening another on the same file.
    state_.reset();  // one pipeline on the database file at a time
    std::unique_ptr<CompanionUsagePipeline> pipeline;
    if (withPipeline) {
        pipeline = CompanionAppState::openPipeline(defaults_);
        if (!pipeline) throw std::runtime_error("the test pipeline did not open");
    }
    state_ = std::make_unique<CompanionAppState>(persistence_, defaults_, std::move(pipeline), environment());
    return *state_;
}

CompanionAppEnvironment StateFixture::environment() {
    CompanionAppEnvironment environment;
    environment.clock = clock_;
    environment.homeDirectory = home_.path();
    environment.log = log_;
    environment.loginItem = loginItem_;
    // Each scheduler the state makes replaces scheduler_; the state owns it, and the fixture keeps
    // only the raw pointer.
    environment.makeScheduler = [this](BackgroundActivitySettings settings) {
        auto scheduler = std::make_unique<FakeScheduler>(std::move(settings));
        scheduler_ = scheduler.get();
        ++schedulersMade;
        return scheduler;
    };
    environment.makeCloudService = [this](CloudSyncPersistence&, CompanionCloudService::PayloadHandler payload,
                                          CompanionCloudService::StatusHandler status) {
        auto service = std::make_unique<FakeCloudService>(std::move(payload), std::move(status));
        cloud_ = service.get();
        ++cloudServicesMade;
        return service;
    };
    // With a custom factory, cloud_ stays unset, so reportStatus and deliverPayload throw.
    if (cloudFactory_) environment.makeCloudService = cloudFactory_;
    environment.providerClient = providerClient_;
    if (refreshStepBound_) environment.refreshStepBound = *refreshStepBound_;
    environment.readClaudeKeychain = [this](bool allowPrompt) -> QCoro::Task<ClaudeKeychainResult> {
        keychainReads_.push_back(allowPrompt);
        // The read is recorded before the failure, which surfaces when the task is awaited.
        if (keychainFailure_) throw std::runtime_error(*keychainFailure_);
        co_return keychain_;
    };
    return environment;
}

void StateFixture::spoilHistory() {
    // Builds and closes a state first, so the file and its tables exist before the raw insert.
    makeState();
    dropState();
    SQLite::Database db((home_.path() / ".local/share/TallioCompanion/usage-history.sqlite").string(),
                        SQLite::OPEN_READWRITE);
    db.exec(
        "INSERT INTO dailyUsage (id, providerRawValue, day, inputTokens, cachedInputTokens, outputTokens) "
        "VALUES ('x', 'anthropic', '9999-not-a-day', 1, 0, 1)");
}

void StateFixture::garbleHistoryEvents() {
    dropState();
    const std::filesystem::path file = home_.path() / ".local/share/TallioCompanion/usage-history.sqlite";
    int64_t offset = 0;
    int64_t pageSize = 0;
    {
        SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
        pageSize = db.execAndGet("PRAGMA page_size").getInt64();
        // Root pages are numbered from 1: rootpage 3 with 4096-byte pages gives offset 8192.
        offset =
            (db.execAndGet("SELECT rootpage FROM sqlite_master WHERE name = 'importedUsageEvent'").getInt64() - 1) *
            pageSize;
    }
    std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
    bytes.seekp(offset);
    // The fixed seed writes the same bytes on every run.
    std::mt19937 random(7);
    for (int64_t i = 0; i < pageSize; ++i) bytes.put(static_cast<char>(random()));
}

void StateFixture::reportStatus(CloudSyncStatus status, uint64_t generation) {
    if (!cloud_) throw std::logic_error("the state has made no cloud service");
    [[maybe_unused]] QCoro::Task<> report = cloud_->statusHandler(std::move(status), generation);
}

QCoro::Task<> StateFixture::deliverPayload(CloudSyncPayload payload) {
    if (!cloud_) throw std::logic_error("the state has made no cloud service");
    return cloud_->payloadHandler(std::move(payload));
}

std::vector<std::string> StateFixture::cycleLines() const {
    std::vector<std::string> lines;
    for (const std::string& message : log_->messages(LogLevel::info)) {
        if (message.starts_with("Cycle: ")) lines.push_back(message);
    }
    return lines;
}

bool runTask(QCoro::Task<> task) {
    bool finished = false;
    // The watcher must stay alive while waitUntil runs, so it is held in a named local.
    auto watch = [](QCoro::Task<>& awaited, bool& done) -> QCoro::Task<> {
        co_await awaited;
        done = true;
    };
    QCoro::Task<> watcher = watch(task, finished);
    return waitUntil([&finished] { return finished; });
}

void spinEvents() {
    // Several passes let events posted by earlier events run as well.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

std::string claudeLogLine(int n) {
    char text[512];
    std::snprintf(text, sizeof text,
                  R"({"type":"assistant","timestamp":"2025-03-04T05:%02d:%02d.000Z","uuid":"u-%d","sessionId":"s1",)"
                  R"("message":{"model":"claude-sonnet-4","usage":{"input_tokens":10,"cache_read_input_tokens":3,)"
                  R"("output_tokens":5}}})",
                  (n / 60) % 60, n % 60, n);
    return text;
}

}  // namespace tallio::test
