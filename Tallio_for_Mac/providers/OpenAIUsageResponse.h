#pragma once

// The OpenAI organization reports read with an admin key: the completions usage report and the
// costs report, both in daily buckets, and their join into one daily summary per usage bucket.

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

// The costs report ("/v1/organization/costs").
struct OpenAICostResponse final {
    struct Bucket final {
        struct Result final {
            struct Amount final {
                double value = 0;        // US dollars
                std::string currency{};  // required, but every amount is taken as US dollars

                static Amount decode(const JsonDecoder& decoder);
                static constexpr auto fields() {
                    return std::tuple{field("value", &Amount::value), field("currency", &Amount::currency)};
                }
            };
            Amount amount{};

            static Result decode(const JsonDecoder& decoder);
            static constexpr auto fields() { return std::tuple{field("amount", &Result::amount)}; }
        };

        double startTime = 0;  // seconds since 1970
        std::vector<Result> results{};

        static Bucket decode(const JsonDecoder& decoder);
        static constexpr auto fields() {
            return std::tuple{field("start_time", &Bucket::startTime), field("results", &Bucket::results)};
        }
    };

    std::vector<Bucket> data{};

    // Each bucket's amounts added, keyed by its start cut to whole seconds; a bucket whose start
    // cannot be such a key is left out.
    DailyCostMap costMap() const;

    static OpenAICostResponse decode(const JsonDecoder& decoder);
    static constexpr auto fields() { return std::tuple{field("data", &OpenAICostResponse::data)}; }
};

// The completions usage report ("/v1/organization/usage/completions"), grouped by model.
struct OpenAIUsageResponse final {
    struct Result final {
        int64_t inputTokens = 0;
        int64_t outputTokens = 0;
        int64_t inputCachedTokens = 0;  // counted apart from inputTokens, not part of it
        int64_t numModelRequests = 0;
        std::optional<std::string> model{};

        static Result decode(const JsonDecoder& decoder);
        static constexpr auto fields() {
            return std::tuple{field("input_tokens", &Result::inputTokens),
                              field("output_tokens", &Result::outputTokens),
                              field("input_cached_tokens", &Result::inputCachedTokens),
                              field("num_model_requests", &Result::numModelRequests), field("model", &Result::model)};
        }
    };

    struct Bucket final {
        double startTime = 0;  // seconds since 1970
        std::vector<Result> results{};

        // The bucket's totals: input, cached, output and requests added over its results.
        AdminTokenTotals totals() const;

        // The day's summary; the cost is the map's entry for the start's whole second. None when
        // the start cannot be a whole-second key (not finite, or beyond 64 bits). Throws
        // decodingFailed when token counts overflow.
        std::optional<DailyUsageSummary> dailySummary(const DailyCostMap& costs, const Calendar& calendar) const;

        static Bucket decode(const JsonDecoder& decoder);
        static constexpr auto fields() {
            return std::tuple{field("start_time", &Bucket::startTime), field("results", &Bucket::results)};
        }
    };

    std::vector<Bucket> data{};

    // One summary per usage bucket, in report order, each with its day's cost when the cost
    // report (none when it failed) has one. Throws decodingFailed when token counts overflow.
    std::vector<DailyUsageSummary> dailyUsage(const std::optional<OpenAICostResponse>& costs,
                                              const Calendar& calendar) const;

    static OpenAIUsageResponse decode(const JsonDecoder& decoder);
    static constexpr auto fields() { return std::tuple{field("data", &OpenAIUsageResponse::data)}; }
};

}  // namespace tallio
