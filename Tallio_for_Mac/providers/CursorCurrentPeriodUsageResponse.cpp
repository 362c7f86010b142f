#include "providers/CursorCurrentPeriodUsageResponse.h"

#include "providers/ProviderTextValues.h"
#include "providers/UsageProviderError.h"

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

bool Response::PlanUsage::hasFigure() const {
    return totalPercentUsed || autoPercentUsed || apiPercentUsed || includedSpend || limit;
}

std::vector<UsageLimit> CursorCurrentPeriodUsageResponse::usageLimits() const {
    // An answer without a single figure would show the whole allowance as left.
    if (!planUsage || !planUsage->hasFigure()) {
        throw UsageProviderError::decodingFailed("No Cursor usage figures were returned.");
    }
    const std::optional<Date> reset = billingCycleEndDate();
    std::vector<UsageLimit> limits;
    const PlanUsage& usage = *planUsage;
    // The included share is known from the percentage, or from a spend over a positive limit;
    // without either the row is left out rather than shown as nothing used.
    std::optional<double> included;
    if (usage.totalPercentUsed) {
        included = *usage.totalPercentUsed / 100;
    } else if (usage.includedSpend && usage.limit && *usage.limit > 0) {
        included = *usage.includedSpend / *usage.limit;
    }
    if (included) {
        // The figures themselves are finite (the decoder refuses others), but a huge spend over a
        // tiny limit is a share no number holds.
        if (!std::isfinite(*included)) {
            throw UsageProviderError::decodingFailed("The Cursor included usage is not a finite share.");
        }
        // An amount beyond whole cents has no true figure to show: it is left absent, and the
        // limit keeps its share and the other amount.
        limits.push_back(
            UsageLimit{.id = "plan",
                       .title = "Included usage",
                       .usedFraction = *included,
                       .resetDate = reset,
                       .usedTokens = usage.includedSpend ? roundedWholeNumber(*usage.includedSpend) : std::nullopt,
                       .totalTokens = usage.limit ? roundedWholeNumber(*usage.limit) : std::nullopt,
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
    // Amounts without a share of any limit would still read as an allowance left whole.
    if (limits.empty()) {
        throw UsageProviderError::decodingFailed("No Cursor usage share was returned.");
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
