// What SQLite alone needs to store a first import's events, as the floor under the import's
// writing thread:
//
//   tallio-sqlite-floor --history FILE --out FILE [--rounds N]
//
// Reads every imported event of an existing history (say, one tallio-import-bench made) into
// memory, then, N times: makes a new file at --out with the store's schema (its own
// migrations) and settings for a first import (16 KiB pages, the rollback journal, the group's
// 14 MiB page cache, the four event indexes left out), inserts the events through one prepared
// statement in one transaction, in the history's row order, and builds the four indexes as the
// store does (2 MiB cache, temporary files allowed). Prints one JSON object with each round's
// seconds for the inserts and for the indexes; no parsing, no bookkeeping, no checkpoints.

#include "history/HistorySchema.h"
#include "history/ProcessMemory.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Value = std::variant<std::monostate, int64_t, double, std::string>;
constexpr int kColumns = 13;
constexpr const char* kColumnList =
    "id, providerRawValue, occurredAt, day, sessionID, sourceFileName, model, uncachedInputTokens, cacheReadTokens, "
    "cacheWriteTokens, outputTokens, requestCount, estimatedCostUSD";

std::vector<std::vector<Value>> readEvents(const fs::path& history) {
    SQLite::Database db(history, SQLite::OPEN_READONLY);
    SQLite::Statement select(db, std::string("SELECT ") + kColumnList + " FROM importedUsageEvent ORDER BY rowid");
    std::vector<std::vector<Value>> rows;
    while (select.executeStep()) {
        std::vector<Value>& row = rows.emplace_back(kColumns);
        for (int i = 0; i < kColumns; ++i) {
            const SQLite::Column column = select.getColumn(i);
            if (column.isInteger()) {
                row[static_cast<size_t>(i)] = column.getInt64();
            } else if (column.isFloat()) {
                row[static_cast<size_t>(i)] = column.getDouble();
            } else if (column.isText()) {
                row[static_cast<size_t>(i)] = column.getString();
            }
        }
    }
    return rows;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

nlohmann::json round(const fs::path& out, const std::vector<std::vector<Value>>& rows) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(out.string() + suffix);
    SQLite::Database db(out, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX);
    db.exec("PRAGMA page_size = 16384");
    db.exec("PRAGMA journal_mode = DELETE");
    db.exec("PRAGMA synchronous = FULL");
    db.exec("PRAGMA temp_store = MEMORY");
    tallio::applyHistoryMigrations(db, tallio::historyMigrations());
    db.exec("PRAGMA cache_size = -14336");

    const auto insertStart = std::chrono::steady_clock::now();
    {
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        tallio::dropImportedUsageEventIndexes(db);
        const std::string sql = std::string("INSERT INTO importedUsageEvent (") + kColumnList +
                                ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db.getHandle(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db.getHandle()));
        }
        const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> finalized(statement, sqlite3_finalize);
        for (const std::vector<Value>& row : rows) {
            for (int i = 0; i < kColumns; ++i) {
                const Value& value = row[static_cast<size_t>(i)];
                if (const auto* number = std::get_if<int64_t>(&value)) {
                    sqlite3_bind_int64(statement, i + 1, *number);
                } else if (const auto* real = std::get_if<double>(&value)) {
                    sqlite3_bind_double(statement, i + 1, *real);
                } else if (const auto* text = std::get_if<std::string>(&value)) {
                    sqlite3_bind_text(statement, i + 1, text->data(), static_cast<int>(text->size()), SQLITE_STATIC);
                } else {
                    sqlite3_bind_null(statement, i + 1);
                }
            }
            if (sqlite3_step(statement) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db.getHandle()));
            sqlite3_reset(statement);
        }
        transaction.commit();
    }
    const double insertSeconds = secondsSince(insertStart);

    const auto indexStart = std::chrono::steady_clock::now();
    db.exec("PRAGMA temp_store = FILE");
    db.exec("PRAGMA cache_size = -2048");
    {
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        tallio::createMissingImportedUsageEventIndexes(db);
        transaction.commit();
    }
    const double indexSeconds = secondsSince(indexStart);
    return {{"insertSeconds", insertSeconds}, {"indexSeconds", indexSeconds}};
}

}  // namespace

int main(int argc, char** argv) {
    tallio::configureProcessMemory();
    try {
        std::optional<fs::path> history;
        std::optional<fs::path> out;
        int rounds = 1;
        for (int i = 1; i < argc; ++i) {
            const std::string flag = argv[i];
            if (i + 1 >= argc) throw std::invalid_argument("missing value after " + flag);
            const std::string value = argv[++i];
            if (flag == "--history") {
                history = value;
            } else if (flag == "--out") {
                out = value;
            } else if (flag == "--rounds") {
                const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), rounds);
                if (error != std::errc() || end != value.data() + value.size() || rounds < 1) {
                    throw std::invalid_argument("--rounds needs a positive count");
                }
            } else {
                throw std::invalid_argument("unknown option " + flag);
            }
        }
        if (!history || !out) throw std::invalid_argument("--history and --out are required");
        const std::vector<std::vector<Value>> rows = readEvents(*history);
        nlohmann::json report = {{"events", rows.size()}, {"rounds", nlohmann::json::array()}};
        for (int r = 0; r < rounds; ++r) report["rounds"].push_back(round(*out, rows));
        std::cout << report.dump(2) << '\n';
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "tallio-sqlite-floor: " << error.what() << '\n';
        return 1;
    }
}
