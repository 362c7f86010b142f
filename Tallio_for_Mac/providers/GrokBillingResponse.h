#pragma once

// The two documents of the Grok command-line proxy: the billing figures (credits used in the
// billing period, the monthly limit, the on-demand cap) and the account settings, which name
// the subscription tier.

#include "model/RecordFields.h"
#include "model/UsageLimit.h"
#include "providers/ProviderDocument.h"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tallio {

struct GrokBillingResponse final {
    // All in credits; each may be missing or null.
    struct Config final {
        std::optional<double> used{};
        std::optional<double> monthlyLimit{};
        std::optional<double> onDemandCap{};

        static Config decode(const JsonDecoder& decoder);
        static constexpr auto fields() {
            return std::tuple{field("used", &Config::used), field("monthlyLimit", &Config::monthlyLimit),
                              field("onDemandCap", &Config::onDemandCap)};
        }
    };

    Config config;  // required

    // "grok-monthly" when `used` is present, then "grok-on-demand" when the cap is above 0;
    // figures are cut toward zero, and a figure that does not fit a whole 64-bit number is
    // left absent (its limit stays).
    std::vector<UsageLimit> usageLimits() const;

    static GrokBillingResponse decode(const JsonDecoder& decoder);
    static constexpr auto fields() { return std::tuple{field("config", &GrokBillingResponse::config)}; }
};

struct GrokSettingsResponse final {
    std::optional<std::string> subscriptionTierDisplay{};

    static GrokSettingsResponse decode(const JsonDecoder& decoder);
    static constexpr auto fields() {
        return std::tuple{field("subscription_tier_display", &GrokSettingsResponse::subscriptionTierDisplay)};
    }
};

}  // namespace tallio
