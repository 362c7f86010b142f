#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallio {

// Reads what a damaged history file still holds, row by row around the pages SQLite cannot
// read. Damage is passed over: a missing file, a table whose definition cannot be read, a page
// that cannot be decoded and a page whose read fails every time (a bad spot on the disk) yield
// no rows. A read the system refuses is known as such whatever SQLite reports for it (it gives
// an EIO as damage): the file is read through a thin file layer over SQLite's own that records
// every failed read. A failed read is tried again before its page is passed over. Anything else
// that keeps the file from being read (it cannot be opened, memory runs out, a read fails in
// its schema) is thrown as HistoryStoreError, and so is a file whose reads failed for a while
// or from some read on (failIfWorthReadingAgain), so that the caller can try again later
// rather than take what it missed for lost. The file is opened read-only and left as it is: every whole page it
// holds is read, also when pages at its end are missing. A file that ends inside a page is
// read through a temporary copy beside it cut to whole pages, and one whose header is lost
// through such a copy with a header made anew (the page size the store gives its files, the
// page count from the file's size); the copy is removed when the reader goes.
class DamagedHistoryReader final {
public:
    explicit DamagedHistoryReader(const std::filesystem::path& file);
    ~DamagedHistoryReader();
    DamagedHistoryReader(const DamagedHistoryReader&) = delete;
    DamagedHistoryReader& operator=(const DamagedHistoryReader&) = delete;

    // Calls `row(statement)` for every row of `table` that can be read, in rowid order, with
    // `columns` (a select list) as the statement's columns from 0 on, until it returns false.
    // Each row is handed out at most once and the reading ends whatever the file holds: where
    // a step fails (a page that cannot be read, a record that cannot be decoded) or hands out a
    // rowid below one already passed (a damaged page out of order), the rows past it are looked
    // for by rowid, so that one damaged page costs only the rows on it; the runs of rowids passed
    // over because a read failed are kept for failIfWorthReadingAgain. What `row` throws ends
    // the reading and is passed on.
    void forEachReadableRow(std::string_view table, std::string_view columns,
                            const std::function<bool(sqlite3_stmt*)>& row);

    // Throws HistoryStoreError when what the reading passed over because its reads failed may
    // yet be read, so that the caller reads the file again later rather than take those rows
    // for lost: its first page, which read before, fails when read again from the disk (not
    // from SQLite's page cache, nor the system's), so that the disk no longer answers; or a row
    // of such a run reads now, so that the disk answers again after it did not for a while. A
    // run whose reads still fail, with the first page reading, is a bad spot of the disk, and
    // it stays passed over. Asked once the reading is done.
    void failIfWorthReadingAgain();

    struct ReadWatch;

private:
    // A statement that finalizes itself.
    struct Finalize {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

    // A run of a table's rowids passed over because a read in it failed: `from` up to the
    // first rowid that read past it (`until`; none when nothing did).
    struct FailedRun {
        int64_t from;
        std::optional<int64_t> until;
    };
    // A table read by `query` whose reading passed over such runs.
    struct FailedTable {
        std::string table;
        std::string query;
        std::vector<FailedRun> runs;
    };

    void open(const std::filesystem::path& file);
    void close();
    // `sql`, a statement of `table`; none when the table's definition is damaged or gone.
    Statement prepare(std::string_view table, const std::string& sql);
    // Whether a row of one of the table's failed runs reads now.
    bool readsNow(const FailedTable& read);
    bool firstPageReadsFromDisk();

    std::unique_ptr<ReadWatch> reads_;  // the file layer the file is read through
    sqlite3* database_ = nullptr;
    std::filesystem::path readableCopy_;     // the temporary copy read instead of the file, when one was made
    uintmax_t pageBytes_ = 0;                // of the file read, 0 when unknown
    std::vector<FailedTable> failedTables_;  // in the order they were read
    int systemHandle_ = -1;  // the file SQLite reads, opened again to drop its pages from the system's cache
};

}  // namespace tallio
