#include "history/DamagedHistoryCarryOver.h"

#include "history/DamagedHistoryReader.h"
#include "history/DayTotals.h"
#include "history/HistorySchema.h"
#include "history/HistoryStoreConnection.h"
#include "history/HistoryStoreError.h"
#include "history/HistoryValues.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tallio {
namespace {

constexpr size_t kBatchEvents = 500;

constexpr const char* kEventColumns =
    "id, providerRawValue, occurredAt, day, sessionID, sourceFileName, model, uncachedInputTokens, "
    "cacheReadTokens, cacheWriteTokens, outputTokens, requestCount, estimatedCostUSD";

// A damaged page may hand out values of another type than the column's, or none where one
// belongs: every value is checked, and a row with one that does not fit is passed over. No
// text the store writes holds a NUL byte; one that does was zeroed by the damage.
std::optional<std::string> text(sqlite3_stmt* row, int column) {
    if (sqlite3_column_type(row, column) != SQLITE_TEXT) return std::nullopt;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    std::string value(bytes, static_cast<size_t>(sqlite3_column_bytes(row, column)));
    if (value.find('\0') != std::string::npos) return std::nullopt;
    return value;
}

bool isNull(sqlite3_stmt* row, int column) { return sqlite3_column_type(row, column) == SQLITE_NULL; }

std::optional<int64_t> integer(sqlite3_stmt* row, int column) {
    if (sqlite3_column_type(row, column) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(row, column);
}

std::optional<int64_t> count(sqlite3_stmt* row, int column) {
    const std::optional<int64_t> value = integer(row, column);
    if (!value || *value < 0) return std::nullopt;
    return value;
}

std::optional<double> number(sqlite3_stmt* row, int column) {
    const int type = sqlite3_column_type(row, column);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_double(row, column);
}

// An absent value, or one of the expected kind; `ok` turns false for anything else.
template <typename Read>
auto optional(sqlite3_stmt* row, int column, Read read, bool& ok) -> decltype(read(row, column)) {
    if (isNull(row, column)) return std::nullopt;
    auto value = read(row, column);
    ok = ok && value.has_value();
    return value;
}

struct EventRow {
    ImportedUsageEvent event;
    DayKey day;  // as the damaged file stored it
};

// The form of every stored event's identifier (usageEventIdentifier): 64 lower-case hex
// digits. A damaged one names no event the logs hold, which would then be counted twice.
bool isEventIdentifier(const std::string& id) {
    return id.size() == 64 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<EventRow> eventRow(sqlite3_stmt* row) {
    const auto id = text(row, 0);
    const auto providerText = text(row, 1);
    const auto occurredAt = text(row, 2);
    auto dayText = text(row, 3);
    const auto sourceFileName = text(row, 5);
    const auto uncached = count(row, 7);
    const auto cacheRead = count(row, 8);
    const auto cacheWrite = count(row, 9);
    const auto output = count(row, 10);
    const auto requests = count(row, 11);
    if (!id || !isEventIdentifier(*id) || !providerText || !occurredAt || !dayText || !sourceFileName || !uncached ||
        !cacheRead || !cacheWrite || !output || !requests) {
        return std::nullopt;
    }
    const auto provider = usageProviderKindFromRawValue(*providerText);
    const auto time = parseHistoryDateText(*occurredAt);
    if (!provider || !time || !parseHistoryDateText(*dayText)) return std::nullopt;
    bool ok = true;
    EventRow result;
    ImportedUsageEvent& event = result.event;
    event.id = *id;
    event.provider = *provider;
    event.occurredAt = *time;
    event.sessionID = optional(row, 4, text, ok);
    event.sourceFileName = *sourceFileName;
    event.model = optional(row, 6, text, ok);
    event.uncachedInputTokens = *uncached;
    event.cacheReadTokens = *cacheRead;
    event.cacheWriteTokens = *cacheWrite;
    event.outputTokens = *output;
    event.requestCount = *requests;
    event.estimatedCostUSD = optional(row, 12, number, ok);
    if (!ok) return std::nullopt;
    result.day = DayKey{*providerText, std::move(*dayText)};
    return result;
}

// A daily row of a local import, in the columns of kDailyUsageColumns; none for a row of
// another origin (the phone's rows come back with its next sync) or one that does not fit.
std::optional<DailyUsageRecord> localImportRow(sqlite3_stmt* row) {
    const auto id = text(row, 0);
    const auto providerText = text(row, 1);
    const auto dayText = text(row, 2);
    const auto input = integer(row, 3);
    const auto cached = integer(row, 4);
    const auto output = integer(row, 5);
    const auto origin = text(row, 11);
    if (!id || !providerText || !dayText || !input || !cached || !output || origin != "localImport" ||
        !usageProviderKindFromRawValue(*providerText)) {
        return std::nullopt;
    }
    const auto day = parseHistoryDateText(*dayText);
    if (!day) return std::nullopt;
    bool ok = true;
    DailyUsageRecord record;
    record.id = *id;
    record.providerRawValue = *providerText;
    record.day = *day;
    record.inputTokens = *input;
    record.cachedInputTokens = *cached;
    record.outputTokens = *output;
    record.requestCount = optional(row, 6, integer, ok);
    record.costUSD = optional(row, 7, number, ok);
    record.costSourceRawValue = optional(row, 8, text, ok);
    record.topModel = optional(row, 9, text, ok);
    record.unpricedTokens = optional(row, 10, integer, ok);
    record.dataOriginRawValue = origin;
    record.modelTokens = optional(row, 12, text, ok);
    if (const auto flag = optional(row, 13, integer, ok)) record.isBackfill = *flag != 0;
    if (!ok) return std::nullopt;
    return record;
}

// After a carry-over that went to its end: the copy becomes "<file>.damaged-carried" (its log
// and journal going along, where SQLite looks for them; an older carried copy replaced), so
// that a new history beside it never takes it for one still to carry over. Best effort: a copy
// left under its name is only carried over again into a new history.
void markCopyCarried(const std::filesystem::path& damagedCopy) {
    const std::filesystem::path carried = carriedCopyLocation(damagedCopy);
    std::error_code error;
    for (const char* suffix : {"-wal", "-journal"}) {
        const std::filesystem::path from = damagedCopy.string() + suffix;
        if (std::filesystem::exists(from, error)) {
            std::filesystem::rename(from, carried.string() + suffix, error);
        } else {
            std::filesystem::remove(carried.string() + suffix, error);
        }
        if (error) return;
    }
    for (const std::string& index : {damagedCopy.string() + "-shm", carried.string() + "-shm"}) {
        std::filesystem::remove(index, error);
    }
    std::filesystem::rename(damagedCopy, carried, error);
}

}  // namespace

UsageHistoryStore::CarryOver carryOverDamagedCopy(UsageHistoryStore& store, HistoryStoreConnection& connection,
                                                  const std::filesystem::path& damagedCopy,
                                                  const std::function<bool()>& stopRequested) {
    UsageHistoryStore::CarryOver result;
    bool stopped = false;
    // Asked between rows: a stop ends the reading, and what was stored by then stays.
    const auto goOn = [&] {
        if (stopRequested && stopRequested()) stopped = true;
        return !stopped;
    };
    std::optional<DamagedHistoryReader> reader(std::in_place, damagedCopy);

    // The events, in one group as a first import stores them (events already stored, when an
    // earlier carry-over got this far, are found stored).
    std::map<DayKey, int64_t, DayKeyLess> eventsRead;  // by the damaged file's provider-day
    std::vector<ImportedUsageEvent> batch;
    bool grouped = false;
    bool writing = false;
    const auto flush = [&] {
        if (batch.empty()) return;
        writing = true;
        if (!grouped) store.beginBatchGroup();
        grouped = true;
        result.events += store.recordImportedEvents(batch).insertedEvents;
        batch.clear();
        writing = false;
    };
    const auto commit = [&] {
        flush();
        if (grouped) store.commitBatchGroup();
    };
    try {
        reader->forEachReadableRow("importedUsageEvent", kEventColumns, [&](sqlite3_stmt* row) {
            if (!goOn()) return false;
            std::optional<EventRow> read = eventRow(row);
            if (!read) return true;
            eventsRead[read->day] += 1;
            batch.push_back(std::move(read->event));
            if (batch.size() >= kBatchEvents) flush();
            return true;
        });
    } catch (const HistoryStoreError&) {
        // A copy that could not be read to its end: what was read of it is stored before the
        // failure ends the carry-over, so that the next one goes on from there.
        if (!writing) commit();
        throw;
    }
    commit();

    // A day whose events could not all be read keeps the row the damaged file built from all
    // of them, unless the new file's row of that day holds as many requests already, or is not
    // one of local imports (the phone's rows stay the phone's).
    std::vector<DailyUsageRecord> rows;
    if (!stopped) {
        reader->forEachReadableRow("dailyUsage", kDailyUsageColumns, [&](sqlite3_stmt* row) {
            if (!goOn()) return false;
            if (std::optional<DailyUsageRecord> record = localImportRow(row)) rows.push_back(std::move(*record));
            return true;
        });
    }
    if (stopped) {
        // The file keeps its mark: the next opening carries over the rest.
        result.days = static_cast<int64_t>(eventsRead.size());
        result.failure = "it was asked to stop";
        return result;
    }
    // The events read are stored: a copy whose disk no longer answers, or answers again after
    // it did not for a while, keeps its mark and is read again, rather than lose what its reads
    // passed over; bad spots of a disk that answers are passed over for good.
    reader->failIfWorthReadingAgain();
    std::set<DayKey, DayKeyLess> days;
    for (const auto& [day, events] : eventsRead) days.insert(day);
    std::vector<std::string> kept;
    {
        SQLite::Transaction transaction(connection.database, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement current(connection.database,
                                  "SELECT requestCount, dataOriginRawValue FROM dailyUsage WHERE id = ?");
        for (const DailyUsageRecord& row : rows) {
            const int64_t requests = row.requestCount.value_or(0);
            DayKey day{row.providerRawValue, historyDateText(row.day)};
            const auto read = eventsRead.find(day);
            if (read != eventsRead.end() && read->second >= requests) continue;
            current.reset();
            current.bind(1, row.id);
            if (current.executeStep()) {
                const SQLite::Column origin = current.getColumn(1);
                const bool localImport = !origin.isNull() && origin.getString() == "localImport";
                if (!localImport || current.getColumn(0).getInt64() >= requests) continue;
            }
            connection.saveRow(row);
            recordCarriedDailyRow(connection.database, row.id);
            kept.push_back(row.id);
            result.dailyRows += 1;
            days.insert(std::move(day));
        }
        current.reset();
        clearCarryOverPending(connection.database);
        transaction.commit();
    }
    connection.carriedRows.insert(kept.begin(), kept.end());
    result.days = static_cast<int64_t>(days.size());
    reader.reset();  // closes the copy
    // What was carried over is committed; building its indexes now only spares the next import
    // the work. It takes seconds for a large history, so SQLite asks for the stop as it goes;
    // a stop, or a failure, leaves them to the import that follows or the next opening. Once the
    // carry-over is durable, the copy's name says it is done.
    if (stopRequested && stopRequested()) return result;
    try {
        if (store.makeDurable(stopRequested)) markCopyCarried(damagedCopy);
    } catch (const HistoryStoreError&) {
    }
    return result;
}

}  // namespace tallio
