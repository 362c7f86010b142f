// The state object, start-up, the refresh cycle with its due tests and log line, the log
// change debounce, the scan step over a real pipeline, and launch at login.

#include "app/CompanionAppState.h"
#include "history/CompanionLogWatcher.h"
#include "history/HistoryTestSupport.h"
#include "history/UsageHistoryStore.h"
#include "history/UsageLogImportCheckpoint.h"
#include "platform/UserDefaults.h"
#include "sync/CloudSyncPersistence.h"

#include <QProcess>

#include "AppTestSupport.h"
#include "support/TestSupport.h"
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tallio {
namespace {

namespace fs = std::filesystem;
using test::runTask;
using test::spinEvents;
using test::waitUntil;

// Counts every change signal of a state by property name.
class SignalCounter final {
public:
    explicit SignalCounter(CompanionAppState& state) {
        const std::map<std::string, void (CompanionAppState::*)()> signalsByName{
            {"logFolders", &CompanionAppState::logFoldersChanged},
            {"claudeSignIn", &CompanionAppState::claudeSignInChanged},
            {"codexSignInFound", &CompanionAppState::codexSignInFoundChanged},
            {"localAccounts", &CompanionAppState::localAccountsChanged},
            {"phoneAccounts", &CompanionAppState::phoneAccountsChanged},
            {"providerIssues", &CompanionAppState::providerIssuesChanged},
            {"dailyUsage", &CompanionAppState::dailyUsageChanged},
            {"lastAccountsRefresh", &CompanionAppState::lastAccountsRefreshChanged},
            {"isRefreshing", &CompanionAppState::isRefreshingChanged},
            {"isScanning", &CompanionAppState::isScanningChanged},
            {"lastScanAt", &CompanionAppState::lastScanAtChanged},
            {"lastImportSummary", &CompanionAppState::lastImportSummaryChanged},
            {"isSyncEnabled", &CompanionAppState::isSyncEnabledChanged},
            {"cloudStatus", &CompanionAppState::cloudStatusChanged},
            {"lastSuccessfulSync", &CompanionAppState::lastSuccessfulSyncChanged},
            {"launchAtLogin", &CompanionAppState::launchAtLoginChanged},
            {"errorMessage", &CompanionAppState::errorMessageChanged},
        };
        for (const auto& [name, signal] : signalsByName) {
            QObject::connect(&state, signal, [this, name = name] { ++counts_[name]; });
        }
    }
    int operator[](const std::string& name) const {
        const auto found = counts_.find(name);
        return found == counts_.end() ? 0 : found->second;
    }

private:
    std::map<std::string, int> counts_;
};

class CompanionAppStateTest : public ::testing::Test, public test::StateFixture {
protected:
    void makeClaudeLogs(int lines = 2) {
        std::string text;
        for (int n = 0; n < lines; ++n) text += test::claudeLogLine(n) + "\n";
        test::writeFile(home() / ".claude/projects/p/session.jsonl", text);
    }
    std::optional<bool> storedSyncChoice() const { return defaults_.boolean("cloudSync.requestedEnabled"); }
    // Writes a log file into `folder` and waits until the state, told by its watcher, starts
    // the wait of a debounced scan (none may be pending).
    bool watcherReportsAChangeIn(const fs::path& folder) {
        const int waiting = clock_->sleeping();
        test::writeFile(folder / "change.jsonl", "{}\n");
        return waitUntil([&] { return clock_->sleeping() > waiting; });
    }
    // Whether a plain cycle one second on scans, which it does only while the logs are marked
    // changed (the scan is otherwise 900 s from due).
    bool nextCycleScans(CompanionAppState& state) {
        const auto scanned = state.lastScanAt();
        clock_->advance(1);
        return runTask(state.refresh()) && state.lastScanAt() != scanned;
    }
};

TEST_F(CompanionAppStateTest, NewStateHoldsTheInitialValues) {
    struct Case {
        LoginItemStatus status;
        bool launchAtLogin;
    };
    for (const Case& c : {Case{LoginItemStatus::enabled, true}, Case{LoginItemStatus::notRegistered, false},
                          Case{LoginItemStatus::requiresApproval, false}, Case{LoginItemStatus::notFound, false}}) {
        loginItem_->status_ = c.status;
        CompanionAppState& state = makeState();
        EXPECT_EQ(state.launchAtLogin(), c.launchAtLogin);
        EXPECT_EQ(state.claudeSignIn(), ClaudeSignIn::unknown);
        EXPECT_EQ(state.cloudStatus(), CloudSyncStatus::disabled());
        EXPECT_FALSE(state.isSyncEnabled());
        EXPECT_TRUE(state.logFolders().empty() && state.localAccounts().empty() && state.phoneAccounts().empty() &&
                    state.providerIssues().empty() && state.dailyUsage().empty());
        EXPECT_FALSE(state.lastAccountsRefresh() || state.lastScanAt() || state.lastImportSummary() ||
                     state.errorMessage() || state.lastSuccessfulSync());
        EXPECT_FALSE(state.isRefreshing() || state.isScanning());
        EXPECT_EQ(schedulersMade, 0);
        EXPECT_EQ(cloudServicesMade, 0);
    }
    EXPECT_TRUE(defaults_.boolean(CompanionAppState::launchAtLoginDefaultedKey) == std::nullopt);
    EXPECT_TRUE(log_->lines().empty());
}

TEST_F(CompanionAppStateTest, StartSettlesTheSyncSwitchFromTheStoredChoiceOrTheLogFolders) {
    struct Case {
        const char* name;
        bool logFolders;
        std::optional<bool> stored;
        bool enabled;
        std::optional<bool> storedAfter;
    };
    const Case cases[] = {
        {"no choice, folders", true, std::nullopt, true, true},
        {"no choice, no folders", false, std::nullopt, false, std::nullopt},
        {"stored off, folders", true, false, false, false},
        {"stored on, no folders", false, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        defaults_.remove("cloudSync.requestedEnabled");
        if (c.stored) defaults_.setBoolean("cloudSync.requestedEnabled", *c.stored);
        fs::remove_all(home() / ".codex");
        if (c.logFolders) fs::create_directories(home() / ".codex/archived_sessions");
        CompanionAppState& state = makeState();
        ASSERT_TRUE(runTask(state.start()));
        EXPECT_EQ(state.isSyncEnabled(), c.enabled);
        EXPECT_EQ(storedSyncChoice(), c.storedAfter);
        EXPECT_EQ(state.logFolders().size(), c.logFolders ? 1u : 0u);
        if (c.logFolders) {
            EXPECT_TRUE(watcherReportsAChangeIn(home() / ".codex/archived_sessions"));
        }
        ASSERT_NE(scheduler(), nullptr);
    }
}

TEST_F(CompanionAppStateTest, StartRunsOnceAndEndsWithAForcedScanningCycle) {
    makeClaudeLogs();
    CompanionAppState& state = makeState();
    QCoro::Task<> first = state.start();  // suspended on the history load
    EXPECT_EQ(schedulersMade, 1);
    ASSERT_TRUE(runTask(state.start()));  // the second call does nothing
    EXPECT_TRUE(cycleLines().empty());
    ASSERT_TRUE(runTask(std::move(first)));

    EXPECT_EQ(cycleLines().size(), 1u);
    EXPECT_TRUE(state.lastAccountsRefresh().has_value());
    EXPECT_EQ(state.lastScanAt(), clock_->now());
    EXPECT_EQ(state.lastImportSummary(), "2 new events · 1 days updated");
    ASSERT_EQ(state.dailyUsage().size(), 1u);
    EXPECT_EQ(state.dailyUsage()[0].inputTokens, 26);
    EXPECT_TRUE(state.isSyncEnabled());
    // The first cycle's publish is due (none ran yet) and sync defaulted to on.
    ASSERT_NE(cloud(), nullptr);
    EXPECT_EQ(cloud()->envelopes.size(), 1u);
    EXPECT_FALSE(state.isRefreshing());
}

TEST_F(CompanionAppStateTest, StartGoesInItsOrder) {
    makeClaudeLogs();
    ASSERT_TRUE(runTask(makeState().start()));  // leaves a history to load
    defaults_.remove(CompanionAppState::launchAtLoginDefaultedKey);
    loginItem_->status_ = LoginItemStatus::notRegistered;
    CompanionAppState& state = makeState();
    std::vector<std::string> order;
    const auto note = [&](const char* name) { return [&order, name] { order.emplace_back(name); }; };
    QObject::connect(&state, &CompanionAppState::logFoldersChanged, note("folders"));
    QObject::connect(&state, &CompanionAppState::launchAtLoginChanged, note("login item"));
    QObject::connect(&state, &CompanionAppState::isSyncEnabledChanged, note("sync"));
    QObject::connect(&state, &CompanionAppState::dailyUsageChanged, [&] {
        order.emplace_back(schedulersMade == 2 ? "history after watcher and scheduler" : "history");
    });
    QObject::connect(&state, &CompanionAppState::isRefreshingChanged, note("cycle"));
    ASSERT_TRUE(runTask(state.start()));
    EXPECT_EQ(order, (std::vector<std::string>{"folders", "login item", "sync", "history after watcher and scheduler",
                                               "cycle", "cycle"}));
}

// Once per start, after the first scan, the whole history file is checked: damage that
// neither the load of the history nor a scan with nothing new met is found, the history is
// rebuilt from the logs and the panel shows the rebuilt days.
TEST_F(CompanionAppStateTest, StartChecksTheWholeHistoryFileAfterTheFirstScan) {
    makeClaudeLogs();
    ASSERT_TRUE(runTask(makeState().start()));
    const std::vector<DailyUsageSummary> days = state().dailyUsage();
    ASSERT_EQ(days.size(), 1u);
    garbleHistoryEvents();
    // Set aside, carried over, and named so.
    const fs::path kept = home() / ".local/share/TallioCompanion/usage-history.sqlite.damaged-carried";

    ASSERT_TRUE(runTask(makeState().start()));
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(state().dailyUsage(), days);
    EXPECT_EQ(state().lastImportSummary(), "No new usage found");  // the first scan met no damage

    // A history found whole is left as it is.
    fs::remove(kept);
    ASSERT_TRUE(runTask(makeState().start()));
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_EQ(state().dailyUsage(), days);
}

TEST_F(CompanionAppStateTest, StartWithoutPipelineOnlyShowsTheDatabaseBanner) {
    fs::create_directories(home() / ".claude/projects");
    CompanionAppState& state = makeState(false);
    ASSERT_TRUE(runTask(state.start()));
    EXPECT_EQ(state.errorMessage(), "Tallio could not open its local database.");
    EXPECT_TRUE(state.logFolders().empty());
    EXPECT_FALSE(state.isSyncEnabled());
    EXPECT_EQ(scheduler(), nullptr);
    EXPECT_TRUE(cycleLines().empty());
    EXPECT_FALSE(defaults_.contains(CompanionAppState::launchAtLoginDefaultedKey));

    // The panel's Refresh still runs a cycle; the scan step changes nothing without a pipeline.
    ASSERT_TRUE(runTask(state.refresh({.force = true, .scanLogs = true, .publish = true})));
    EXPECT_EQ(cycleLines().size(), 1u);
    EXPECT_FALSE(state.lastScanAt().has_value());
    EXPECT_TRUE(state.logFolders().empty());
}

TEST_F(CompanionAppStateTest, ADatabaseThatCannotOpenGivesNoPipeline) {
    test::writeFile(home() / "not-a-folder", "x");
    EXPECT_EQ(CompanionAppState::openPipeline(defaults_, home() / "not-a-folder/usage-history.sqlite", log_), nullptr);
    // The banner says that it failed; the log keeps why.
    const auto errors = log_->messages(LogLevel::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("History unavailable: Cannot create the lock file ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("Not a directory"), std::string::npos) << errors[0];
    EXPECT_EQ(log_->lines().size(), 1u);
}

// A file that is no database is kept aside and a new history opens in its place; the error
// line says where the old file went (once what it yields is carried over, by the pipeline's
// first operation, its name says so).
TEST_F(CompanionAppStateTest, ADamagedDatabaseIsKeptAsideAndANewOneOpens) {
    const std::string garbage(4096, 'x');
    test::writeFile(home() / "garbage.sqlite", garbage);
    const std::unique_ptr<CompanionUsagePipeline> pipeline =
        CompanionAppState::openPipeline(defaults_, home() / "garbage.sqlite", log_);
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(test::readFile(home() / "garbage.sqlite.damaged"), garbage);
    EXPECT_EQ(log_->messages(LogLevel::error).size(), 1u);
    EXPECT_TRUE(pipeline->loadDailyUsage(clock_->now()).empty());
    EXPECT_EQ(test::readFile(home() / "garbage.sqlite.damaged-carried"), garbage);
    const auto errors = log_->messages(LogLevel::error);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("is kept as " + (home() / "garbage.sqlite.damaged").string()), std::string::npos)
        << errors[0];
    EXPECT_TRUE(errors[1].starts_with("Days carried over from the damaged history: 0 ")) << errors[1];
}

TEST_F(CompanionAppStateTest, AFailedHistoryLoadGivesAnEmptyListAndTheFirstCycleStillRuns) {
    makeClaudeLogs();
    spoilHistory();
    CompanionAppState& state = makeState();
    ASSERT_TRUE(runTask(state.start()));
    EXPECT_TRUE(state.dailyUsage().empty());
    EXPECT_EQ(cycleLines().size(), 1u);
    ASSERT_TRUE(state.errorMessage().has_value());
    EXPECT_TRUE(state.errorMessage()->starts_with("Local logs could not be read: ")) << *state.errorMessage();
    const auto errors = log_->messages(LogLevel::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Scan failed: ")) << errors[0];
}

TEST_F(CompanionAppStateTest, BackgroundActivityRunsAPlainCycleAndAlwaysReportsFinished) {
    CompanionAppState& state = makeState();
    ASSERT_TRUE(runTask(state.start()));
    ASSERT_NE(scheduler(), nullptr);
    const BackgroundActivitySettings& settings = scheduler()->settings();
    EXPECT_EQ(settings.identifier, "com.fernwick.Tallio.Companion.refresh");
    EXPECT_TRUE(settings.repeats);
    EXPECT_EQ(settings.interval, std::chrono::seconds(300));
    EXPECT_EQ(settings.tolerance, std::chrono::seconds(60));
    EXPECT_EQ(settings.qualityOfService, QualityOfService::utility);

    std::vector<BackgroundActivityResult> results;
    const auto accountsBefore = state.lastAccountsRefresh();
    clock_->advance(300);
    scheduler()->fire(results);
    EXPECT_TRUE(results.empty());  // the run is a task of its own, started from the event loop
    ASSERT_TRUE(waitUntil([&] { return results.size() == 1; }));
    EXPECT_EQ(results[0], BackgroundActivityResult::finished);
    EXPECT_NE(state.lastAccountsRefresh(), accountsBefore);  // 300 s old: due
    EXPECT_EQ(cycleLines().size(), 2u);
}

TEST_F(CompanionAppStateTest, ACallDuringACycleIsDroppedNotQueued) {
    makeClaudeLogs();
    CompanionAppState& state = makeState();
    QCoro::Task<> first = state.refresh({.scanLogs = true});
    ASSERT_TRUE(state.isRefreshing());
    ASSERT_TRUE(runTask(state.refresh({.force = true, .scanLogs = true, .publish = true})));  // returns at once
    EXPECT_TRUE(state.isRefreshing());
    EXPECT_TRUE(cycleLines().empty());
    ASSERT_TRUE(runTask(std::move(first)));
    EXPECT_EQ(cycleLines().size(), 1u);
    EXPECT_FALSE(state.isRefreshing());
    spinEvents();
    EXPECT_EQ(cycleLines().size(), 1u);  // the dropped request never runs later
}

// Which steps a plain cycle runs, `elapsed` seconds after one that ran all three.
TEST_F(CompanionAppStateTest, StepsAreDueByTheirThresholds) {
    struct Case {
        double elapsed;
        RefreshOptions options;
        bool accountsRan, scanRan, publishRan;
    };
    const Case cases[] = {
        {299.9, {}, false, false, false},
        {300, {}, true, false, true},
        {899.9, {}, true, false, true},
        {900, {}, true, true, true},
        {10, {.force = true}, true, false, false},
        {10, {.scanLogs = true}, false, true, false},
        {10, {.publish = true}, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elapsed);
        defaults_.setBoolean("cloudSync.requestedEnabled", true);
        CompanionAppState& state = makeState();
        ASSERT_TRUE(runTask(state.start()));
        const auto accounts = state.lastAccountsRefresh();
        const auto scan = state.lastScanAt();
        const size_t publishes = cloud()->envelopes.size();
        clock_->advance(c.elapsed);
        ASSERT_TRUE(runTask(state.refresh(c.options)));
        EXPECT_EQ(state.lastAccountsRefresh() != accounts, c.accountsRan);
        EXPECT_EQ(state.lastScanAt() != scan, c.scanRan);
        EXPECT_EQ(cloud()->envelopes.size() != publishes, c.publishRan);
    }
}

TEST_F(CompanionAppStateTest, WithSharingOffThePublishStepIsDueEveryCycleAndDoesNothing) {
    CompanionAppState& state = makeState();
    ASSERT_TRUE(runTask(state.start()));
    ASSERT_FALSE(state.isSyncEnabled());
    ASSERT_TRUE(runTask(state.refresh()));
    EXPECT_EQ(cloudServicesMade, 0);
    EXPECT_FALSE(defaults_.contains("cloudSync.sourceRevision"));
    // No revision went: switched on, the first envelope is the first revision.
    ASSERT_TRUE(runTask(state.setSyncEnabled(true)));
    ASSERT_EQ(cloud()->envelopes.size(), 1u);
    EXPECT_EQ(cloud()->envelopes[0].revision, 1u);
}

TEST_F(CompanionAppStateTest, ACycleEndsWithOneLineOfItsState) {
    CompanionAppState& state = makeState();
    ASSERT_TRUE(runTask(state.refresh()));
    EXPECT_EQ(cycleLines(), std::vector<std::string>{"Cycle: mac=[] iPhone=[] issues=[] claude=notFound days=0 "
                                                     "sync=false Off"});

    // Names sorted by their texts whatever the order of the map; the status by its label.
    ASSERT_TRUE(runTask(state.setSyncEnabled(true)));
    CloudSyncPayload payload;
    for (const UsageProviderKind kind : {UsageProviderKind::openRouter, UsageProviderKind::grok,
                                         UsageProviderKind::openAI, UsageProviderKind::anthropic}) {
        UsageAccount account;
        account.provider = kind;
        payload.accountValues.emplace(std::string(rawValue(kind)), CloudSyncAccountValue{account, Date{}, {}});
    }
    ASSERT_TRUE(runTask(deliverPayload(payload)));
    reportStatus(CloudSyncStatus::checkingAccount(), 1);
    log_->clear();
    clock_->advance(1000);
    ASSERT_TRUE(runTask(state.refresh()));
    EXPECT_EQ(cycleLines(), std::vector<std::string>{
                                "Cycle: mac=[] iPhone=[\"anthropic\", \"grok\", \"openAI\", \"openRouter\"] issues=[] "
                                "claude=notFound days=0 sync=true Checking…"});

    // With info lines off the line is not even built.
    log_->clear();
    log_->setEnabled(LogLevel::info, false);
    ASSERT_TRUE(runTask(state.refresh({.force = true})));
    EXPECT_TRUE(log_->lines().empty());
}

TEST_F(CompanionAppStateTest, StatusLabels) {
    const std::pair<CloudSyncStatus, std::string_view> labels[] = {
        {CloudSyncStatus::synced(Date{5}), "Up to date"},
        {CloudSyncStatus::failed("x"), "Sync paused"},
        {CloudSyncStatus::disabled(), "Off"},
        {CloudSyncStatus::checkingAccount(), "Checking…"},
        {CloudSyncStatus::syncing(), "Syncing…"},
        {CloudSyncStatus::unavailable(), "iCloud unavailable"},
    };
    for (const auto& [status, label] : labels) EXPECT_EQ(cloudStatusLabel(status), label);
}

TEST_F(CompanionAppStateTest, RefreshIfStaleForcesACycleOnlyAfterSixtySeconds) {
    struct Case {
        double elapsed;
        bool refreshes;
    };
    for (const Case& c : {Case{60, false}, Case{60.001, true}, Case{-5, false}}) {
        SCOPED_TRACE(c.elapsed);
        CompanionAppState& state = makeState();
        ASSERT_TRUE(runTask(state.refresh()));
        const auto stamped = state.lastAccountsRefresh();
        log_->clear();
        clock_->advance(c.elapsed);
        state.refreshIfStale();
        EXPECT_TRUE(cycleLines().empty());  // a task of its own
        spinEvents();
        EXPECT_EQ(cycleLines().size(), c.refreshes ? 1u : 0u);
        EXPECT_EQ(state.lastAccountsRefresh() != stamped, c.refreshes);
    }
    // Never refreshed: refreshes.
    CompanionAppState& fresh = makeState();
    log_->clear();
    fresh.refreshIfStale();
    spinEvents();
    EXPECT_EQ(cycleLines().size(), 1u);
}

TEST_F(CompanionAppStateTest, LogChangesWithinThirtySecondsLeadToOneCycle) {
    CompanionAppState& state = makeState();
    for (int i = 0; i < 5; ++i) {
        state.logsDidChange();
        clock_->advance(5);
    }
    EXPECT_EQ(clock_->sleeping(), 1);
    EXPECT_TRUE(cycleLines().empty());

    // A change once the cycle has begun, before its scan, starts a new wait: the pending
    // one was cleared before its cycle.
    bool pendingDuringCycle = true;
    const auto changeInCycle = QObject::connect(&state, &CompanionAppState::isRefreshingChanged, [&] {
        if (!state.isRefreshing()) return;
        state.logsDidChange();
        pendingDuringCycle = clock_->sleeping() == 0;
    });
    clock_->advance(4.9);  // 29.9 s after the first change
    EXPECT_TRUE(cycleLines().empty());
    clock_->advance(0.1);
    ASSERT_TRUE(waitUntil([&] { return cycleLines().size() == 1; }));
    EXPECT_FALSE(pendingDuringCycle);  // cleared before its cycle
    EXPECT_TRUE(state.lastScanAt().has_value());
    // A change after the pending task ended started a new one.
    EXPECT_EQ(clock_->sleeping(), 1);
    QObject::disconnect(changeInCycle);
    EXPECT_FALSE(nextCycleScans(state));  // the scan took the changes up
}

TEST_F(CompanionAppStateTest, ADebouncedCycleThatFindsACycleRunningIsDroppedButTheChangeStays) {
    makeClaudeLogs();
    CompanionAppState& state = makeState();
    QCoro::Task<> running = state.refresh({.scanLogs = true});  // waits on the import
    state.logsDidChange();                                      // reported while the import runs
    clock_->advance(30);                                        // the debounced cycle is dropped
    ASSERT_TRUE(runTask(std::move(running)));
    EXPECT_EQ(cycleLines().size(), 1u);

    // The change stays: the next plain cycle scans, however recent the last scan.
    EXPECT_TRUE(nextCycleScans(state));
    EXPECT_FALSE(nextCycleScans(state));
    // The dropped cycle's wait is no longer pending: the next change starts a new one.
    state.logsDidChange();
    EXPECT_EQ(clock_->sleeping(), 1);
}

TEST_F(CompanionAppStateTest, TheWatcherReportsAChangeThroughTheStatesThread) {
    fs::create_directories(home() / ".codex/sessions");
    CompanionAppState& state = makeState();
    ASSERT_TRUE(runTask(state.start()));
    ASSERT_EQ(clock_->sleeping(), 0);
    test::writeFile(home() / ".codex/sessions/2026/01/31/rollout.jsonl", "{}\n");
    // The debounced scan waits.
    ASSERT_TRUE(waitUntil([&] { return clock_->sleeping() == 1; }));
    EXPECT_TRUE(nextCycleScans(state));
}

// The state can go while one of its steps waits on the history's thread; when that work
// ends, the step ends without touching the state.
TEST_F(CompanionAppStateTest, AStateGoneWhileAStepWaitsIsLeftAlone) {
    struct Case {
        const char* name;
        std::function<QCoro::Task<>(CompanionAppState&)> begin;
    };
    const Case cases[] = {
        {"history load of start-up", [](CompanionAppState& state) { return state.start(); }},
        {"log import of a cycle", [](CompanionAppState& state) { return state.refresh({.scanLogs = true}); }},
        {"history update of a payload",
         [this](CompanionAppState& state) {
             [[maybe_unused]] QCoro::Task<> on = state.setSyncEnabled(true);
             // An import ahead of it on the history's thread, so that the payload's small
             // work cannot be done before the step even asks for it.
             [[maybe_unused]] QCoro::Task<> scan = state.refresh({.scanLogs = true});
             return deliverPayload(CloudSyncPayload{});
         }},
    };
    makeClaudeLogs(50);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QCoro::Task<> step = c.begin(makeState());
        ASSERT_FALSE(step.isReady());
        log_->clear();
        dropState();  // waits for the history's thread
        spinEvents();
        EXPECT_TRUE(step.isReady());
        EXPECT_TRUE(log_->lines().empty());
    }
}

// Quitting while a first import runs does not wait for its end: the import stops at its next
// batch boundary and keeps what it committed, with its positions, in a history file that the
// next start opens whole; nor for the event indexes the import builds at its end, which a stop
// met there leaves to that start. That start goes on from there to the history a clean import
// gives.
TEST_F(CompanionAppStateTest, QuitDuringAFirstImportStopsItAndTheNextStartCompletesTheHistory) {
    ASSERT_EQ(QProcess::execute(TALLIO_LOG_TREE, {"--home", QString::fromStdString(home().string()), "--size", "128M",
                                                  "--density", "dense"}),
              0);
    size_t logFiles = 0;
    for (const auto& entry : fs::recursive_directory_iterator(home())) logFiles += entry.is_regular_file();
    const std::vector<fs::path> roots = {home() / ".claude/projects", home() / ".codex/sessions"};

    // A clean import of the same tree, into a history of its own.
    test::TempDir clean;
    InMemoryUserDefaults cleanDefaults;
    std::unique_ptr<CompanionUsagePipeline> cleanPipeline =
        CompanionAppState::openPipeline(cleanDefaults, clean / "history.sqlite");
    ASSERT_TRUE(cleanPipeline);
    cleanPipeline->importLogs(roots, clock_->now());
    cleanPipeline.reset();
    const auto cleanEvents = test::tableRows(clean / "history.sqlite", "importedUsageEvent");
    const auto cleanDays = test::tableRows(clean / "history.sqlite", "dailyUsage");

    // Quit once the import writes (a first import writes through a rollback journal beside the
    // file): the delegate, and with it the state, goes.
    const fs::path database = home() / ".local/share/TallioCompanion/usage-history.sqlite";
    QCoro::Task<> scan = makeState().refresh({.scanLogs = true});
    ASSERT_TRUE(waitUntil([&] { return fs::exists(database.string() + "-journal"); }));
    dropState();

    // The import stopped before its end; what it kept is whole.
    const auto keptEvents = test::tableRows(database, "importedUsageEvent");
    EXPECT_LT(keptEvents.size(), cleanEvents.size());
    EXPECT_LT(UsageLogImportCheckpointStore(defaults_, std::string(CompanionAppState::checkpointsKey)).values().size(),
              logFiles);
    EXPECT_FALSE(fs::exists(database.string() + "-journal"));
    EXPECT_EQ(test::integrityCheck(database), "ok");

    // The next start goes on from there, with every index.
    CompanionAppState& next = makeState();
    EXPECT_EQ(test::eventIndexCount(database), 4);
    ASSERT_TRUE(runTask(next.refresh({.scanLogs = true})));
    EXPECT_EQ(next.errorMessage(), std::nullopt);
    const auto events = test::tableRows(database, "importedUsageEvent");
    EXPECT_TRUE(events == cleanEvents) << events.size() << " events against " << cleanEvents.size()
                                       << " of a clean import";
    EXPECT_TRUE(test::tableRows(database, "dailyUsage") == cleanDays);
}

// A carry-over still pending at start (the process ended during one) is no work of the GUI
// thread, which then could not show the tray nor quit until it ended: opening the pipeline
// leaves it to the first operation, on the pipeline's thread. Quit (that thread going, as it
// goes with the state) stops it there, keeping the file's mark; the next start carries the copy
// over before it loads the days, which only the copy holds.
TEST_F(CompanionAppStateTest, APendingCarryOverIsLeftToThePipelinesThreadWhereQuitStopsIt) {
    makeClaudeLogs();
    ASSERT_TRUE(runTask(makeState().start()));
    const std::vector<DailyUsageSummary> days = state().dailyUsage();
    ASSERT_EQ(days.size(), 1u);
    dropState();
    fs::remove_all(home() / ".claude");  // the agent deleted its old logs
    const fs::path database = home() / ".local/share/TallioCompanion/usage-history.sqlite";
    const fs::path copy = UsageHistoryStore::setAsideDamagedFile(database);
    const auto pending = [&] {
        SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
        return test::queryText(db, "SELECT carryOverPending FROM historyFile");
    };

    {
        CompanionPipelineThread thread(CompanionAppState::openPipeline(defaults_, {}, log_));
        EXPECT_TRUE(fs::exists(copy));
        EXPECT_EQ(pending(), "1");
        // The thread is still busy with earlier work when Quit comes; the first operation
        // starts its carry-over only after the stop request.
        auto busy = [stop = thread.stopRequest()](CompanionUsagePipeline&) {
            while (!stop()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        auto load = [now = clock_->now()](CompanionUsagePipeline& pipeline) { return pipeline.loadDailyUsage(now); };
        [[maybe_unused]] auto waiting = thread.run(std::move(busy));
        [[maybe_unused]] auto loading = thread.run(std::move(load));
    }
    spinEvents();
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_EQ(pending(), "1");
    std::vector<std::string> errors = log_->messages(LogLevel::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("It stopped early and is tried again at the next start"), std::string::npos) << errors[0];

    CompanionAppState next(persistence_, defaults_, CompanionAppState::openPipeline(defaults_, {}, log_),
                           environment());
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_EQ(pending(), "1");
    ASSERT_TRUE(runTask(next.start()));
    EXPECT_EQ(next.dailyUsage(), days);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(pending(), "NULL");
    errors = log_->messages(LogLevel::error);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(errors[1].starts_with("Days carried over from the damaged history: 1 (")) << errors[1];
    EXPECT_EQ(errors[1].find("stopped early"), std::string::npos) << errors[1];
}

TEST_F(CompanionAppStateTest, ScanClearsTheChangeBeforeTheImportAndStampsAfterIt) {
    makeClaudeLogs();
    CompanionAppState& state = makeState();
    state.logsDidChange();
    // A change reported as the import begins is kept for the next cycle: the mark was cleared
    // before the import.
    QObject::connect(&state, &CompanionAppState::isScanningChanged, [&] {
        if (state.isScanning()) state.logsDidChange();
    });
    // The window is taken just before the import, the stamp after it: the log day
    // 2025-03-04 is in the window of the first reading and not in that of the second. The
    // cycle's start and its accounts step read the clock first.
    const Date windowEnd = Calendar::utc().date(2026, 3, 3, 23, 59, 59).value();
    const Date afterImport = Calendar::utc().date(2026, 3, 4, 0, 0, 1).value();
    clock_->script({windowEnd, windowEnd, windowEnd, afterImport});
    ASSERT_TRUE(runTask(state.refresh({.scanLogs = true})));

    EXPECT_EQ(state.lastScanAt(), afterImport);
    ASSERT_EQ(state.dailyUsage().size(), 1u);
    EXPECT_EQ(state.dailyUsage()[0].inputTokens, 26);
    EXPECT_EQ(state.lastImportSummary(), "2 new events · 1 days updated");
    ASSERT_EQ(cycleLines().size(), 1u);
    EXPECT_EQ(log_->messages(LogLevel::info),
              (std::vector<std::string>{"Scan: 2 new events · 1 days updated", cycleLines()[0]}));
    EXPECT_FALSE(state.isScanning());
    EXPECT_EQ(state.logFolders().count(CompanionLogSource::claude), 1u);
    EXPECT_TRUE(nextCycleScans(state));
}

TEST_F(CompanionAppStateTest, AFailedScanLeavesTheBannerAndAnErrorLine) {
    fs::create_directories(home() / ".claude/projects");  // a folder without a single log file
    CompanionAppState& state = makeState();
    SignalCounter signalCount(state);
    ASSERT_TRUE(runTask(state.refresh({.scanLogs = true})));
    EXPECT_EQ(state.errorMessage(),
              "Local logs could not be read: No readable Codex or Claude JSONL files were found.");
    EXPECT_FALSE(state.lastScanAt().has_value());
    EXPECT_FALSE(state.lastImportSummary().has_value());
    EXPECT_TRUE(state.dailyUsage().empty());
    EXPECT_FALSE(state.isScanning());
    EXPECT_EQ(signalCount["isScanning"], 2);
    ASSERT_EQ(cycleLines().size(), 1u);
    EXPECT_EQ(log_->lines(), (std::vector<InMemorySystemLog::Line>{
                                 {LogLevel::error, "Scan failed: No readable Codex or Claude JSONL files were found."},
                                 {LogLevel::info, cycleLines()[0]}}));

    // The scan stays due; a later good scan keeps the banner.
    makeClaudeLogs();
    ASSERT_TRUE(runTask(state.refresh()));
    EXPECT_TRUE(state.lastScanAt().has_value());
    EXPECT_EQ(state.lastImportSummary(), "2 new events · 1 days updated");
    EXPECT_EQ(state.errorMessage(),
              "Local logs could not be read: No readable Codex or Claude JSONL files were found.");
}

// Import positions that cannot be saved lose nothing, but the next scan reads again what this
// one read: a warning says so, and why.
TEST_F(CompanionAppStateTest, ImportPositionsNotSavedAreAWarningWithTheReason) {
    makeClaudeLogs();
    test::writeFile(home() / "blocker", "a file where the settings folder should be");
    SettingsFileUserDefaults unwritable(home() / "blocker/settings.ini");
    CloudSyncPersistence persistence(unwritable);
    std::unique_ptr<CompanionUsagePipeline> pipeline = CompanionAppState::openPipeline(unwritable);
    ASSERT_TRUE(pipeline);
    CompanionAppState state(persistence, unwritable, std::move(pipeline), environment());
    ASSERT_TRUE(runTask(state.refresh({.scanLogs = true})));
    EXPECT_EQ(state.lastImportSummary(), "2 new events · 1 days updated · import positions not saved");
    EXPECT_EQ(log_->messages(LogLevel::warning),
              std::vector<std::string>{"Import positions not saved: the settings could not be written (the settings "
                                       "file's lock " +
                                       (home() / "blocker/settings.ini.lock").string() +
                                       " could not be made: Not a directory); the next scan reads "
                                       "again what this one read."});
    EXPECT_EQ(log_->messages(LogLevel::info).front(),
              "Scan: 2 new events · 1 days updated · import positions not saved");
}

TEST_F(CompanionAppStateTest, ScanRootsAreTheFoldersThatExist) {
    struct Case {
        const char* name;
        std::vector<std::string> folders;
        bool imports;
    };
    const Case cases[] = {
        {"none", {}, false},
        {"only archived Codex sessions", {".codex/archived_sessions"}, true},
        {"a file where a folder belongs", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home() / ".codex");
        fs::remove_all(home() / ".claude");
        for (const std::string& folder : c.folders) {
            test::writeFile(home() / folder / "rollout.jsonl", test::claudeLogLine(1) + "\n");
        }
        if (std::string(c.name).starts_with("a file")) test::writeFile(home() / ".claude/projects", "x");
        CompanionAppState& state = makeState();
        ASSERT_TRUE(runTask(state.start()));
        SignalCounter signalCount(state);
        clock_->advance(1);
        ASSERT_TRUE(runTask(state.refresh({.scanLogs = true})));
        EXPECT_EQ(state.logFolders().empty(), !c.imports);
        for (const std::string& folder : c.folders) EXPECT_TRUE(watcherReportsAChangeIn(home() / folder));
        EXPECT_EQ(state.lastScanAt(), clock_->now());
        EXPECT_EQ(signalCount["isScanning"], c.imports ? 2 : 0);
        EXPECT_EQ(state.lastImportSummary().has_value(), c.imports);
    }
}

TEST_F(CompanionAppStateTest, PropertiesSignalOnlyWhenTheirValueChanges) {
    defaults_.setBoolean("cloudSync.requestedEnabled", true);
    CompanionAppState& state = makeState();
    SignalCounter signalCount(state);
    ASSERT_TRUE(runTask(state.setSyncEnabled(true)));  // makes the cloud service
    const Date day{1000};
    reportStatus(CloudSyncStatus::synced(day), 1);
    reportStatus(CloudSyncStatus::synced(day), 2);
    EXPECT_EQ(signalCount["cloudStatus"], 1);
    EXPECT_EQ(signalCount["lastSuccessfulSync"], 1);
    reportStatus(CloudSyncStatus::synced(Date{1001}), 3);
    EXPECT_EQ(signalCount["cloudStatus"], 2);

    // The same banner text twice signals once; clearing it signals again.
    loginItem_->failure = "disk full";
    state.setLaunchAtLogin(true);
    state.setLaunchAtLogin(true);
    EXPECT_EQ(signalCount["errorMessage"], 1);
    EXPECT_EQ(signalCount["launchAtLogin"], 0);
    loginItem_->failure.reset();
    state.setLaunchAtLogin(true);
    EXPECT_EQ(signalCount["errorMessage"], 2);
    EXPECT_EQ(signalCount["launchAtLogin"], 1);

    // An equal daily list (empty after an empty history load) does not signal.
    ASSERT_TRUE(runTask(state.start()));
    EXPECT_EQ(signalCount["dailyUsage"], 0);
    EXPECT_EQ(signalCount["isRefreshing"], 2);
    EXPECT_EQ(signalCount["isSyncEnabled"], 1);
}

// --- launch at login ---------------------------------------------------------------

TEST_F(CompanionAppStateTest, TheLoginItemDefaultIsAppliedOnce) {
    struct Case {
        const char* name;
        std::optional<bool> defaulted;
        LoginItemStatus status;
        std::optional<std::string> failure;
        int registrations;
        bool launchAtLogin;
        std::optional<std::string> banner;
    };
    const Case cases[] = {
        {"first start registers", std::nullopt, LoginItemStatus::notRegistered, std::nullopt, 1, true, std::nullopt},
        {"already enabled", std::nullopt, LoginItemStatus::enabled, std::nullopt, 0, true, std::nullopt},
        {"switched off before", true, LoginItemStatus::notRegistered, std::nullopt, 0, false, std::nullopt},
        {"registration fails", std::nullopt, LoginItemStatus::notRegistered, "no space", 0, false,
         "Launch at Login could not be changed: no space"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        defaults_.remove(CompanionAppState::launchAtLoginDefaultedKey);
        if (c.defaulted) defaults_.setBoolean(CompanionAppState::launchAtLoginDefaultedKey, *c.defaulted);
        loginItem_->status_ = c.status;
        loginItem_->failure = c.failure;
        loginItem_->registrations = 0;
        CompanionAppState& state = makeState();
        ASSERT_TRUE(runTask(state.start()));
        EXPECT_EQ(defaults_.boolean(CompanionAppState::launchAtLoginDefaultedKey), true);
        EXPECT_EQ(loginItem_->registrations, c.registrations);
        EXPECT_EQ(state.launchAtLogin(), c.launchAtLogin);
        EXPECT_EQ(state.errorMessage(), c.banner);
        // Never a second attempt, not even by the next start.
        loginItem_->failure.reset();
        ASSERT_TRUE(runTask(makeState().start()));
        EXPECT_EQ(loginItem_->registrations, c.registrations);
    }
}

TEST_F(CompanionAppStateTest, ASuccessfulSwitchClearsOnlyItsOwnBanner) {
    CompanionAppState& state = makeState(false);
    ASSERT_TRUE(runTask(state.start()));  // the database banner
    state.setLaunchAtLogin(true);
    EXPECT_EQ(state.errorMessage(), "Tallio could not open its local database.");

    loginItem_->failure = "read-only folder";
    state.setLaunchAtLogin(false);
    EXPECT_EQ(state.errorMessage(), "Launch at Login could not be changed: read-only folder");
    EXPECT_TRUE(state.launchAtLogin());  // still registered
    loginItem_->failure.reset();
    state.setLaunchAtLogin(false);
    EXPECT_EQ(state.errorMessage(), std::nullopt);
    EXPECT_FALSE(state.launchAtLogin());

    // A registration left waiting for approval reads as off, without a banner.
    loginItem_->statusAfterRegister = LoginItemStatus::requiresApproval;
    state.setLaunchAtLogin(true);
    EXPECT_FALSE(state.launchAtLogin());
    EXPECT_EQ(state.errorMessage(), std::nullopt);
}

// The real autostart entry in a temporary XDG_CONFIG_HOME.
TEST_F(CompanionAppStateTest, LaunchAtLoginOverTheAutostartEntry) {
    const fs::path entry = home() / ".config/autostart/com.fernwick.Tallio.Companion.desktop";
    struct Case {
        const char* name;
        std::optional<std::string> existing;
        bool launchAtStart;
        bool registers;
    };
    const Case cases[] = {
        {"no entry: written", std::nullopt, false, true},
        {"already enabled", "[Desktop Entry]\nType=Application\nExec=/x\n", true, false},
        {"hidden entry", "[Desktop Entry]\nType=Application\nExec=/x\nHidden=true\n", false, true},
        {"GNOME-disabled entry", "[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled=false\n", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(entry.parent_path());
        defaults_.remove(CompanionAppState::launchAtLoginDefaultedKey);
        if (c.existing) test::writeFile(entry, *c.existing);
        CompanionAppEnvironment environment = CompanionAppEnvironment::production("/opt/Tallio Companion/tallio");
        auto loginItem = environment.loginItem;
        EXPECT_EQ(loginItem->status() == LoginItemStatus::enabled, c.launchAtStart);
        auto* autostart = dynamic_cast<XdgAutostartLoginItem*>(loginItem.get());
        ASSERT_NE(autostart, nullptr);
        EXPECT_EQ(autostart->userEntry(), entry);
        CompanionAppEnvironment real = this->environment();
        real.loginItem = loginItem;
        CompanionAppState onEntry(persistence_, defaults_, CompanionAppState::openPipeline(defaults_), std::move(real));
        EXPECT_EQ(onEntry.launchAtLogin(), c.launchAtStart);
        const std::string before = c.existing ? test::readFile(entry) : std::string();
        ASSERT_TRUE(runTask(onEntry.start()));
        EXPECT_TRUE(onEntry.launchAtLogin());
        EXPECT_EQ(onEntry.errorMessage(), std::nullopt);
        if (c.registers) {
            EXPECT_EQ(test::readFile(entry),
                      "[Desktop Entry]\nType=Application\nName=Tallio Companion\n"
                      "Exec=\"/opt/Tallio Companion/tallio\"\n");
        } else {
            EXPECT_EQ(test::readFile(entry), before);
        }
    }
}

TEST_F(CompanionAppStateTest, AnUnwritableAutostartFolderGivesTheBanner) {
    // A file where the folder belongs stops every user, root included.
    test::writeFile(home() / ".config/autostart", "not a folder");
    CompanionAppEnvironment environment = CompanionAppEnvironment::production("/usr/bin/tallio");
    environment.clock = clock_;
    environment.log = log_;
    environment.homeDirectory = home();
    CompanionAppState state(persistence_, defaults_, nullptr, std::move(environment));
    state.setLaunchAtLogin(true);
    ASSERT_TRUE(state.errorMessage().has_value());
    EXPECT_TRUE(
        state.errorMessage()->starts_with("Launch at Login could not be changed: The autostart folder "
                                          "could not be created: "))
        << *state.errorMessage();
    EXPECT_FALSE(state.launchAtLogin());
}

}  // namespace
}  // namespace tallio
