#pragma once

// How the history database writes values that have no native SQLite form.

#include "model/Date.h"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tallio {

// A time point as stored in DATETIME columns: "yyyy-MM-dd HH:mm:ss.SSS" in UTC, to the
// nearest millisecond. The form sorts in time order, so comparisons run on the text.
// Throws HistoryStoreError for a time outside the years 0000 to 9999 or not finite.
std::string historyDateText(Date date);
// The same text written over `text`, reusing its storage (for loops over many times).
void writeHistoryDateText(Date date, std::string& text);
// Reads that exact form back; none for any other text.
std::optional<Date> parseHistoryDateText(std::string_view text);

// The identifier of the daily row of a provider-day: the provider text, "-", and the
// whole seconds from 1970 to the day's start, cut toward zero (saturated at the 64-bit
// limits for times far outside any calendar).
std::string dailyRowIdentifier(std::string_view providerRawValue, Date day);

// The day-key text reported for a rebuilt day: provider text, "|", and the seconds from
// 1970 to the day in the shortest form that reads back the same, with a decimal point.
std::string dayKeyText(std::string_view providerRawValue, Date day);

// The compact JSON text of a model map; none when it cannot be written (a name that is
// not UTF-8).
std::optional<std::string> modelTokensText(const std::map<std::string, int64_t>& modelTokens);
// The map of such a text; none when the text is not a JSON object of integers.
std::optional<std::map<std::string, int64_t>> parseModelTokensText(std::string_view text);

// a + b, held at the 64-bit limits instead of overflowing.
inline int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return sum;
}

}  // namespace tallio
