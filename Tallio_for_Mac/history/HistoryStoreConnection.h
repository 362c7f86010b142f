#pragma once

#include "history/BackgroundCheckpointer.h"
#include "history/DayEventsQuery.h"
#include "history/DayStarts.h"
#include "history/DayTotals.h"
#include "history/HistoryFileLock.h"
#include "history/HistoryRecords.h"
#include "history/HistorySchema.h"
#include "history/HistoryStoreMode.h"
#include "history/InsertedIdentifiers.h"
#include "model/Calendar.h"
#include "model/Date.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tallio {

// The columns of a daily row, in the order of DailyUsageRecord's fields.
inline constexpr const char* kDailyUsageColumns =
    "id, providerRawValue, day, inputTokens, cachedInputTokens, outputTokens, requestCount, costUSD, "
    "costSourceRawValue, topModel, unpricedTokens, dataOriginRawValue, modelTokens, isBackfill";

// The page size of every history file the store makes.
inline constexpr uint32_t kHistoryPageBytes = 16384;

// Where a damaged history file is kept: "<file>.damaged", until what it still yields has been
// carried over into the file that replaced it; then "<file>.damaged-carried".
inline std::filesystem::path damagedCopyLocation(const std::filesystem::path& databaseURL) {
    return databaseURL.string() + ".damaged";
}
inline std::filesystem::path carriedCopyLocation(const std::filesystem::path& damagedCopy) {
    return damagedCopy.string() + "-carried";
}

// The store's connection: its statements, its mode and what it holds for the batches to
// come (the day sums, the open group's days, the inserted identifiers), with the steps the
// store's operations share. Used by one thread at a time.
struct HistoryStoreConnection {
    // Takes the file's lock, then opens and migrates the database (see UsageHistoryStore).
    HistoryStoreConnection(const std::filesystem::path& path, bool replacesDamagedFile);
    HistoryStoreConnection(const HistoryStoreConnection&) = delete;
    HistoryStoreConnection& operator=(const HistoryStoreConnection&) = delete;

    // After every commit, with the pages the log holds: from 4 MiB on, the background
    // checkpointer copies them; should the log still reach 64 MiB, the commit copies what it
    // can itself, as SQLite's automatic checkpoint would.
    static int logCommitted(void* self, sqlite3* handle, const char* name, int pages);

    void saveRow(const DailyUsageRecord& row);
    // Saves the daily row of a provider-day from its sums (read from storage when this
    // connection holds none for it); a day whose row holds an official cost is left alone.
    void rebuildDay(const TouchedDay& touched, const Calendar& calendar, UsageLogImportDatabaseResult& result);
    // Whether the row of a provider-day holds an official cost, which a rebuild leaves alone.
    bool officialDay(const std::string& rowID);
    // Whether the daily row `rowID`, one a carry-over kept, holds more than `summed` (more
    // requests, or as many and more tokens), so that a rebuild leaves it as it is.
    bool carriedRowHoldsMore(const std::string& rowID, const DailyUsageSummary& summed);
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
    // Before a group begins: whether it begins a first import, one into an empty event table
    // (once the table is known to hold events, no group does).
    bool firstImportAhead();
    // In the first import's group: its events are stored without the secondary indexes,
    // which are built once at its end (sorting the stored rows once costs far less than
    // placing every event in four trees as it comes). Dropped in the group's transaction, so
    // no commit of its own; should the group roll back, the indexes are back while the mode
    // says they are deferred, which costs only their upkeep until restoreEventIndexes finds
    // them in place.
    void deferEventIndexes();
    // Builds the indexes a first import left out; outside a group only. SQLite asks
    // `stopRequested` as the build goes (it takes seconds for a large history): a stop ends it,
    // rolled back, and false says the indexes are still left out.
    bool restoreEventIndexes(const std::function<bool()>& stopRequested);
    // While a first import fills an empty event table, nearly every page it writes is one the
    // file did not hold before. Through the write-ahead log each is written twice (to the log,
    // then copied into the file), and every primary-key page the group's cache cannot hold is
    // written to the log again each time it is pushed out; with a rollback journal each is
    // written once, in place, and only the few pages the file held before are journaled, so a
    // process killed half-way still leaves the file as it was (SQLite rolls the journal back
    // when the file is next opened). Syncs are full meanwhile, which is what keeps a power cut
    // from damaging a file with a rollback journal. Best effort: when the mode cannot change,
    // the import goes on through the log.
    void useRollbackJournal();
    // Back to the write-ahead log, once the first import's indexes are built.
    void useWriteAheadLog();
    // Gives the page cache its room while a group is open, and its usual size back after
    // (pages past that are freed then; after a commit or rollback all of them are clean).
    void setGroupCache(bool open);

    HistoryFileLock lock;
    bool createdAnew = false;
    HistoryFileRecord fileRecord;  // as the opening settled it
    bool rollbackJournal = false;  // see useRollbackJournal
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
    // The daily rows a carry-over kept as the damaged file had them (see HistorySchema.h):
    // a rebuild of one of their days leaves the row when it holds more than the day's stored
    // events, which are not all there. Empty in nearly every file, so that rebuilding a day
    // asks nothing more.
    std::set<std::string> carriedRows = carriedDailyRows(database);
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

}  // namespace tallio
