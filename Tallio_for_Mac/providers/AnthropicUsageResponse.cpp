#include "providers/AnthropicUsageResponse.h"

#include "providers/ProviderTextValues.h"

namespace tallio {

using Usage = AnthropicUsageResponse;
using Cost = AnthropicCostResponse;

Cost::Bucket::Result Cost::Bucket::Result::decode(const JsonDecoder& d) { return decodeFields<Result>(d); }
Cost::Bucket Cost::Bucket::decode(const JsonDecoder& d) { return decodeFields<Bucket>(d); }
Cost Cost::decode(const JsonDecoder& d) { return decodeFields<Cost>(d); }
Usage::Result::CacheCreation Usage::Result::CacheCreation::decode(const JsonDecoder& d) {
    return decodeFields<CacheCreation>(d);
}
Usage::Result Usage::Result::decode(const JsonDecoder& d) { return decodeFields<Result>(d); }
Usage::Bucket Usage::Bucket::decode(const JsonDecoder& d) { return decodeFields<Bucket>(d); }
Usage Usage::decode(const JsonDecoder& d) { return decodeFields<Usage>(d); }

namespace {

// The whole second a bucket's start names; none when the text does not read.
std::optional<int64_t> startSecond(const std::string& startingAt) {
    const std::optional<Date> start = dateFromWholeSecondInternetDateTime(startingAt);
    return start ? truncatedWholeNumber(start->unixSeconds()) : std::nullopt;
}

}  // namespace

DailyCostMap AnthropicCostResponse::costMap() const {
    DailyCostMap costs;
    for (const Bucket& bucket : data) {
        const std::optional<int64_t> key = startSecond(bucket.startingAt);
        if (!key) continue;
        double cents = 0;
        for (const Bucket::Result& result : bucket.results) cents += numberFromProviderText(result.amount).value_or(0);
        costs.add(*key, cents / 100);
    }
    return costs;
}

int64_t AnthropicUsageResponse::Result::cachedInputTokens() const {
    const int64_t writes = addTokenCounts(cacheCreation.ephemeral1hInputTokens.value_or(0),
                                          cacheCreation.ephemeral5mInputTokens.value_or(0));
    return addTokenCounts(cacheReadInputTokens, writes);
}

AdminTokenTotals AnthropicUsageResponse::Bucket::totals() const {
    AdminTokenTotals totals;
    int64_t uncached = 0;
    for (const Result& result : results) {
        uncached = addTokenCounts(uncached, result.uncachedInputTokens);
        totals.cached = addTokenCounts(totals.cached, result.cachedInputTokens());
        totals.output = addTokenCounts(totals.output, result.outputTokens);
    }
    totals.input = addTokenCounts(uncached, totals.cached);
    return totals;
}

std::optional<DailyUsageSummary> AnthropicUsageResponse::Bucket::dailySummary(const DailyCostMap& costs,
                                                                              const Calendar& calendar) const {
    const std::optional<Date> start = dateFromWholeSecondInternetDateTime(startingAt);
    if (!start) return std::nullopt;
    const AdminTokenTotals sums = totals();

    // Cache writes do not rank a result for top model, but count in its model's tokens.
    ModelTally models;
    for (const Result& result : results) {
        const int64_t ranked = addTokenCounts(addTokenCounts(result.uncachedInputTokens, result.cacheReadInputTokens),
                                              result.outputTokens);
        const int64_t all =
            addTokenCounts(addTokenCounts(result.uncachedInputTokens, result.cachedInputTokens()), result.outputTokens);
        models.add(result.model, ranked, all);
    }

    DailyUsageSummary summary;
    summary.provider = UsageProviderKind::anthropic;
    summary.day = reportDay(*start, calendar);
    summary.inputTokens = sums.input;
    summary.cachedInputTokens = sums.cached;
    summary.outputTokens = sums.output;
    setOfficialCost(summary, costs, truncatedWholeNumber(start->unixSeconds()));
    models.fill(summary);
    return summary;
}

std::vector<DailyUsageSummary> AnthropicUsageResponse::dailyUsage(const std::optional<AnthropicCostResponse>& costs,
                                                                  const Calendar& calendar) const {
    return reportDailySummaries(data, costs ? costs->costMap() : DailyCostMap{}, calendar);
}

}  // namespace tallio
