#include "history/DamagedHistoryReader.h"

#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

namespace tallio {
namespace {

enum class Step { row, end, unreadable };

Step stepOf(int status) {
    if (status == SQLITE_ROW) return Step::row;
    return status == SQLITE_DONE ? Step::end : Step::unreadable;
}

// Places the statement at the first row whose rowid is `from` or more.
Step seek(sqlite3_stmt* statement, int64_t from) {
    sqlite3_reset(statement);
    if (sqlite3_bind_int64(statement, 1, from) != SQLITE_OK) return Step::unreadable;
    return stepOf(sqlite3_step(statement));
}

// The file as an SQLite URI that opens it immutable: read as it lies, without a lock, a
// write-ahead log or a journal, and without making any file beside it.
std::string immutableURI(const std::filesystem::path& file) {
    std::string uri = "file:";
    for (const char c : file.native()) {
        if (c == '%' || c == '?' || c == '#') {
            constexpr char kHex[] = "0123456789ABCDEF";
            const auto byte = static_cast<unsigned char>(c);
            uri += '%';
            uri += kHex[byte >> 4];
            uri += kHex[byte & 15];
        } else {
            uri += c;
        }
    }
    return uri + "?immutable=1";
}

}  // namespace

DamagedHistoryReader::DamagedHistoryReader(const std::filesystem::path& file) {
    // A copy kept with its write-ahead log is read through it, its last commits included; one
    // without is read as it lies, so reading it makes no log and index files beside it.
    std::error_code error;
    const bool withLog = std::filesystem::exists(file.string() + "-wal", error);
    const std::string name = withLog ? file.string() : immutableURI(file);
    if (sqlite3_open_v2(name.c_str(), &database_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI,
                        nullptr) != SQLITE_OK) {
        sqlite3_close_v2(database_);
        database_ = nullptr;
    }
}

DamagedHistoryReader::~DamagedHistoryReader() { sqlite3_close_v2(database_); }

void DamagedHistoryReader::forEachReadableRow(std::string_view table, std::string_view columns,
                                              const std::function<void(sqlite3_stmt*)>& row) {
    if (database_ == nullptr) return;
    // The rowid last, so that the caller's columns keep their places.
    const std::string sql = "SELECT " + std::string(columns) + ", rowid FROM \"" + std::string(table) +
                            "\" WHERE rowid >= ?1 ORDER BY rowid";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(database_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK || statement == nullptr) {
        sqlite3_finalize(statement);
        return;
    }
    struct Finalize {
        sqlite3_stmt* statement;
        ~Finalize() { sqlite3_finalize(statement); }
    } finalize{statement};
    const int rowidColumn = sqlite3_column_count(statement) - 1;
    constexpr int64_t kLast = std::numeric_limits<int64_t>::max();

    int64_t from = std::numeric_limits<int64_t>::min();
    Step step = seek(statement, from);
    for (;;) {
        while (step == Step::row) {
            const int64_t rowid = sqlite3_column_int64(statement, rowidColumn);
            row(statement);
            if (rowid == kLast) return;
            from = rowid + 1;
            step = stepOf(sqlite3_step(statement));
        }
        if (step == Step::end) return;
        // Nothing from `from` on can be read where the scan reached it: find the first rowid
        // past it from which a seek reads again, first by steps that double, then by halving
        // the last step, so that the readable rows just after the damage are not skipped.
        // (Distances are unsigned: a scan may begin at the lowest rowid.)
        int64_t unreadable = from;
        int64_t readable = 0;
        for (uint64_t distance = 1;; distance *= 2) {
            if (distance == 0 || static_cast<uint64_t>(kLast) - static_cast<uint64_t>(unreadable) < distance) return;
            const auto probe = static_cast<int64_t>(static_cast<uint64_t>(unreadable) + distance);
            if (seek(statement, probe) != Step::unreadable) {
                readable = probe;
                break;
            }
            unreadable = probe;
        }
        for (;;) {
            const uint64_t gap = static_cast<uint64_t>(readable) - static_cast<uint64_t>(unreadable);
            if (gap <= 1) break;
            const auto middle = static_cast<int64_t>(static_cast<uint64_t>(unreadable) + gap / 2);
            if (seek(statement, middle) == Step::unreadable) {
                unreadable = middle;
            } else {
                readable = middle;
            }
        }
        from = readable;
        step = seek(statement, from);
    }
}

}  // namespace tallio
