#pragma once

#include "history/ImportedUsageEvent.h"
#include "model/Date.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tallio {

// Helpers for the history store's prepared statements: resetting a reused one, binding
// values that may be absent, and reading columns that may be null.

// Resets a reused statement when its use ends, also when that use throws.
class StatementUse final {
public:
    explicit StatementUse(SQLite::Statement& statement) : statement_(statement) {}
    ~StatementUse() { statement_.tryReset(); }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

private:
    SQLite::Statement& statement_;
};

template <typename T>
void bindOptional(SQLite::Statement& statement, int index, const std::optional<T>& value) {
    if (value) {
        statement.bind(index, *value);
    } else {
        statement.bind(index);
    }
}

// Binds the text without a copy: it must outlive the statement's use.
void bindOptionalText(SQLite::Statement& statement, int index, const std::optional<std::string>& value);

// Binds an event's model, its four token counts, its request count and its cost, in that
// order, from parameter `first` on.
void bindModelAndUsage(SQLite::Statement& statement, int first, const ImportedUsageEvent& event);

std::optional<std::string> optionalText(const SQLite::Column& column);
std::optional<int64_t> optionalInteger(const SQLite::Column& column);
std::optional<double> optionalDouble(const SQLite::Column& column);

// A stored time; throws HistoryStoreError when the column holds none.
Date dateColumn(const SQLite::Column& column);

}  // namespace tallio
