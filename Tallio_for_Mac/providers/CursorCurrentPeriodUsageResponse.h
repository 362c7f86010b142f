#pragma once

// The usage of the current billing period from Cursor's dashboard service, for a Cursor
// sign-in: the plan's name, its limits and when the period ends.

#include "model/Date.h"
#include "model/RecordFields.h"
#include "model/UsageLimit.h"
#include "providers/ProviderDocument.h"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tallio {

// Every key is optional; a key of another JSON type fails the whole document.
struct CursorCurrentPeriodUsageResponse final {
    struct PlanUsage final {
        std::optional<double> totalPercentUsed{};  // 100 is all of the included usage
        std::optional<double> autoPercentUsed{};
        std::optional<double> apiPercentUsed{};
        std::optional<double> includedSpend{};  // US cents
        std::optional<double> limit{};          // US cents

        // Whether any of the five is present.
        bool hasFigure() const;

        static PlanUsage decode(const JsonDecoder& decoder);
        static constexpr auto fields() {
            return std::tuple{field("totalPercentUsed", &PlanUsage::totalPercentUsed),
                              field("autoPercentUsed", &PlanUsage::autoPercentUsed),
                              field("apiPercentUsed", &PlanUsage::apiPercentUsed),
                              field("includedSpend", &PlanUsage::includedSpend), field("limit", &PlanUsage::limit)};
        }
    };

    struct SpendLimitUsage final {
        std::optional<std::string> limitType{};

        static SpendLimitUsage decode(const JsonDecoder& decoder);
        static constexpr auto fields() { return std::tuple{field("limitType", &SpendLimitUsage::limitType)}; }
    };

    std::optional<std::string> billingCycleStart{};  // kept, not used
    std::optional<std::string> billingCycleEnd{};    // milliseconds since 1970 as text, or an internet date-time
    std::optional<std::string> membershipType{};
    std::optional<PlanUsage> planUsage{};
    std::optional<SpendLimitUsage> spendLimitUsage{};

    // "Pro" or "Team" by the spending limit's type ("user", "team", in any letter case), else
    // the membership type as words ("free_trial" gives "Free Trial"), else "Pro".
    std::string planName() const;

    // "plan" ("Included usage", in whole cents) when its share is known (the percentage, or a
    // spend over a positive limit), then "auto" and "api" when reported. Shares are not clamped.
    // Every limit resets at the end of the billing cycle. An included amount too large for whole
    // cents is left absent. A document without a single figure (no plan usage, or one whose
    // every figure is absent), one whose figures give no limit a share, both of which would read
    // as nothing used, and an included share that is no finite number throw
    // UsageProviderError::decodingFailed.
    std::vector<UsageLimit> usageLimits() const;

    // The end of the billing cycle: milliseconds since 1970 when the text is a number, else
    // an internet date-time with or without fractional seconds; none otherwise.
    std::optional<Date> billingCycleEndDate() const;

    static CursorCurrentPeriodUsageResponse decode(const JsonDecoder& decoder);
    static constexpr auto fields() {
        using R = CursorCurrentPeriodUsageResponse;
        return std::tuple{field("billingCycleStart", &R::billingCycleStart),
                          field("billingCycleEnd", &R::billingCycleEnd), field("membershipType", &R::membershipType),
                          field("planUsage", &R::planUsage), field("spendLimitUsage", &R::spendLimitUsage)};
    }
};

}  // namespace tallio
