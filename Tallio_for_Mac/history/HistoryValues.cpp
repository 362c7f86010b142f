#include "history/HistoryValues.h"

#include "history/HistoryStoreError.h"
#include "model/Coding.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tallio {

namespace {

constexpr int64_t kMillisecondsPerDay = 86'400'000;
// 0000-01-01 00:00:00.000 and 9999-12-31 23:59:59.999 UTC, in milliseconds since 1970.
constexpr int64_t kFirstMillisecond = -62'167'219'200'000;
constexpr int64_t kLastMillisecond = 253'402'300'799'999;

// Days since 1970-01-01 of a proleptic gregorian date (H. Hinnant's algorithm).
constexpr int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

struct CivilDate {
    int64_t year, month, day;
};

constexpr CivilDate civilFromDays(int64_t days) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    return CivilDate{yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

void writeDigits(char* out, int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// Reads `width` ASCII digits; -1 when any is not a digit.
int64_t readDigits(std::string_view text, size_t at, int width) {
    int64_t value = 0;
    for (int i = 0; i < width; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

int64_t daysInMonth(int64_t year, int64_t month) {
    static constexpr std::array<int64_t, 12> lengths{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : lengths[month - 1];
}

// Seconds since 1970, cut toward zero and saturated at the 64-bit limits (NaN gives 0).
int64_t wholeUnixSeconds(Date day) {
    const double seconds = std::trunc(day.unixSeconds());
    if (std::isnan(seconds)) return 0;
    if (seconds >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (seconds < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(seconds);
}

}  // namespace

void writeHistoryDateText(Date date, std::string& text) {
    const double milliseconds = std::floor(date.unixSeconds() * 1000.0 + 0.5);
    if (!std::isfinite(milliseconds) || milliseconds < static_cast<double>(kFirstMillisecond) ||
        milliseconds > static_cast<double>(kLastMillisecond)) {
        throw HistoryStoreError("A time outside the years 0000 to 9999 cannot be stored in the history database");
    }
    const auto total = static_cast<int64_t>(milliseconds);
    int64_t days = total / kMillisecondsPerDay;
    int64_t inDay = total % kMillisecondsPerDay;
    if (inDay < 0) {
        inDay += kMillisecondsPerDay;
        --days;
    }
    const CivilDate civil = civilFromDays(days);
    text.assign("0000-00-00 00:00:00.000");
    writeDigits(&text[0], civil.year, 4);
    writeDigits(&text[5], civil.month, 2);
    writeDigits(&text[8], civil.day, 2);
    writeDigits(&text[11], inDay / 3'600'000, 2);
    writeDigits(&text[14], inDay / 60'000 % 60, 2);
    writeDigits(&text[17], inDay / 1000 % 60, 2);
    writeDigits(&text[20], inDay % 1000, 3);
}

std::string historyDateText(Date date) {
    std::string text;
    writeHistoryDateText(date, text);
    return text;
}

std::optional<Date> parseHistoryDateText(std::string_view text) {
    if (text.size() != 23 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
        text[16] != ':' || text[19] != '.') {
        return std::nullopt;
    }
    const int64_t year = readDigits(text, 0, 4), month = readDigits(text, 5, 2), day = readDigits(text, 8, 2);
    const int64_t hour = readDigits(text, 11, 2), minute = readDigits(text, 14, 2), second = readDigits(text, 17, 2);
    const int64_t millisecond = readDigits(text, 20, 3);
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0) {
        return std::nullopt;
    }
    const int64_t total = daysFromCivil(year, month, day) * kMillisecondsPerDay + hour * 3'600'000 + minute * 60'000 +
                          second * 1000 + millisecond;
    // Whole seconds stay exact; the milliseconds are the nearest double to the stored value.
    return Date::fromUnixSeconds(static_cast<double>(total) / 1000.0);
}

std::string dailyRowIdentifier(std::string_view providerRawValue, Date day) {
    std::string id(providerRawValue);
    id += '-';
    id += std::to_string(wholeUnixSeconds(day));
    return id;
}

std::string dayKeyText(std::string_view providerRawValue, Date day) {
    std::string key(providerRawValue);
    key += '|';
    std::array<char, 512> buffer{};
    const double seconds = day.unixSeconds();
    const auto [end, error] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds,
                      std::isfinite(seconds) ? std::chars_format::fixed : std::chars_format::general);
    const std::string_view number(buffer.data(), error == std::errc() ? static_cast<size_t>(end - buffer.data()) : 0);
    key += number;
    if (std::isfinite(seconds) && number.find('.') == std::string_view::npos) key += ".0";
    return key;
}

std::optional<std::string> modelTokensText(const std::map<std::string, int64_t>& modelTokens) {
    try {
        return nlohmann::json(modelTokens).dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::optional<std::map<std::string, int64_t>> parseModelTokensText(std::string_view text) {
    try {
        return decodeJson<std::map<std::string, int64_t>>(text);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

}  // namespace tallio
