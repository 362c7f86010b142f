#pragma once

// The companion's one state object: what the panel and the menu-bar label show, and the
// refresh cycle that keeps it current.
//
// It lives on the GUI thread and every change of a field happens there. Each observed
// property has a getter and a change signal that is emitted only when an assignment changes
// the value; a change of one provider's entry in localAccounts or providerIssues always
// signals. Long work runs elsewhere and is awaited: the history pipeline on its one worker
// thread, provider fetches on the HTTP client, the cloud on its service. A step that resumes
// after the state has gone ends there without touching it.
//
// The state owns the history pipeline with its thread (absent when the database could not be
// opened), the log watcher, the background activity, the Claude Code credential resolver and
// the cloud publisher (which makes the cloud service on first use). Its public surface is what
// the application asks of it and the log watcher's report; the steps of the cycle and what the
// cloud service reports through its handlers are its own.

#include "app/ClaudeCredentialResolver.h"
#include "app/CompanionCLICredentials.h"
#include "app/CompanionClock.h"
#include "app/CompanionCloudPublisher.h"
#include "app/CompanionCloudService.h"
#include "app/CompanionPipelineThread.h"
#include "history/CompanionLogSource.h"
#include "history/CompanionUsagePipeline.h"
#include "model/ClaudeSignIn.h"
#include "model/DailyUsageSummary.h"
#include "model/Date.h"
#include "model/ProviderCredential.h"
#include "model/RefreshOptions.h"
#include "model/UsageAccount.h"
#include "model/UsageProviderKind.h"
#include "platform/LoginItem.h"
#include "platform/SystemLog.h"
#include "platform/Timers.h"
#include "platform/UserDefaults.h"
#include "sync/CloudSyncPersistence.h"
#include "sync/CloudSyncStatus.h"
#include "sync/CloudSyncValues.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallio {

class CompanionLogWatcher;
class ProviderHTTPClient;

// What the state takes from its surroundings; production() gives the real ones, tests
// replace them.
struct CompanionAppEnvironment final {
    std::shared_ptr<CompanionClock> clock;
    // The folder under which the log folders and the sign-ins are looked for.
    std::filesystem::path homeDirectory;
    // The "Companion" channel of the system log.
    std::shared_ptr<SystemLog> log;
    std::shared_ptr<LoginItemService> loginItem;
    BackgroundActivitySchedulerFactory makeScheduler;
    CompanionCloudServiceFactory makeCloudService;
    std::shared_ptr<const ProviderHTTPClient> providerClient;
    // One read of the Claude Code keychain item, allowing the system's prompt or not; it must
    // not hold the GUI thread while the keyring answers.
    std::function<QCoro::Task<ClaudeKeychainResult>(bool allowPrompt)> readClaudeKeychain;
    // How long the refresh cycle waits for one of its steps. A step still running then is
    // left to end by itself while the cycle goes on, so that nothing can hold the cycle for
    // ever. Generous: every provider request ends within its own 60 s deadline.
    std::chrono::milliseconds refreshStepBound{std::chrono::minutes(10)};

    // The machine's clocks, the user's home folder, the journal (or standard error), the
    // XDG autostart entry of `executable`, a Qt timer, the providers' HTTPS hosts.
    static CompanionAppEnvironment production(const std::filesystem::path& executable);
};

class CompanionAppState final : public QObject {
    Q_OBJECT

public:
    using LogFolders = CompanionLogFolders;
    using Accounts = std::map<UsageProviderKind, UsageAccount>;
    using Issues = std::map<UsageProviderKind, std::string>;

    static constexpr std::string_view logSubsystem = "com.fernwick.Tallio";
    static constexpr std::string_view logCategory = "Companion";
    static constexpr std::string_view backgroundActivityIdentifier = "com.fernwick.Tallio.Companion.refresh";
    static constexpr std::string_view launchAtLoginDefaultedKey = "companion.launchAtLoginDefaulted";
    static constexpr std::string_view checkpointsKey = "usageLogImport.checkpoints";

    static constexpr std::string_view databaseErrorText = "Tallio could not open its local database.";
    static constexpr std::string_view launchAtLoginErrorPrefix = "Launch at Login could not be changed: ";
    static constexpr std::string_view scanErrorPrefix = "Local logs could not be read: ";
    static constexpr std::string_view remoteHistoryErrorText =
        "iCloud data arrived, but local history could not be updated.";
    static constexpr std::string_view refreshFailedIssueText = "Couldn’t refresh. Trying again in a few minutes.";

    static constexpr double accountsInterval = 300;
    static constexpr double scanInterval = 900;
    static constexpr double publishInterval = 300;
    static constexpr double staleAfter = 60;
    static constexpr std::chrono::seconds logChangeDebounce{30};

    // Opens the history pipeline over the default database file with the checkpoints in
    // `defaults`; none when it cannot be opened (the state then shows the database banner).
    // A history file set aside as damaged, now or later, is said at error level in `log`.
    // Runs on the GUI thread, so it carries nothing over from a damaged file: the pipeline's
    // first operation does, on its thread, where Quit's stop request reaches it.
    static std::unique_ptr<CompanionUsagePipeline> openPipeline(UserDefaults& defaults,
                                                                std::optional<std::filesystem::path> database = {},
                                                                std::shared_ptr<SystemLog> log = nullptr);

    // Touches nothing outside the object except asking the login item for its status.
    // `persistence` and `defaults` must outlive the state.
    CompanionAppState(CloudSyncPersistence& persistence, UserDefaults& defaults,
                      std::unique_ptr<CompanionUsagePipeline> pipeline, CompanionAppEnvironment environment,
                      QObject* parent = nullptr);
    ~CompanionAppState() override;

    // --- observed properties ----------------------------------------------------------
    const LogFolders& logFolders() const { return logFolders_; }
    ClaudeSignIn claudeSignIn() const { return claudeSignIn_; }
    bool codexSignInFound() const { return codexSignInFound_; }
    const Accounts& localAccounts() const { return localAccounts_; }
    const Accounts& phoneAccounts() const { return phoneAccounts_; }
    const Issues& providerIssues() const { return providerIssues_; }
    const std::vector<DailyUsageSummary>& dailyUsage() const { return dailyUsage_; }
    std::optional<Date> lastAccountsRefresh() const { return lastAccountsRefresh_; }
    bool isRefreshing() const { return isRefreshing_; }
    bool isScanning() const { return isScanning_; }
    std::optional<Date> lastScanAt() const { return lastScanAt_; }
    const std::optional<std::string>& lastImportSummary() const { return lastImportSummary_; }
    bool isSyncEnabled() const { return isSyncEnabled_; }
    const CloudSyncStatus& cloudStatus() const { return cloudStatus_; }
    std::optional<Date> lastSuccessfulSync() const { return lastSuccessfulSync_; }
    bool launchAtLogin() const { return launchAtLogin_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }

    // --- what the application asks of it ------------------------------------------------
    // Runs once: finds the log folders, applies the login-item default, settles the sync
    // switch, starts the watcher and the background activity, loads the daily history and
    // runs the first cycle (force and scan). Without a pipeline it only sets the banner.
    QCoro::Task<> start();
    // The refresh cycle: runs the accounts, scan and publish steps, each when due (or asked for
    // by `options`), then writes the cycle line. A call while a cycle runs is dropped. A step
    // that outlives the environment's step bound is left running and the cycle goes on; that
    // step is then not started by any cycle until it has ended. A step that ends with an
    // exception is logged at error level and runs again at the next cycle.
    QCoro::Task<> refresh(RefreshOptions options = {});
    // The panel was shown: a forced cycle unless the accounts are at most 60 s old.
    void refreshIfStale();
    // The panel's "Allow": reads the Claude Code keychain item again with the prompt allowed
    // and, when a credential is found, runs a forced cycle.
    QCoro::Task<> allowKeychainAccess();
    // The sharing switch: on publishes at once, off tells the cloud service and drops the
    // phone's accounts.
    QCoro::Task<> setSyncEnabled(bool enabled);
    void setLaunchAtLogin(bool enabled);

    // --- what its log watcher reports ---------------------------------------------------
    // Marks the logs changed and, unless one is pending, schedules a cycle 30 s from now. The
    // watcher's changes arrive here, posted to this thread.
    void logsDidChange();

signals:
    void logFoldersChanged();
    void claudeSignInChanged();
    void codexSignInFoundChanged();
    void localAccountsChanged();
    void phoneAccountsChanged();
    void providerIssuesChanged();
    void dailyUsageChanged();
    void lastAccountsRefreshChanged();
    void isRefreshingChanged();
    void isScanningChanged();
    void lastScanAtChanged();
    void lastImportSummaryChanged();
    void isSyncEnabledChanged();
    void cloudStatusChanged();
    void lastSuccessfulSyncChanged();
    void launchAtLoginChanged();
    void errorMessageChanged();

private:
    // Stores `value` into `field` and emits `changed` only when they differ.
    template <typename T>
    void assign(T& field, T value, void (CompanionAppState::*changed)());

    void setLocalAccount(UsageProviderKind provider, UsageAccount account);
    void setProviderIssue(UsageProviderKind provider, std::string text);
    void removeProviderIssue(UsageProviderKind provider);
    void setErrorMessage(std::optional<std::string> text);

    // Runs `task` as a new task on this object's thread, after the current event.
    void startTask(std::function<void()> task);

    // Whether a step of the cycle has ended, and the cycle while it waits for that.
    struct StepRun;
    // Awaits `step` for at most the environment's step bound; past it the step is left to end
    // by itself and an error line says so. While a step left so has not ended (`last` holds
    // it), the step is not started again and this returns at once.
    QCoro::Task<> runStep(std::string_view name, QCoro::Task<> (CompanionAppState::*step)(),
                          std::shared_ptr<StepRun>& last);
    // Marks `run` ended once `step` ends, also with an exception, which an error line in `log`
    // then says. `name` must outlive the step (the steps' names are literals).
    static QCoro::Task<> finishStep(QCoro::Task<> step, std::shared_ptr<StepRun> run, std::string_view name,
                                    std::shared_ptr<SystemLog> log);

    static QCoro::Task<> runPendingScan(QPointer<CompanionAppState> self, std::shared_ptr<CompanionClock> clock);
    static QCoro::Task<> runBackgroundActivity(QPointer<CompanionAppState> self,
                                               BackgroundActivityScheduler::CompletionHandler completion);
    static QCoro::Task<> runRefreshIfStale(QPointer<CompanionAppState> self);
    static QCoro::Task<> deliverPayload(QPointer<CompanionAppState> self, QThread* home, CloudSyncPayload payload);
    static QCoro::Task<> deliverStatus(QPointer<CompanionAppState> self, QThread* home, CloudSyncStatus status,
                                       uint64_t generation);

    void logLine(LogLevel level, const std::function<std::string()>& message) const;

    // --- what the cloud service reports (through the handlers, on this thread) ---------
    // The phone's accounts and days. Ignored while sharing is off.
    QCoro::Task<> applyRemotePayload(CloudSyncPayload payload);
    // Its status, unless of an older generation than the last taken.
    void applySyncStatus(const CloudSyncStatus& status, uint64_t generation);

    // --- start-up -------------------------------------------------------------------------
    void startWatcher();
    void startScheduler();
    void applyLaunchAtLoginDefault();
    // The watcher's callback: safe to call from any thread; posts logsDidChange.
    std::function<void()> logChangeHandler();

    // --- the steps of the cycle -----------------------------------------------------------
    // Finds the Codex, Claude Code and Grok sign-ins and fetches their accounts one after
    // another: a success replaces the account and clears the issue, a 429 changes nothing, a
    // 401 says the sign-in expired, any other failure is logged and gives the retry text.
    QCoro::Task<> refreshAccounts();
    // The Claude Code credential, with claudeSignIn set to what the resolution found.
    QCoro::Task<std::optional<ProviderCredential>> resolveClaudeCredential(bool allowPrompt);
    QCoro::Task<> scanLogs();
    // Hands the daily history and this machine's accounts to the publisher while sharing is on.
    QCoro::Task<> publishToCloud();
    // The cycle's log line for the current state.
    std::string cycleLine() const;

    // Observed (in declaration order of the views' fields).
    LogFolders logFolders_;
    ClaudeSignIn claudeSignIn_ = ClaudeSignIn::unknown;
    bool codexSignInFound_ = false;
    Accounts localAccounts_;
    Accounts phoneAccounts_;
    Issues providerIssues_;
    std::vector<DailyUsageSummary> dailyUsage_;
    std::optional<Date> lastAccountsRefresh_;
    bool isRefreshing_ = false;
    bool isScanning_ = false;
    std::optional<Date> lastScanAt_;
    std::optional<std::string> lastImportSummary_;
    bool isSyncEnabled_ = false;
    CloudSyncStatus cloudStatus_ = CloudSyncStatus::disabled();
    std::optional<Date> lastSuccessfulSync_;
    bool launchAtLogin_ = false;
    std::optional<std::string> errorMessage_;

    // Not observed.
    CloudSyncPersistence& persistence_;
    UserDefaults& defaults_;
    CompanionAppEnvironment environment_;
    // None when the history could not be opened.
    std::unique_ptr<CompanionPipelineThread> pipeline_;
    CompanionCloudPublisher publisher_;
    std::unique_ptr<BackgroundActivityScheduler> scheduler_;
    std::unique_ptr<CompanionLogWatcher> watcher_;
    ClaudeCredentialResolver claudeCredential_;
    bool logsChanged_ = false;
    bool pendingScan_ = false;
    // The latest run of each step of the cycle.
    std::shared_ptr<StepRun> accountsRun_;
    std::shared_ptr<StepRun> scanRun_;
    std::shared_ptr<StepRun> publishRun_;
    std::optional<Date> lastPublishAt_;
    uint64_t statusGeneration_ = 0;
    bool hasStarted_ = false;
};

// "Up to date", "Sync paused", "Off", "Checking…", "Syncing…", "iCloud unavailable"
std::string_view cloudStatusLabel(const CloudSyncStatus& status);

}  // namespace tallio
