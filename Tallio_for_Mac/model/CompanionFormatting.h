#pragma once

// Short display texts shared by the panel, the import summary and the provider clients.
// Pure functions; none of them needs Qt Gui. Numbers, money and dates follow the user's
// locale (the default QLocale, which follows the environment unless set otherwise) through
// ICU; the "%.1f" forms and the ages never follow any locale.

#include "model/Calendar.h"
#include "model/Date.h"
#include "model/UsageLimit.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tallio {

// A trailing "-" and eight numeric characters (a date stamp) removed; otherwise unchanged.
std::string strippingModelDateSuffix(std::string_view identifier);

// The display name of a model identifier: claude-sonnet-4-5-20250929 → "Claude Sonnet 4.5",
// gpt-5-codex → "GPT-5 Codex", o3 → "O3".
std::string formattedModelName(std::string_view identifier);

// 1,000,000 or more as "%.1fM", 1,000 or more as "%.1fk" (both with a point, whatever the
// locale), smaller counts in the user's locale's integer format.
std::string formattedTokenCount(int64_t count);

// US dollars in the locale's currency format: three fraction digits for amounts above 0 and
// below one cent, two otherwise.
std::string formattedUSD(double amount);

// A limit's amount with its unit: "1.2k tokens", "$123.45" (cents), "3.0k credits". No unit
// reads as tokens.
std::string formattedQuotaValue(int64_t amount, std::optional<UsageLimit::ValueUnit> unit);
// The same amount and, apart, its unit label ("tokens", "USD", "credits").
std::pair<std::string, std::string> formattedQuotaAmount(int64_t amount, std::optional<UsageLimit::ValueUnit> unit);

// "5s ago", "3m ago", "2h ago": whole seconds under a minute, whole minutes under an hour,
// whole hours beyond; an update in the future reads 0 s.
std::string agoText(Date updated, Date now);
// The same age after "Updated ": "Updated 5s ago".
std::string updatedAgoText(Date updated, Date now);
// "No reset" without a reset time; otherwise "Resets in 1d 2h", "Resets in 2h 5m" or
// "Resets in 7m" (at least one minute, a passed reset included).
std::string resetDescription(std::optional<Date> reset, Date now);

// Dates of `calendar` written for the user's locale: the wide weekday, abbreviated month
// and day number ("Saturday, Dec 12"); the narrow weekday ("S"); the abbreviated date
// without a time ("Dec 12, 2026").
std::string formattedWeekdayMonthDay(Date date, const Calendar& calendar);
std::string formattedNarrowWeekday(Date date, const Calendar& calendar);
std::string formattedAbbreviatedDate(Date date, const Calendar& calendar);

}  // namespace tallio
