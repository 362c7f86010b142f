#pragma once

// The two documents of the OpenRouter API: the API key in use (label, usage, spending cap,
// tier) and the account's prepaid credits. Amounts are US dollars.

#include "model/RecordFields.h"
#include "model/UsageLimit.h"
#include "providers/ProviderDocument.h"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tallio {

struct OpenRouterKeyResponse final {
    struct Payload final {
        std::optional<std::string> label{};
        std::optional<double> usage{};
        std::optional<double> limit{};  // the key's spending cap; none means no cap
        std::optional<double> limit_remaining{};
        std::optional<bool> is_free_tier{};

        static Payload decode(const JsonDecoder& decoder);
        static constexpr auto fields() {
            return std::tuple{field("label", &Payload::label), field("usage", &Payload::usage),
                              field("limit", &Payload::limit), field("limit_remaining", &Payload::limit_remaining),
                              field("is_free_tier", &Payload::is_free_tier)};
        }
    };

    Payload data;  // required

    static OpenRouterKeyResponse decode(const JsonDecoder& decoder);
    static constexpr auto fields() { return std::tuple{field("data", &OpenRouterKeyResponse::data)}; }
};

struct OpenRouterCreditsResponse final {
    struct Payload final {
        std::optional<double> total_credits{};
        std::optional<double> total_usage{};

        static Payload decode(const JsonDecoder& decoder);
        static constexpr auto fields() {
            return std::tuple{field("total_credits", &Payload::total_credits),
                              field("total_usage", &Payload::total_usage)};
        }
    };

    Payload data;  // required

    static OpenRouterCreditsResponse decode(const JsonDecoder& decoder);
    static constexpr auto fields() { return std::tuple{field("data", &OpenRouterCreditsResponse::data)}; }
};

// The OpenRouter account's limits, in whole cents: "key-limit" when the key has a cap above 0,
// "credits" when prepaid credits above 0 are known, and "usage" (the key's spending without a
// total) when neither was made. A limit whose cents do not fit whole 64-bit numbers is not
// made; so when even the key's usage does not fit, the list is empty.
std::vector<UsageLimit> openRouterLimits(const OpenRouterKeyResponse::Payload& key,
                                         const std::optional<OpenRouterCreditsResponse>& credits);

}  // namespace tallio
