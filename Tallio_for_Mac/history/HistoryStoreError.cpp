#include "history/HistoryStoreError.h"

#include <sqlite3.h>

namespace tallio {

HistoryStoreError::HistoryStoreError(const std::string& message, int sqliteResultCode,
                                     std::optional<std::string> migrationName)
    : std::runtime_error(message), sqliteResultCode_(sqliteResultCode), migrationName_(std::move(migrationName)) {}

bool HistoryStoreError::isDamagedFileResult(int sqliteResultCode) {
    const int primary = sqliteResultCode & 0xff;
    return sqliteResultCode > 0 && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB);
}

}  // namespace tallio
