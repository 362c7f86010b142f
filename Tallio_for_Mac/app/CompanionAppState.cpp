#include "app/CompanionAppState.h"

#include "history/CompanionLogWatcher.h"
#include "history/UsageLogImportService.h"
#include "model/ErrorText.h"
#include "platform/CloudSyncEngine.h"
#include "providers/ProviderFetchDispatch.h"
#include "providers/ProviderHTTPClient.h"
#include "providers/UsageProviderError.h"
#include "sync/CloudSyncService.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDir>
#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <exception>
#include <utility>

namespace tallio {

namespace {

namespace fs = std::filesystem;

constexpr const char* kApplicationID = "com.fernwick.Tallio.Companion";
constexpr const char* kApplicationName = "Tallio Companion";

// ["anthropic", "grok"]: the names sorted by their bytes, each in double quotes.
std::string bracketedNames(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += '"' + names[i] + '"';
    }
    return text + "]";
}

std::vector<fs::path> allFolders(const CompanionAppState::LogFolders& folders) {
    std::vector<fs::path> all;
    for (const auto& entry : folders) all.insert(all.end(), entry.second.begin(), entry.second.end());
    return all;
}

// The import's roots: the Claude folders, then the Codex ones, each in their found order.
std::vector<fs::path> importRoots(const CompanionAppState::LogFolders& folders) {
    std::vector<fs::path> roots;
    for (const CompanionLogSource source : allCompanionLogSources) {
        if (const auto found = folders.find(source); found != folders.end()) {
            roots.insert(roots.end(), found->second.begin(), found->second.end());
        }
    }
    return roots;
}

// `text` with every occurrence of the credential's tokens blanked out, so that a service
// echoing a token back in its error text cannot bring it into the log. An error's text that
// was cut short ends in "…", and a token the cut went through leaves its first part just
// before it: that part goes too.
std::string withoutTokens(std::string text, const ProviderCredential& credential) {
    static constexpr std::string_view cutMark = "…";
    const auto blank = [&text](const std::string& token) {
        if (token.empty()) return;
        for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + 1)) {
            text.replace(at, token.size(), cutMark);
        }
        if (!text.ends_with(cutMark)) return;
        const std::size_t end = text.size() - cutMark.size();
        for (std::size_t length = std::min(token.size() - 1, end); length > 0; --length) {
            if (text.compare(end - length, length, token, 0, length) == 0) {
                text.erase(end - length, length);
                return;
            }
        }
    };
    blank(credential.accessToken);
    if (credential.refreshToken) blank(*credential.refreshToken);
    return text;
}

// "Sign-in expired. Run claude once to renew it." and the like: the command-line tool that
// renews the provider's sign-in.
std::string signInExpiredIssueText(UsageProviderKind provider) {
    std::string_view command = "codex";
    if (provider == UsageProviderKind::anthropic) command = "claude";
    if (provider == UsageProviderKind::grok) command = "grok";
    return "Sign-in expired. Run " + std::string(command) + " once to renew it.";
}

// The texts of the keys, in the map's order.
template <typename Value>
std::vector<std::string> providerNames(const std::map<UsageProviderKind, Value>& map) {
    std::vector<std::string> names;
    for (const auto& entry : map) names.emplace_back(rawValue(entry.first));
    return names;
}

}  // namespace

std::string_view cloudStatusLabel(const CloudSyncStatus& status) {
    switch (status.kind()) {
        case CloudSyncStatus::Kind::synced:
            return "Up to date";
        case CloudSyncStatus::Kind::failed:
            return "Sync paused";
        case CloudSyncStatus::Kind::disabled:
            return "Off";
        case CloudSyncStatus::Kind::checkingAccount:
            return "Checking…";
        case CloudSyncStatus::Kind::syncing:
            return "Syncing…";
        case CloudSyncStatus::Kind::unavailable:
            return "iCloud unavailable";
    }
    return "Off";
}

CompanionAppEnvironment CompanionAppEnvironment::production(const fs::path& executable) {
    CompanionAppEnvironment environment;
    environment.clock = std::make_shared<SystemCompanionClock>();
    environment.homeDirectory = QDir::homePath().toStdString();
    environment.log =
        makeSystemLog(std::string(CompanionAppState::logSubsystem), std::string(CompanionAppState::logCategory));
    environment.loginItem = std::make_shared<XdgAutostartLoginItem>(kApplicationID, kApplicationName, executable);
    environment.makeScheduler = [](BackgroundActivitySettings settings) {
        return std::make_unique<TimerBackgroundActivityScheduler>(std::move(settings));
    };
    environment.makeCloudService = cloudSyncServiceFactory(
        [](const UserDefaults& defaults) {
            return CloudContainer::production(std::string(CloudSyncService::containerIdentifier), defaults);
        },
        makeSystemLog(std::string(CompanionAppState::logSubsystem), "CloudSync"));
    environment.providerClient = std::make_shared<ProviderHTTPClient>();
    environment.readClaudeKeychain = [](bool allowPrompt) {
        return CompanionCLICredentials::readClaudeKeychain(allowPrompt);
    };
    return environment;
}

std::unique_ptr<CompanionUsagePipeline> CompanionAppState::openPipeline(UserDefaults& defaults,
                                                                        std::optional<fs::path> database,
                                                                        std::shared_ptr<SystemLog> log) {
    CompanionUsagePipeline::ErrorLog logError;
    if (log) {
        logError = [log](const std::string& message) {
            if (log->isEnabled(LogLevel::error)) log->write(LogLevel::error, sanitizedLogText(message));
        };
    }
    const std::shared_ptr<SystemLog> failureLog = log;
    try {
        return std::make_unique<CompanionUsagePipeline>(
            std::move(database), UsageLogImportCheckpointStore(defaults, std::string(checkpointsKey)),
            std::move(logError));
    } catch (const std::exception& error) {
        // Whatever kept the database from opening (a locked file, a damaged one that could not
        // be set aside, a folder that cannot be made), the state shows one banner for it; the
        // log keeps why, since the process goes on without a history until it starts again.
        if (failureLog && failureLog->isEnabled(LogLevel::error)) {
            failureLog->write(LogLevel::error, "History unavailable: " + sanitizedLogText(error.what()));
        }
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

CompanionAppState::CompanionAppState(CloudSyncPersistence& persistence, UserDefaults& defaults,
                                     std::unique_ptr<CompanionUsagePipeline> pipeline,
                                     CompanionAppEnvironment environment, QObject* parent)
    : QObject(parent),
      persistence_(persistence),
      defaults_(defaults),
      environment_(std::move(environment)),
      pipeline_(pipeline ? std::make_unique<CompanionPipelineThread>(std::move(pipeline)) : nullptr),
      publisher_(
          persistence, environment_.clock, environment_.makeCloudService,
          [self = QPointer<CompanionAppState>(this), home = thread()](CloudSyncPayload payload) {
              return deliverPayload(self, home, std::move(payload));
          },
          [self = QPointer<CompanionAppState>(this), home = thread()](CloudSyncStatus status, uint64_t generation) {
              return deliverStatus(self, home, std::move(status), generation);
          }),
      claudeCredential_(environment_.homeDirectory, environment_.clock, environment_.readClaudeKeychain) {
    launchAtLogin_ = environment_.loginItem->status() == LoginItemStatus::enabled;
}

CompanionAppState::~CompanionAppState() {
    // The watcher's thread ends before anything it could post to goes away.
    watcher_.reset();
}

template <typename T>
void CompanionAppState::assign(T& field, T value, void (CompanionAppState::*changed)()) {
    const bool differs = !(field == value);
    field = std::move(value);
    if (differs) emit(this->*changed)();
}

void CompanionAppState::setLocalAccount(UsageProviderKind provider, UsageAccount account) {
    localAccounts_.insert_or_assign(provider, std::move(account));
    emit localAccountsChanged();
}

void CompanionAppState::setProviderIssue(UsageProviderKind provider, std::string text) {
    providerIssues_.insert_or_assign(provider, std::move(text));
    emit providerIssuesChanged();
}

void CompanionAppState::removeProviderIssue(UsageProviderKind provider) {
    providerIssues_.erase(provider);
    emit providerIssuesChanged();
}

void CompanionAppState::setErrorMessage(std::optional<std::string> text) {
    assign(errorMessage_, std::move(text), &CompanionAppState::errorMessageChanged);
}

void CompanionAppState::logLine(LogLevel level, const std::function<std::string()>& message) const {
    if (environment_.log->isEnabled(level)) environment_.log->write(level, message());
}

void CompanionAppState::startTask(std::function<void()> task) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
}

// --- start-up and scheduling ----------------------------------------------------------

QCoro::Task<> CompanionAppState::start() {
    if (hasStarted_) co_return;
    hasStarted_ = true;
    if (!pipeline_) {
        setErrorMessage(std::string(databaseErrorText));
        co_return;
    }
    assign(logFolders_, existingFolders(environment_.homeDirectory), &CompanionAppState::logFoldersChanged);
    applyLaunchAtLoginDefault();

    const std::optional<bool> stored = persistence_.requestedEnabled();
    assign(isSyncEnabled_, stored.value_or(!logFolders_.empty()), &CompanionAppState::isSyncEnabledChanged);
    if (!stored && isSyncEnabled_) {
        persistence_.defaults().setBoolean(CloudSyncPersistence::requestedEnabledKey, true);
    }

    startWatcher();
    startScheduler();

    const QPointer<CompanionAppState> alive(this);
    const Date now = environment_.clock->now();
    auto load = [now](CompanionUsagePipeline& pipeline) { return pipeline.loadDailyUsage(now); };
    auto loaded = co_await pipeline_->run(std::move(load));
    if (!alive) co_return;
    assign(dailyUsage_, std::move(loaded.value).value_or(std::vector<DailyUsageSummary>{}),
           &CompanionAppState::dailyUsageChanged);

    co_await refresh({.force = true, .scanLogs = true});
    if (!alive) co_return;

    // Once per start, after the first scan's import (the pipeline's thread runs its work in
    // turn): SQLite reads the whole history file, and damage no import met is treated as any
    // damage, the history rebuilt and the panel's summaries reloaded.
    auto check = [roots = importRoots(logFolders_), now = environment_.clock->now(), stop = pipeline_->stopRequest()](
                     CompanionUsagePipeline& pipeline) { return pipeline.checkHistory(roots, now, stop); };
    auto checked = co_await pipeline_->run(std::move(check));
    if (!alive) co_return;
    if (!checked) {
        const std::string& failure = checked.failure;
        logLine(LogLevel::error, [&failure] { return "History check failed: " + sanitizedLogText(failure); });
        co_return;
    }
    if (!*checked.value) co_return;  // the file is whole
    assign(dailyUsage_, std::move((*checked.value)->summaries), &CompanionAppState::dailyUsageChanged);
}

void CompanionAppState::startWatcher() {
    const std::shared_ptr<SystemLog> log = environment_.log;
    auto watcher = std::make_unique<CompanionLogWatcher>(logChangeHandler(), [log](std::string_view message) {
        if (log->isEnabled(LogLevel::error)) log->write(LogLevel::error, message);
    });
    watcher->watch(allFolders(logFolders_));
    watcher_ = std::move(watcher);
}

void CompanionAppState::startScheduler() {
    using std::chrono::seconds;
    auto scheduler = environment_.makeScheduler(BackgroundActivitySettings{
        .identifier = std::string(backgroundActivityIdentifier),
        .repeats = true,
        .interval = seconds(300),
        .tolerance = seconds(60),
        .qualityOfService = QualityOfService::utility,
    });
    QPointer<CompanionAppState> self(this);
    scheduler->schedule([self](BackgroundActivityScheduler::CompletionHandler completion) {
        // The scheduler may call from a thread of its own: the run is a new task here.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, completion = std::move(completion)]() mutable {
                [[maybe_unused]] QCoro::Task<> run = runBackgroundActivity(self, std::move(completion));
            },
            Qt::QueuedConnection);
    });
    scheduler_ = std::move(scheduler);
}

QCoro::Task<> CompanionAppState::runBackgroundActivity(QPointer<CompanionAppState> self,
                                                       BackgroundActivityScheduler::CompletionHandler completion) {
    if (self) co_await self->refresh();
    completion(BackgroundActivityResult::finished);
}

// --- the refresh cycle ----------------------------------------------------------------

QCoro::Task<> CompanionAppState::refresh(RefreshOptions options) {
    if (isRefreshing_) co_return;
    assign(isRefreshing_, true, &CompanionAppState::isRefreshingChanged);
    const QPointer<CompanionAppState> alive(this);
    const Date start = environment_.clock->now();

    if (options.force || !lastAccountsRefresh_ || start.timeIntervalSince(*lastAccountsRefresh_) >= accountsInterval) {
        co_await runStep("accounts", &CompanionAppState::refreshAccounts, accountsRun_);
        if (!alive) co_return;
    }
    if (options.scanLogs || logsChanged_ || !lastScanAt_ || start.timeIntervalSince(*lastScanAt_) >= scanInterval) {
        co_await runStep("scan", &CompanionAppState::scanLogs, scanRun_);
        if (!alive) co_return;
    }
    if (options.publish || !lastPublishAt_ || start.timeIntervalSince(*lastPublishAt_) >= publishInterval) {
        co_await runStep("publish", &CompanionAppState::publishToCloud, publishRun_);
        if (!alive) co_return;
    }

    logLine(LogLevel::info, [this] { return cycleLine(); });
    assign(isRefreshing_, false, &CompanionAppState::isRefreshingChanged);
}

struct CompanionAppState::StepRun final {
    bool ended = false;
    std::coroutine_handle<> waiting;

    // Resumes the waiting cycle, once.
    void wake() {
        if (const auto cycle = std::exchange(waiting, {})) cycle.resume();
    }

    // Suspends the cycle until the step ends or the bound wakes it. (QCoro hands a copy of
    // what is awaited to the compiler, so the awaiter only refers to the run.)
    struct End final {
        StepRun& run;
        bool await_ready() const noexcept { return run.ended; }
        void await_suspend(std::coroutine_handle<> cycle) noexcept { run.waiting = cycle; }
        void await_resume() const noexcept {}
    };
};

QCoro::Task<> CompanionAppState::finishStep(QCoro::Task<> step, std::shared_ptr<StepRun> run, std::string_view name,
                                            std::shared_ptr<SystemLog> log) {
    // A step records the failures it expects; one that still ends with an exception (a thread
    // that could not start, say) has ended all the same, and the next cycle runs it again.
    try {
        co_await step;
    } catch (...) {
        const std::string failure = describeFailure(std::current_exception());
        if (log->isEnabled(LogLevel::error)) {
            log->write(LogLevel::error,
                       "Refresh: the " + std::string(name) + " step failed: " + sanitizedLogText(failure));
        }
    }
    run->ended = true;
    run->wake();
}

// The steps record their own failures, but one can wait without end: on a server that keeps
// its answer back, on a history file on a stalled disk. The cycle holds isRefreshing, which
// drops every other refresh and holds back the background activity, so it stops waiting after
// a bound. The step is not cancelled (an import is stopped midway only when the application
// quits, and a late result is still a true one); not starting it again until it has ended
// keeps one import and one accounts step at a time.
QCoro::Task<> CompanionAppState::runStep(std::string_view name, QCoro::Task<> (CompanionAppState::*step)(),
                                         std::shared_ptr<StepRun>& last) {
    if (last && !last->ended) co_return;
    const auto run = std::make_shared<StepRun>();
    last = run;
    [[maybe_unused]] QCoro::Task<> running = finishStep((this->*step)(), run, name, environment_.log);
    if (run->ended) co_return;

    const std::chrono::milliseconds limit = environment_.refreshStepBound;
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [run] {
        // Resumed from the event loop, not inside the timer's signal: the wait ends by
        // destroying the timer.
        if (const auto cycle = std::exchange(run->waiting, {})) QTimer::singleShot(0, [cycle] { cycle.resume(); });
    });
    bound.start(limit);
    const QPointer<CompanionAppState> alive(this);
    co_await StepRun::End{*run};
    if (!alive || run->ended) co_return;
    logLine(LogLevel::error, [&] {
        return "Refresh: the " + std::string(name) + " step is still running after " +
               QString::number(double(limit.count()) / 1000).toStdString() + " s; the cycle goes on without it.";
    });
}

std::string CompanionAppState::cycleLine() const {
    return "Cycle: mac=" + bracketedNames(providerNames(localAccounts_)) +
           " iPhone=" + bracketedNames(providerNames(phoneAccounts_)) +
           " issues=" + bracketedNames(providerNames(providerIssues_)) +
           " claude=" + std::string(rawValue(claudeSignIn_)) + " days=" + std::to_string(dailyUsage_.size()) +
           " sync=" + (isSyncEnabled_ ? "true" : "false") + " " + std::string(cloudStatusLabel(cloudStatus_));
}

void CompanionAppState::refreshIfStale() {
    QPointer<CompanionAppState> self(this);
    startTask([self] { [[maybe_unused]] QCoro::Task<> run = runRefreshIfStale(self); });
}

QCoro::Task<> CompanionAppState::runRefreshIfStale(QPointer<CompanionAppState> self) {
    if (!self) co_return;
    const std::optional<Date> last = self->lastAccountsRefresh_;
    if (!last || self->environment_.clock->now().timeIntervalSince(*last) > staleAfter) {
        co_await self->refresh({.force = true});
    }
}

std::function<void()> CompanionAppState::logChangeHandler() {
    QPointer<CompanionAppState> self(this);
    // Called on the watcher's thread. The watcher belongs to the state and its thread ends
    // before the state goes, so `state` is alive whenever this runs; a change posted just
    // before the state goes is dropped with it.
    CompanionAppState* state = this;
    return [self, state] {
        QMetaObject::invokeMethod(
            state,
            [self] {
                if (self) self->logsDidChange();
            },
            Qt::QueuedConnection);
    };
}

void CompanionAppState::logsDidChange() {
    logsChanged_ = true;
    if (pendingScan_) return;
    pendingScan_ = true;
    [[maybe_unused]] QCoro::Task<> pending = runPendingScan(QPointer<CompanionAppState>(this), environment_.clock);
}

QCoro::Task<> CompanionAppState::runPendingScan(QPointer<CompanionAppState> self,
                                                std::shared_ptr<CompanionClock> clock) {
    co_await clock->sleepContinuously(std::chrono::duration_cast<std::chrono::milliseconds>(logChangeDebounce));
    if (!self) co_return;
    self->pendingScan_ = false;
    co_await self->refresh();
}

// --- the steps ------------------------------------------------------------------------

QCoro::Task<> CompanionAppState::refreshAccounts() {
    const CompanionCLICredentials credentials(environment_.homeDirectory);
    std::vector<CompanionCLICredentials::Discovered> signIns;

    std::optional<ProviderCredential> codex;
    if (const auto bytes = credentials.readFile(CompanionCLICredentials::codexAuthFile)) {
        codex = CompanionCLICredentials::codexCredential(*bytes);
    }
    assign(codexSignInFound_, codex.has_value(), &CompanionAppState::codexSignInFoundChanged);
    if (codex) signIns.push_back({UsageProviderKind::openAI, std::move(*codex)});
    const QPointer<CompanionAppState> alive(this);
    std::optional<ProviderCredential> claude = co_await resolveClaudeCredential(false);
    if (!alive) co_return;
    if (claude) signIns.push_back({UsageProviderKind::anthropic, std::move(*claude)});
    if (auto grok = credentials.grokCredential()) signIns.push_back(std::move(*grok));

    // Held here, so that the client outlives a fetch that is still out should the state go.
    const std::shared_ptr<const ProviderHTTPClient> client = environment_.providerClient;
    for (const CompanionCLICredentials::Discovered& signIn : signIns) {
        std::optional<ProviderUsageResult> result;
        std::exception_ptr failure;
        try {
            result = co_await fetchProviderUsage(*client, signIn.credential, signIn.provider);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!alive) co_return;
        if (result) {
            setLocalAccount(signIn.provider, std::move(result->account));
            removeProviderIssue(signIn.provider);
            continue;
        }
        if (isRateLimitedProviderError(failure)) continue;
        if (isUnauthorizedProviderError(failure)) {
            if (signIn.provider == UsageProviderKind::anthropic) {
                claudeCredential_.forget();
                assign(claudeSignIn_, ClaudeSignIn::expired, &CompanionAppState::claudeSignInChanged);
            }
            setProviderIssue(signIn.provider, signInExpiredIssueText(signIn.provider));
            continue;
        }
        logLine(LogLevel::error, [&] {
            return "Fetch failed for " + std::string(rawValue(signIn.provider)) + ": " +
                   sanitizedLogText(withoutTokens(describeFailure(failure), signIn.credential));
        });
        setProviderIssue(signIn.provider, std::string(refreshFailedIssueText));
    }
    assign(lastAccountsRefresh_, std::optional<Date>(environment_.clock->now()),
           &CompanionAppState::lastAccountsRefreshChanged);
}

// --- the Claude Code credential --------------------------------------------------------

QCoro::Task<std::optional<ProviderCredential>> CompanionAppState::resolveClaudeCredential(bool allowPrompt) {
    const QPointer<CompanionAppState> alive(this);
    ClaudeCredentialResolver::Resolution resolution = co_await claudeCredential_.resolve(allowPrompt);
    if (!alive) co_return std::nullopt;
    if (resolution.signIn) assign(claudeSignIn_, *resolution.signIn, &CompanionAppState::claudeSignInChanged);
    co_return std::move(resolution.credential);
}

QCoro::Task<> CompanionAppState::allowKeychainAccess() {
    claudeCredential_.forget();
    const QPointer<CompanionAppState> alive(this);
    const std::optional<ProviderCredential> credential = co_await resolveClaudeCredential(true);
    if (!alive || !credential) co_return;
    co_await refresh({.force = true});
}

QCoro::Task<> CompanionAppState::scanLogs() {
    if (!pipeline_) co_return;
    assign(logFolders_, existingFolders(environment_.homeDirectory), &CompanionAppState::logFoldersChanged);
    if (watcher_) watcher_->watch(allFolders(logFolders_));
    logsChanged_ = false;

    const std::vector<fs::path> roots = importRoots(logFolders_);
    if (roots.empty()) {
        assign(lastScanAt_, std::optional<Date>(environment_.clock->now()), &CompanionAppState::lastScanAtChanged);
        co_return;
    }

    assign(isScanning_, true, &CompanionAppState::isScanningChanged);
    const Date windowEnd = environment_.clock->now();
    const QPointer<CompanionAppState> alive(this);
    // An import under way when the state goes (the application quits) stops at its next batch.
    auto import = [roots, windowEnd, stop = pipeline_->stopRequest()](CompanionUsagePipeline& pipeline) {
        return pipeline.importLogs(roots, windowEnd, stop);
    };
    auto imported = co_await pipeline_->run(std::move(import));
    if (!alive) co_return;
    if (!imported) {
        // The banner may be replaced by the next one; the log keeps why a scan failed.
        const std::string& failure = imported.failure;
        logLine(LogLevel::error, [&failure] { return "Scan failed: " + sanitizedLogText(failure); });
        setErrorMessage(std::string(scanErrorPrefix) + failure);
        assign(isScanning_, false, &CompanionAppState::isScanningChanged);
        co_return;
    }
    CompanionUsagePipeline::ImportOutcome& outcome = *imported.value;

    const std::string summary = UsageLogImportService::summaryText(outcome.result);
    logLine(LogLevel::info, [&summary] { return "Scan: " + summary; });
    if (!outcome.result.checkpointsSaved) {
        logLine(LogLevel::warning, [&outcome] {
            return "Import positions not saved: " + outcome.result.checkpointSaveFailure +
                   "; the next scan reads again what this one read.";
        });
    }
    assign(lastImportSummary_, std::optional<std::string>(summary), &CompanionAppState::lastImportSummaryChanged);
    assign(dailyUsage_, std::move(outcome.summaries), &CompanionAppState::dailyUsageChanged);
    assign(lastScanAt_, std::optional<Date>(environment_.clock->now()), &CompanionAppState::lastScanAtChanged);
    assign(isScanning_, false, &CompanionAppState::isScanningChanged);
}

QCoro::Task<> CompanionAppState::publishToCloud() {
    if (!isSyncEnabled_) co_return;
    const Date now = environment_.clock->now();
    lastPublishAt_ = now;
    publisher_.publish(dailyUsage_, localAccounts_, now);
}

namespace {

// Resumes the awaiting coroutine on `thread`'s event loop (at once when already there). The
// caller's thread needs no event loop of its own.
struct ResumeOn final {
    QThread* thread;
    bool await_ready() const noexcept { return QThread::currentThread() == thread; }
    void await_suspend(std::coroutine_handle<> waiting) const {
        QMetaObject::invokeMethod(
            QAbstractEventDispatcher::instance(thread), [waiting] { waiting.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

}  // namespace

// A handler called on another thread goes on on the state's thread and ends there: the
// caller's thread may have no event loop to come back to.
QCoro::Task<> CompanionAppState::deliverPayload(QPointer<CompanionAppState> self, QThread* home,
                                                CloudSyncPayload payload) {
    co_await ResumeOn{home};
    if (self) co_await self->applyRemotePayload(std::move(payload));
}

QCoro::Task<> CompanionAppState::deliverStatus(QPointer<CompanionAppState> self, QThread* home, CloudSyncStatus status,
                                               uint64_t generation) {
    co_await ResumeOn{home};
    if (self) self->applySyncStatus(status, generation);
}

// --- sharing --------------------------------------------------------------------------

QCoro::Task<> CompanionAppState::setSyncEnabled(bool enabled) {
    assign(isSyncEnabled_, enabled, &CompanionAppState::isSyncEnabledChanged);
    persistence_.defaults().setBoolean(CloudSyncPersistence::requestedEnabledKey, enabled);
    if (enabled) {
        co_await publishToCloud();
        co_return;
    }
    assign(phoneAccounts_, Accounts{}, &CompanionAppState::phoneAccountsChanged);
    co_await publisher_.disable();
}

QCoro::Task<> CompanionAppState::applyRemotePayload(CloudSyncPayload payload) {
    // A payload of a pass that began before sharing was switched off brings nothing in.
    if (!isSyncEnabled_) co_return;

    // Per provider, the latest account by the account's own time (the value's time says when
    // it was written to the cloud, not how current the account is); on equal times the first
    // one met stays.
    std::map<UsageProviderKind, const CloudSyncAccountValue*> latest;
    for (const auto& entry : payload.accountValues) {
        const CloudSyncAccountValue& value = entry.second;
        if (value.source && value.source->kind == CloudSyncSourceKind::macCompanion) continue;
        const auto held = latest.find(value.account.provider);
        if (held == latest.end()) {
            latest.emplace(value.account.provider, &value);
        } else if (value.account.updatedAt > held->second->account.updatedAt) {
            held->second = &value;
        }
    }
    Accounts chosen;
    for (const auto& [provider, value] : latest) chosen.emplace(provider, value->account);
    assign(phoneAccounts_, std::move(chosen), &CompanionAppState::phoneAccountsChanged);
    if (!pipeline_) co_return;

    // Days this machine published come back from the cloud as they were sent; writing them
    // again could put an old figure over a day rebuilt since from newer log lines.
    const std::optional<std::string> ownDevice =
        persistence_.defaults().string(CloudSyncPersistence::sourceDeviceIDKey);
    std::map<std::string, CloudSyncDailyValue> received;
    for (auto& [key, value] : payload.dailyValues) {
        const bool ownValue = value.source && value.source->kind == CloudSyncSourceKind::macCompanion && ownDevice &&
                              value.source->deviceID == *ownDevice;
        if (!ownValue) received.emplace(key, std::move(value));
    }

    const QPointer<CompanionAppState> alive(this);
    auto store = [received = std::move(received), now = environment_.clock->now(),
                  calendar = environment_.clock->calendar()](CompanionUsagePipeline& pipeline) {
        pipeline.mergePhoneDailySummaries(CloudSyncPayload::localDailySummaries(received, now, calendar));
    };
    const auto merged = co_await pipeline_->run(std::move(store));
    if (!alive) co_return;
    if (!merged) {
        setErrorMessage(std::string(remoteHistoryErrorText));
        co_return;
    }
    auto load = [now = environment_.clock->now()](CompanionUsagePipeline& pipeline) {
        return pipeline.loadDailyUsage(now);
    };
    auto loaded = co_await pipeline_->run(std::move(load));
    if (!alive) co_return;
    if (!loaded) {
        setErrorMessage(std::string(remoteHistoryErrorText));
        co_return;
    }
    assign(dailyUsage_, std::move(*loaded.value), &CompanionAppState::dailyUsageChanged);
}

void CompanionAppState::applySyncStatus(const CloudSyncStatus& status, uint64_t generation) {
    if (generation < statusGeneration_) return;
    statusGeneration_ = generation;
    assign(cloudStatus_, status, &CompanionAppState::cloudStatusChanged);
    if (const std::optional<Date> date = status.syncedDate()) {
        assign(lastSuccessfulSync_, std::optional<Date>(*date), &CompanionAppState::lastSuccessfulSyncChanged);
    }
}

// --- launch at login ------------------------------------------------------------------

void CompanionAppState::setLaunchAtLogin(bool enabled) {
    LoginItemService& loginItem = *environment_.loginItem;
    try {
        if (enabled) {
            loginItem.registerItem();
        } else {
            loginItem.unregisterItem();
        }
        // Only this switch's own banner goes: another one (the database, a failed scan) stays.
        if (errorMessage_ && errorMessage_->starts_with(launchAtLoginErrorPrefix)) setErrorMessage(std::nullopt);
    } catch (const std::exception& error) {
        setErrorMessage(std::string(launchAtLoginErrorPrefix) + error.what());
    }
    assign(launchAtLogin_, loginItem.status() == LoginItemStatus::enabled, &CompanionAppState::launchAtLoginChanged);
}

void CompanionAppState::applyLaunchAtLoginDefault() {
    if (defaults_.boolean(launchAtLoginDefaultedKey).value_or(false)) return;
    defaults_.setBoolean(launchAtLoginDefaultedKey, true);
    if (environment_.loginItem->status() == LoginItemStatus::enabled) return;
    setLaunchAtLogin(true);
}

}  // namespace tallio
