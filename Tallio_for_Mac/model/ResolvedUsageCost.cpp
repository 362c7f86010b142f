#include "model/ResolvedUsageCost.h"

#include "model/ModelPrices.h"

#include <algorithm>

namespace tallio {
namespace {

// A day has no count of cache writes, so the cache-write price is not used; the whole day
// is priced at its top model's prices.
double estimate(const DailyUsageSummary& summary, const ModelPriceRow& price) {
    const int64_t input = std::max<int64_t>(summary.inputTokens, 0);
    const int64_t cached = input == 0 ? 0 : std::clamp<int64_t>(summary.cachedInputTokens, 0, input);
    const int64_t output = std::max<int64_t>(summary.outputTokens, 0);
    return (static_cast<double>(input - cached) * price.input + static_cast<double>(cached) * price.cacheRead) +
           static_cast<double>(output) * price.output;
}

std::optional<ModelPriceRow> priceOfTopModel(const DailyUsageSummary& summary) {
    if (!summary.topModel) return std::nullopt;
    const std::string model = lowercasedModelName(*summary.topModel);
    switch (summary.provider) {
        case UsageProviderKind::openAI:
            return openAIModelPrice(model);
        case UsageProviderKind::anthropic:
            return claudeModelPrice(model);
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<ResolvedUsageCost> ResolvedUsageCost::resolve(std::span<const DailyUsageSummary> summaries) {
    std::optional<ResolvedUsageCost> total;
    const auto addPart = [&](double amount, UsageCostSource source) {
        if (!total) total = ResolvedUsageCost{0, UsageCostSource::official};
        total->amountUSD += amount;
        if (source == UsageCostSource::estimated) total->source = UsageCostSource::estimated;
    };
    for (const DailyUsageSummary& summary : summaries) {
        if (summary.costUSD) {
            addPart(*summary.costUSD, summary.costSource.value_or(UsageCostSource::official));
        } else if (const auto price = priceOfTopModel(summary)) {
            addPart(estimate(summary, *price), UsageCostSource::estimated);
        }
    }
    return total;
}

}  // namespace tallio
