#include "providers/ProviderTextValues.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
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
    }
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
}

}  // namespace
}  // namespace tallio
