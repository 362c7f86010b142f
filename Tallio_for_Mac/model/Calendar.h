#pragma once

#include "model/Date.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tallio {

// The year, month and day (and time of day) of a date in some time zone.
struct DateComponents final {
    int64_t year = 0;
    int64_t month = 0;
    int64_t day = 0;
    int64_t hour = 0;
    int64_t minute = 0;
    int64_t second = 0;
    friend bool operator==(const DateComponents&, const DateComponents&) = default;
};

// A gregorian calendar in one time zone. All calendar work (start of a local day,
// adding calendar days, year/month/day) goes through this value so that tests can
// pin the zone. Copies are cheap and may be used from any thread.
class Calendar final {
public:
    // Follows the process time zone (TZ) at the moment of the call.
    static Calendar current();
    static Calendar utc();
    // An IANA zone identifier such as "Europe/Berlin"; none when the zone is unknown.
    static std::optional<Calendar> withTimeZone(const std::string& identifier);

    std::string timeZoneIdentifier() const;

    // The first instant of the local day that holds `date`.
    Date startOfDay(Date date) const;
    // The same wall-clock time `days` calendar days later (earlier when negative);
    // none when the result lies outside the representable years.
    std::optional<Date> dateByAddingDays(int64_t days, Date date) const;
    // Local year, month, day, hour, minute and second of `date`.
    DateComponents components(Date date) const;
    // The calendar date (time fields zero) whose first instant in this zone lies nearest to
    // `dayStart`. A day start stored while the computer was in another zone thus keeps its
    // date after any move of less than 12 hours; for a local midnight it equals the date of
    // components(). Equally near starts give the earlier date; an instant the calendar
    // cannot place gives all zeros.
    DateComponents nearestDay(Date dayStart) const;
    // The instant of the given local date and time; none when the numbers do not form
    // exactly that date (month 13, 31 April, ...). A wall time skipped by a daylight
    // saving change resolves to the first instant after the gap.
    std::optional<Date> date(int64_t year, int64_t month, int64_t day, int64_t hour = 0, int64_t minute = 0,
                             int64_t second = 0) const;
    // Whether the numbers name a real calendar date.
    static bool isValidDate(int64_t year, int64_t month, int64_t day);

    struct Zone;
    explicit Calendar(std::shared_ptr<const Zone> zone);

private:
    std::shared_ptr<const Zone> zone_;
};

}  // namespace tallio
