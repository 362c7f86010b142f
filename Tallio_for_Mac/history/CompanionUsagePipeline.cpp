#include "history/CompanionUsagePipeline.h"

#include "history/UsageHistoryStore.h"
#include "history/UsageLogImportService.h"
#include "model/Calendar.h"

#include <QStandardPaths>
#include <QString>

#include <optional>
#include <system_error>
#include <utility>

namespace tallio {

namespace {

// The importer's limits; the same figures as UsageLogImportService::Limits' defaults,
// spelled out because the pipeline is where they are chosen.
constexpr UsageLogImportService::Limits importLimits{
    .maximumDocumentBytes = 157286400,  // 150 MiB
    .streamChunkBytes = 1048576,        // 1 MiB
    .maximumJSONLineBytes = 8388608,    // 8 MiB
    .eventBatchSize = 500,
};

std::filesystem::path historyDatabaseLocation(std::optional<std::filesystem::path> databaseURL) {
    if (databaseURL) return std::move(*databaseURL);
    return CompanionUsagePipeline::defaultDatabaseLocation();
}

}  // namespace

CompanionUsagePipeline::CompanionUsagePipeline(std::optional<std::filesystem::path> databaseURL,
                                               UsageLogImportCheckpointStore checkpointStore, ErrorLog logError)
    : databaseURL_(historyDatabaseLocation(std::move(databaseURL))),
      logError_(std::move(logError)),
      checkpointStore_(std::move(checkpointStore)) {
    openStore();
}

void CompanionUsagePipeline::openStore(bool replacesDamagedFile) {
    constexpr auto leave = UsageHistoryStore::PendingCarryOver::leave;
    try {
        historyStore_ = std::make_unique<UsageHistoryStore>(databaseURL_, replacesDamagedFile, leave);
    } catch (const HistoryStoreError& error) {
        if (!error.meansDamagedFile()) throw;
        setAsideDamagedFile(error.what());
        historyStore_ = std::make_unique<UsageHistoryStore>(databaseURL_, true, leave);
    }
    importer_ = std::make_unique<UsageLogImportService>(*historyStore_, importLimits);
    matchCheckpointsToHistory();
}

void CompanionUsagePipeline::finishCarryOver(const ImportStopRequested& stopRequested) {
    if (!historyStore_->carryOverLeft()) return;
    historyStore_->finishCarryOver(stopRequested);
    reportCarryOver();
    // The carry-over, and with it the work, goes on at the next start.
    if (stopRequested && stopRequested()) throw UsageLogImportError::stopped();
}

void CompanionUsagePipeline::matchCheckpointsToHistory() {
    const std::string& identity = historyStore_->identity();
    const std::optional<std::string>& saved = checkpointStore_.historyIdentity();
    if (saved == identity) return;
    // Only a file from before identities takes positions saved without one: they were read
    // into it. Any other positions point past events this file never received (it is new, or
    // another file), and would make every import find nothing new.
    if (!historyStore_->identityAdopted() || saved) checkpointStore_.removeAll();
    // Saved with the next import's positions, in the same write; a process that ends first
    // leaves the old pair, which the next opening forgets again.
    checkpointStore_.setHistoryIdentity(identity);
}

void CompanionUsagePipeline::reportCarryOver() {
    const std::optional<UsageHistoryStore::CarryOver>& carried = historyStore_->carryOver();
    if (!carried || !logError_) return;
    std::string line = "Days carried over from the damaged history: " + std::to_string(carried->days) + " (" +
                       std::to_string(carried->events) + " events, " + std::to_string(carried->dailyRows) +
                       " daily rows whose events could not all be read).";
    if (carried->failure) line += " It stopped early and is tried again at the next start: " + *carried->failure;
    logError_(line);
}

void CompanionUsagePipeline::setAsideDamagedFile(const std::string& cause) {
    const std::filesystem::path kept = UsageHistoryStore::setAsideDamagedFile(databaseURL_);
    if (logError_) {
        // Where the file went first: a log line may be cut short.
        logError_("The history database is damaged; it is kept as " + kept.string() +
                  " and a new one is built from the logs. " + cause);
    }
}

void CompanionUsagePipeline::replaceDamagedHistory(const std::string& cause, const ImportStopRequested& stopRequested) {
    const size_t threads = importer_->importThreads();
    importer_.reset();
    historyStore_.reset();  // closes the file
    setAsideDamagedFile(cause);
    openStore(true);
    importer_->setImportThreads(threads);
    finishCarryOver(carryOverStop(stopRequested));
}

void CompanionUsagePipeline::prepareStore(const ImportStopRequested& stopRequested) {
    if (!historyStore_) openStore();
    finishCarryOver(carryOverStop(stopRequested));
}

void CompanionUsagePipeline::replacingDamagedHistory(const std::function<void()>& work,
                                                     const ImportStopRequested& stopRequested) {
    prepareStore(stopRequested);
    try {
        work();
        return;
    } catch (const HistoryStoreError& error) {
        if (!error.meansDamagedFile()) throw;
        replaceDamagedHistory(error.what(), stopRequested);
    } catch (const UsageLogImportError& error) {
        if (!HistoryStoreError::isDamagedFileResult(error.sqliteResultCode())) throw;
        replaceDamagedHistory(error.what(), stopRequested);
    }
    work();
}

std::optional<CompanionUsagePipeline::ImportOutcome> CompanionUsagePipeline::checkHistory(
    const std::vector<std::filesystem::path>& roots, Date now, const ImportStopRequested& stopRequested) {
    prepareStore(stopRequested);
    try {
        const std::optional<std::string> problem = historyStore_->quickCheck();
        if (!problem) return std::nullopt;
        replaceDamagedHistory("SQLite's check of the file found: " + *problem, stopRequested);
    } catch (const HistoryStoreError& error) {
        if (!error.meansDamagedFile()) throw;
        replaceDamagedHistory(error.what(), stopRequested);
    }
    if (roots.empty()) return ImportOutcome{.result = {}, .summaries = loadDailyUsage(now)};
    return importLogs(roots, now, stopRequested);
}

// Members go in reverse order: the importer before the store it refers to.
CompanionUsagePipeline::~CompanionUsagePipeline() = default;

std::filesystem::path CompanionUsagePipeline::defaultDatabaseLocation() {
    const QString dataFolder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (dataFolder.isEmpty()) {
        throw std::filesystem::filesystem_error("The user's data folder is unknown",
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    }
    const std::filesystem::path folder = std::filesystem::path(dataFolder.toStdString()) / "TallioCompanion";
    // Makes the data folder too when it is missing; a folder that already exists is fine,
    // anything else in its place is an error.
    std::filesystem::create_directories(folder);
    return folder / "usage-history.sqlite";
}

CompanionUsagePipeline::ImportOutcome CompanionUsagePipeline::importLogs(
    const std::vector<std::filesystem::path>& roots, Date now, const ImportStopRequested& stopRequested) {
    ImportOutcome outcome;
    replacingDamagedHistory(
        [&] {
            outcome.result = importer_->importLogs(roots, checkpointStore_, stopRequested);
            outcome.summaries = historyStore_->dailySummaries(windowStart(now));
        },
        stopRequested);
    return outcome;
}

std::vector<DailyUsageSummary> CompanionUsagePipeline::loadDailyUsage(Date now) {
    std::vector<DailyUsageSummary> summaries;
    replacingDamagedHistory([&] { summaries = historyStore_->dailySummaries(windowStart(now)); });
    return summaries;
}

Date CompanionUsagePipeline::windowStart(Date now) {
    // Calendar days, so a daylight-saving change inside the window moves nothing. Only the
    // day of the start counts: when now's time of day was skipped on that day by a
    // daylight-saving change, noon of today is moved back instead, rather than giving up and
    // loading the whole history.
    const Calendar calendar = Calendar::current();
    std::optional<Date> start = calendar.dateByAddingDays(-364, now);
    if (!start) {
        const DateComponents today = calendar.components(now);
        if (const auto noon = calendar.date(today.year, today.month, today.day, 12)) {
            start = calendar.dateByAddingDays(-364, *noon);
        }
    }
    return start.value_or(Date::distantPast());
}

void CompanionUsagePipeline::setStopRequest(ImportStopRequested stopRequested) {
    stopRequested_ = std::move(stopRequested);
}

void CompanionUsagePipeline::mergePhoneDailySummaries(const std::vector<DailyUsageSummary>& summaries) {
    if (summaries.empty()) return;
    replacingDamagedHistory([&] { historyStore_->saveDailySummaries(summaries); });
}

}  // namespace tallio
