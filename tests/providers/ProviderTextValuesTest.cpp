#include "providers/ProviderTextValues.h"

#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>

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

TEST(ProviderTextValuesTest, TrimmingAndCapitalizing) {
    EXPECT_EQ(trimmingWhitespace(" \t Spark\n\u00a0"), "Spark");
    EXPECT_EQ(trimmingWhitespace(" a b "), "a b");
    EXPECT_EQ(capitalizedWords("team plan X"), "Team Plan X");
    EXPECT_EQ(capitalizedWords("  mIxED\tcase  "), "  Mixed\tCase  ");
    EXPECT_EQ(capitalizedWords("élan vital"), "Élan Vital");
    EXPECT_EQ(capitalizedWords(""), "");
}

}  // namespace
}  // namespace tallio
