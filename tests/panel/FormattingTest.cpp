#include "panel/CompanionFormatting.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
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

}  // namespace
}  // namespace tallio
