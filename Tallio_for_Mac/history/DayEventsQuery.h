#pragma once

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include <string>

namespace tallio {

// The query that reads every event of one provider-day, in the C interface: it runs over
// every stored event of a touched day for each batch, so it skips the wrapper's per-column
// objects.
class DayEventsQuery final {
public:
    explicit DayEventsQuery(SQLite::Database& database);
    ~DayEventsQuery();
    DayEventsQuery(const DayEventsQuery&) = delete;
    DayEventsQuery& operator=(const DayEventsQuery&) = delete;

    // Calls `row(statement)` for every event of the provider-day, whose columns are the
    // event's uncached input, cache read, cache write and output tokens, its request count,
    // its cost and its model.
    template <typename Row>
    void forEach(const std::string& providerRawValue, const std::string& dayText, Row&& row) {
        struct Reset {
            sqlite3_stmt* statement;
            ~Reset() { sqlite3_reset(statement); }
        } reset{statement_};
        check(sqlite3_bind_text(statement_, 1, providerRawValue.data(), static_cast<int>(providerRawValue.size()),
                                SQLITE_STATIC));
        check(sqlite3_bind_text(statement_, 2, dayText.data(), static_cast<int>(dayText.size()), SQLITE_STATIC));
        int status = SQLITE_ROW;
        while ((status = sqlite3_step(statement_)) == SQLITE_ROW) row(statement_);
        if (status != SQLITE_DONE) check(status);
    }

private:
    // Throws SQLite::Exception unless `status` is SQLITE_OK.
    void check(int status) const;

    SQLite::Database& database_;
    sqlite3_stmt* statement_ = nullptr;
};

}  // namespace tallio
