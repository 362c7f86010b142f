#include "history/DayEventsQuery.h"

#include <SQLiteCpp/Exception.h>

namespace tallio {

DayEventsQuery::DayEventsQuery(SQLite::Database& database) : database_(database) {
    const char* sql =
        "SELECT uncachedInputTokens, cacheReadTokens, cacheWriteTokens, outputTokens, requestCount, "
        "estimatedCostUSD, model FROM importedUsageEvent WHERE providerRawValue = ? AND day = ?";
    check(sqlite3_prepare_v3(database.getHandle(), sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr));
}

DayEventsQuery::~DayEventsQuery() { sqlite3_finalize(statement_); }

void DayEventsQuery::check(int status) const {
    if (status != SQLITE_OK) throw SQLite::Exception(database_.getHandle(), status);
}

}  // namespace tallio
