#include "providers/CopilotUserResponse.h"

#include "providers/ProviderTextValues.h"

#include <QString>

#include <algorithm>
#include <utility>

namespace tallio {

using User = CopilotUserResponse;

User::QuotaSnapshot User::QuotaSnapshot::decode(const JsonDecoder& d) { return decodeFields<QuotaSnapshot>(d); }
User User::decode(const JsonDecoder& d) { return decodeFields<User>(d); }

namespace {

size_t snapshotRank(std::string_view key) {
    const auto& order = CopilotUserResponse::snapshotOrder;
    return size_t(std::find(order.begin(), order.end(), key) - order.begin());
}

std::string snapshotTitle(const std::string& key) {
    if (key == "premium_interactions") return "Premium requests";
    if (key == "chat") return "Chat";
    if (key == "completions") return "Completions";
    return capitalizedCode(key);
}

}  // namespace

std::optional<UsageLimit> User::QuotaSnapshot::usageLimit(const std::string& key, std::optional<Date> resetDate) const {
    if (unlimited == true || !percent_remaining) return std::nullopt;
    UsageLimit limit;
    limit.id = key;
    limit.title = snapshotTitle(key);
    limit.usedFraction = clampedFraction(1 - *percent_remaining / 100);
    limit.resetDate = resetDate;
    if (entitlement && remaining) {
        // A difference beyond whole 64-bit numbers has no true count to show.
        limit.usedTokens = roundedWholeNumber(double(*entitlement) - *remaining);
        if (!limit.usedTokens) return std::nullopt;
    }
    limit.totalTokens = entitlement;
    limit.valueUnit = UsageLimit::ValueUnit::credits;
    return limit;
}

std::string User::planName() const {
    if (!copilot_plan) return "Copilot";
    const std::string plan = QString::fromStdString(*copilot_plan).toLower().toStdString();
    if (plan == "free") return "Copilot Free";
    if (plan == "individual" || plan == "copilot_individual") return "Copilot Pro";
    if (plan == "individual_pro_plus" || plan == "copilot_pro_plus") return "Copilot Pro+";
    if (plan == "business" || plan == "copilot_business") return "Copilot Business";
    if (plan == "enterprise" || plan == "copilot_enterprise") return "Copilot Enterprise";
    return capitalizedCode(plan);
}

std::optional<Date> User::resetDate() const {
    return quota_reset_date ? dateFromCalendarDay(*quota_reset_date) : std::nullopt;
}

std::vector<UsageLimit> User::usageLimits() const {
    std::vector<UsageLimit> result;
    if (!quota_snapshots) return result;
    std::vector<const std::pair<const std::string, QuotaSnapshot>*> ordered;
    for (const auto& entry : *quota_snapshots) ordered.push_back(&entry);
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
        const size_t rankA = snapshotRank(a->first);
        const size_t rankB = snapshotRank(b->first);
        if (rankA != rankB) return rankA < rankB;
        return precedesInTextOrder(a->first, b->first);
    });
    const std::optional<Date> reset = resetDate();
    for (const auto* entry : ordered) {
        if (auto limit = entry->second.usageLimit(entry->first, reset)) result.push_back(std::move(*limit));
    }
    return result;
}

}  // namespace tallio
