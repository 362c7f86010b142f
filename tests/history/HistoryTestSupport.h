#pragma once

// Helpers of the history store tests: reading a database file directly.

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <string>

namespace tallio::test {

// The first column of the first row of `sql`, as text ("" when there is no row, "NULL"
// for a null value).
std::string queryText(SQLite::Database& db, const std::string& sql);

// What the sqlite3 command prints for "PRAGMA integrity_check" on the file.
std::string integrityCheck(const std::filesystem::path& path);

}  // namespace tallio::test
