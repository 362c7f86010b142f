#include "providers/CursorCurrentPeriodUsageResponse.h"

#include "providers/ProviderTextValues.h"

#include <QString>

#include <cmath>
#include <utility>

namespace tallio {

using Response = CursorCurrentPeriodUsageResponse;

Response::PlanUsage Response::PlanUsage::decode(const JsonDecoder& d) { return decodeFields<PlanUsage>(d); }
Response::SpendLimitUsage Response::SpendLimitUsage::decode(const JsonDecoder& d) {
    return decodeFields<SpendLimitUsage>(d);
}
Response Response::decode(const JsonDecoder& d) { return decodeFields<Response>(d); }

std::string CursorCurrentPeriodUsageResponse::planName() const {
    if (spendLimitUsage && spendLimitUsage->limitType) {
        const QString type = QString::fromStdString(*spendLimitUsage->limitType).toLower();
        if (type == QLatin1String("user")) return "Pro";
        if (type == QLatin1String("team")) return "Team";
    }
    if (membershipType) {
        const std::string membership = trimmingWhitespace(*membershipType);
        if (!membership.empty()) return capitalizedCode(membership);
    }
    return "Pro";
}

std::vector<UsageLimit> CursorCurrentPeriodUsageResponse::usageLimits() const {
    const std::optional<Date> reset = billingCycleEndDate();
    if (!planUsage) return {UsageLimit{.id = "plan", .title = "Billing cycle", .usedFraction = 0, .resetDate = reset}};

    std::vector<UsageLimit> limits;
    const PlanUsage& usage = *planUsage;
    double included = 0;
    if (usage.totalPercentUsed) {
        included = *usage.totalPercentUsed / 100;
    } else if (usage.includedSpend && usage.limit && *usage.limit > 0) {
        included = *usage.includedSpend / *usage.limit;
    }
    const std::optional<int64_t> spent = usage.includedSpend ? roundedWholeNumber(*usage.includedSpend) : std::nullopt;
    const std::optional<int64_t> total = usage.limit ? roundedWholeNumber(*usage.limit) : std::nullopt;
    // No true figure could be shown for amounts beyond whole cents or a share beyond any number.
    const bool amountsFit = spent.has_value() == usage.includedSpend.has_value() &&
                            total.has_value() == usage.limit.has_value() && std::isfinite(included);
    if (amountsFit) {
        limits.push_back(UsageLimit{.id = "plan",
                                    .title = "Included usage",
                                    .usedFraction = included,
                                    .resetDate = reset,
                                    .usedTokens = spent,
                                    .totalTokens = total,
                                    .valueUnit = UsageLimit::ValueUnit::currencyCents});
    }
    if (usage.autoPercentUsed) {
        limits.push_back(UsageLimit{
            .id = "auto", .title = "Auto models", .usedFraction = *usage.autoPercentUsed / 100, .resetDate = reset});
    }
    if (usage.apiPercentUsed) {
        limits.push_back(UsageLimit{
            .id = "api", .title = "API models", .usedFraction = *usage.apiPercentUsed / 100, .resetDate = reset});
    }
    return limits;
}

std::optional<Date> CursorCurrentPeriodUsageResponse::billingCycleEndDate() const {
    if (!billingCycleEnd) return std::nullopt;
    if (const std::optional<double> milliseconds = numberFromProviderText(*billingCycleEnd)) {
        return Date::fromUnixSeconds(*milliseconds / 1000);
    }
    return dateFromInternetDateTime(*billingCycleEnd);
}

}  // namespace tallio
