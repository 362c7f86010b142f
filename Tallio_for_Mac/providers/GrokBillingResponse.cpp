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
    // A figure beyond whole 64-bit numbers has no true amount to show: that amount is left
    // absent, and its limit keeps the rest.
    if (config.used) {
        const bool hasLimit = config.monthlyLimit && *config.monthlyLimit > 0;
        result.push_back(
            UsageLimit{.id = "grok-monthly",
                       .title = "Billing period",
                       .usedFraction = hasLimit ? clampedFraction(*config.used / *config.monthlyLimit) : 0,
                       .usedTokens = truncatedWholeNumber(*config.used),
                       .totalTokens = config.monthlyLimit ? truncatedWholeNumber(*config.monthlyLimit) : std::nullopt,
                       .valueUnit = UsageLimit::ValueUnit::credits});
    }
    if (config.onDemandCap && *config.onDemandCap > 0) {
        result.push_back(UsageLimit{.id = "grok-on-demand",
                                    .title = "On-demand cap",
                                    .usedFraction = 0,
                                    .usedTokens = truncatedWholeNumber(*config.onDemandCap),
                                    .valueUnit = UsageLimit::ValueUnit::credits});
    }
    return result;
}

}  // namespace tallio
