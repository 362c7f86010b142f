#include "model/Calendar.h"

#include <QDateTime>
#include <QTimeZone>

#include <cmath>
#include <limits>

namespace tallio {

struct Calendar::Zone {
    QTimeZone timeZone;
};

namespace {

// Years Qt handles safely in both directions; dates beyond them are treated as unrepresentable.
constexpr int64_t kMinYear = -200000;
constexpr int64_t kMaxYear = 200000;

std::optional<QDateTime> toQDateTime(Date date, const QTimeZone& zone) {
    const double ms = std::floor(date.unixSeconds() * 1000.0);
    if (!std::isfinite(ms) || ms < -6.0e18 || ms > 6.0e18) return std::nullopt;
    QDateTime result = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms), zone);
    if (!result.isValid()) return std::nullopt;
    return result;
}

Date fromQDateTime(const QDateTime& dateTime) {
    return Date::fromUnixSeconds(static_cast<double>(dateTime.toMSecsSinceEpoch()) / 1000.0);
}

// The instant of a local date and time. A wall time that a daylight-saving change skips
// resolves to the first instant after the gap (gaps are at most a few hours long).
QDateTime localDateTime(QDate date, QTime time, const QTimeZone& zone) {
    QDateTime result(date, time, zone);
    if (result.isValid()) return result;
    const QDateTime dayStart = date.startOfDay(zone);
    if (!dayStart.isValid()) return result;
    for (int minutes = 1; minutes <= 24 * 60; ++minutes) {
        const QTime later = time.addSecs(minutes * 60);
        if (later < time) break;  // past midnight: no later wall time exists on this day
        const QDateTime candidate(date, QTime(later.hour(), later.minute()), zone);
        if (candidate.isValid() && candidate > dayStart) {
            // The first whole minute after the gap; the gap itself ends on that instant.
            return candidate;
        }
    }
    return result;
}

}  // namespace

Calendar::Calendar(std::shared_ptr<const Zone> zone) : zone_(std::move(zone)) {}

Calendar Calendar::current() { return Calendar(std::make_shared<const Zone>(Zone{QTimeZone::systemTimeZone()})); }

Calendar Calendar::utc() { return Calendar(std::make_shared<const Zone>(Zone{QTimeZone::utc()})); }

std::optional<Calendar> Calendar::withTimeZone(const std::string& identifier) {
    QTimeZone zone(QByteArray::fromStdString(identifier));
    if (!zone.isValid()) return std::nullopt;
    return Calendar(std::make_shared<const Zone>(Zone{zone}));
}

std::string Calendar::timeZoneIdentifier() const { return zone_->timeZone.id().toStdString(); }

Date Calendar::startOfDay(Date date) const {
    const auto local = toQDateTime(date, zone_->timeZone);
    if (!local) return date;
    const QDateTime start = local->date().startOfDay(zone_->timeZone);
    if (!start.isValid()) return date;
    // Keep the sub-millisecond part out: a start of day is a whole second in every zone.
    return fromQDateTime(start);
}

std::optional<Date> Calendar::dateByAddingDays(int64_t days, Date date) const {
    const auto local = toQDateTime(date, zone_->timeZone);
    if (!local) return std::nullopt;
    if (days > 100000000 || days < -100000000) return std::nullopt;
    const QDate movedDate = local->date().addDays(days);
    if (!movedDate.isValid() || movedDate.year() < kMinYear || movedDate.year() > kMaxYear) return std::nullopt;
    const QDateTime moved = localDateTime(movedDate, local->time(), zone_->timeZone);
    if (!moved.isValid()) return std::nullopt;
    const double fraction = date.unixSeconds() * 1000.0 - std::floor(date.unixSeconds() * 1000.0);
    return Date::fromUnixSeconds((static_cast<double>(moved.toMSecsSinceEpoch()) + fraction) / 1000.0);
}

DateComponents Calendar::components(Date date) const {
    const auto local = toQDateTime(date, zone_->timeZone);
    if (!local) return {};
    const QDate d = local->date();
    const QTime t = local->time();
    return DateComponents{d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second()};
}

DateComponents Calendar::nearestDay(Date dayStart) const {
    const auto local = toQDateTime(dayStart, zone_->timeZone);
    if (!local) return {};
    // The instant lies inside its own local day, so the nearest start is that day's or the
    // next one's (a day the zone skipped entirely has no start and is passed over).
    const QDate day = local->date();
    QDate chosen = day;
    const QDateTime start = day.startOfDay(zone_->timeZone);
    const qint64 ms = local->toMSecsSinceEpoch();
    for (QDate next = day.addDays(1); next.isValid() && next <= day.addDays(2); next = next.addDays(1)) {
        const QDateTime nextStart = next.startOfDay(zone_->timeZone);
        if (!nextStart.isValid()) continue;
        const qint64 toNext = nextStart.toMSecsSinceEpoch() - ms;
        if (!start.isValid() || toNext < ms - start.toMSecsSinceEpoch()) chosen = next;
        break;
    }
    return DateComponents{chosen.year(), chosen.month(), chosen.day(), 0, 0, 0};
}

bool Calendar::isValidDate(int64_t year, int64_t month, int64_t day) {
    if (year < kMinYear || year > kMaxYear || year == 0) return false;
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    return QDate::isValid(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day));
}

std::optional<Date> Calendar::date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                   int64_t second) const {
    if (!isValidDate(year, month, day)) return std::nullopt;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return std::nullopt;
    const QDate d(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day));
    if (hour == 0 && minute == 0 && second == 0) {
        const QDateTime start = d.startOfDay(zone_->timeZone);
        if (!start.isValid()) return std::nullopt;
        return fromQDateTime(start);
    }
    const QDateTime dt = localDateTime(
        d, QTime(static_cast<int>(hour), static_cast<int>(minute), static_cast<int>(second)), zone_->timeZone);
    if (!dt.isValid()) return std::nullopt;
    return fromQDateTime(dt);
}

}  // namespace tallio
