#include "sync/CloudSyncLogicalDay.h"

#include "model/UsageProviderKind.h"

#include <QDate>

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace tallio {

namespace {

// Days of the window before today: the window is today and the 364 days before it.
constexpr int64_t kWindowDaysBeforeToday = 364;

std::string formatDay(int64_t year, int64_t month, int64_t day) {
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%04" PRId64 "-%02" PRId64 "-%02" PRId64, year, month, day);
    return buffer;
}

std::optional<int64_t> parseDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

CloudSyncLogicalDay dayOfComponents(const DateComponents& parts) {
    // An instant the calendar cannot place supplies no components; each then counts as 1.
    if (parts.month == 0) return CloudSyncLogicalDay{1, 1, 1};
    return CloudSyncLogicalDay{parts.year, parts.month, parts.day};
}

}  // namespace

CloudSyncLogicalDay CloudSyncLogicalDay::fromDate(Date date, const Calendar& calendar) {
    return dayOfComponents(calendar.components(date));
}

CloudSyncLogicalDay CloudSyncLogicalDay::fromDayStart(Date dayStart, const Calendar& calendar) {
    return dayOfComponents(calendar.nearestDay(dayStart));
}

Date CloudSyncLogicalDay::startDate(const Calendar& calendar) const {
    return calendar.date(year, month, day).value_or(Date::distantPast());
}

std::string CloudSyncLogicalDay::formatted() const { return formatDay(year, month, day); }

CloudSyncWindowBounds CloudSyncWindowBounds::of(Date now, const Calendar& calendar) {
    const CloudSyncLogicalDay today = CloudSyncLogicalDay::fromDate(now, calendar);
    std::optional<Date> windowStart;
    if (std::isfinite(now.secondsSinceReferenceDate) && Calendar::isValidDate(today.year, today.month, today.day)) {
        // Counted on the calendar date, not from today's first instant, so the window start
        // is the first instant of its day even where a day starts after midnight.
        const QDate todayDate(static_cast<int>(today.year), static_cast<int>(today.month), static_cast<int>(today.day));
        // A day that the zone skipped entirely (Samoa's 30 December 2011) has no first
        // instant; the window then starts at the first instant after the gap, the start of
        // the next day that exists.
        for (QDate first = todayDate.addDays(-kWindowDaysBeforeToday);
             !windowStart && first.isValid() && first <= todayDate; first = first.addDays(1)) {
            windowStart = calendar.date(first.year(), first.month(), first.day());
        }
    }
    return CloudSyncWindowBounds{windowStart, calendar.startOfDay(now)};
}

bool CloudSyncWindowBounds::contains(Date dayStart) const {
    return windowStart && *windowStart <= dayStart && dayStart <= todayStart;
}

bool CloudSyncLogicalDay::isInSyncWindow(Date now, const Calendar& calendar) const {
    return CloudSyncWindowBounds::of(now, calendar).contains(startDate(calendar));
}

std::optional<CloudSyncLogicalDay> CloudSyncLogicalDay::fromDayKey(std::string_view dayKey) {
    constexpr size_t kDateLength = 10;
    if (dayKey.size() < kDateLength + 1) return std::nullopt;
    const std::string_view datePart = dayKey.substr(dayKey.size() - kDateLength);
    if (dayKey[dayKey.size() - kDateLength - 1] != '-') return std::nullopt;
    if (!usageProviderKindFromRawValue(dayKey.substr(0, dayKey.size() - kDateLength - 1))) return std::nullopt;

    const size_t firstHyphen = datePart.find('-');
    const size_t secondHyphen =
        firstHyphen == std::string_view::npos ? firstHyphen : datePart.find('-', firstHyphen + 1);
    if (secondHyphen == std::string_view::npos || datePart.find('-', secondHyphen + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    const auto year = parseDecimal(datePart.substr(0, firstHyphen));
    const auto month = parseDecimal(datePart.substr(firstHyphen + 1, secondHyphen - firstHyphen - 1));
    const auto day = parseDecimal(datePart.substr(secondHyphen + 1));
    if (!year || !month || !day) return std::nullopt;

    // The numbers must name a real date as written: in UTC, with no clock changes, that is
    // exactly a date that reads back to the same year, month and day (no 30th of February).
    if (!Calendar::isValidDate(*year, *month, *day)) return std::nullopt;
    const CloudSyncLogicalDay result{*year, *month, *day};
    if (result.formatted() != datePart) return std::nullopt;
    return result;
}

CloudSyncLogicalDay CloudSyncLogicalDay::decode(const JsonDecoder& decoder) {
    return CloudSyncLogicalDay{decoder.decode<int64_t>("year"), decoder.decode<int64_t>("month"),
                               decoder.decode<int64_t>("day")};
}

Json CloudSyncLogicalDay::encode() const {
    return JsonObjectWriter().set("year", year).set("month", month).set("day", day).take();
}

}  // namespace tallio
