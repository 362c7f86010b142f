#pragma once

// The Copilot record of a GitHub user: the plan, the day the quotas reset and one snapshot
// per quota (premium requests, chat, completions and any others).

#include "model/Date.h"
#include "model/RecordFields.h"
#include "model/UsageLimit.h"
#include "providers/ProviderDocument.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tallio {

struct CopilotUserResponse final {
    struct QuotaSnapshot final {
        std::optional<int64_t> entitlement{};  // a whole number: a fraction fails the document
        std::optional<double> remaining{};
        std::optional<double> percent_remaining{};  // 100 is all left
        std::optional<bool> unlimited{};
        std::optional<bool> overage_permitted{};  // read, not used

        // None when unlimited, without a percentage, or when its used count does not fit a
        // whole 64-bit number.
        std::optional<UsageLimit> usageLimit(const std::string& key, std::optional<Date> resetDate) const;

        static QuotaSnapshot decode(const JsonDecoder& decoder);
        static constexpr auto fields() {
            return std::tuple{field("entitlement", &QuotaSnapshot::entitlement),
                              field("remaining", &QuotaSnapshot::remaining),
                              field("percent_remaining", &QuotaSnapshot::percent_remaining),
                              field("unlimited", &QuotaSnapshot::unlimited),
                              field("overage_permitted", &QuotaSnapshot::overage_permitted)};
        }
    };

    // The keys shown first, in this order; every other key follows in text order.
    static constexpr std::array<std::string_view, 3> snapshotOrder{"premium_interactions", "chat", "completions"};

    std::optional<std::string> copilot_plan{};
    std::optional<std::string> assigned_date{};
    std::optional<std::string> quota_reset_date{};  // "yyyy-MM-dd"
    std::optional<std::map<std::string, QuotaSnapshot>> quota_snapshots{};

    // "Copilot Free", "Copilot Pro", ... by the plan code; "Copilot" without one.
    std::string planName() const;
    // Midnight UTC at the start of `quota_reset_date`; none when absent or not exactly a day.
    std::optional<Date> resetDate() const;
    // One limit per usable snapshot, in display order; may be empty.
    std::vector<UsageLimit> usageLimits() const;

    static CopilotUserResponse decode(const JsonDecoder& decoder);
    static constexpr auto fields() {
        return std::tuple{field("copilot_plan", &CopilotUserResponse::copilot_plan),
                          field("assigned_date", &CopilotUserResponse::assigned_date),
                          field("quota_reset_date", &CopilotUserResponse::quota_reset_date),
                          field("quota_snapshots", &CopilotUserResponse::quota_snapshots)};
    }
};

}  // namespace tallio
