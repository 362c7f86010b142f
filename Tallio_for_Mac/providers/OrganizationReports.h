#pragma once

// What the organization (admin-key) reports of OpenAI, Anthropic and Cursor share: the three
// token limits of an admin account, the account itself, token sums that refuse to overflow,
// the map of official daily costs, the start of the report window, and report URLs with their
// query items.

#include "model/Calendar.h"
#include "model/DailyUsageSummary.h"
#include "model/Date.h"
#include "model/UsageAccount.h"
#include "model/UsageLimit.h"
#include "model/UsageProviderKind.h"

#include <QUrl>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallio {

// The detail of the decodingFailed that a report's token counts raise when they add up beyond
// the signed 64-bit range: no true figure could be shown for them.
inline constexpr std::string_view kTokenCountsOverflow = "The reported token counts add up beyond the 64-bit range.";

// a + b; throws UsageProviderError::decodingFailed(kTokenCountsOverflow) when the sum leaves
// the signed 64-bit range.
int64_t addTokenCounts(int64_t a, int64_t b);

// The three limits every admin-key account carries, in this order: "24h" ("Last 24 hours",
// the total), "input" ("Input tokens") and "output" ("Output tokens"), each counted in
// tokens, with no share used, no reset, no total and no kind.
std::vector<UsageLimit> adminTokenLimits(int64_t total, int64_t input, int64_t output);

// The token figures of an admin-key account; `input` includes `cached`.
struct AdminTokenTotals final {
    int64_t input = 0;
    int64_t cached = 0;
    int64_t output = 0;
    std::optional<int64_t> requests{};
};

// The account snapshot of an admin key: the kind's fixed identifier, plan "Admin API", the
// admin token limits of input + output, a burn rate of that total / 24, updated now. Throws
// decodingFailed when input + output overflows.
UsageAccount adminUsageAccount(UsageProviderKind provider, std::string displayName, std::string email,
                               const AdminTokenTotals& totals);

// A report's official cost per day, keyed by the whole seconds since 1970 at which the day's
// bucket starts. A report holds one bucket per day; should a day come twice, its amounts are
// added. A day whose amounts add up to no finite number has no cost.
class DailyCostMap final {
public:
    void add(int64_t startSeconds, double amountUSD);
    std::optional<double> cost(int64_t startSeconds) const;

private:
    std::map<int64_t, double> amounts_;
};

// The top model and the tokens per model of one report day, from its results in report order.
class ModelTally final {
public:
    // `ranked`: the tokens by which the result competes for top model (the first of the most
    // wins); `tokens`: what it adds to its model's entry. A result without a model can be top
    // model (the day then has none) but adds to no entry.
    void add(const std::optional<std::string>& model, int64_t ranked, int64_t tokens);

    // Sets `topModel` and `modelTokens` (none when no result named a model).
    void fill(DailyUsageSummary& summary) const;

private:
    bool counted_ = false;
    int64_t topRanked_ = 0;
    std::optional<std::string> topModel_{};
    std::map<std::string, int64_t> modelTokens_{};
};

// The day's cost from the report's cost map, with the source `official`; neither when the map
// has no cost for the bucket's start second (also when there was no cost report).
void setOfficialCost(DailyUsageSummary& summary, const DailyCostMap& costs, std::optional<int64_t> startSecond);

// One summary per bucket that yields one, in report order.
template <typename Bucket>
std::vector<DailyUsageSummary> reportDailySummaries(const std::vector<Bucket>& buckets, const DailyCostMap& costs,
                                                    const Calendar& calendar) {
    std::vector<DailyUsageSummary> summaries;
    summaries.reserve(buckets.size());
    for (const Bucket& bucket : buckets) {
        if (auto summary = bucket.dailySummary(costs, calendar)) summaries.push_back(std::move(*summary));
    }
    return summaries;
}

// Where an organization report's window begins: 30 calendar days before `now` in `calendar`,
// or 30 × 86400 seconds before it when the calendar cannot count the days.
Date reportWindowStart(Date now, const Calendar& calendar);

// `path` on `origin` with the query items in the order given, each name and value
// percent-encoded wherever a query does not allow a character as it is (so "group_by[]"
// travels as "group_by%5B%5D").
QUrl reportURL(const QUrl& origin, std::string_view path,
               const std::vector<std::pair<std::string, std::string>>& queryItems);

}  // namespace tallio
