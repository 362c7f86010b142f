#pragma once

// Reading the texts that provider documents carry in place of numbers and dates, and the
// small text operations that the provider clients share when they make display texts.
// Pure functions; they never fail and never depend on the process locale.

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

// `value` rounded to the nearest integer, halves away from zero; none when that is not finite
// or lies outside the signed 64-bit range.
std::optional<int64_t> roundedWholeNumber(double value);

// `text` without white space and line breaks (Unicode separators included) at both ends.
std::string trimmingWhitespace(std::string_view text);

// The order of texts such as model and window names: Unicode scalar values compared in order
// after canonical composition (plain byte order for ASCII), so that two spellings of one name
// sort alike; texts that compose alike keep their byte order, which makes the order total.
bool precedesInTextOrder(std::string_view a, std::string_view b);

// Every word (a run of characters between white space) with its first character in upper
// case and the others in lower case: "team plan X" → "Team Plan X".
std::string capitalizedWords(std::string_view text);

}  // namespace tallio
