#include "history/ImportedUsageEvent.h"
#include "history/SessionLogRecords.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace tallio {
namespace {

// Decodes {"v": <value>} and hands out the value; "" leaves the key out (an absent value).
class LogValueTest : public ::testing::Test {
protected:
    LogValue value(const std::string& json) {
        document_ = simdjson::padded_string(json.empty() ? std::string("{}") : "{\"v\":" + json + "}");
        const auto root = parser_.parse(document_);
        EXPECT_FALSE(root.error()) << json;
        return root["v"];
    }

private:
    simdjson::dom::parser parser_;
    simdjson::padded_string document_;
};

TEST_F(LogValueTest, TextValuesAreTrimmedStrings) {
    const struct {
        std::string json;
        std::optional<std::string> text;
    } cases[] = {
        {R"("  claude-sonnet-4 \n")", "claude-sonnet-4"},
        {R"("\u00a0\u2028model one\u3000")", "model one"},  // Unicode spaces and breaks, inner blank kept
        {R"("")", std::nullopt},
        {R"("   ")", std::nullopt},
        {"42", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto text = logTextValue(value(c.json));
        EXPECT_EQ(text ? std::optional<std::string>(*text) : std::nullopt, c.text) << c.json;
    }
}

TEST_F(LogValueTest, CountValues) {
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    const struct {
        std::string json;
        std::optional<int64_t> count;
    } cases[] = {
        {"120", 120},
        {"4.5", 4},
        {"12.9", 12},
        {"-3.7", -3},
        {"7.0", 7},
        {"1e3", 1000},
        {"true", 1},
        {"false", 0},
        {R"("120")", 120},
        {R"("+7")", 7},
        {R"("-3")", -3},
        {R"(" 7")", std::nullopt},
        {R"("7 ")", std::nullopt},
        {R"("7.0")", std::nullopt},
        {R"("1e3")", std::nullopt},
        {R"("")", std::nullopt},
        {R"("+")", std::nullopt},
        {R"("+-7")", std::nullopt},
        {"null", std::nullopt},
        {"{}", std::nullopt},
        {"[1]", std::nullopt},
        {"", std::nullopt},
        {"9223372036854775807", max},
        {"-9223372036854775808", min},
        {"9223372036854775808", std::nullopt},  // beyond the signed range
        {"18446744073709551615", std::nullopt},
        {"9.3e18", std::nullopt},
        {"-9.3e18", std::nullopt},
        {"1e300", std::nullopt},
        {R"("9223372036854775807")", max},
        {R"("9223372036854775808")", std::nullopt},
        {R"("-9223372036854775809")", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(logIntegerValue(value(c.json)), c.count) << c.json;
}

TEST_F(LogValueTest, Timestamps) {
    // Unix seconds of 2025-03-04T05:06:07Z.
    constexpr double base = 1741064767;
    const struct {
        std::string json;
        std::optional<double> unixSeconds;
    } cases[] = {
        {R"("2025-03-04T05:06:07.891Z")", base + 0.891},
        {R"("2025-03-04T05:06:07Z")", base},
        {R"("  2025-03-04T05:06:07Z \n")", base},
        {R"("2025-03-04T07:06:07+02:00")", base},
        {R"("2025-03-04T04:36:07.5-00:30")", base + 0.5},
        {R"("2024-02-29T00:00:00Z")", 1709164800},
        {R"("2025-02-29T00:00:00Z")", std::nullopt},  // not a leap year
        {R"("2025-03-04 05:06:07")", std::nullopt},
        {R"("2025-03-04 05:06:07Z")", std::nullopt},
        {R"("2025-03-04")", std::nullopt},
        {R"("2025-03-04T05:06:07")", std::nullopt},  // no time zone
        {R"("2025-03-04T05:06:07.Z")", std::nullopt},
        {R"("2025-03-04T24:00:00Z")", std::nullopt},
        {R"("2025-13-04T05:06:07Z")", std::nullopt},
        {R"("2025-03-04T05:06:07Zjunk")", std::nullopt},
        {R"("")", std::nullopt},
        {"1741064767", std::nullopt},  // a number of seconds is not a time
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto date = parseLogTimestamp(value(c.json));
        ASSERT_EQ(date.has_value(), c.unixSeconds.has_value()) << c.json;
        if (date) {
            EXPECT_NEAR(date->unixSeconds(), *c.unixSeconds, 1e-6) << c.json;
        }
    }
}

// The text may be any bytes and is read only within its bounds: bytes just past its end that
// would complete a line separator (E2 80 A8) must not make the text a time.
TEST(LogTimestampTextTest, InvalidUTF8IsNeverReadPastTheText) {
    const struct {
        std::string buffer;
        size_t length;  // of the text at the buffer's start
        bool parses;
    } cases[] = {
        {"2025-03-04T05:06:07Z\xE2\x80\xA8", 23, true},   // a whole trailing line separator
        {"2025-03-04T05:06:07Z\xE2\x80\xA8", 21, false},  // its first byte only
        {"2025-03-04T05:06:07Z\xE2\x80\xA8", 22, false},
        {"\xE2\x80\xA8", 1, false},
        {"\xE2\x80\xA8"
         "2025-03-04T05:06:07Z",
         23, true},
        {"\xF0\x80\x80\xA0"
         "2025-03-04T05:06:07Z",
         24, false},  // an overlong blank is no blank
        {"2025-03-04T05:06:07Z\x80\x80\x80\x80\x80", 25, false},
        {"\xFF\xFE"
         "2025-03-04T05:06:07Z",
         22, false},
    };
    for (const auto& c : cases) {
        // A heap copy of exactly the text, then the rest of the buffer is gone from reach.
        const std::unique_ptr<char[]> exact(new char[c.length]);
        std::memcpy(exact.get(), c.buffer.data(), c.length);
        EXPECT_EQ(parseLogTimestampText(std::string_view(exact.get(), c.length)).has_value(), c.parses)
            << c.length << " of " << c.buffer.size();
        EXPECT_EQ(parseLogTimestampText(std::string_view(c.buffer.data(), c.length)).has_value(), c.parses)
            << c.length << " of " << c.buffer.size();
    }
}

TEST(UsageEventIdentifierTest, IsLowerCaseHexSha256) {
    EXPECT_EQ(usageEventIdentifier("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(usageEventIdentifier("Abc"), "06d90109c8cce34ec0c776950465421e176f08b831a938b3c6e76cb7bee8790b");
    EXPECT_EQ(usageEventIdentifier(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(UsageEventCostTest, AddsTheFourCountsAtTheirPrices) {
    const ModelPriceRow price{0.000003, 0.0000003, 0.00000375, 0.000015};
    EXPECT_NEAR(usageEventCost(price, 1'000, 2'000, 3'000, 4'000), 0.003 + 0.0006 + 0.01125 + 0.06, 1e-15);
    EXPECT_EQ(usageEventCost(ModelPriceRow{0, 0, 0, 0}, 1'000, 2'000, 3'000, 4'000), 0.0);
}

}  // namespace
}  // namespace tallio
