/*
 * Binds values that may be absent to SQLiteCpp statements, as NULL when absent, and reads nullable
 * columns back as std::optional. Stored times are parsed through parseHistoryDateText, and one
 * that does not parse throws.
 */
#include "history/HistoryStatements.h"

#include "history/HistoryStoreError.h"
#include "history/HistoryValues.h"

#include <cstddef>
#include <string_view>

namespace tallio {

void bindOptionalText(SQLite::Statement& statement, int index, const std::optional<std::string>& value) {
    if (value) {
        statement.bindNoCopy(index, *value);
    } else {
        // bind with only an index binds SQL NULL.
        statement.bind(index);
    }
}

// Fills seven consecutive parameters; for example, first = 5 fills parameters 5 through 11.
void bindModelAndUsage(SQLite::Statement& statement, int first, const ImportedUsageEvent& event) {
    bindOptionalText(statement, first, event.model);
    statement.bind(first + 1, event.uncachedInputTokens);
    statement.bind(first + 2, event.cacheReadTokens);
    statement.bind(first + 3, event.cacheWriteTokens);
    statement.bind(first + 4, event.outputTokens);
    statement.bind(first + 5, event.requestCount);
    bindOptional(statement, first + 6, event.estimatedCostUSD);
}

std::optional<std::string> optionalText(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getString();
}

std::optional<int64_t> optionalInteger(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getInt64();
}

std::optional<double> optionalDouble(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getDouble();
}

Date dateColumn(const SQLite::Column& column) {
    // getText gives the passed nullptr for a NULL column, so NULL can be told apart from empty
    // text.
    const char* text = column.getText(nullptr);
    const auto date = text == nullptr
                          ? std::nullopt
                          : parseHistoryDateText(std::string_view(text, static_cast<size_t>(column.getBytes())));
    if (!date) {
        // The message names the column and shows its raw text, or NULL.
        throw HistoryStoreError(std::string("Stored value of ") + column.getName() + " is not a readable time: \"" +
                                (text == nullptr ? "NULL" : text) + "\"");
    }
    return *date;
}

}  // namespace tallio
