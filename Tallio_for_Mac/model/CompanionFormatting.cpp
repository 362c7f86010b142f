#include "model/CompanionFormatting.h"

#include <QLocale>
#include <QString>
#include <QStringList>
#include <QTextBoundaryFinder>

#include <unicode/udat.h>
#include <unicode/udatpg.h>
#include <unicode/unum.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

namespace tallio {
namespace {

QString fromUtf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::string toUtf8(const QString& text) { return text.toStdString(); }

// The user-perceived characters (grapheme clusters) of a text.
QStringList graphemes(const QString& text) {
    QStringList clusters;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        if (end > start) clusters.push_back(text.mid(start, end - start));
        start = end;
    }
    return clusters;
}

// A character is numeric when its first scalar has a Unicode number category.
bool isNumeric(const QString& character) {
    const char32_t first = character.toUcs4().value(0);
    return QChar::isNumber(first);
}

// An optional "+" and ASCII digits only, within the signed 64-bit range.
bool isInteger(const QString& part) {
    const std::string text = part.toStdString();
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return false;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return error == std::errc() && end == digits.data() + digits.size();
}

QString word(const QString& part) {
    const QStringList characters = graphemes(part);
    if (characters.size() < 3) return part.toUpper();
    return characters.front().toUpper() + part.mid(characters.front().size());
}

std::string fixedOneDecimal(double value, char unit) {
    std::array<char, 48> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size() - 1, value, std::chars_format::fixed, 1);
    *result.ptr = unit;
    return std::string(buffer.data(), static_cast<size_t>(result.ptr - buffer.data()) + 1);
}

// The ICU locale of the user's locale; Qt's "C" locale is ICU's POSIX English.
std::string icuLocale() {
    const QString name = QLocale().name();
    if (name == u"C" || name.isEmpty()) return "en_US_POSIX";
    return name.toStdString();
}

std::string fromICU(const UChar* text, int32_t length) {
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(text), length).toStdString();
}

struct NumberFormatClose {
    void operator()(UNumberFormat* format) const { unum_close(format); }
};
using NumberFormat = std::unique_ptr<UNumberFormat, NumberFormatClose>;

struct DateFormatClose {
    void operator()(UDateFormat* format) const { udat_close(format); }
};
using DateFormat = std::unique_ptr<UDateFormat, DateFormatClose>;

struct PatternGeneratorClose {
    void operator()(UDateTimePatternGenerator* generator) const { udatpg_close(generator); }
};
using PatternGenerator = std::unique_ptr<UDateTimePatternGenerator, PatternGeneratorClose>;

constexpr int32_t kTextCapacity = 256;

std::string fixedDigits(double value, int digits) {
    std::array<char, 400> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, digits);
    if (result.ec != std::errc()) return "0";
    return std::string(buffer.data(), result.ptr);
}

// US dollars in the user's locale; `fractionDigits` none keeps the currency's own.
std::string currencyText(double amount, std::optional<int> fractionDigits) {
    UErrorCode status = U_ZERO_ERROR;
    const std::string locale = icuLocale();
    NumberFormat format(unum_open(UNUM_CURRENCY, nullptr, 0, locale.c_str(), nullptr, &status));
    static constexpr UChar usd[] = {u'U', u'S', u'D', 0};
    if (U_SUCCESS(status)) unum_setTextAttribute(format.get(), UNUM_CURRENCY_CODE, usd, 3, &status);
    if (U_SUCCESS(status) && fractionDigits) {
        unum_setAttribute(format.get(), UNUM_MIN_FRACTION_DIGITS, *fractionDigits);
        unum_setAttribute(format.get(), UNUM_MAX_FRACTION_DIGITS, *fractionDigits);
    }
    std::array<UChar, kTextCapacity> text{};
    int32_t length = 0;
    if (U_SUCCESS(status))
        length = unum_formatDouble(format.get(), amount, text.data(), kTextCapacity, nullptr, &status);
    if (U_FAILURE(status)) {
        if (!std::isfinite(amount)) return "$—";
        return (amount < 0 ? "-$" : "$") + fixedDigits(std::fabs(amount), fractionDigits.value_or(2));
    }
    return fromICU(text.data(), length);
}

std::string integerText(int64_t value) {
    UErrorCode status = U_ZERO_ERROR;
    const std::string locale = icuLocale();
    NumberFormat format(unum_open(UNUM_DECIMAL, nullptr, 0, locale.c_str(), nullptr, &status));
    std::array<UChar, kTextCapacity> text{};
    int32_t length = 0;
    if (U_SUCCESS(status)) length = unum_formatInt64(format.get(), value, text.data(), kTextCapacity, nullptr, &status);
    if (U_FAILURE(status)) return std::to_string(value);
    return fromICU(text.data(), length);
}

// Whole seconds between two dates, cut toward zero and kept within the 64-bit range; not a
// number counts as 0.
int64_t wholeSeconds(double seconds) {
    if (std::isnan(seconds)) return 0;
    constexpr double limit = 9.0e18;
    return static_cast<int64_t>(std::trunc(std::clamp(seconds, -limit, limit)));
}

// A date as the noon of its calendar date in UTC, so ICU writes the calendar's own date
// whatever zone names ICU knows.
UDate noonOfCalendarDate(Date date, const Calendar& calendar) {
    const DateComponents day = calendar.components(date);
    const auto noon = Calendar::utc().date(day.year, day.month, day.day, 12);
    return (noon ? noon->unixSeconds() : date.unixSeconds()) * 1000.0;
}

std::string formatDate(UDateFormat* format, Date date, const Calendar& calendar) {
    UErrorCode status = U_ZERO_ERROR;
    std::array<UChar, kTextCapacity> text{};
    const int32_t length =
        udat_format(format, noonOfCalendarDate(date, calendar), text.data(), kTextCapacity, nullptr, &status);
    if (U_FAILURE(status)) return {};
    return fromICU(text.data(), length);
}

std::string dateFromSkeleton(std::u16string_view skeleton, Date date, const Calendar& calendar) {
    UErrorCode status = U_ZERO_ERROR;
    const std::string locale = icuLocale();
    PatternGenerator generator(udatpg_open(locale.c_str(), &status));
    std::array<UChar, kTextCapacity> pattern{};
    int32_t patternLength = 0;
    if (U_SUCCESS(status)) {
        patternLength =
            udatpg_getBestPattern(generator.get(), reinterpret_cast<const UChar*>(skeleton.data()),
                                  static_cast<int32_t>(skeleton.size()), pattern.data(), kTextCapacity, &status);
    }
    static constexpr UChar utc[] = {u'U', u'T', u'C', 0};
    DateFormat format(U_SUCCESS(status) ? udat_open(UDAT_PATTERN, UDAT_PATTERN, locale.c_str(), utc, 3, pattern.data(),
                                                    patternLength, &status)
                                        : nullptr);
    if (U_FAILURE(status) || !format) return {};
    return formatDate(format.get(), date, calendar);
}

}  // namespace

std::string strippingModelDateSuffix(std::string_view identifier) {
    const size_t dash = identifier.rfind('-');
    if (dash == std::string_view::npos) return std::string(identifier);
    const QStringList characters = graphemes(fromUtf8(identifier.substr(dash + 1)));
    if (characters.size() != 8) return std::string(identifier);
    for (const QString& character : characters) {
        if (!isNumeric(character)) return std::string(identifier);
    }
    return std::string(identifier.substr(0, dash));
}

std::string formattedModelName(std::string_view identifier) {
    QStringList parts = fromUtf8(strippingModelDateSuffix(identifier)).split(u'-', Qt::SkipEmptyParts);
    if (parts.isEmpty()) return std::string(identifier);

    QStringList numbers;
    while (parts.size() >= 2 && isInteger(parts.back())) numbers.push_front(parts.takeLast());

    QStringList words;
    qsizetype next = 0;
    if (parts.size() >= 2 && parts.front().toLower() == u"gpt") {
        words.push_back(QStringLiteral("GPT-") + parts[1]);
        next = 2;
    }
    for (; next < parts.size(); ++next) words.push_back(word(parts[next]));
    if (!numbers.isEmpty()) words.push_back(numbers.join(u'.'));
    return toUtf8(words.join(u' '));
}

std::string formattedTokenCount(int64_t count) {
    // std::to_chars rounds the double exactly (ties to even), like the C library's "%.1f",
    // and never uses the locale's decimal mark.
    if (count >= 1'000'000) return fixedOneDecimal(static_cast<double>(count) / 1'000'000, 'M');
    if (count >= 1'000) return fixedOneDecimal(static_cast<double>(count) / 1'000, 'k');
    return integerText(count);
}

std::string formattedUSD(double amount) { return currencyText(amount, amount > 0 && amount < 0.01 ? 3 : 2); }

std::string formattedQuotaValue(int64_t amount, std::optional<UsageLimit::ValueUnit> unit) {
    auto [value, label] = formattedQuotaAmount(amount, unit);
    // Money carries its unit in its own symbol; counts name theirs after the figure.
    if (unit == UsageLimit::ValueUnit::currencyCents) return value;
    return value + " " + label;
}

std::pair<std::string, std::string> formattedQuotaAmount(int64_t amount, std::optional<UsageLimit::ValueUnit> unit) {
    switch (unit.value_or(UsageLimit::ValueUnit::tokens)) {
        case UsageLimit::ValueUnit::currencyCents:
            return {currencyText(static_cast<double>(amount) / 100.0, std::nullopt), "USD"};
        case UsageLimit::ValueUnit::credits:
            return {formattedTokenCount(amount), "credits"};
        case UsageLimit::ValueUnit::tokens:
            break;
    }
    return {formattedTokenCount(amount), "tokens"};
}

std::string agoText(Date updated, Date now) {
    const int64_t age = std::max<int64_t>(wholeSeconds(now.timeIntervalSince(updated)), 0);
    if (age < 60) return std::to_string(age) + "s ago";
    if (age < 3'600) return std::to_string(age / 60) + "m ago";
    return std::to_string(age / 3'600) + "h ago";
}

std::string updatedAgoText(Date updated, Date now) { return "Updated " + agoText(updated, now); }

std::string resetDescription(std::optional<Date> reset, Date now) {
    if (!reset) return "No reset";
    const int64_t remaining = std::max<int64_t>(wholeSeconds(reset->timeIntervalSince(now)), 0);
    const int64_t days = remaining / 86'400;
    const int64_t hours = remaining % 86'400 / 3'600;
    const int64_t minutes = remaining % 3'600 / 60;
    if (remaining >= 86'400) return "Resets in " + std::to_string(days) + "d " + std::to_string(hours) + "h";
    if (remaining >= 3'600) return "Resets in " + std::to_string(hours) + "h " + std::to_string(minutes) + "m";
    return "Resets in " + std::to_string(std::max<int64_t>(minutes, 1)) + "m";
}

std::string formattedWeekdayMonthDay(Date date, const Calendar& calendar) {
    return dateFromSkeleton(u"EEEEMMMd", date, calendar);
}

std::string formattedNarrowWeekday(Date date, const Calendar& calendar) {
    return dateFromSkeleton(u"EEEEE", date, calendar);
}

std::string formattedAbbreviatedDate(Date date, const Calendar& calendar) {
    // The abbreviated style names the month in short (year, abbreviated month, day); the
    // medium style writes it as a number in many locales ("13.12.2026").
    return dateFromSkeleton(u"yMMMd", date, calendar);
}

}  // namespace tallio
