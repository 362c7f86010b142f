#pragma once

// The two documents of the Z.ai coding plan: the quota limits (one entry per quota window)
// and the subscription list, which names the plan's product.

#include "model/RecordFields.h"
#include "model/UsageLimit.h"
#include "providers/ProviderDocument.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tallio {

struct ZaiQuotaResponse final {
    // One quota window; every member may be missing or null.
    struct Limit final {
        std::optional<std::string> type{};      // "TOKENS_LIMIT", "TIME_LIMIT", ...
        std::optional<double> usage{};          // the quota's total
        std::optional<double> currentValue{};   // the amount used
        std::optional<double> remaining{};      // read, not used
        std::optional<double> percentage{};     // used, in percent
        std::optional<double> nextResetTime{};  // milliseconds since 1970
        std::optional<int64_t> unit{};          // 3 hours, 6 days, 5 the monthly web-search quota
        std::optional<int64_t> number{};        // the window's length in `unit`

        // "5-hour session", "1-day window", "Weekly", "Monthly web search", "Time window" or
        // "Quota window".
        std::string title() const;
        // The limit of the entry at `index` in the list; a token count that does not fit a
        // whole 64-bit number is left absent.
        UsageLimit usageLimit(int64_t index) const;

        static Limit decode(const JsonDecoder& decoder);
        static constexpr auto fields() {
            return std::tuple{field("type", &Limit::type),
                              field("usage", &Limit::usage),
                              field("currentValue", &Limit::currentValue),
                              field("remaining", &Limit::remaining),
                              field("percentage", &Limit::percentage),
                              field("nextResetTime", &Limit::nextResetTime),
                              field("unit", &Limit::unit),
                              field("number", &Limit::number)};
        }
    };

    struct Payload final {
        std::vector<Limit> limits;  // required, may be empty
        static Payload decode(const JsonDecoder& decoder);
        static constexpr auto fields() { return std::tuple{field("limits", &Payload::limits)}; }
    };

    Payload data;  // required

    // One limit per entry, in the document's order.
    std::vector<UsageLimit> usageLimits() const;

    static ZaiQuotaResponse decode(const JsonDecoder& decoder);
    static constexpr auto fields() { return std::tuple{field("data", &ZaiQuotaResponse::data)}; }
};

struct ZaiSubscriptionResponse final {
    struct Subscription final {
        std::optional<std::string> productName{};
        static Subscription decode(const JsonDecoder& decoder);
        static constexpr auto fields() { return std::tuple{field("productName", &Subscription::productName)}; }
    };

    std::optional<std::vector<Subscription>> data{};

    // The product name of the first subscription that has one (an empty one counts).
    std::optional<std::string> planName() const;

    static ZaiSubscriptionResponse decode(const JsonDecoder& decoder);
    static constexpr auto fields() { return std::tuple{field("data", &ZaiSubscriptionResponse::data)}; }
};

}  // namespace tallio
