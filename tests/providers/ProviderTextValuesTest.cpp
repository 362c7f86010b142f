#include "providers/ProviderTextValues.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tallio {
namespace {

TEST(ProviderTextValuesTest, NumberTextsReadWholeAndFinite) {
    struct Case {
        std::string text;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"12.5", 12.5},
        {"1e3", 1000.0},
        {"+4", 4.0},
        {"-0.25", -0.25},
        {"0x10", 16.0},
        {".5", 0.5},
        {"", {}},
        {" 1", {}},
        {"\t1", {}},
        {"1 ", {}},
        {"1,5", {}},
        {"abc", {}},
        {"nan", {}},
        {"inf", {}},
        {"-infinity", {}},
        {"1e400", {}},
        {std::string("1\0", 2), {}},
        {std::string("\0"
                     "1",
                     2),
         {}},
    };
    for (const Case& c : cases) EXPECT_EQ(numberFromProviderText(c.text), c.expected) << c.text;
}

TEST(ProviderTextValuesTest, NumberTextsIgnoreTheProcessLocale) {
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no German locale installed";
    EXPECT_EQ(numberFromProviderText("12.5"), 12.5);
    EXPECT_EQ(numberFromProviderText("12,5"), std::nullopt);
    std::setlocale(LC_NUMERIC, previous.c_str());
}

TEST(ProviderTextValuesTest, InternetDateTimes) {
    struct Case {
        const char* text;
        std::optional<double> unixSeconds;
    };
    const Case cases[] = {
        {"2025-04-01T09:30:00Z", 1743499800.0},
        {"2025-04-01T09:30:00.250Z", 1743499800.25},
        {"2025-04-01T11:30:00+02:00", 1743499800.0},
        {"2025-04-01T04:00:00-05:30", 1743499800.0},
        {"2024-02-29T00:00:00Z", 1709164800.0},
        {"2025-02-29T00:00:00Z", {}},
        {"2025-04-01T24:00:00Z", {}},
        {"2025-04-01 09:30:00Z", {}},
        {"2025-04-01T09:30:00", {}},
        {"2025-04-01T09:30:00.Z", {}},
        {"2025-04-01", {}},
        {" 2025-04-01T09:30:00Z", {}},
        {"2025-04-01T09:30:00Z ", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        const std::optional<Date> date = dateFromInternetDateTime(c.text);
        ASSERT_EQ(date.has_value(), c.unixSeconds.has_value()) << c.text;
        if (date) {
            EXPECT_DOUBLE_EQ(date->unixSeconds(), *c.unixSeconds) << c.text;
        }
        // The plain form reads the same texts, except those with a fraction.
        const bool hasFraction = std::string_view(c.text).find('.') != std::string_view::npos;
        EXPECT_EQ(dateFromWholeSecondInternetDateTime(c.text), hasFraction ? std::nullopt : date) << c.text;
    }
}

TEST(ProviderTextValuesTest, InternetDateTimeTextsAreUTCInWholeSeconds) {
    struct Case {
        double unixSeconds;
        const char* text;
    };
    const Case cases[] = {
        {1743499800.75, "2025-04-01T09:30:00Z"},
        {0, "1970-01-01T00:00:00Z"},
        {-1.5, "1969-12-31T23:59:59Z"},  // cut toward zero: one second before the epoch
        {-62135596800.0, "0001-01-01T00:00:00Z"},
        {253402300799.0, "9999-12-31T23:59:59Z"},
        {253402300800.0, ""},
        {1e300, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(internetDateTimeText(Date::fromUnixSeconds(c.unixSeconds)), c.text) << c.unixSeconds;
    }
    EXPECT_EQ(internetDateTimeText(Date{std::numeric_limits<double>::quiet_NaN()}), "");
}

// A report bucket keeps its UTC date in the user's zone, on both sides of UTC and on the days
// the clocks change.
TEST(ProviderTextValuesTest, ReportDaysKeepTheUTCDateInTheUsersZone) {
    struct Case {
        const char* zone;
        double start;     // unix seconds
        double expected;  // unix seconds of the local start of the same date
    };
    const Case cases[] = {
        {"Europe/Berlin", 1743292800, 1743289200},        // 2025-03-30 00:00Z, the day clocks go forward
        {"Europe/Berlin", 1743377400, 1743289200},        // 2025-03-30 23:30Z is 31 March locally
        {"Europe/Berlin", 1761436800, 1761429600},        // 2025-10-26 00:00Z, the day clocks go back
        {"Europe/Berlin", 1761523200, 1761519600},        // 2025-10-27 00:00Z, winter time again
        {"America/Los_Angeles", 1741478400, 1741507200},  // 2025-03-09 00:00Z is still 8 March locally
        {"America/Los_Angeles", 1762041600, 1762066800},  // 2025-11-02 00:00Z, the day clocks go back
        {"America/Los_Angeles", 1762128000, 1762156800},  // 2025-11-03 00:00Z, standard time again
    };
    for (const Case& c : cases) {
        const auto calendar = Calendar::withTimeZone(c.zone);
        ASSERT_TRUE(calendar) << c.zone;
        EXPECT_EQ(reportDay(Date::fromUnixSeconds(c.start), *calendar), Date::fromUnixSeconds(c.expected))
            << c.zone << " " << c.start;
    }
    // An instant no calendar can place stays as it is instead of failing.
    const Date far{1e300};
    EXPECT_EQ(reportDay(far, *Calendar::withTimeZone("Europe/Berlin")), far);
}

TEST(ProviderTextValuesTest, SumsStayWithinRange) {
    EXPECT_EQ(checkedSum(INT64_MAX - 1, 1), INT64_MAX);
    EXPECT_EQ(checkedSum(INT64_MAX, 1), std::nullopt);
    EXPECT_EQ(checkedSum(INT64_MIN, -1), std::nullopt);
    EXPECT_EQ(checkedSum(INT64_MIN, INT64_MAX), -1);
}

TEST(ProviderTextValuesTest, WholeNumbersRoundHalvesAwayFromZero) {
    EXPECT_EQ(roundedWholeNumber(2.5), 3);
    EXPECT_EQ(roundedWholeNumber(-2.5), -3);
    EXPECT_EQ(roundedWholeNumber(749.9999), 750);
    EXPECT_EQ(roundedWholeNumber(9.3e18), std::nullopt);
    EXPECT_EQ(roundedWholeNumber(-9223372036854775808.0), INT64_MIN);
}

TEST(ProviderTextValuesTest, CalendarDaysAreStrictAndInUTC) {
    struct Case {
        const char* text;
        std::optional<double> unixSeconds;
    };
    const Case cases[] = {
        {"2025-05-01", 1746057600.0},
        {"2024-02-29", 1709164800.0},
        {"1970-01-01", 0.0},
        {"2025-02-29", {}},
        {"2025-13-01", {}},
        {"2025-05-00", {}},
        {"2025-5-1", {}},
        {"2025-05-01T00:00:00Z", {}},
        {"2025-05-01 ", {}},
        {" 2025-05-01", {}},
        {"+025-05-01", {}},
        {"2025/05/01", {}},
        {"20250501", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        const std::optional<Date> date = dateFromCalendarDay(c.text);
        ASSERT_EQ(date.has_value(), c.unixSeconds.has_value()) << c.text;
        if (date) {
            EXPECT_EQ(date->unixSeconds(), *c.unixSeconds) << c.text;
        }
    }
}

TEST(ProviderTextValuesTest, WholeAmountsTruncateOrRoundAndRefuseWhatDoesNotFit) {
    struct Case {
        double value;
        std::optional<int64_t> truncated;
        std::optional<int64_t> cents;
    };
    const double infinity = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {12.9, 12, 1290},
        {-0.5, 0, -50},
        {-12.9, -12, -1290},
        {1.005, 1, 100},  // the double product is 100.49999...
        {12.345, 12, 1235},
        {-0.005, 0, -1},
        {0.004, 0, 0},
        {9.3e18, std::nullopt, std::nullopt},
        {9.3e16, 93000000000000000, std::nullopt},
        {-9223372036854775808.0, INT64_MIN, std::nullopt},
        {infinity, std::nullopt, std::nullopt},
        {std::nan(""), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(truncatedWholeNumber(c.value), c.truncated) << c.value;
        EXPECT_EQ(wholeCents(c.value), c.cents) << c.value;
    }
}

TEST(ProviderTextValuesTest, FractionsAreClampedToZeroThroughOne) {
    const double infinity = std::numeric_limits<double>::infinity();
    const std::pair<double, double> cases[] = {{0.25, 0.25}, {1.5, 1},      {-0.05, 0},     {-0.0, 0},
                                               {1, 1},       {infinity, 1}, {-infinity, 0}, {std::nan(""), 0}};
    for (const auto& [fraction, expected] : cases) {
        const double clamped = clampedFraction(fraction);
        EXPECT_EQ(clamped, expected) << fraction;
        EXPECT_FALSE(std::signbit(clamped)) << fraction;
    }
}

TEST(ProviderTextValuesTest, TrimmingAndCapitalizing) {
    EXPECT_EQ(trimmingWhitespace(" \t Spark\n\u00a0"), "Spark");
    EXPECT_EQ(trimmingWhitespace(" a b "), "a b");
    EXPECT_EQ(capitalizedWords("team plan X"), "Team Plan X");
    EXPECT_EQ(capitalizedWords("  mIxED\tcase  "), "  Mixed\tCase  ");
    EXPECT_EQ(capitalizedWords("élan vital"), "Élan Vital");
    EXPECT_EQ(capitalizedWords(""), "");
    EXPECT_EQ(capitalizedCode("team_plan"), "Team Plan");
    EXPECT_EQ(capitalizedCode("EDU__student"), "Edu  Student");
    // Only blanks, tabs and line ends part words: a no-break or thin space stays inside one.
    EXPECT_EQ(capitalizedWords("plus\u00a0max\r\nteam\u2009PLAN"), "Plus\u00a0max\r\nTeam\u2009plan");
}

}  // namespace
}  // namespace tallio
