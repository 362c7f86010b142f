#pragma once

#include "model/Calendar.h"
#include "model/Coding.h"
#include "model/Date.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tallio {

// A calendar day free of any time zone: what daily usage is shared by. The numbers are
// not checked when read from JSON; a day whose numbers form no real date starts in the
// distant past, so it never falls inside the sync window.
struct CloudSyncLogicalDay final {
    int64_t year = 0;
    int64_t month = 0;
    int64_t day = 0;

    // The day that holds `date` in a gregorian calendar with the time zone of `calendar`.
    static CloudSyncLogicalDay fromDate(Date date, const Calendar& calendar);
    // The day of a stored day start (a daily summary's `day`): the date whose start in the
    // zone of `calendar` is nearest, so days recorded in an earlier zone keep their dates
    // after the computer moved to another one (Calendar::nearestDay).
    static CloudSyncLogicalDay fromDayStart(Date dayStart, const Calendar& calendar);
    // Reads the day of a day key ("anthropic-2025-03-05"); none unless the text is a known
    // provider text, a hyphen and a real date written exactly as "%04d-%02d-%02d". The date
    // text is checked in UTC.
    static std::optional<CloudSyncLogicalDay> fromDayKey(std::string_view dayKey);

    // The first instant of this day in the time zone of `calendar`; the distant past when
    // the numbers do not form exactly that date (month 13, the 31st of a 30-day month).
    Date startDate(const Calendar& calendar) const;
    // Whether the day lies in the sync window of `now`: today and the 364 days before it.
    bool isInSyncWindow(Date now, const Calendar& calendar) const;

    // "%04d-%02d-%02d": at least four digits for the year, two for month and day.
    std::string formatted() const;

    static CloudSyncLogicalDay decode(const JsonDecoder& decoder);
    Json encode() const;

    friend bool operator==(const CloudSyncLogicalDay&, const CloudSyncLogicalDay&) = default;
};

// The bounds of the sync window in one time zone: the start of the day 364 calendar days
// before today, and the start of today. The window start is none when the calendar cannot
// form it.
struct CloudSyncWindowBounds final {
    std::optional<Date> windowStart;
    Date todayStart;

    static CloudSyncWindowBounds of(Date now, const Calendar& calendar);
    // Whether a day starting at `dayStart` lies in the window (both ends included).
    bool contains(Date dayStart) const;
};

}  // namespace tallio

template <>
struct std::hash<tallio::CloudSyncLogicalDay> {
    size_t operator()(const tallio::CloudSyncLogicalDay& day) const noexcept {
        size_t h = std::hash<int64_t>()(day.year);
        h = h * 31 + std::hash<int64_t>()(day.month);
        return h * 31 + std::hash<int64_t>()(day.day);
    }
};
