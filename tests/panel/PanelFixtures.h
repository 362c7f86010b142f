#pragma once

// Realistic accounts and daily rows for the panel's view tests, screenshots and benchmark.

#include "model/Calendar.h"
#include "model/DailyUsageSummary.h"
#include "model/UsageAccount.h"

#include <string>
#include <vector>

namespace tallio::test {

inline UsageLimit panelLimit(std::string id, std::string title, double used, std::optional<UsageLimit::Kind> kind,
                             std::optional<double> resetIn = {}, Date now = {}) {
    UsageLimit limit;
    limit.id = std::move(id);
    limit.title = std::move(title);
    limit.usedFraction = used;
    limit.kind = kind;
    if (resetIn) limit.resetDate = now.addingSeconds(*resetIn);
    return limit;
}

inline UsageAccount panelAccount(UsageProviderKind provider, std::string plan, std::string email,
                                 std::vector<UsageLimit> limits, Date updatedAt) {
    UsageAccount account;
    account.provider = provider;
    account.plan = std::move(plan);
    account.email = std::move(email);
    account.limits = std::move(limits);
    account.updatedAt = updatedAt;
    return account;
}

// One row per provider and day for `days` days up to today.
inline std::vector<DailyUsageSummary> panelDailyRows(const std::vector<UsageProviderKind>& providers, int days,
                                                     Date now, const Calendar& calendar) {
    std::vector<DailyUsageSummary> rows;
    const Date today = calendar.startOfDay(now);
    for (int back = days - 1; back >= 0; --back) {
        const auto day = calendar.dateByAddingDays(-back, today);
        if (!day) continue;
        for (size_t p = 0; p < providers.size(); ++p) {
            DailyUsageSummary row;
            row.provider = providers[p];
            row.day = calendar.startOfDay(*day);
            row.inputTokens = 40'000 + (back * 7'919 + static_cast<int>(p) * 104'729) % 900'000;
            row.cachedInputTokens = row.inputTokens / 3;
            row.outputTokens = 5'000 + (back * 3'571) % 60'000;
            row.costUSD = static_cast<double>(row.inputTokens) * 2e-6;
            row.costSource = UsageCostSource::estimated;
            rows.push_back(row);
        }
    }
    return rows;
}

}  // namespace tallio::test
