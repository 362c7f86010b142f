#pragma once

#include "history/BatchTransaction.h"
#include "history/DayStarts.h"
#include "history/DayTotals.h"
#include "history/HistoryRecords.h"
#include "history/ImportedUsageEvent.h"
#include "model/Date.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tallio {

struct HistoryStoreConnection;

// One batch of imported events on its way into the store, in four steps:
// - classify each event: a repeat of one this batch wrote already, one stored before, or a
//   new one (whose row waits for the insert step);
// - grow: a repeat whose token total is larger replaces the figures written or stored before;
// - insert the new rows, each with the figures of its last growth;
// - finish: rebuild the rows of the provider-days the batch changed (inside a group, report
//   them and leave the rebuild to the group's commit) and commit.
// The held day sums follow every change as it is made.
class ImportedEventBatch final {
public:
    // `events` must outlive the batch.
    ImportedEventBatch(HistoryStoreConnection& connection, const std::vector<ImportedUsageEvent>& events);
    ImportedEventBatch(const ImportedEventBatch&) = delete;
    ImportedEventBatch& operator=(const ImportedEventBatch&) = delete;

    // Runs the steps in the batch's transaction, which is rolled back when one of them
    // throws. Called once.
    UsageLogImportDatabaseResult record();

private:
    using TouchedEntry = std::pair<const DayKey, Date>;
    // An event of this batch whose figures its rows now hold (inserted or replaced here),
    // with its provider-day: a response logged again later in the batch is compared with
    // them without reading the row back.
    struct Written {
        const ImportedUsageEvent* figures;
        const TouchedEntry* day;
        bool pending = false;  // its row is inserted when the batch's events are all seen
    };
    // A row this batch adds, inserted once its events are all seen, with the figures of the
    // last growth of its event: a response logged two or three times over, as most are, then
    // costs one insert and no update.
    struct PendingInsert {
        const ImportedUsageEvent* identity;  // the first record of the event
        const Written* written;              // its latest figures and its provider-day
        std::string occurredAtText;
    };

    void classify(const ImportedUsageEvent& event);
    // The event repeats one this batch wrote: keeps the larger figures.
    void growWritten(Written& earlier, const ImportedUsageEvent& event, int64_t total);
    // Whether the event is stored already; when it is and has grown, its row takes the new figures.
    bool growStored(const ImportedUsageEvent& event, int64_t total);
    // A new event: counted, added to the held sums and queued for the insert step.
    void addNew(const ImportedUsageEvent& event, int64_t total);
    void insertNewRows();
    void finish(BatchTransaction& transaction);

    const TouchedEntry* touch(std::string_view provider, std::string_view dayText, Date day);
    // Replaces the stored counts, cost and model of the event's row with its own.
    void replaceUsage(const ImportedUsageEvent& event);
    // Moves a replaced event's figures in the held sums of its day, when they are held.
    void moveHeldFigures(std::string_view provider, std::string_view dayText, const ImportedUsageEvent& before,
                         const ImportedUsageEvent& after);

    HistoryStoreConnection& connection_;
    const std::vector<ImportedUsageEvent>& events_;
    const bool inGroup_;
    BatchChanges changes_;
    // A group of batches takes the time zone once, when it begins.
    std::optional<DayStarts> ownDayStarts_;
    DayStarts& dayStarts_;
    // Every provider-day the batch changed. The sums the connection holds for those days
    // follow each change at once; a day without held sums is summed from storage when its
    // row is rebuilt.
    std::map<DayKey, Date, DayKeyLess> touched_;
    std::unordered_map<std::string_view, Written> written_;
    std::vector<PendingInsert> pending_;
    // The stored texts of the last new event's time and day; the day's is kept while the
    // events share it.
    std::string occurredAtText_;
    std::string dayText_;
    Date dayTextDay_;
    bool dayTextKnown_ = false;
    UsageLogImportDatabaseResult result_;
};

}  // namespace tallio
