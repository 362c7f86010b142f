#include "model/CompanionFormatting.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

namespace tallio {
namespace {

struct TextCase {
    const char* input;
    const char* expected;
};

TEST(FormattingTest, StrippingModelDateSuffix) {
    const TextCase cases[] = {
        {"claude-sonnet-4-20250514", "claude-sonnet-4"},
        {"model-2025081", "model-2025081"},      // 7 digits
        {"model-202508140", "model-202508140"},  // 9 digits
        {"model-2025081x", "model-2025081x"},
        {"-20250514", ""},
        {"model-2025-08-07", "model-2025-08-07"},  // only the part after the last "-" counts
        {"model-\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA5\xD9\xA0\xD9\xA8\xD9\xA0\xD9\xA7", "model"},  // Arabic-Indic digits
        {"nodash", "nodash"},
    };
    for (const TextCase& c : cases) EXPECT_EQ(strippingModelDateSuffix(c.input), c.expected) << c.input;
}

TEST(FormattingTest, FormattedModelName) {
    const TextCase cases[] = {
        {"claude-opus-4-5-20251101", "Claude Opus 4.5"},
        {"claude-sonnet-4-20250514", "Claude Sonnet 4"},
        {"gpt-5.1-codex-max", "GPT-5.1 Codex Max"},
        {"gpt-5-codex", "GPT-5 Codex"},
        {"GPT-5-codex", "GPT-5 Codex"},
        {"o4-mini", "O4 Mini"},
        {"o3", "O3"},
        {"gpt-5", "Gpt 5"},
        {"gpt", "Gpt"},
        {"", ""},
        {"-", "-"},
        {"-20250514", "-20250514"},
        {"2025", "2025"},
        {"claude-3-5-sonnet", "Claude 3 5 Sonnet"},
        {"model-+-5", "Model + 5"},                                        // "+" alone is not an integer
        {"model-+7", "Model +7"},                                          // an integer part is kept as written
        {"model-99999999999999999999-5", "Model 99999999999999999999 5"},  // beyond 64 bits: a word
        {"claude--sonnet--4-", "Claude Sonnet 4"},
        {"stra\xC3\x9F"
         "e-\xC3\x9F"
         "x",
         "Stra\xC3\x9F"
         "e SSX"},  // a short part is upper-cased with full mappings
    };
    for (const TextCase& c : cases) EXPECT_EQ(formattedModelName(c.input), c.expected) << c.input;
}

struct CountCase {
    int64_t count;
    const char* expected;
};

TEST(FormattingTest, FormattedTokenCount) {
    QLocale::setDefault(QLocale::c());
    const CountCase cases[] = {
        {0, "0"},
        {999, "999"},
        {1'000, "1.0k"},
        {1'049, "1.0k"},
        {1'050, "1.1k"},
        {999'949, "999.9k"},
        {999'950, "1000.0k"},
        {999'999, "1000.0k"},
        {1'000'000, "1.0M"},
        {1'250'000, "1.2M"},
        {1'350'000, "1.4M"},
        {-5, "-5"},
        {INT64_MAX, "9223372036854.8M"},
    };
    for (const CountCase& c : cases) EXPECT_EQ(formattedTokenCount(c.count), c.expected) << c.count;
}

TEST(FormattingTest, FractionsKeepThePointWhateverTheLocale) {
    // A German process and Qt locale: small numbers follow the locale, the "%.1f" forms do not.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");  // may be missing; the Qt locale below is what matters
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(formattedTokenCount(1'250), "1.2k");
    EXPECT_EQ(formattedTokenCount(2'500'000), "2.5M");
    EXPECT_EQ(formattedTokenCount(-1'234), "-1.234");
    QLocale::setDefault(QLocale::c());
    std::setlocale(LC_NUMERIC, previous.c_str());
}

// Sets the process locale and the user's locale of the formatting for one scope.
class ScopedLocale final {
public:
    explicit ScopedLocale(const char* name) : previous_(std::setlocale(LC_ALL, nullptr)) {
        std::setlocale(LC_ALL, (std::string(name) + ".UTF-8").c_str());  // may be missing; QLocale decides
        QLocale::setDefault(QLocale(QString::fromLatin1(name)));
    }
    ~ScopedLocale() {
        QLocale::setDefault(QLocale::c());
        std::setlocale(LC_ALL, previous_.c_str());
    }

private:
    std::string previous_;
};

struct LocaleCase {
    const char* locale;
    std::string expected;
};

TEST(FormattingTest, MoneyFollowsTheLocale) {
    using Unit = UsageLimit::ValueUnit;
    struct Case {
        const char* name;
        std::function<std::string()> format;
        const char* enUS;
        const char* deDE;
    } cases[] = {
        {"below a cent has three digits", [] { return formattedUSD(0.004); }, "$0.004", "0,004\u00a0$"},
        {"a cent", [] { return formattedUSD(0.01); }, "$0.01", "0,01\u00a0$"},
        {"zero", [] { return formattedUSD(0); }, "$0.00", "0,00\u00a0$"},
        {"negative", [] { return formattedUSD(-0.004); }, "-$0.00", "-0,00\u00a0$"},
        {"grouping", [] { return formattedUSD(1234.5); }, "$1,234.50", "1.234,50\u00a0$"},
        {"cents", [] { return formattedQuotaValue(12'345, Unit::currencyCents); }, "$123.45", "123,45\u00a0$"},
        {"cents amount", [] { return formattedQuotaAmount(12'345, Unit::currencyCents).first; }, "$123.45",
         "123,45\u00a0$"},
        {"tokens", [] { return formattedQuotaValue(1'200, Unit::tokens); }, "1.2k tokens", "1.2k tokens"},
        {"no unit reads as tokens", [] { return formattedQuotaValue(999, std::nullopt); }, "999 tokens", "999 tokens"},
        {"credits", [] { return formattedQuotaValue(3'000'000, Unit::credits); }, "3.0M credits", "3.0M credits"},
        {"grouped small negative", [] { return formattedTokenCount(-1'234); }, "-1,234", "-1.234"},
    };
    for (const Case& c : cases) {
        {
            ScopedLocale locale("en_US");
            EXPECT_EQ(c.format(), c.enUS) << c.name;
        }
        {
            ScopedLocale locale("de_DE");
            EXPECT_EQ(c.format(), c.deDE) << c.name;
        }
    }
    ScopedLocale locale("en_US");
    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(formattedQuotaAmount(5'000, std::nullopt), Pair("5.0k", "tokens"));
    EXPECT_EQ(formattedQuotaAmount(5'000, Unit::credits), Pair("5.0k", "credits"));
    EXPECT_EQ(formattedQuotaAmount(5'000, Unit::currencyCents).second, "USD");
    EXPECT_FALSE(formattedUSD(NAN).empty());  // never a crash
}

TEST(FormattingTest, AgesAndResets) {
    const Date now{1'000'000};
    struct Case {
        std::optional<double> offset;  // of the update or reset time from now
        const char* updated;           // updatedAgoText of now + offset
        const char* reset;             // resetDescription of now + offset
    } cases[] = {
        {std::nullopt, nullptr, "No reset"},
        {5, "Updated 0s ago", "Resets in 1m"},
        {-59.9, "Updated 59s ago", "Resets in 1m"},
        {-3'599, "Updated 59m ago", "Resets in 1m"},
        {-3'600, "Updated 1h ago", "Resets in 1m"},
        {-172'800, "Updated 48h ago", "Resets in 1m"},
        {119, "Updated 0s ago", "Resets in 1m"},
        {120, "Updated 0s ago", "Resets in 2m"},
        {3'600, "Updated 0s ago", "Resets in 1h 0m"},
        {7'500, "Updated 0s ago", "Resets in 2h 5m"},
        {86'400, "Updated 0s ago", "Resets in 1d 0h"},
        {NAN, "Updated 0s ago", "Resets in 1m"},
        {1e300, "Updated 0s ago", "Resets in 104166666666666d 16h"},
        {-1e300, "Updated 2500000000000000h ago", "Resets in 1m"},
    };
    ScopedLocale locale("de_DE");  // ages never take the locale's grouping
    for (const Case& c : cases) {
        const std::optional<Date> at = c.offset ? std::optional<Date>(now.addingSeconds(*c.offset)) : std::nullopt;
        if (c.updated) {
            EXPECT_EQ(updatedAgoText(*at, now), c.updated) << *c.offset;
        }
        EXPECT_EQ(resetDescription(at, now), c.reset) << c.offset.value_or(0);
    }
}

TEST(FormattingTest, DatesFollowTheLocaleAndTheCalendar) {
    const Calendar berlin = *Calendar::withTimeZone("Europe/Berlin");
    const Date lateEvening = *berlin.date(2026, 12, 12, 23, 30);       // 22:30 UTC
    const Date justAfterMidnight = *berlin.date(2026, 12, 13, 0, 30);  // still the 12th in UTC
    struct Case {
        const char* locale;
        Date date;
        const char* wide;
        const char* narrow;
        const char* abbreviated;
    } cases[] = {
        {"en_US", lateEvening, "Saturday, Dec 12", "S", "Dec 12, 2026"},
        {"en_US", justAfterMidnight, "Sunday, Dec 13", "S", "Dec 13, 2026"},
        {"de_DE", justAfterMidnight, "Sonntag, 13. Dez.", "S", "13. Dez. 2026"},  // the month abbreviated too
    };
    for (const Case& c : cases) {
        ScopedLocale locale(c.locale);
        EXPECT_EQ(formattedWeekdayMonthDay(c.date, berlin), c.wide) << c.locale;
        EXPECT_EQ(formattedNarrowWeekday(c.date, berlin), c.narrow) << c.locale;
        EXPECT_EQ(formattedAbbreviatedDate(c.date, berlin), c.abbreviated) << c.locale;
    }
}

}  // namespace
}  // namespace tallio
