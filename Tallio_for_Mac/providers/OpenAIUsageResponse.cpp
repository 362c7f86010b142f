#include "providers/OpenAIUsageResponse.h"

#include "providers/ProviderTextValues.h"

namespace tallio {

using Usage = OpenAIUsageResponse;
using Cost = OpenAICostResponse;

Cost::Bucket::Result::Amount Cost::Bucket::Result::Amount::decode(const JsonDecoder& d) {
    return decodeFields<Amount>(d);
}
Cost::Bucket::Result Cost::Bucket::Result::decode(const JsonDecoder& d) { return decodeFields<Result>(d); }
Cost::Bucket Cost::Bucket::decode(const JsonDecoder& d) { return decodeFields<Bucket>(d); }
Cost Cost::decode(const JsonDecoder& d) { return decodeFields<Cost>(d); }
Usage::Result Usage::Result::decode(const JsonDecoder& d) { return decodeFields<Result>(d); }
Usage::Bucket Usage::Bucket::decode(const JsonDecoder& d) { return decodeFields<Bucket>(d); }
Usage Usage::decode(const JsonDecoder& d) { return decodeFields<Usage>(d); }

DailyCostMap OpenAICostResponse::costMap() const {
    DailyCostMap costs;
    for (const Bucket& bucket : data) {
        const std::optional<int64_t> key = truncatedWholeNumber(bucket.startTime);
        if (!key) continue;
        double amount = 0;
        for (const Bucket::Result& result : bucket.results) amount += result.amount.value;
        costs.add(*key, amount);
    }
    return costs;
}

AdminTokenTotals OpenAIUsageResponse::Bucket::totals() const {
    AdminTokenTotals totals{.requests = 0};
    for (const Result& result : results) {
        totals.input = addTokenCounts(totals.input, result.inputTokens);
        totals.cached = addTokenCounts(totals.cached, result.inputCachedTokens);
        totals.output = addTokenCounts(totals.output, result.outputTokens);
        totals.requests = addTokenCounts(*totals.requests, result.numModelRequests);
    }
    return totals;
}

std::optional<DailyUsageSummary> OpenAIUsageResponse::Bucket::dailySummary(const DailyCostMap& costs,
                                                                           const Calendar& calendar) const {
    const std::optional<int64_t> startSecond = truncatedWholeNumber(startTime);
    if (!startSecond) return std::nullopt;
    const AdminTokenTotals sums = totals();

    ModelTally models;
    for (const Result& result : results) {
        const int64_t tokens = addTokenCounts(result.inputTokens, result.outputTokens);
        models.add(result.model, tokens, tokens);
    }

    DailyUsageSummary summary;
    summary.provider = UsageProviderKind::openAI;
    summary.day = reportDay(Date::fromUnixSeconds(startTime), calendar);
    summary.inputTokens = sums.input;
    summary.cachedInputTokens = sums.cached;
    summary.outputTokens = sums.output;
    summary.requestCount = sums.requests;
    setOfficialCost(summary, costs, startSecond);
    models.fill(summary);
    return summary;
}

std::vector<DailyUsageSummary> OpenAIUsageResponse::dailyUsage(const std::optional<OpenAICostResponse>& costs,
                                                               const Calendar& calendar) const {
    return reportDailySummaries(data, costs ? costs->costMap() : DailyCostMap{}, calendar);
}

}  // namespace tallio
