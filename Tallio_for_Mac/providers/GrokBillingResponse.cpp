#include "providers/GrokBillingResponse.h"

#include "providers/ProviderTextValues.h"

namespace tallio {

GrokBillingResponse::Config GrokBillingResponse::Config::decode(const JsonDecoder& d) {
    return decodeFields<Config>(d);
}
GrokBillingResponse GrokBillingResponse::decode(const JsonDecoder& d) { return decodeFields<GrokBillingResponse>(d); }
GrokSettingsResponse GrokSettingsResponse::decode(const JsonDecoder& d) {
    return decodeFields<GrokSettingsResponse>(d);
}

std::vector<UsageLimit> GrokBillingResponse::usageLimits() const {
    std::vector<UsageLimit> result;
    // A figure beyond whole 64-bit numbers has no true amount to show: its limit is left out.
    if (config.used) {
        const std::optional<int64_t> used = truncatedWholeNumber(*config.used);
        const std::optional<int64_t> total =
            config.monthlyLimit ? truncatedWholeNumber(*config.monthlyLimit) : std::optional<int64_t>();
        if (used && (total || !config.monthlyLimit)) {
            const bool hasLimit = config.monthlyLimit && *config.monthlyLimit > 0;
            result.push_back(
                UsageLimit{.id = "grok-monthly",
                           .title = "Billing period",
                           .usedFraction = hasLimit ? clampedFraction(*config.used / *config.monthlyLimit) : 0,
                           .usedTokens = used,
                           .totalTokens = total,
                           .valueUnit = UsageLimit::ValueUnit::credits});
        }
    }
    if (config.onDemandCap && *config.onDemandCap > 0) {
        if (const std::optional<int64_t> cap = truncatedWholeNumber(*config.onDemandCap)) {
            result.push_back(UsageLimit{.id = "grok-on-demand",
                                        .title = "On-demand cap",
                                        .usedFraction = 0,
                                        .usedTokens = cap,
                                        .valueUnit = UsageLimit::ValueUnit::credits});
        }
    }
    return result;
}

}  // namespace tallio
