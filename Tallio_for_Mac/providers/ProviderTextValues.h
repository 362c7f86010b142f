#pragma once

// Reading the texts that provider documents carry in place of numbers and dates, and the
// small text operations that the provider clients share when they make display texts.
// Pure functions; they never fail and never depend on the process locale.

#include "model/Calendar.h"
#include "model/Date.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallio {

// A number written as text: the whole text must read as a floating-point number in the C
// library's strtod notation of the C locale ("12.5", "1e3", "+4", "0x1p4"). An empty text, one
// that begins with white space or NUL, one with anything left after the number, and one whose
// value is not finite ("inf", "nan", "1e400") give none.
std::optional<double> numberFromProviderText(std::string_view text);

// An internet date-time (RFC 3339) such as "2025-04-01T09:30:00Z" or
// "2025-04-01T09:30:00.250+02:00", with or without fractional seconds; none for any other text.
std::optional<Date> dateFromInternetDateTime(std::string_view text);

// The same in its plain form only: whole seconds and a zone ("Z" or "+01:00"); a text with
// fractional seconds gives none.
std::optional<Date> dateFromWholeSecondInternetDateTime(std::string_view text);

// `date` as "2025-04-01T09:30:00Z": UTC, whole seconds (the fraction cut off), no fraction.
// A date outside the years 0001 to 9999 gives an empty text.
std::string internetDateTimeText(Date date);

// The calendar day under which an organization report files a bucket that starts at `start`:
// the year, month and day of `start` in UTC, as the start of that same date in `calendar`
// (the user's time zone), so a bucket starting at midnight UTC keeps its date west of UTC too.
// When `calendar` cannot form that date, the start of the day of `start` itself.
Date reportDay(Date start, const Calendar& calendar);

// A calendar day written exactly "yyyy-MM-dd" (four, two and two ASCII digits, a real date),
// as midnight UTC at its start; none for any other text, one with a time part included.
std::optional<Date> dateFromCalendarDay(std::string_view text);

// `value` rounded to the nearest integer, halves away from zero; none when that is not finite
// or lies outside the signed 64-bit range.
std::optional<int64_t> roundedWholeNumber(double value);

// `value` with its fractional part dropped (toward zero: 12.9 gives 12, -0.5 gives 0); none
// when it is not finite or lies outside the signed 64-bit range.
std::optional<int64_t> truncatedWholeNumber(double value);

// a + b, or none when the sum leaves the signed 64-bit range.
std::optional<int64_t> checkedSum(int64_t a, int64_t b);

// An amount of US dollars as whole cents: the double product by 100, rounded as
// roundedWholeNumber (so 1.005 gives 100); none when that cannot be a whole number.
std::optional<int64_t> wholeCents(double dollars);

// A used share clamped to 0...1; NaN and negative zero give 0.
double clampedFraction(double fraction);

// `text` without white space and line breaks (Unicode separators included) at both ends.
std::string trimmingWhitespace(std::string_view text);

// The order of texts such as model and window names: Unicode scalar values compared in order
// after canonical composition (plain byte order for ASCII), so that two spellings of one name
// sort alike; texts that compose alike keep their byte order, which makes the order total.
bool precedesInTextOrder(std::string_view a, std::string_view b);

// Every word (a run of characters between white space) with its first character in upper
// case and the others in lower case: "team plan X" → "Team Plan X".
std::string capitalizedWords(std::string_view text);

// A code such as "team_plan" as display text: every "_" a blank, then capitalizedWords
// ("Team Plan").
std::string capitalizedCode(std::string_view code);

}  // namespace tallio
