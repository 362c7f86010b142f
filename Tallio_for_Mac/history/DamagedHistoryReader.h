#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string_view>

namespace tallio {

// Reads what a damaged history file still holds, row by row around the pages SQLite cannot
// read. Best effort: a file that cannot be opened, or a table whose definition cannot be read,
// yields no rows, and nothing it meets is thrown. The file is opened read-only and left as it
// is.
class DamagedHistoryReader final {
public:
    explicit DamagedHistoryReader(const std::filesystem::path& file);
    ~DamagedHistoryReader();
    DamagedHistoryReader(const DamagedHistoryReader&) = delete;
    DamagedHistoryReader& operator=(const DamagedHistoryReader&) = delete;

    // Calls `row(statement)` for every row of `table` that can be read, in rowid order, with
    // `columns` (a select list) as the statement's columns from 0 on. Where a step fails (a page
    // that cannot be read, a record that cannot be decoded), the rows past it are looked for by
    // rowid, so that one damaged page costs only the rows on it. What `row` throws ends the
    // reading and is passed on.
    void forEachReadableRow(std::string_view table, std::string_view columns,
                            const std::function<void(sqlite3_stmt*)>& row);

private:
    sqlite3* database_ = nullptr;
};

}  // namespace tallio
