#include "providers/ZaiQuotaResponse.h"

#include "providers/ProviderTextValues.h"

#include <string_view>

namespace tallio {

namespace {

constexpr std::string_view kTokensLimit = "TOKENS_LIMIT";

}  // namespace

using Quota = ZaiQuotaResponse;
using Subscriptions = ZaiSubscriptionResponse;

Quota::Limit Quota::Limit::decode(const JsonDecoder& d) { return decodeFields<Limit>(d); }
Quota::Payload Quota::Payload::decode(const JsonDecoder& d) { return decodeFields<Payload>(d); }
Quota Quota::decode(const JsonDecoder& d) { return decodeFields<Quota>(d); }
Subscriptions::Subscription Subscriptions::Subscription::decode(const JsonDecoder& d) {
    return decodeFields<Subscription>(d);
}
Subscriptions Subscriptions::decode(const JsonDecoder& d) { return decodeFields<Subscriptions>(d); }

std::string ZaiQuotaResponse::Limit::title() const {
    if (unit && number && *unit == 6) return *number == 7 ? "Weekly" : std::to_string(*number) + "-day window";
    if (unit && number && *unit == 3) return std::to_string(*number) + "-hour session";
    if (unit == 5) return "Monthly web search";
    if (type == "TIME_LIMIT") return "Time window";
    return "Quota window";
}

UsageLimit ZaiQuotaResponse::Limit::usageLimit(int64_t index) const {
    UsageLimit limit;
    limit.id = "zai-" + std::to_string(unit.value_or(index)) + "-" + std::to_string(number.value_or(0));
    limit.title = title();
    if (percentage) {
        limit.usedFraction = clampedFraction(*percentage / 100);
    } else if (currentValue && usage && *usage > 0) {
        limit.usedFraction = clampedFraction(*currentValue / *usage);
    }
    if (nextResetTime) limit.resetDate = Date::fromUnixSeconds(*nextResetTime / 1000);
    if (type == kTokensLimit) {
        // A count beyond whole 64-bit numbers has no true figure to show: only that count is
        // left absent, and the window keeps its share and the other count.
        if (currentValue) limit.usedTokens = truncatedWholeNumber(*currentValue);
        if (usage) limit.totalTokens = truncatedWholeNumber(*usage);
        limit.valueUnit = UsageLimit::ValueUnit::tokens;
    }
    return limit;
}

std::vector<UsageLimit> ZaiQuotaResponse::usageLimits() const {
    std::vector<UsageLimit> result;
    const std::vector<Limit>& entries = data.limits;
    for (size_t index = 0; index < entries.size(); ++index) {
        result.push_back(entries[index].usageLimit(int64_t(index)));
    }
    return result;
}

std::optional<std::string> ZaiSubscriptionResponse::planName() const {
    if (!data) return std::nullopt;
    for (const Subscription& subscription : *data) {
        if (subscription.productName) return subscription.productName;
    }
    return std::nullopt;
}

}  // namespace tallio
