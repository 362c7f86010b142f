#include "history/UsageHistoryStore.h"

#include "history/DamagedHistoryCarryOver.h"
#include "history/HistoryFileLock.h"
#include "history/HistorySchema.h"
#include "history/HistoryStatements.h"
#include "history/HistoryStoreConnection.h"
#include "history/HistoryValues.h"
#include "history/ImportedEventBatch.h"
#include "model/Calendar.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tallio {
namespace {

// The page cache, in KiB. A group of batches gets three quarters as much again: a first import
// of a few GB places its events' 64-hex identifiers at random all over a primary-key index
// larger than the usual cache, and every page of it that does not fit is written out and read
// back again and again until the group commits. The group's cache is as large as the import's
// 64 MB of memory leaves room for (figures: bench/NOTES.md, "History store").
constexpr int kCacheKiB = 8 << 10;
constexpr int kGroupCacheKiB = 14 << 10;
// While the event indexes are built: SQLite's sort behind each index keeps runs of up to the
// cache's size in memory and merges them; runs of a few MiB sort within the processor's
// caches, where one run of a large first import's entries does not, and sorts much slower.
constexpr int kIndexBuildCacheKiB = 2 << 10;
// While the whole file is checked: it reads every page once, b-tree by b-tree, and needs
// little more than the path from a root; a cache of the usual size would only be filled to
// its end, and memory taken for it that start-up does not otherwise touch.
constexpr int kCheckCacheKiB = 1 << 10;

// How long a write waits for another connection's read to end.
constexpr int kBusyTimeoutMs = 5000;

std::string cacheSizePragma(int kibibytes) { return "PRAGMA cache_size = -" + std::to_string(kibibytes); }

// While it lives, SQLite asks `stop` every kInstructionsPerAsk instructions of the connection's
// statement under way, and a yes interrupts that statement (SQLITE_INTERRUPT). Nothing is
// asked for an empty `stop`.
class AskingForStop final {
public:
    AskingForStop(sqlite3* handle, const std::function<bool()>& stop) : handle_(handle) {
        if (!stop) return;
        constexpr int kInstructionsPerAsk = 1000;
        sqlite3_progress_handler(
            handle_, kInstructionsPerAsk,
            [](void* asked) { return (*static_cast<const std::function<bool()>*>(asked))() ? 1 : 0; },
            const_cast<std::function<bool()>*>(&stop));
    }
    ~AskingForStop() { sqlite3_progress_handler(handle_, 0, nullptr, nullptr); }
    AskingForStop(const AskingForStop&) = delete;
    AskingForStop& operator=(const AskingForStop&) = delete;

private:
    sqlite3* handle_;
};

// Every batch commits on its own, and its random 64-digit keys dirty pages all over the
// primary-key index. A write-ahead log turns each commit into one sequential append and
// syncs only at checkpoints (a crash of the process loses nothing committed; a power cut
// may lose the last commits, never consistency). Checkpoints run beside the writes (see
// BackgroundCheckpointer), and the page cache of 8 MiB holds the hot index pages while
// keeping the import's memory small.
// `createdAnew` tells whether the file held no event table before this opening: a new or
// empty file, or one whose schema never got that far, so no event can have been stored in it.
// `record` is the file's own record as settled before the migrations (see
// settleHistoryFileRecord).
SQLite::Database openMigratedDatabase(const std::filesystem::path& path, bool replacesDamagedFile, bool& createdAnew,
                                      HistoryFileRecord& record) {
    // A store is used by one thread at a time, so its connection needs no locks of its own,
    // and nothing reads SQLite's memory statistics, whose upkeep takes a lock per allocation.
    static const int memoryStatisticsOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)memoryStatisticsOff;  // refused when SQLite was already in use: no harm
    // Another connection may read the file (a sqlite3 shell, say). Through the write-ahead log
    // that holds up no write, but a new file is set up, and a first import writes (see
    // useRollbackJournal), through the rollback journal, whose writes wait for such a read to
    // end: up to kBusyTimeoutMs, rather than failing at once.
    SQLite::Database database(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX,
                              kBusyTimeoutMs);
    // A new file gets 16 KiB pages (an existing one keeps its own): a quarter as many pages
    // as SQLite's 4 KiB to fetch, log and copy for the same events, each logged with two
    // writes, so a first import takes less time and fewer system calls.
    database.exec("PRAGMA page_size = " + std::to_string(kHistoryPageBytes));
    database.exec("PRAGMA journal_mode = WAL");
    database.exec("PRAGMA synchronous = NORMAL");
    database.exec(cacheSizePragma(kCacheKiB));
    // A statement that may fail half-way keeps an undo record of the first image of every
    // page it changes; past 64 KiB SQLite moves that record to a temporary file. It only
    // serves to undo a failed statement, never to recover after a crash, so it stays in
    // memory (freed as the statement ends).
    database.exec("PRAGMA temp_store = MEMORY");
    createdAnew = !database.tableExists("importedUsageEvent");
    // A new file beside a damaged copy that was not carried over takes its place, also when the
    // process that set the copy aside ended before it made this file.
    std::error_code error;
    const bool replaces =
        replacesDamagedFile || (createdAnew && std::filesystem::exists(damagedCopyLocation(path), error));
    record = settleHistoryFileRecord(database, createdAnew, replaces);
    applyHistoryMigrations(database, historyMigrations());
    // A first import builds the event indexes after its events are in; a process that
    // ended before it got there left them missing.
    createMissingImportedUsageEventIndexes(database);
    return database;
}

}  // namespace

HistoryStoreConnection::HistoryStoreConnection(const std::filesystem::path& path, bool replacesDamagedFile)
    : lock(path),
      database(openMigratedDatabase(path, replacesDamagedFile, createdAnew, fileRecord)),
      selectEvent(database,
                  "SELECT providerRawValue, day, uncachedInputTokens, cacheReadTokens, cacheWriteTokens, "
                  "outputTokens, requestCount, estimatedCostUSD, model FROM importedUsageEvent WHERE id = ?"),
      insertEvent(database,
                  "INSERT INTO importedUsageEvent (id, providerRawValue, occurredAt, day, sessionID, "
                  "sourceFileName, model, uncachedInputTokens, cacheReadTokens, cacheWriteTokens, outputTokens, "
                  "requestCount, estimatedCostUSD) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
      replaceEventUsage(database,
                        "UPDATE importedUsageEvent SET model = ?, uncachedInputTokens = ?, cacheReadTokens = ?, "
                        "cacheWriteTokens = ?, outputTokens = ?, requestCount = ?, estimatedCostUSD = ? "
                        "WHERE id = ?"),
      deleteEventRow(database, "DELETE FROM importedUsageEvent WHERE rowid = ?"),
      selectDayEvents(database),
      selectDailyCostSource(database, "SELECT costSourceRawValue FROM dailyUsage WHERE id = ?"),
      saveDaily(database, std::string("INSERT INTO dailyUsage (") + kDailyUsageColumns +
                              ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                              "providerRawValue = excluded.providerRawValue, day = excluded.day, "
                              "inputTokens = excluded.inputTokens, cachedInputTokens = excluded.cachedInputTokens, "
                              "outputTokens = excluded.outputTokens, requestCount = excluded.requestCount, "
                              "costUSD = excluded.costUSD, costSourceRawValue = excluded.costSourceRawValue, "
                              "topModel = excluded.topModel, unpricedTokens = excluded.unpricedTokens, "
                              "dataOriginRawValue = excluded.dataOriginRawValue, "
                              "modelTokens = excluded.modelTokens, isBackfill = excluded.isBackfill"),
      selectDailySince(database,
                       std::string("SELECT ") + kDailyUsageColumns + " FROM dailyUsage WHERE day >= ? ORDER BY day"),
      checkpointer(path) {
    const int64_t pageBytes = std::max<int64_t>(database.execAndGet("PRAGMA page_size").getInt64(), 512);
    backgroundLogPages = static_cast<int>(kBackgroundLogBytes / pageBytes);
    foregroundLogPages = static_cast<int>(kForegroundLogBytes / pageBytes);
    sqlite3_wal_hook(database.getHandle(), &HistoryStoreConnection::logCommitted, this);
}

int HistoryStoreConnection::logCommitted(void* self, sqlite3* handle, const char* name, int pages) {
    HistoryStoreConnection& connection = *static_cast<HistoryStoreConnection*>(self);
    if (pages >= connection.backgroundLogPages) connection.checkpointer.request();
    if (pages >= connection.foregroundLogPages) {
        sqlite3_wal_checkpoint_v2(handle, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    return SQLITE_OK;
}

UsageHistoryStore::UsageHistoryStore(const std::filesystem::path& databaseURL, bool replacesDamagedFile,
                                     PendingCarryOver pending) {
    try {
        connection_ = std::make_unique<HistoryStoreConnection>(databaseURL, replacesDamagedFile);
    } catch (const SQLite::Exception& error) {
        throw HistoryStoreError("Cannot open the history database at " + databaseURL.string() + ": " + error.what(),
                                error.getExtendedErrorCode());
    }
    if (!connection_->fileRecord.carryOverPending) return;
    carryOverLeft_ = damagedCopyLocation(databaseURL);
    if (pending == PendingCarryOver::carryOver) finishCarryOver({});
}

void UsageHistoryStore::finishCarryOver(const std::function<bool()>& stopRequested) {
    if (!carryOverLeft_) return;
    const std::filesystem::path copy = *std::exchange(carryOverLeft_, std::nullopt);
    try {
        carryOver_ = carryOverDamagedCopy(*this, *connection_, copy, stopRequested);
    } catch (const std::exception& error) {
        // A group the failure left open, or lost; one committed keeps its day sums.
        if (connection_->mode.group() != HistoryStoreMode::Group::closed) rollbackBatchGroup();
        carryOver_ = CarryOver{.failure = error.what()};
    }
}

UsageHistoryStore::~UsageHistoryStore() = default;

bool UsageHistoryStore::createdAnew() const { return connection_->createdAnew; }

const std::string& UsageHistoryStore::identity() const { return connection_->fileRecord.identity; }

bool UsageHistoryStore::identityAdopted() const { return connection_->fileRecord.identityAdopted; }

std::optional<std::string> UsageHistoryStore::quickCheck() {
    try {
        SQLite::Database& database = connection_->database;
        database.exec(cacheSizePragma(kCheckCacheKiB));
        struct UsualCache {
            SQLite::Database& database;
            ~UsualCache() {
                try {
                    database.exec(cacheSizePragma(kCacheKiB));
                } catch (const SQLite::Exception&) {
                }
            }
        } usual{database};
        SQLite::Statement check(database, "PRAGMA quick_check");
        std::optional<std::string> first;
        int64_t more = 0;
        while (check.executeStep()) {
            std::string line = check.getColumn(0).getString();
            if (line == "ok") continue;
            if (first) {
                more += 1;
            } else {
                first = std::move(line);
            }
        }
        if (first && more > 0) *first += " (and " + std::to_string(more) + " more problems)";
        return first;
    } catch (const SQLite::Exception& error) {
        throw HistoryStoreError(std::string("Cannot check the history database: ") + error.what(),
                                error.getExtendedErrorCode());
    }
}

std::filesystem::path UsageHistoryStore::setAsideDamagedFile(const std::filesystem::path& databaseURL) {
    const HistoryFileLock lock(databaseURL);
    const std::string file = databaseURL.string();
    const std::filesystem::path kept = damagedCopyLocation(databaseURL);
    const auto fail = [&](const std::filesystem::path& path, const std::error_code& error) {
        throw HistoryStoreError("Cannot set the damaged history database aside: " + path.string() + ": " +
                                error.message());
    };
    std::error_code error;
    // The log and the journal first: left behind, either would be read into the new file.
    for (const char* suffix : {"-wal", "-journal"}) {
        const std::filesystem::path from = file + suffix;
        const std::filesystem::path to = kept.string() + suffix;
        if (std::filesystem::exists(from, error)) {
            std::filesystem::rename(from, to, error);
        } else if (!error) {
            std::filesystem::remove(to, error);  // an older copy's, which would pass for this one's
        }
        if (error) fail(from, error);
    }
    for (const std::string& index : {file + "-shm", kept.string() + "-shm"}) {
        std::filesystem::remove(index, error);
        if (error) fail(index, error);
    }
    std::filesystem::rename(databaseURL, kept, error);
    if (error) fail(databaseURL, error);
    return kept;
}

bool UsageHistoryStore::makeDurable(const std::function<bool()>& stopRequested) {
    try {
        const bool indexed = connection_->restoreEventIndexes(stopRequested);
        // Until they are built, a file the first import moved to the rollback journal stays on
        // it, where every commit was synced in full.
        if (indexed) connection_->useWriteAheadLog();
        connection_->checkpointer.waitIdle();
        // Copies the log into the database, syncs the database file and empties the log.
        SQLite::Statement checkpoint(connection_->database, "PRAGMA wal_checkpoint(TRUNCATE)");
        if (checkpoint.executeStep() && checkpoint.getColumn(0).getInt() != 0) {
            throw HistoryStoreError("Cannot write the history database's log through: another connection is using it",
                                    SQLITE_BUSY);
        }
        return indexed;
    } catch (const SQLite::Exception& error) {
        throw HistoryStoreError(std::string("Cannot write the history database's log through: ") + error.what(),
                                error.getExtendedErrorCode());
    }
}

void HistoryStoreConnection::saveRow(const DailyUsageRecord& row) {
    const std::string dayText = historyDateText(row.day);
    StatementUse use(saveDaily);
    saveDaily.bindNoCopy(1, row.id);
    saveDaily.bindNoCopy(2, row.providerRawValue);
    saveDaily.bindNoCopy(3, dayText);
    saveDaily.bind(4, row.inputTokens);
    saveDaily.bind(5, row.cachedInputTokens);
    saveDaily.bind(6, row.outputTokens);
    bindOptional(saveDaily, 7, row.requestCount);
    bindOptional(saveDaily, 8, row.costUSD);
    bindOptionalText(saveDaily, 9, row.costSourceRawValue);
    bindOptionalText(saveDaily, 10, row.topModel);
    bindOptional(saveDaily, 11, row.unpricedTokens);
    bindOptionalText(saveDaily, 12, row.dataOriginRawValue);
    bindOptionalText(saveDaily, 13, row.modelTokens);
    bindOptional(saveDaily, 14, row.isBackfill ? std::optional<int>(*row.isBackfill ? 1 : 0) : std::nullopt);
    saveDaily.exec();
}

void UsageHistoryStore::saveDailySummaries(const std::vector<DailyUsageSummary>& summaries) {
    try {
        SQLite::Transaction transaction(connection_->database, SQLite::TransactionBehavior::IMMEDIATE);
        const Calendar calendar = Calendar::current();
        for (const DailyUsageSummary& summary : summaries) {
            connection_->saveRow(DailyUsageRecord::fromSummary(summary, calendar));
        }
        transaction.commit();
    } catch (const SQLite::Exception& error) {
        throw HistoryStoreError(std::string("Cannot save daily summaries: ") + error.what(),
                                error.getExtendedErrorCode());
    }
}

DayTotals HistoryStoreConnection::sumStoredEvents(const TouchedDay& touched) {
    DayTotals totals;
    selectDayEvents.forEach(touched.providerRawValue, touched.dayText, [&](sqlite3_stmt* row) {
        DayTotals::Figures figures{sqlite3_column_int64(row, 0),
                                   sqlite3_column_int64(row, 1),
                                   sqlite3_column_int64(row, 2),
                                   sqlite3_column_int64(row, 3),
                                   sqlite3_column_int64(row, 4),
                                   std::nullopt,
                                   std::nullopt};
        if (sqlite3_column_type(row, 5) != SQLITE_NULL) figures.cost = sqlite3_column_double(row, 5);
        if (sqlite3_column_type(row, 6) != SQLITE_NULL) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 6));
            figures.model = std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(row, 6)));
        }
        totals.add(figures);
    });
    return totals;
}

DayTotals* HistoryStoreConnection::heldTotals(std::string_view providerRawValue, std::string_view dayText) {
    const auto found = dayTotals.find(DayKeyView{providerRawValue, dayText});
    return found == dayTotals.end() ? nullptr : &found->second;
}

void HistoryStoreConnection::rebuildDay(const TouchedDay& touched, const Calendar& calendar,
                                        UsageLogImportDatabaseResult& result) {
    const auto provider = usageProviderKindFromRawValue(touched.providerRawValue);
    if (!provider) return;
    const DayKey key{touched.providerRawValue, touched.dayText};
    const std::string rowID = dailyRowIdentifier(touched.providerRawValue, touched.day);
    if (officialDay(rowID)) {
        // Held sums that every stored event reaches stay exact; others stop following it.
        if (!mode.dayTotalsComplete()) dayTotals.erase(key);
        return;
    }

    auto held = dayTotals.find(key);
    if (held == dayTotals.end()) {
        if (mode.dayTotalsComplete()) return;  // no stored event
        held = dayTotals.emplace(key, sumStoredEvents(touched)).first;
    }
    const DayTotals& totals = held->second;
    if (totals.events <= 0) return;

    DailyUsageSummary summary;
    summary.provider = *provider;
    summary.day = touched.day;
    summary.inputTokens = DayTotals::clamped(totals.input);
    summary.cachedInputTokens = DayTotals::clamped(totals.cached);
    summary.outputTokens = DayTotals::clamped(totals.output);
    summary.requestCount = DayTotals::clamped(totals.requests);
    if (totals.pricedEvents > 0) summary.costUSD = totals.cost.total();
    summary.costSource = UsageCostSource::estimated;
    if (!totals.models.empty()) {
        std::map<std::string, int64_t> models;
        const std::string* top = nullptr;
        int64_t topTokens = 0;
        for (const auto& [name, model] : totals.models) {
            const int64_t tokens = DayTotals::clamped(model.tokens);
            if (top == nullptr || tokens > topTokens) {
                top = &name;
                topTokens = tokens;
            }
            models.emplace(name, tokens);
        }
        summary.topModel = *top;
        summary.modelTokens = std::move(models);
    }
    const int64_t unpriced = DayTotals::clamped(totals.unpriced);
    if (unpriced > 0) summary.unpricedTokens = unpriced;
    summary.dataOrigin = UsageDataOrigin::localImport;
    if (carriedRows.contains(rowID) && carriedRowHoldsMore(rowID, summary)) return;

    saveRow(DailyUsageRecord::fromSummary(summary, calendar));
    result.daysUpdated += 1;
    result.updatedDayKeys.insert(dayKeyText(touched.providerRawValue, touched.day));
}

bool HistoryStoreConnection::officialDay(const std::string& rowID) {
    StatementUse use(selectDailyCostSource);
    selectDailyCostSource.bindNoCopy(1, rowID);
    if (!selectDailyCostSource.executeStep()) return false;
    const SQLite::Column source = selectDailyCostSource.getColumn(0);
    return !source.isNull() && source.getString() == "official";
}

bool HistoryStoreConnection::carriedRowHoldsMore(const std::string& rowID, const DailyUsageSummary& summed) {
    SQLite::Statement select(database,
                             "SELECT requestCount, inputTokens, outputTokens, dataOriginRawValue FROM dailyUsage "
                             "WHERE id = ?");
    select.bind(1, rowID);
    if (!select.executeStep()) return false;
    const SQLite::Column origin = select.getColumn(3);
    if (origin.isNull() || origin.getString() != "localImport") return false;  // no longer the kept row
    using Figures = std::pair<int64_t, __int128>;                              // requests, then tokens
    const Figures kept{select.getColumn(0).getInt64(),
                       static_cast<__int128>(select.getColumn(1).getInt64()) + select.getColumn(2).getInt64()};
    const Figures sum{summed.requestCount.value_or(0), static_cast<__int128>(summed.inputTokens) + summed.outputTokens};
    return kept > sum;
}

void HistoryStoreConnection::forgetDayTotals() {
    dayTotals.clear();
    mode.dayTotalsDropped();
}

bool HistoryStoreConnection::firstImportAhead() {
    if (mode.eventTable() != HistoryStoreMode::EventTable::mayBeEmpty) return false;
    if (database.execAndGet("SELECT EXISTS (SELECT 1 FROM importedUsageEvent)").getInt() != 0) {
        mode.eventsFound();
        return false;
    }
    return true;
}

void HistoryStoreConnection::deferEventIndexes() {
    dropImportedUsageEventIndexes(database);
    dayTotals.clear();  // sums of days without events
    mode.indexesDropped();
}

bool HistoryStoreConnection::restoreEventIndexes(const std::function<bool()>& stopRequested) {
    if (mode.eventTable() != HistoryStoreMode::EventTable::indexesDeferred || mode.groupOpen()) return true;
    // With temporary storage in memory, the sort behind each index holds every entry in an
    // allocation of its own; with files allowed it packs them into one buffer (spilling to a
    // temporary file only past the page cache's size), which builds the indexes faster. The
    // page cache, whose size bounds each run of the sort, is smaller meanwhile. Statements
    // keep their undo records in memory again afterwards, and the cache its size.
    database.exec("PRAGMA temp_store = FILE");
    struct UsualSettings {
        SQLite::Database& database;
        ~UsualSettings() {
            try {
                database.exec("PRAGMA temp_store = MEMORY");
                database.exec(cacheSizePragma(kCacheKiB));
            } catch (const SQLite::Exception&) {
            }
        }
    } restore{database};
    database.exec(cacheSizePragma(kIndexBuildCacheKiB));
    SQLite::Transaction transaction(database, SQLite::TransactionBehavior::IMMEDIATE);
    try {
        const AskingForStop asking(database.getHandle(), stopRequested);
        createMissingImportedUsageEventIndexes(database);
    } catch (const SQLite::Exception& error) {
        if (error.getErrorCode() != SQLITE_INTERRUPT) throw;
        return false;  // the transaction rolls back
    }
    transaction.commit();
    mode.indexesBuilt();
    return true;
}

void HistoryStoreConnection::useRollbackJournal() {
    if (mode.groupOpen()) return;
    // The checkpointer's connection, while open, holds the file in write-ahead-log mode.
    checkpointer.stop();
    try {
        rollbackJournal = database.execAndGet("PRAGMA journal_mode = DELETE").getString() == "delete";
    } catch (const SQLite::Exception&) {
        return;  // a file that cannot be written, say: the writes that follow report it
    }
    if (rollbackJournal) database.exec("PRAGMA synchronous = FULL");
}

void HistoryStoreConnection::useWriteAheadLog() {
    if (!rollbackJournal || mode.groupOpen()) return;
    if (database.execAndGet("PRAGMA journal_mode = WAL").getString() != "wal") {
        throw HistoryStoreError("Cannot return the history database to its write-ahead log", SQLITE_BUSY);
    }
    database.exec("PRAGMA synchronous = NORMAL");
    rollbackJournal = false;
}

void HistoryStoreConnection::setGroupCache(bool open) {
    try {
        database.exec(cacheSizePragma(open ? kGroupCacheKiB : kCacheKiB));
    } catch (const SQLite::Exception&) {
        // Only the cache's size stays as it was.
    }
}

void HistoryStoreConnection::forgetFailedBatch(bool inGroup) {
    forgetDayTotals();
    if (inGroup && mode.group() == HistoryStoreMode::Group::lost) {
        setGroupCache(false);
        groupDays.clear();
        groupDayStarts.reset();
    }
}

void HistoryStoreConnection::rebuildGroupDays() {
    if (groupDays.empty()) return;
    const Calendar calendar = groupDayStarts ? groupDayStarts->calendar() : Calendar::current();
    UsageLogImportDatabaseResult counted;  // each batch already reported its days
    for (const auto& [key, day] : groupDays) rebuildDay(TouchedDay{key.first, key.second, day}, calendar, counted);
    groupDays.clear();
}

void UsageHistoryStore::beginBatchGroup() {
    HistoryStoreConnection& c = *connection_;
    if (c.mode.groupOpen()) return;
    try {
        const bool firstImport = c.firstImportAhead();
        if (firstImport) c.useRollbackJournal();
        c.database.exec("BEGIN IMMEDIATE");
        if (firstImport) {
            try {
                c.deferEventIndexes();
            } catch (const SQLite::Exception&) {
                c.database.exec("ROLLBACK");
                throw;
            }
        }
        c.mode.groupBegun();
        c.setGroupCache(true);
        c.groupDayStarts.emplace(Calendar::current());
    } catch (const SQLite::Exception& error) {
        throw HistoryStoreError(std::string("Cannot start writing imported usage events: ") + error.what(),
                                error.getExtendedErrorCode());
    }
}

void UsageHistoryStore::commitBatchGroup() {
    HistoryStoreConnection& c = *connection_;
    if (!c.mode.groupOpen()) {
        if (c.mode.group() == HistoryStoreMode::Group::lost) {
            c.mode.lossReported();
            throw HistoryStoreError("Cannot record imported usage events: the database rolled them back");
        }
        return;
    }
    try {
        c.rebuildGroupDays();
        c.database.exec("COMMIT");
        c.mode.groupCommitted();
        c.setGroupCache(false);
        c.groupDayStarts.reset();
    } catch (const SQLite::Exception& error) {
        rollbackBatchGroup();
        throw HistoryStoreError(std::string("Cannot record imported usage events: ") + error.what(),
                                error.getExtendedErrorCode());
    } catch (...) {
        rollbackBatchGroup();
        throw;
    }
}

void UsageHistoryStore::rollbackBatchGroup() {
    HistoryStoreConnection& c = *connection_;
    const bool wasOpen = c.mode.groupOpen();
    c.forgetDayTotals();  // they counted what is rolled back
    c.groupDays.clear();
    c.groupDayStarts.reset();
    c.mode.groupRolledBack();
    if (!wasOpen) return;
    try {
        if (sqlite3_get_autocommit(c.database.getHandle()) == 0) c.database.exec("ROLLBACK");
    } catch (const SQLite::Exception&) {
    }
    c.setGroupCache(false);
}

UsageLogImportDatabaseResult UsageHistoryStore::recordImportedEvents(const std::vector<ImportedUsageEvent>& events) {
    if (events.empty()) return {};
    HistoryStoreConnection& c = *connection_;
    const bool inGroup = c.mode.groupOpen();
    try {
        return ImportedEventBatch(c, events).record();
    } catch (const SQLite::Exception& error) {
        c.forgetFailedBatch(inGroup);
        throw HistoryStoreError(std::string("Cannot record imported usage events: ") + error.what(),
                                error.getExtendedErrorCode());
    } catch (...) {
        c.forgetFailedBatch(inGroup);
        throw;
    }
}

std::vector<DailyUsageSummary> UsageHistoryStore::dailySummaries(Date since) {
    std::vector<DailyUsageSummary> summaries;
    HistoryStoreConnection& c = *connection_;
    try {
        const std::string startText = historyDateText(Calendar::current().startOfDay(since));
        StatementUse use(c.selectDailySince);
        c.selectDailySince.bindNoCopy(1, startText);
        while (c.selectDailySince.executeStep()) {
            SQLite::Statement& s = c.selectDailySince;
            DailyUsageRecord row;
            row.id = s.getColumn(0).getString();
            row.providerRawValue = s.getColumn(1).getString();
            row.day = dateColumn(s.getColumn(2));
            row.inputTokens = s.getColumn(3).getInt64();
            row.cachedInputTokens = s.getColumn(4).getInt64();
            row.outputTokens = s.getColumn(5).getInt64();
            row.requestCount = optionalInteger(s.getColumn(6));
            row.costUSD = optionalDouble(s.getColumn(7));
            row.costSourceRawValue = optionalText(s.getColumn(8));
            row.topModel = optionalText(s.getColumn(9));
            row.unpricedTokens = optionalInteger(s.getColumn(10));
            row.dataOriginRawValue = optionalText(s.getColumn(11));
            row.modelTokens = optionalText(s.getColumn(12));
            if (const auto flag = optionalInteger(s.getColumn(13))) row.isBackfill = *flag != 0;
            if (auto summary = row.summary()) summaries.push_back(std::move(*summary));
        }
    } catch (const SQLite::Exception& error) {
        throw HistoryStoreError(std::string("Cannot read daily summaries: ") + error.what(),
                                error.getExtendedErrorCode());
    }
    return summaries;
}

}  // namespace tallio
