#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace tallio {

// Every failure of the history database: opening the file, a migration, a statement, or a
// stored value that cannot be read. The operation that threw has rolled back its
// transaction, so callers (the import run, the pipeline) can catch it and carry on.
class HistoryStoreError final : public std::runtime_error {
public:
    explicit HistoryStoreError(const std::string& message, int sqliteResultCode = 0,
                               std::optional<std::string> migrationName = std::nullopt);

    // The extended SQLite result code, or 0 when the failure did not come from SQLite.
    int sqliteResultCode() const { return sqliteResultCode_; }
    // The name of the migration that failed, when the failure happened while migrating.
    const std::optional<std::string>& migrationName() const { return migrationName_; }

    // Whether SQLite found the file damaged or not a database at all.
    bool meansDamagedFile() const { return isDamagedFileResult(sqliteResultCode_); }
    // Whether an (extended) SQLite result code says so: SQLITE_CORRUPT or SQLITE_NOTADB.
    static bool isDamagedFileResult(int sqliteResultCode);

private:
    int sqliteResultCode_;
    std::optional<std::string> migrationName_;
};

}  // namespace tallio
