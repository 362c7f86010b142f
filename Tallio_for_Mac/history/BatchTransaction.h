#pragma once

#include "history/HistoryStoreMode.h"
#include "history/ImportedUsageEvent.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <vector>

namespace tallio {

// What a batch inside a group of batches has changed so far, so that a batch that fails can
// be taken back alone: the rows it inserted and the stored figures of the rows it updated.
// A savepoint would do the same by copying every page the batch touches, and the events'
// random identifiers have each batch touch pages all over their index, so those copies
// would take a large first import a good share of its time.
struct BatchChanges {
    std::vector<int64_t> insertedRows;
    std::vector<ImportedUsageEvent> replacedFigures;  // id, model, counts and cost as stored before
};

// The transaction of one batch: a transaction of its own, or, inside the open group of
// batches, the changes it records (BatchChanges). Rolled back unless committed: a batch of a
// group by taking its changes back; should that fail, or should a failure have made the
// database roll back the whole group (a full disk, an I/O error), the group is lost.
class BatchTransaction final {
public:
    BatchTransaction(SQLite::Database& database, HistoryStoreMode& mode, BatchChanges& changes,
                     SQLite::Statement& deleteRow, SQLite::Statement& replaceUsage);
    ~BatchTransaction();
    BatchTransaction(const BatchTransaction&) = delete;
    BatchTransaction& operator=(const BatchTransaction&) = delete;

    void commit();

private:
    void takeBack();

    SQLite::Database& database_;
    HistoryStoreMode& mode_;
    BatchChanges& changes_;
    SQLite::Statement& deleteRow_;
    SQLite::Statement& replaceUsage_;
    bool committed_ = false;
};

}  // namespace tallio
