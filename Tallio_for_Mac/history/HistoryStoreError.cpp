#include "history/HistoryStoreError.h"

namespace tallio {

HistoryStoreError::HistoryStoreError(const std::string& message, int sqliteResultCode,
                                     std::optional<std::string> migrationName)
    : std::runtime_error(message), sqliteResultCode_(sqliteResultCode), migrationName_(std::move(migrationName)) {}

}  // namespace tallio
