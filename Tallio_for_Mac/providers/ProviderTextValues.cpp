#include "providers/ProviderTextValues.h"

#include <QString>
#include <QTextBoundaryFinder>

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tallio {

namespace {

QString fromUtf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The C locale as a value of its own, so that the process locale (which Qt sets from the
// environment) never changes how numbers read. Created once and never changed.
locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    return locale;
}

// Reads exactly `count` ASCII digits at `position`, moving past them.
std::optional<int> digits(std::string_view text, size_t& position, size_t count) {
    if (text.size() - position < count) return std::nullopt;
    int value = 0;
    const auto [end, error] = std::from_chars(text.data() + position, text.data() + position + count, value);
    if (error != std::errc() || end != text.data() + position + count || text[position] == '-') return std::nullopt;
    position += count;
    return value;
}

bool take(std::string_view text, size_t& position, char expected) {
    if (position >= text.size() || text[position] != expected) return false;
    ++position;
    return true;
}

// Reads "yyyy-MM-dd" at `position`, moving past it; none unless it is a real date.
std::optional<std::chrono::year_month_day> calendarDate(std::string_view text, size_t& position) {
    const auto year = digits(text, position, 4);
    if (!year || !take(text, position, '-')) return std::nullopt;
    const auto month = digits(text, position, 2);
    if (!month || !take(text, position, '-')) return std::nullopt;
    const auto day = digits(text, position, 2);
    if (!day) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(unsigned(*month)),
                                           std::chrono::day(unsigned(*day))};
    if (!date.ok()) return std::nullopt;
    return date;
}

}  // namespace

std::optional<double> numberFromProviderText(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const unsigned char first = static_cast<unsigned char>(text.front());
    if (first == '\0' || first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
    const std::string terminated(text);  // strtod needs the trailing NUL; an inner NUL ends the number early
    char* end = nullptr;
    const double value = strtod_l(terminated.c_str(), &end, cLocale());
    if (end != terminated.c_str() + terminated.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

namespace {

std::optional<Date> internetDateTime(std::string_view text, bool allowFraction) {
    using namespace std::chrono;
    size_t at = 0;
    const auto date = calendarDate(text, at);
    if (!date || !take(text, at, 'T')) return std::nullopt;
    const auto hour = digits(text, at, 2);
    if (!hour || !take(text, at, ':')) return std::nullopt;
    const auto minute = digits(text, at, 2);
    if (!minute || !take(text, at, ':')) return std::nullopt;
    const auto second = digits(text, at, 2);
    if (!second) return std::nullopt;
    double fraction = 0;
    if (allowFraction && take(text, at, '.')) {
        const size_t start = at;
        double scale = 0.1;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, scale /= 10) {
            fraction += (text[at] - '0') * scale;
        }
        if (at == start) return std::nullopt;
    }
    int offsetMinutes = 0;
    if (!take(text, at, 'Z')) {
        if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
        const int sign = text[at++] == '-' ? -1 : 1;
        const auto offsetHours = digits(text, at, 2);
        if (!offsetHours || !take(text, at, ':')) return std::nullopt;
        const auto offsetMinute = digits(text, at, 2);
        if (!offsetMinute || *offsetHours > 23 || *offsetMinute > 59) return std::nullopt;
        offsetMinutes = sign * (*offsetHours * 60 + *offsetMinute);
    }
    if (at != text.size() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    const int64_t daysSince1970 = sys_days(*date).time_since_epoch().count();
    const int64_t wholeSeconds = daysSince1970 * 86400 + *hour * 3600 + *minute * 60 + *second - offsetMinutes * 60;
    return Date::fromUnixSeconds(double(wholeSeconds) + fraction);
}

}  // namespace

std::optional<Date> dateFromInternetDateTime(std::string_view text) { return internetDateTime(text, true); }

std::optional<Date> dateFromWholeSecondInternetDateTime(std::string_view text) { return internetDateTime(text, false); }

std::string internetDateTimeText(Date date) {
    using namespace std::chrono;
    const auto seconds = truncatedWholeNumber(date.unixSeconds());
    // Years 1 to 9999 lie well inside this range; the check keeps the day arithmetic exact.
    if (!seconds || *seconds < -62135596800 || *seconds > 253402300799) return {};
    const int64_t daySeconds = ((*seconds % 86400) + 86400) % 86400;
    const sys_days day{std::chrono::days((*seconds - daySeconds) / 86400)};
    const year_month_day ymd(day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), int(daySeconds / 3600), int(daySeconds / 60 % 60), int(daySeconds % 60));
    return text;
}

Date reportDay(Date start, const Calendar& calendar) {
    const DateComponents utc = Calendar::utc().components(start);
    if (const auto sameDate = calendar.date(utc.year, utc.month, utc.day)) return calendar.startOfDay(*sameDate);
    return calendar.startOfDay(start);
}

std::optional<Date> dateFromCalendarDay(std::string_view text) {
    size_t at = 0;
    const auto date = calendarDate(text, at);
    if (!date || at != text.size()) return std::nullopt;
    return Date::fromUnixSeconds(double(std::chrono::sys_days(*date).time_since_epoch().count()) * 86400);
}

namespace {

// An already whole double as int64_t; 2^63 itself is out of range, every double below it
// converts exactly.
std::optional<int64_t> exactWholeNumber(double whole) {
    if (!std::isfinite(whole) || whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) {
        return std::nullopt;
    }
    return static_cast<int64_t>(whole);
}

}  // namespace

std::optional<int64_t> roundedWholeNumber(double value) {
    return exactWholeNumber(std::round(value));  // halves away from zero
}

std::optional<int64_t> truncatedWholeNumber(double value) { return exactWholeNumber(std::trunc(value)); }

std::optional<int64_t> checkedSum(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
    return sum;
}

std::optional<int64_t> wholeCents(double dollars) { return roundedWholeNumber(dollars * 100); }

double clampedFraction(double fraction) {
    if (!(fraction > 0)) return 0;
    return fraction < 1 ? fraction : 1;
}

std::string trimmingWhitespace(std::string_view text) { return fromUtf8(text).trimmed().toStdString(); }

bool precedesInTextOrder(std::string_view a, std::string_view b) {
    // UTF-8 byte order is the order of Unicode scalar values.
    const auto composed = [](std::string_view text) {
        return fromUtf8(text).normalized(QString::NormalizationForm_C).toStdString();
    };
    return std::pair(composed(a), a) < std::pair(composed(b), b);
}

namespace {

// Words are runs between blanks, tabs and line ends; other spaces (a no-break space) belong
// to the word they stand in.
bool separatesWords(QChar c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

}  // namespace

std::string capitalizedWords(std::string_view text) {
    const QString source = fromUtf8(text);
    QString result;
    result.reserve(source.size());
    qsizetype position = 0;
    while (position < source.size()) {
        if (separatesWords(source.at(position))) {
            result += source.at(position++);
            continue;
        }
        qsizetype wordEnd = position;
        while (wordEnd < source.size() && !separatesWords(source.at(wordEnd))) ++wordEnd;
        const QString word = source.mid(position, wordEnd - position);
        // The first user-perceived character, which may span several code units.
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, word);
        const qsizetype firstEnd = finder.toNextBoundary();
        result += word.left(firstEnd).toUpper() + word.mid(firstEnd).toLower();
        position = wordEnd;
    }
    return result.toStdString();
}

std::string capitalizedCode(std::string_view code) {
    std::string spaced(code);
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    return capitalizedWords(spaced);
}

}  // namespace tallio
