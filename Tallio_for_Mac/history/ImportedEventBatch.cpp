#include "history/ImportedEventBatch.h"

#include "history/HistoryStatements.h"
#include "history/HistoryStoreConnection.h"
#include "history/HistoryStoreError.h"
#include "history/HistoryValues.h"
#include "model/Calendar.h"

#include <sqlite3.h>

namespace tallio {
namespace {

int64_t tokenTotal(int64_t uncached, int64_t cacheRead, int64_t cacheWrite, int64_t output) {
    return saturatingAdd(saturatingAdd(saturatingAdd(uncached, cacheRead), cacheWrite), output);
}

int64_t tokenTotal(const ImportedUsageEvent& event) {
    return tokenTotal(event.uncachedInputTokens, event.cacheReadTokens, event.cacheWriteTokens, event.outputTokens);
}

DayTotals::Figures figuresOf(const ImportedUsageEvent& e) {
    return DayTotals::Figures{e.uncachedInputTokens,
                              e.cacheReadTokens,
                              e.cacheWriteTokens,
                              e.outputTokens,
                              e.requestCount,
                              e.estimatedCostUSD,
                              e.model ? std::optional<std::string_view>(*e.model) : std::nullopt};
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

ImportedEventBatch::ImportedEventBatch(HistoryStoreConnection& connection,
                                       const std::vector<ImportedUsageEvent>& events)
    : connection_(connection),
      events_(events),
      inGroup_(connection.mode.groupOpen()),
      dayStarts_(connection.groupDayStarts ? *connection.groupDayStarts : ownDayStarts_.emplace(Calendar::current())) {
    written_.reserve(events.size());
    pending_.reserve(events.size());
}

UsageLogImportDatabaseResult ImportedEventBatch::record() {
    HistoryStoreConnection& c = connection_;
    BatchTransaction transaction(c.database, c.mode, changes_, c.deleteEventRow, c.replaceEventUsage);
    for (const ImportedUsageEvent& event : events_) classify(event);
    insertNewRows();
    finish(transaction);
    return std::move(result_);
}

void ImportedEventBatch::classify(const ImportedUsageEvent& event) {
    const int64_t total = tokenTotal(event);
    if (const auto earlier = written_.find(event.id); earlier != written_.end()) {
        growWritten(earlier->second, event, total);
        return;
    }
    if (growStored(event, total)) return;
    addNew(event, total);
}

void ImportedEventBatch::growWritten(Written& earlier, const ImportedUsageEvent& event, int64_t total) {
    const ImportedUsageEvent& stored = *earlier.figures;
    if (total <= tokenTotal(stored)) return;
    // The same response logged again with grown usage: keep the larger figures.
    if (!earlier.pending) replaceUsage(event);
    const DayKey& key = earlier.day->first;
    moveHeldFigures(key.first, key.second, stored, event);
    earlier.figures = &event;
}

bool ImportedEventBatch::growStored(const ImportedUsageEvent& event, int64_t total) {
    HistoryStoreConnection& c = connection_;
    if (c.inserted.certainlyAbsent(event.id)) return false;
    SQLite::Statement& select = c.selectEvent;
    StatementUse use(select);
    select.bindNoCopy(1, event.id);
    if (!select.executeStep()) return false;
    const int64_t storedTotal = tokenTotal(select.getColumn(2).getInt64(), select.getColumn(3).getInt64(),
                                           select.getColumn(4).getInt64(), select.getColumn(5).getInt64());
    if (total <= storedTotal) return true;
    // The same response logged again with grown usage: keep the larger figures.
    std::string provider = select.getColumn(0).getString();
    std::string storedDayText = select.getColumn(1).getString();
    const Date day = dateColumn(select.getColumn(1));
    ImportedUsageEvent before;  // the row's figures as stored
    before.id = event.id;
    before.uncachedInputTokens = select.getColumn(2).getInt64();
    before.cacheReadTokens = select.getColumn(3).getInt64();
    before.cacheWriteTokens = select.getColumn(4).getInt64();
    before.outputTokens = select.getColumn(5).getInt64();
    before.requestCount = select.getColumn(6).getInt64();
    before.estimatedCostUSD = optionalDouble(select.getColumn(7));
    before.model = optionalText(select.getColumn(8));
    select.reset();
    replaceUsage(event);
    moveHeldFigures(provider, storedDayText, before, event);
    written_.emplace(event.id, Written{&event, touch(provider, storedDayText, day)});
    // The update went through: a failure later in the batch puts these back.
    if (inGroup_) changes_.replacedFigures.push_back(std::move(before));
    return true;
}

void ImportedEventBatch::addNew(const ImportedUsageEvent& event, int64_t total) {
    HistoryStoreConnection& c = connection_;
    const Date day = dayStarts_.startOfDay(event.occurredAt);
    if (!storableTimes(event.occurredAt, day, occurredAtText_, dayText_, dayTextDay_, dayTextKnown_)) {
        result_.unusableEvents += 1;
        return;
    }
    const std::string provider(rawValue(event.provider));  // short: held without an allocation
    c.inserted.add(event.id);
    result_.insertedEvents += 1;
    if (!event.estimatedCostUSD) result_.unpricedTokens = saturatingAdd(result_.unpricedTokens, total);
    if (DayTotals* totals = c.heldTotals(provider, dayText_)) {
        totals->add(figuresOf(event));
    } else if (c.mode.dayTotalsComplete()) {
        c.dayTotals.emplace(DayKey{provider, dayText_}, DayTotals{}).first->second.add(figuresOf(event));
    }
    const Written& added =
        written_.emplace(event.id, Written{&event, touch(provider, dayText_, day), true}).first->second;
    pending_.push_back(PendingInsert{&event, &added, occurredAtText_});
}

void ImportedEventBatch::insertNewRows() {
    HistoryStoreConnection& c = connection_;
    SQLite::Statement& insert = c.insertEvent;
    for (const PendingInsert& row : pending_) {
        const ImportedUsageEvent& event = *row.identity;
        const DayKey& key = row.written->day->first;
        StatementUse use(insert);
        insert.bindNoCopy(1, event.id);
        insert.bindNoCopy(2, key.first);
        insert.bindNoCopy(3, row.occurredAtText);
        insert.bindNoCopy(4, key.second);
        bindOptionalText(insert, 5, event.sessionID);
        insert.bindNoCopy(6, event.sourceFileName);
        bindModelAndUsage(insert, 7, *row.written->figures);
        insert.exec();
        if (inGroup_) changes_.insertedRows.push_back(sqlite3_last_insert_rowid(c.database.getHandle()));
    }
}

void ImportedEventBatch::finish(BatchTransaction& transaction) {
    HistoryStoreConnection& c = connection_;
    if (!inGroup_) {
        for (const auto& [key, day] : touched_) {
            c.rebuildDay(TouchedDay{key.first, key.second, day}, dayStarts_.calendar(), result_);
        }
        transaction.commit();
        return;
    }
    // The rows are rebuilt when the group commits; the batch reports the days whose rows
    // that rebuild will save, as its own rebuild would have. A day already waiting in the
    // group was found not official then, and nothing in between changes that.
    std::vector<std::pair<const DayKey*, Date>> waiting;
    for (const auto& [key, day] : touched_) {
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
        result_.daysUpdated += 1;
        result_.updatedDayKeys.insert(dayKeyText(key.first, day));
    }
    transaction.commit();
    for (const auto& [key, day] : waiting) c.groupDays.emplace(*key, day);
}

const ImportedEventBatch::TouchedEntry* ImportedEventBatch::touch(std::string_view provider, std::string_view dayText,
                                                                  Date day) {
    auto entry = touched_.find(DayKeyView{provider, dayText});
    if (entry == touched_.end()) {
        entry = touched_.emplace(DayKey{std::string(provider), std::string(dayText)}, day).first;
    }
    return &*entry;
}

void ImportedEventBatch::replaceUsage(const ImportedUsageEvent& event) {
    SQLite::Statement& replace = connection_.replaceEventUsage;
    StatementUse use(replace);
    bindModelAndUsage(replace, 1, event);
    replace.bindNoCopy(8, event.id);
    replace.exec();
}

void ImportedEventBatch::moveHeldFigures(std::string_view provider, std::string_view dayText,
                                         const ImportedUsageEvent& before, const ImportedUsageEvent& after) {
    if (DayTotals* totals = connection_.heldTotals(provider, dayText)) {
        totals->subtract(figuresOf(before));
        totals->add(figuresOf(after));
    }
}

}  // namespace tallio
