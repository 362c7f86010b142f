#include "history/UsageHistoryStore.h"

#include "history/BackgroundCheckpointer.h"
#include "history/BatchTransaction.h"
#include "history/DayEventsQuery.h"
#include "history/DayStarts.h"
#include "history/DayTotals.h"
#include "history/HistoryFileLock.h"
#include "history/HistorySchema.h"
#include "history/HistoryStatements.h"
#include "history/HistoryStoreMode.h"
#include "history/HistoryValues.h"
#include "history/InsertedIdentifiers.h"
#include "model/Calendar.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tallio {
namespace {

// The page cache, in KiB. A group of batches gets half as much again: a first import of a few
// GB places its events' 64-hex identifiers at random all over a primary-key index of 10 MiB or
// more, and every page of it that does not fit is written out and read back again and again
// until the group commits (4 GB of logs import 3-5% faster; a 16 MiB cache would make it 7%,
// but not within the import's 64 MB of memory).
constexpr int kCacheKiB = 8 << 10;
constexpr int kGroupCacheKiB = 12 << 10;
// While the event indexes are built: SQLite's sort behind each index keeps runs of up to the
// cache's size in memory and merges them; runs of a few MiB sort within the processor's
// caches, where one run of a 4 GB first import's 260,000 entries did not, and took twice as
// long.
constexpr int kIndexBuildCacheKiB = 2 << 10;

std::string cacheSizePragma(int kibibytes) { return "PRAGMA cache_size = -" + std::to_string(kibibytes); }

constexpr const char* kDailyColumns =
    "id, providerRawValue, day, inputTokens, cachedInputTokens, outputTokens, requestCount, costUSD, "
    "costSourceRawValue, topModel, unpricedTokens, dataOriginRawValue, modelTokens, isBackfill";

int64_t tokenTotal(int64_t uncached, int64_t cacheRead, int64_t cacheWrite, int64_t output) {
    return saturatingAdd(saturatingAdd(saturatingAdd(uncached, cacheRead), cacheWrite), output);
}

// Every batch commits on its own, and its random 64-digit keys dirty pages all over the
// primary-key index. A write-ahead log turns each commit into one sequential append and
// syncs only at checkpoints (a crash of the process loses nothing committed; a power cut
// may lose the last commits, never consistency). Checkpoints run beside the writes (see
// BackgroundCheckpointer), and the page cache of 8 MiB holds the hot index pages while
// keeping the import's memory small.
// `createdAnew` tells whether the file held no event table before this opening: a new or
// empty file, or one whose schema never got that far, so no event can have been stored in it.
SQLite::Database openMigratedDatabase(const std::filesystem::path& path, bool& createdAnew) {
    // A store is used by one thread at a time, so its connection needs no locks of its own,
    // and nothing reads SQLite's memory statistics, whose upkeep takes a lock per allocation.
    static const int memoryStatisticsOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)memoryStatisticsOff;  // refused when SQLite was already in use: no harm
    SQLite::Database database(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX);
    // A new file gets 16 KiB pages (an existing one keeps its own): a quarter as many pages
    // as SQLite's 4 KiB to fetch, log and copy for the same events, each logged with two
    // writes. 8 KiB pages made a first import of thousands of log files a twentieth faster,
    // 16 KiB pages a 4 GB dense one a further twentieth, with a sixth fewer system seconds.
    database.exec("PRAGMA page_size = 16384");
    database.exec("PRAGMA journal_mode = WAL");
    database.exec("PRAGMA synchronous = NORMAL");
    database.exec(cacheSizePragma(kCacheKiB));
    // A statement that may fail half-way keeps an undo record of the first image of every
    // page it changes; past 64 KiB SQLite moves that record to a temporary file. It only
    // serves to undo a failed statement, never to recover after a crash, so it stays in
    // memory (freed as the statement ends).
    database.exec("PRAGMA temp_store = MEMORY");
    createdAnew = !database.tableExists("importedUsageEvent");
    applyHistoryMigrations(database, historyMigrations());
    // A first import builds the event indexes after its events are in; a process that
    // ended before it got there left them missing.
    createMissingImportedUsageEventIndexes(database);
    return database;
}

// Writes the stored texts of an event's time and of its day's start over the two strings;
// false when either lies outside what the database can hold (a far-future time in a log,
// for one). `dayText` is kept when it already holds the text of `day` (`textDay`, when
// `textKnown`).
bool storableTimes(Date occurredAt, Date day, std::string& occurredAtText, std::string& dayText, Date& textDay,
                   bool& textKnown) {
    try {
        writeHistoryDateText(occurredAt, occurredAtText);
        if (!textKnown || textDay != day) {
            textKnown = false;
            writeHistoryDateText(day, dayText);
            textDay = day;
            textKnown = true;
        }
        return true;
    } catch (const HistoryStoreError&) {
        return false;
    }
}

}  // namespace

struct UsageHistoryStore::Connection {
    explicit Connection(const std::filesystem::path& path)
        : lock(path),
          database(openMigratedDatabase(path, createdAnew)),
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
          saveDaily(database, std::string("INSERT INTO dailyUsage (") + kDailyColumns +
                                  ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                                  "providerRawValue = excluded.providerRawValue, day = excluded.day, "
                                  "inputTokens = excluded.inputTokens, cachedInputTokens = excluded.cachedInputTokens, "
                                  "outputTokens = excluded.outputTokens, requestCount = excluded.requestCount, "
                                  "costUSD = excluded.costUSD, costSourceRawValue = excluded.costSourceRawValue, "
                                  "topModel = excluded.topModel, unpricedTokens = excluded.unpricedTokens, "
                                  "dataOriginRawValue = excluded.dataOriginRawValue, "
                                  "modelTokens = excluded.modelTokens, isBackfill = excluded.isBackfill"),
          selectDailySince(database,
                           std::string("SELECT ") + kDailyColumns + " FROM dailyUsage WHERE day >= ? ORDER BY day"),
          checkpointer(path) {
        const int64_t pageBytes = std::max<int64_t>(database.execAndGet("PRAGMA page_size").getInt64(), 512);
        backgroundLogPages = static_cast<int>(kBackgroundLogBytes / pageBytes);
        foregroundLogPages = static_cast<int>(kForegroundLogBytes / pageBytes);
        sqlite3_wal_hook(database.getHandle(), &Connection::logCommitted, this);
    }

    // After every commit, with the pages the log holds: from 4 MiB on, the background
    // checkpointer copies them; should the log still reach 64 MiB, the commit copies what it
    // can itself, as SQLite's automatic checkpoint would.
    static int logCommitted(void* self, sqlite3* handle, const char* name, int pages) {
        Connection& connection = *static_cast<Connection*>(self);
        if (pages >= connection.backgroundLogPages) connection.checkpointer.request();
        if (pages >= connection.foregroundLogPages) {
            sqlite3_wal_checkpoint_v2(handle, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        return SQLITE_OK;
    }

    void saveRow(const DailyUsageRecord& row);
    // Saves the daily row of a provider-day from its sums (read from storage when this
    // connection holds none for it); a day whose row holds an official cost is left alone.
    void rebuildDay(const TouchedDay& touched, const Calendar& calendar, UsageLogImportDatabaseResult& result);
    // Whether the row of a provider-day holds an official cost, which a rebuild leaves alone.
    bool officialDay(const std::string& rowID);
    // Rebuilds the rows of the open group's touched days, before the group commits.
    void rebuildGroupDays();
    // The sums of a provider-day this connection holds, or null.
    DayTotals* heldTotals(std::string_view providerRawValue, std::string_view dayText);
    DayTotals sumStoredEvents(const TouchedDay& touched);
    // After a batch failed and was rolled back: the held sums may count its events, and
    // when the database rolled the whole open group back with it, the group is lost.
    void forgetFailedBatch(bool inGroup);
    // Drops the held sums, which may count events that were rolled back.
    void forgetDayTotals();
    // Before a group begins: a first import into an empty event table stores its events
    // without the secondary indexes and builds them once at its end (sorting the stored
    // rows once costs far less than placing every event in four trees as it comes).
    void deferEventIndexesWhenEmpty();
    // Builds the indexes a first import left out; outside a group only.
    void restoreEventIndexes();
    // Gives the page cache its room while a group is open, and its usual size back after
    // (pages past that are freed then; after a commit or rollback all of them are clean).
    void setGroupCache(bool open);

    HistoryFileLock lock;
    bool createdAnew = false;
    HistoryStoreMode mode;
    std::optional<DayStarts> groupDayStarts;  // the open group's calendar and its last day
    // The provider-days the open group's batches changed. Their rows are rebuilt once, when
    // the group commits, instead of after every batch: a day touched by hundreds of batches
    // of a first import is saved once per group, and every committed group still leaves
    // each of its days' rows summing all their stored events.
    std::map<DayKey, Date, DayKeyLess> groupDays;
    SQLite::Database database;
    SQLite::Statement selectEvent;
    SQLite::Statement insertEvent;
    SQLite::Statement replaceEventUsage;
    SQLite::Statement deleteEventRow;  // takes back a row a failed batch inserted
    DayEventsQuery selectDayEvents;
    SQLite::Statement selectDailyCostSource;
    SQLite::Statement saveDaily;
    SQLite::Statement selectDailySince;
    InsertedIdentifiers inserted{createdAnew};
    // Sums of the provider-days this connection has rebuilt, so that a batch applies its own
    // events (new ones, and the old and new figures of replaced ones) instead of reading every
    // event of the day again: rebuilding costs in step with the batch, not with the day. Only
    // this connection writes events; a failed write drops the sums, since it rolled back.
    // While the mode says they are complete, they hold the sums of every provider-day with
    // stored events, so a day without held sums has none and is never summed from storage (a
    // query that would scan the whole table while its indexes are deferred).
    std::map<DayKey, DayTotals, DayKeyLess> dayTotals;
    // The log sizes from which the background checkpointer copies it, and from which a
    // commit copies what it can itself, in pages of this file.
    static constexpr int64_t kBackgroundLogBytes = int64_t{4} << 20;
    static constexpr int64_t kForegroundLogBytes = int64_t{64} << 20;
    int backgroundLogPages = 0;
    int foregroundLogPages = 0;
    // Declared last: stopped before the database closes.
    BackgroundCheckpointer checkpointer;
};

UsageHistoryStore::UsageHistoryStore(const std::filesystem::path& databaseURL) {
    try {
        connection_ = std::make_unique<Connection>(databaseURL);
    } catch (const SQLite::Exception& error) {
        throw HistoryStoreError("Cannot open the history database at " + databaseURL.string() + ": " + error.what(),
                                error.getExtendedErrorCode());
    }
}

UsageHistoryStore::~UsageHistoryStore() = default;

bool UsageHistoryStore::createdAnew() const { return connection_->createdAnew; }

std::filesystem::path UsageHistoryStore::setAsideDamagedFile(const std::filesystem::path& databaseURL) {
    const HistoryFileLock lock(databaseURL);
    const std::string file = databaseURL.string();
    const std::filesystem::path kept = file + ".damaged";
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

void UsageHistoryStore::makeDurable() {
    try {
        connection_->restoreEventIndexes();
        connection_->checkpointer.waitIdle();
        // Copies the log into the database, syncs the database file and empties the log.
        SQLite::Statement checkpoint(connection_->database, "PRAGMA wal_checkpoint(TRUNCATE)");
        if (checkpoint.executeStep() && checkpoint.getColumn(0).getInt() != 0) {
            throw HistoryStoreError("Cannot write the history database's log through: another connection is using it",
                                    SQLITE_BUSY);
        }
    } catch (const SQLite::Exception& error) {
        throw HistoryStoreError(std::string("Cannot write the history database's log through: ") + error.what(),
                                error.getExtendedErrorCode());
    }
}

void UsageHistoryStore::Connection::saveRow(const DailyUsageRecord& row) {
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

DayTotals UsageHistoryStore::Connection::sumStoredEvents(const TouchedDay& touched) {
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

DayTotals* UsageHistoryStore::Connection::heldTotals(std::string_view providerRawValue, std::string_view dayText) {
    const auto found = dayTotals.find(DayKeyView{providerRawValue, dayText});
    return found == dayTotals.end() ? nullptr : &found->second;
}

void UsageHistoryStore::Connection::rebuildDay(const TouchedDay& touched, const Calendar& calendar,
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

    saveRow(DailyUsageRecord::fromSummary(summary, calendar));
    result.daysUpdated += 1;
    result.updatedDayKeys.insert(dayKeyText(touched.providerRawValue, touched.day));
}

bool UsageHistoryStore::Connection::officialDay(const std::string& rowID) {
    StatementUse use(selectDailyCostSource);
    selectDailyCostSource.bindNoCopy(1, rowID);
    if (!selectDailyCostSource.executeStep()) return false;
    const SQLite::Column source = selectDailyCostSource.getColumn(0);
    return !source.isNull() && source.getString() == "official";
}

void UsageHistoryStore::Connection::forgetDayTotals() {
    dayTotals.clear();
    mode.dayTotalsDropped();
}

void UsageHistoryStore::Connection::deferEventIndexesWhenEmpty() {
    if (mode.eventTable() != HistoryStoreMode::EventTable::mayBeEmpty) return;
    if (database.execAndGet("SELECT EXISTS (SELECT 1 FROM importedUsageEvent)").getInt() != 0) {
        mode.eventsFound();
        return;
    }
    SQLite::Transaction transaction(database, SQLite::TransactionBehavior::IMMEDIATE);
    dropImportedUsageEventIndexes(database);
    transaction.commit();
    dayTotals.clear();  // sums of days without events
    mode.indexesDropped();
}

void UsageHistoryStore::Connection::restoreEventIndexes() {
    if (mode.eventTable() != HistoryStoreMode::EventTable::indexesDeferred || mode.groupOpen()) return;
    // With temporary storage in memory, the sort behind each index holds every entry in an
    // allocation of its own; with files allowed it packs them into one buffer (spilling to a
    // temporary file only past the page cache's size), which builds the indexes a quarter
    // faster. The page cache, whose size bounds each run of the sort, is smaller meanwhile.
    // Statements keep their undo records in memory again afterwards, and the cache its size.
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
    createMissingImportedUsageEventIndexes(database);
    transaction.commit();
    mode.indexesBuilt();
}

void UsageHistoryStore::Connection::setGroupCache(bool open) {
    try {
        database.exec(cacheSizePragma(open ? kGroupCacheKiB : kCacheKiB));
    } catch (const SQLite::Exception&) {
        // Only the cache's size stays as it was.
    }
}

void UsageHistoryStore::Connection::forgetFailedBatch(bool inGroup) {
    forgetDayTotals();
    if (inGroup && mode.group() == HistoryStoreMode::Group::lost) {
        setGroupCache(false);
        groupDays.clear();
        groupDayStarts.reset();
    }
}

void UsageHistoryStore::Connection::rebuildGroupDays() {
    if (groupDays.empty()) return;
    const Calendar calendar = groupDayStarts ? groupDayStarts->calendar() : Calendar::current();
    UsageLogImportDatabaseResult counted;  // each batch already reported its days
    for (const auto& [key, day] : groupDays) rebuildDay(TouchedDay{key.first, key.second, day}, calendar, counted);
    groupDays.clear();
}

void UsageHistoryStore::beginBatchGroup() {
    if (connection_->mode.groupOpen()) return;
    try {
        connection_->deferEventIndexesWhenEmpty();
        connection_->database.exec("BEGIN IMMEDIATE");
        connection_->mode.groupBegun();
        connection_->setGroupCache(true);
        connection_->groupDayStarts.emplace(Calendar::current());
    } catch (const SQLite::Exception& error) {
        throw HistoryStoreError(std::string("Cannot start writing imported usage events: ") + error.what(),
                                error.getExtendedErrorCode());
    }
}

void UsageHistoryStore::commitBatchGroup() {
    Connection& c = *connection_;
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
    Connection& c = *connection_;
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
    UsageLogImportDatabaseResult result;
    if (events.empty()) return result;
    Connection& c = *connection_;
    const bool inGroup = c.mode.groupOpen();
    try {
        BatchChanges changes;
        BatchTransaction transaction(c.database, c.mode, changes, c.deleteEventRow, c.replaceEventUsage);
        // A group of batches takes the time zone once, when it begins.
        std::optional<DayStarts> ownDayStarts;
        DayStarts& dayStarts = c.groupDayStarts ? *c.groupDayStarts : ownDayStarts.emplace(Calendar::current());
        const Calendar& calendar = dayStarts.calendar();
        // Every provider-day the batch changed. The sums this connection holds for those days
        // follow each change at once; a day without held sums is summed from storage when
        // its row is rebuilt.
        std::map<DayKey, Date, DayKeyLess> touched;
        const auto touch = [&touched](std::string_view provider, std::string_view dayText, Date day) {
            auto entry = touched.find(DayKeyView{provider, dayText});
            if (entry == touched.end()) {
                entry = touched.emplace(DayKey{std::string(provider), std::string(dayText)}, day).first;
            }
            return &*entry;
        };
        const auto figuresOf = [](const ImportedUsageEvent& e) {
            return DayTotals::Figures{e.uncachedInputTokens,
                                      e.cacheReadTokens,
                                      e.cacheWriteTokens,
                                      e.outputTokens,
                                      e.requestCount,
                                      e.estimatedCostUSD,
                                      e.model ? std::optional<std::string_view>(*e.model) : std::nullopt};
        };
        // The events of this batch whose figures its rows now hold (inserted or replaced
        // here), with their provider-day: a response logged again later in the batch is
        // compared with them without reading the row back.
        struct Written {
            const ImportedUsageEvent* figures;
            const std::pair<const DayKey, Date>* day;
            bool pending = false;  // its row is inserted when the batch's events are all seen
        };
        std::unordered_map<std::string_view, Written> written;
        written.reserve(events.size());
        // Replaces the stored counts, cost and model of the event's row with its own.
        const auto replaceUsage = [&c](const ImportedUsageEvent& event) {
            StatementUse replace(c.replaceEventUsage);
            bindModelAndUsage(c.replaceEventUsage, 1, event);
            c.replaceEventUsage.bindNoCopy(8, event.id);
            c.replaceEventUsage.exec();
        };
        // The rows this batch adds are inserted once its events are all seen, with the figures
        // of the last growth of each: a response logged two or three times over, as most are,
        // then costs one insert and no update.
        struct PendingInsert {
            const ImportedUsageEvent* identity;  // the first record of the event
            const Written* written;              // its latest figures and its provider-day
            std::string occurredAtText;
        };
        std::vector<PendingInsert> pending;
        pending.reserve(events.size());
        std::string occurredAtText;
        std::string dayText;
        Date dayTextDay;
        bool dayTextKnown = false;

        for (const ImportedUsageEvent& event : events) {
            const int64_t total = tokenTotal(event.uncachedInputTokens, event.cacheReadTokens, event.cacheWriteTokens,
                                             event.outputTokens);
            if (const auto earlier = written.find(event.id); earlier != written.end()) {
                const ImportedUsageEvent& stored = *earlier->second.figures;
                if (total <= tokenTotal(stored.uncachedInputTokens, stored.cacheReadTokens, stored.cacheWriteTokens,
                                        stored.outputTokens)) {
                    continue;
                }
                // The same response logged again with grown usage: keep the larger figures.
                if (!earlier->second.pending) replaceUsage(event);
                const DayKey& key = earlier->second.day->first;
                if (DayTotals* totals = c.heldTotals(key.first, key.second)) {
                    totals->subtract(figuresOf(stored));
                    totals->add(figuresOf(event));
                }
                earlier->second.figures = &event;
                continue;
            }
            if (!c.inserted.certainlyAbsent(event.id)) {
                StatementUse use(c.selectEvent);
                c.selectEvent.bindNoCopy(1, event.id);
                if (c.selectEvent.executeStep()) {
                    const int64_t storedTotal =
                        tokenTotal(c.selectEvent.getColumn(2).getInt64(), c.selectEvent.getColumn(3).getInt64(),
                                   c.selectEvent.getColumn(4).getInt64(), c.selectEvent.getColumn(5).getInt64());
                    if (total <= storedTotal) continue;
                    // The same response logged again with grown usage: keep the larger figures.
                    std::string provider = c.selectEvent.getColumn(0).getString();
                    std::string storedDayText = c.selectEvent.getColumn(1).getString();
                    const Date day = dateColumn(c.selectEvent.getColumn(1));
                    ImportedUsageEvent before;  // the row's figures as stored
                    before.id = event.id;
                    before.uncachedInputTokens = c.selectEvent.getColumn(2).getInt64();
                    before.cacheReadTokens = c.selectEvent.getColumn(3).getInt64();
                    before.cacheWriteTokens = c.selectEvent.getColumn(4).getInt64();
                    before.outputTokens = c.selectEvent.getColumn(5).getInt64();
                    before.requestCount = c.selectEvent.getColumn(6).getInt64();
                    before.estimatedCostUSD = optionalDouble(c.selectEvent.getColumn(7));
                    before.model = optionalText(c.selectEvent.getColumn(8));
                    c.selectEvent.reset();
                    replaceUsage(event);
                    if (DayTotals* totals = c.heldTotals(provider, storedDayText)) {
                        totals->subtract(figuresOf(before));
                        totals->add(figuresOf(event));
                    }
                    written.emplace(event.id, Written{&event, touch(provider, storedDayText, day)});
                    // The update went through: a failure later in the batch puts these back.
                    if (inGroup) changes.replacedFigures.push_back(std::move(before));
                    continue;
                }
            }

            const Date day = dayStarts.startOfDay(event.occurredAt);
            if (!storableTimes(event.occurredAt, day, occurredAtText, dayText, dayTextDay, dayTextKnown)) {
                result.unusableEvents += 1;
                continue;
            }
            const std::string provider(rawValue(event.provider));  // short: held without an allocation
            c.inserted.add(event.id);
            result.insertedEvents += 1;
            if (!event.estimatedCostUSD) result.unpricedTokens = saturatingAdd(result.unpricedTokens, total);
            if (DayTotals* totals = c.heldTotals(provider, dayText)) {
                totals->add(figuresOf(event));
            } else if (c.mode.dayTotalsComplete()) {
                c.dayTotals.emplace(DayKey{provider, dayText}, DayTotals{}).first->second.add(figuresOf(event));
            }
            const Written& added =
                written.emplace(event.id, Written{&event, touch(provider, dayText, day), true}).first->second;
            pending.push_back(PendingInsert{&event, &added, occurredAtText});
        }
        for (const PendingInsert& row : pending) {
            const ImportedUsageEvent& event = *row.identity;
            const DayKey& key = row.written->day->first;
            StatementUse use(c.insertEvent);
            c.insertEvent.bindNoCopy(1, event.id);
            c.insertEvent.bindNoCopy(2, key.first);
            c.insertEvent.bindNoCopy(3, row.occurredAtText);
            c.insertEvent.bindNoCopy(4, key.second);
            bindOptionalText(c.insertEvent, 5, event.sessionID);
            c.insertEvent.bindNoCopy(6, event.sourceFileName);
            bindModelAndUsage(c.insertEvent, 7, *row.written->figures);
            c.insertEvent.exec();
            if (inGroup) changes.insertedRows.push_back(sqlite3_last_insert_rowid(c.database.getHandle()));
        }

        if (!inGroup) {
            for (const auto& [key, day] : touched) {
                c.rebuildDay(TouchedDay{key.first, key.second, day}, calendar, result);
            }
            transaction.commit();
        } else {
            // The rows are rebuilt when the group commits; the batch reports the days whose
            // rows that rebuild will save, as its own rebuild would have. A day already
            // waiting in the group was found not official then, and nothing in between
            // changes that.
            std::vector<std::pair<const DayKey*, Date>> waiting;
            for (const auto& [key, day] : touched) {
                const bool known = c.groupDays.find(key) != c.groupDays.end();
                if (!known && usageProviderKindFromRawValue(key.first)) {
                    if (c.officialDay(dailyRowIdentifier(key.first, day))) {
                        if (!c.mode.dayTotalsComplete()) c.dayTotals.erase(key);
                        continue;
                    }
                    waiting.emplace_back(&key, day);
                } else if (!known) {
                    continue;
                }
                result.daysUpdated += 1;
                result.updatedDayKeys.insert(dayKeyText(key.first, day));
            }
            transaction.commit();
            for (const auto& [key, day] : waiting) c.groupDays.emplace(*key, day);
        }
    } catch (const SQLite::Exception& error) {
        c.forgetFailedBatch(inGroup);
        throw HistoryStoreError(std::string("Cannot record imported usage events: ") + error.what(),
                                error.getExtendedErrorCode());
    } catch (...) {
        c.forgetFailedBatch(inGroup);
        throw;
    }
    return result;
}

std::vector<DailyUsageSummary> UsageHistoryStore::dailySummaries(Date since) {
    std::vector<DailyUsageSummary> summaries;
    Connection& c = *connection_;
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
