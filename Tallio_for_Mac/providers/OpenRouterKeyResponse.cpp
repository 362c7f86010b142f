#include "providers/OpenRouterKeyResponse.h"

#include "providers/ProviderTextValues.h"

#include <utility>

namespace tallio {

using Key = OpenRouterKeyResponse;
using Credits = OpenRouterCreditsResponse;

Key::Payload Key::Payload::decode(const JsonDecoder& d) { return decodeFields<Payload>(d); }
Key Key::decode(const JsonDecoder& d) { return decodeFields<Key>(d); }
Credits::Payload Credits::Payload::decode(const JsonDecoder& d) { return decodeFields<Payload>(d); }
Credits Credits::decode(const JsonDecoder& d) { return decodeFields<Credits>(d); }

namespace {

// `used` of `total` dollars; none when either amount has no whole number of cents.
std::optional<UsageLimit> spendingLimit(std::string id, std::string title, double used, double total) {
    const std::optional<int64_t> usedCents = wholeCents(used);
    const std::optional<int64_t> totalCents = wholeCents(total);
    if (!usedCents || !totalCents) return std::nullopt;
    return UsageLimit{.id = std::move(id),
                      .title = std::move(title),
                      .usedFraction = clampedFraction(used / total),
                      .usedTokens = usedCents,
                      .totalTokens = totalCents,
                      .valueUnit = UsageLimit::ValueUnit::currencyCents};
}

}  // namespace

std::vector<UsageLimit> openRouterLimits(const OpenRouterKeyResponse::Payload& key,
                                         const std::optional<OpenRouterCreditsResponse>& credits) {
    std::vector<UsageLimit> result;
    if (key.limit && *key.limit > 0) {
        const double used = key.limit_remaining ? *key.limit - *key.limit_remaining : key.usage.value_or(0);
        if (auto limit = spendingLimit("key-limit", "Key spending cap", used, *key.limit)) {
            result.push_back(std::move(*limit));
        }
    }
    if (credits && credits->data.total_credits && *credits->data.total_credits > 0) {
        const OpenRouterCreditsResponse::Payload& payload = credits->data;
        if (auto limit =
                spendingLimit("credits", "Prepaid balance", payload.total_usage.value_or(0), *payload.total_credits)) {
            result.push_back(std::move(*limit));
        }
    }
    if (result.empty()) {
        if (const std::optional<int64_t> usedCents = wholeCents(key.usage.value_or(0))) {
            result.push_back(UsageLimit{.id = "usage",
                                        .title = "Key usage",
                                        .usedFraction = 0,
                                        .usedTokens = usedCents,
                                        .valueUnit = UsageLimit::ValueUnit::currencyCents});
        }
    }
    return result;
}

}  // namespace tallio
