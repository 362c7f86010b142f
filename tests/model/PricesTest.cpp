/*
 * Checks the per-token price tables and the cost resolver. Each price test runs a list of model
 * names through claudeModelPrice or openAIModelPrice. expectPrice then compares every field of the
 * returned row, or its absence, and perMillion lets expected rows be written in per-million units.
 * lowercasedModelName is tested on its own. ResolvedUsageCost::resolve is fed small day lists
 * built by summary, and both the summed amount and the reported cost source are checked.
 */
#include "model/ModelPrices.h"
#include "model/ResolvedUsageCost.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tallio {
namespace {

// Pairs a model name with the row the lookup must return; nullopt means the name must come back
// unpriced.
struct PriceCase {
    const char* name;
    std::optional<ModelPriceRow> price;
};

// Turns per-million prices into per-token ones, so perMillion(3, 0.3, 3.75, 15) gives input
// 0.000003 and output 0.000015; being constexpr it adds no runtime setup to the case tables.
constexpr ModelPriceRow perMillion(double input, double cacheRead, double cacheWrite, double output) {
    return ModelPriceRow{input / 1e6, cacheRead / 1e6, cacheWrite / 1e6, output / 1e6};
}

void expectPrice(const std::optional<ModelPriceRow>& actual, const std::optional<ModelPriceRow>& expected,
                 const char* name) {
    // ASSERT returns from the helper on a presence mismatch, so the dereferences below only run
    // when both rows exist.
    ASSERT_EQ(actual.has_value(), expected.has_value()) << name;
    if (!expected) return;
    // EXPECT_DOUBLE_EQ allows the few-ulp error that the divisions in perMillion can leave, where
    // an exact comparison could fail.
    EXPECT_DOUBLE_EQ(actual->input, expected->input) << name;
    EXPECT_DOUBLE_EQ(actual->cacheRead, expected->cacheRead) << name;
    EXPECT_DOUBLE_EQ(actual->cacheWrite, expected->cacheWrite) << name;
    EXPECT_DOUBLE_EQ(actual->output, expected->output) << name;
}

TEST(ModelPricesTest, ClaudeRowsInTableOrder) {
    // Related names carry different prices (opus-4-5 at 5 versus opus-4-1 at 15 per million
    // input), so a name caught by the wrong row shows up as a wrong price; older names and the
    // empty string must find no row.
    const PriceCase cases[] = {
        {"claude-fable-5", perMillion(10, 1, 12.5, 50)},
        {"claude-haiku-4-5-20251001", perMillion(1, 0.1, 1.25, 5)},
        {"claude-opus-4-5", perMillion(5, 0.5, 6.25, 25)},  // before the opus-4 family
        {"claude-opus-4-6", perMillion(5, 0.5, 6.25, 25)},
        {"claude-opus-4-7", perMillion(5, 0.5, 6.25, 25)},
        {"claude-opus-4-8", perMillion(5, 0.5, 6.25, 25)},
        {"claude-opus-4-1", perMillion(15, 1.5, 18.75, 75)},
        {"claude-sonnet-4-5", perMillion(3, 0.3, 3.75, 15)},
        {"claude sonnet 4", perMillion(3, 0.3, 3.75, 15)},
        {"claude-3-5-sonnet", std::nullopt},
        {"claude-3-haiku", std::nullopt},
        {"Claude-Sonnet-4-5", std::nullopt},  // the lookup itself does not lower-case
        {"", std::nullopt},
    };
    for (const PriceCase& c : cases) expectPrice(claudeModelPrice(c.name), c.price, c.name);
}

TEST(ModelPricesTest, OpenAIRowsInTableOrder) {
    // gpt-5 only matches the exact name, while longer codex and point-release names get their own
    // rows; the spark row must exist with zero prices rather than be missing.
    const PriceCase cases[] = {
        {"gpt-5.3-codex-spark", ModelPriceRow{0, 0, 0, 0}},  // before gpt-5.3-codex
        {"gpt-5.6-sol", perMillion(5, 0.5, 5, 30)},
        {"gpt-5.5-codex", perMillion(5, 0.5, 5, 30)},
        {"gpt-5.6-terra", perMillion(2.5, 0.25, 2.5, 15)},
        {"gpt-5.4", perMillion(2.5, 0.25, 2.5, 15)},
        {"gpt-5.6-luna", perMillion(1, 0.1, 1, 6)},
        {"gpt-5.3-codex", perMillion(1.75, 0.175, 1.75, 14)},
        {"gpt-5.2-codex", perMillion(1.75, 0.175, 1.75, 14)},
        {"gpt-5.1-codex-mini", perMillion(1.25, 0.125, 1.25, 10)},
        {"gpt-5-codex", perMillion(1.25, 0.125, 1.25, 10)},
        {"gpt-5", perMillion(1.25, 0.125, 1.25, 10)},
        {"gpt-5-mini", std::nullopt},  // not exactly gpt-5
        {"gpt-5.3", std::nullopt},
        {"openai/gpt-5", std::nullopt},
    };
    for (const PriceCase& c : cases) expectPrice(openAIModelPrice(c.name), c.price, c.name);
    // Also compares the whole row through ModelPriceRow's equality operator, not only field by
    // field.
    EXPECT_EQ(openAIModelPrice("gpt-5.3-codex-spark"), (ModelPriceRow{0, 0, 0, 0}));
}

TEST(ModelPricesTest, LowerCasingIsUnicodeAndLocaleFree) {
    // Lower-casing is checked apart from the lookups, which take names as given; non-ASCII letters
    // are lowered as well.
    EXPECT_EQ(lowercasedModelName("Claude-Sonnet-4-5"), "claude-sonnet-4-5");
    EXPECT_EQ(lowercasedModelName("GPT-5-CODEX"), "gpt-5-codex");
    EXPECT_EQ(lowercasedModelName("\xC3\x84RGER-\xCE\xA3"), "\xC3\xA4rger-\xCF\x83");  // ÄRGER-Σ
    EXPECT_EQ(lowercasedModelName("I"), "i");  // no Turkish dotless i, whatever the locale
}

// Builds a day with only the fields resolve reads; cost and its source default to absent so most
// cases go through estimation.
DailyUsageSummary summary(UsageProviderKind provider, int64_t input, int64_t cached, int64_t output,
                          std::optional<std::string> topModel, std::optional<double> cost = std::nullopt,
                          std::optional<UsageCostSource> source = std::nullopt) {
    DailyUsageSummary day;
    day.provider = provider;
    day.inputTokens = input;
    day.cachedInputTokens = cached;
    day.outputTokens = output;
    day.topModel = std::move(topModel);
    day.costUSD = cost;
    day.costSource = source;
    return day;
}

struct ResolveCase {
    const char* what;
    std::vector<DailyUsageSummary> summaries;
    std::optional<ResolvedUsageCost> expected;
};

// Trace for capitalised sonnet: the name is lowered to claude-sonnet-4-5, and cached tokens count
// as part of input. 800,000 plain input at 0.000003 gives 2.4, 200,000 cached at 0.0000003 gives
// 0.06 and 100,000 output at 0.000015 gives 1.5, so 3.96 in all. Cached is limited to input, so
// only 10 of 50 are priced, and negative counts are treated as zero.
TEST(ResolvedUsageCostTest, ResolvesReportedAndEstimatedCosts) {
    using enum UsageProviderKind;
    const auto estimated = UsageCostSource::estimated;
    const auto official = UsageCostSource::official;
    // A reported cost is used as is, even when the model could be priced. Any estimated part makes
    // the whole result estimated: 1.0 reported plus gpt-5's 1.25 input and 0.75 output gives 3.0
    // estimated. Reported costs alone, one of them without a source, give official.
    const ResolveCase cases[] = {
        {"empty list", {}, std::nullopt},
        {"cursor without cost", {summary(cursor, 100, 0, 100, "claude-sonnet-4")}, std::nullopt},
        {"no top model", {summary(anthropic, 100, 0, 100, std::nullopt)}, std::nullopt},
        {"unpriced model", {summary(openAI, 100, 0, 100, "gpt-4o")}, std::nullopt},
        {"capitalised sonnet",
         {summary(anthropic, 1'000'000, 200'000, 100'000, "Claude-Sonnet-4-5")},
         ResolvedUsageCost{3.96, estimated}},
        {"cached above input",
         {summary(anthropic, 10, 50, 0, "claude-sonnet-4")},
         ResolvedUsageCost{10 * 0.0000003, estimated}},
        {"negative input", {summary(anthropic, -5, 3, 1, "claude-sonnet-4")}, ResolvedUsageCost{0.000015, estimated}},
        {"negative output", {summary(openAI, 1'000, 0, -4, "gpt-5")}, ResolvedUsageCost{0.00125, estimated}},
        {"codex spark is priced at zero",
         {summary(openAI, 1'000, 0, 10, "gpt-5.3-codex-spark")},
         ResolvedUsageCost{0, estimated}},
        {"reported without source plus estimate",
         {summary(cursor, 0, 0, 0, std::nullopt, 1.0), summary(openAI, 1'000'000, 0, 75'000, "gpt-5")},
         ResolvedUsageCost{3.0, estimated}},
        {"two reported",
         {summary(cursor, 0, 0, 0, std::nullopt, 1.25, official), summary(zai, 0, 0, 0, std::nullopt, 2.5)},
         ResolvedUsageCost{3.75, official}},
        {"reported cost wins over the model",
         {summary(anthropic, 1'000'000, 0, 0, "claude-opus-4-1", 0.5, estimated)},
         ResolvedUsageCost{0.5, estimated}},
    };
    for (const ResolveCase& c : cases) {
        const auto resolved = ResolvedUsageCost::resolve(c.summaries);
        ASSERT_EQ(resolved.has_value(), c.expected.has_value()) << c.what;
        if (!resolved) continue;
        // EXPECT_NEAR with 1e-12 absorbs rounding from summing per-token products.
        EXPECT_NEAR(resolved->amountUSD, c.expected->amountUSD, 1e-12) << c.what;
        EXPECT_EQ(resolved->source, c.expected->source) << c.what;
    }
}

}  // namespace
}  // namespace tallio
