#pragma once

// The Anthropic organization reports read with an admin key: the messages usage report and
// the cost report, both in daily buckets, and their join into one daily summary per usage
// bucket.

#include "model/Calendar.h"
#include "model/DailyUsageSummary.h"
#include "model/RecordFields.h"
#include "providers/OrganizationReports.h"
#include "providers/ProviderDocument.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tallio {

// The cost report ("/v1/organizations/cost_report").
struct AnthropicCostResponse final {
    struct Bucket final {
        struct Result final {
            std::string amount{};                   // a decimal number of US cents, as text
            std::optional<std::string> currency{};  // every amount is taken as US cents

            static Result decode(const JsonDecoder& decoder);
            static constexpr auto fields() {
                return std::tuple{field("amount", &Result::amount), field("currency", &Result::currency)};
            }
        };

        std::string startingAt{};  // an internet date-time in whole seconds with a zone
        std::vector<Result> results{};

        static Bucket decode(const JsonDecoder& decoder);
        static constexpr auto fields() {
            return std::tuple{field("starting_at", &Bucket::startingAt), field("results", &Bucket::results)};
        }
    };

    std::vector<Bucket> data{};

    // Each readable bucket's amounts in dollars (an amount text that is no finite number adds
    // 0), keyed by the whole second its start names; a bucket whose start does not read is left
    // out.
    DailyCostMap costMap() const;

    static AnthropicCostResponse decode(const JsonDecoder& decoder);
    static constexpr auto fields() { return std::tuple{field("data", &AnthropicCostResponse::data)}; }
};

// The messages usage report ("/v1/organizations/usage_report/messages"), grouped by model.
struct AnthropicUsageResponse final {
    struct Result final {
        struct CacheCreation final {
            std::optional<int64_t> ephemeral1hInputTokens{};  // absent counts as 0
            std::optional<int64_t> ephemeral5mInputTokens{};  // absent counts as 0

            static CacheCreation decode(const JsonDecoder& decoder);
            static constexpr auto fields() {
                return std::tuple{field("ephemeral_1h_input_tokens", &CacheCreation::ephemeral1hInputTokens),
                                  field("ephemeral_5m_input_tokens", &CacheCreation::ephemeral5mInputTokens)};
            }
        };

        int64_t uncachedInputTokens = 0;
        int64_t cacheReadInputTokens = 0;
        int64_t outputTokens = 0;
        CacheCreation cacheCreation{};
        std::optional<std::string> model{};

        // Cache reads and both kinds of cache writes.
        int64_t cachedInputTokens() const;

        static Result decode(const JsonDecoder& decoder);
        static constexpr auto fields() {
            return std::tuple{field("uncached_input_tokens", &Result::uncachedInputTokens),
                              field("cache_read_input_tokens", &Result::cacheReadInputTokens),
                              field("output_tokens", &Result::outputTokens),
                              field("cache_creation", &Result::cacheCreation), field("model", &Result::model)};
        }
    };

    struct Bucket final {
        std::string startingAt{};  // an internet date-time in whole seconds with a zone
        std::vector<Result> results{};

        // Over the results: input (uncached and cached), cached and output tokens.
        AdminTokenTotals totals() const;

        // The day's summary, with the cost of the same start second; none when the start does
        // not read. Throws decodingFailed when token counts overflow.
        std::optional<DailyUsageSummary> dailySummary(const DailyCostMap& costs, const Calendar& calendar) const;

        static Bucket decode(const JsonDecoder& decoder);
        static constexpr auto fields() {
            return std::tuple{field("starting_at", &Bucket::startingAt), field("results", &Bucket::results)};
        }
    };

    std::vector<Bucket> data{};

    // One summary per usage bucket whose start reads, in report order, each with its day's cost
    // when the cost report (none when it failed) has one. Throws decodingFailed when token
    // counts overflow.
    std::vector<DailyUsageSummary> dailyUsage(const std::optional<AnthropicCostResponse>& costs,
                                              const Calendar& calendar) const;

    static AnthropicUsageResponse decode(const JsonDecoder& decoder);
    static constexpr auto fields() { return std::tuple{field("data", &AnthropicUsageResponse::data)}; }
};

}  // namespace tallio
