#include "history/BatchTransaction.h"

#include "history/HistoryStatements.h"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

namespace tallio {

BatchTransaction::BatchTransaction(SQLite::Database& database, HistoryStoreMode& mode, BatchChanges& changes,
                                   SQLite::Statement& deleteRow, SQLite::Statement& replaceUsage)
    : database_(database), mode_(mode), changes_(changes), deleteRow_(deleteRow), replaceUsage_(replaceUsage) {
    if (!mode_.groupOpen()) database_.exec("BEGIN IMMEDIATE");
}

BatchTransaction::~BatchTransaction() {
    if (committed_) return;
    try {
        if (sqlite3_get_autocommit(database_.getHandle()) != 0) {
            if (mode_.groupOpen()) mode_.groupLost();  // nothing is open any more
        } else if (mode_.groupOpen()) {
            takeBack();
        } else {
            database_.exec("ROLLBACK");
        }
    } catch (const SQLite::Exception&) {
        try {
            if (mode_.groupOpen() && sqlite3_get_autocommit(database_.getHandle()) == 0) database_.exec("ROLLBACK");
        } catch (const SQLite::Exception&) {
        }
        if (mode_.groupOpen()) mode_.groupLost();  // the group could not be kept without this batch
    }
}

void BatchTransaction::commit() {
    if (!mode_.groupOpen()) database_.exec("COMMIT");
    committed_ = true;
}

void BatchTransaction::takeBack() {
    for (auto row = changes_.insertedRows.rbegin(); row != changes_.insertedRows.rend(); ++row) {
        StatementUse use(deleteRow_);
        deleteRow_.bind(1, *row);
        deleteRow_.exec();
    }
    for (auto stored = changes_.replacedFigures.rbegin(); stored != changes_.replacedFigures.rend(); ++stored) {
        StatementUse use(replaceUsage_);
        bindModelAndUsage(replaceUsage_, 1, *stored);
        replaceUsage_.bindNoCopy(8, stored->id);
        replaceUsage_.exec();
    }
}

}  // namespace tallio
