#pragma once

#include "model/DailyUsageSummary.h"
#include "model/UUID.h"
#include "model/UsageAccount.h"
#include "model/UsageLimit.h"
#include "model/UsageProviderKind.h"

#include <string>
#include <vector>

namespace tallio {

// What every provider fetch returns. In memory only: no coded form, no equality. `account`
// and `dailyUsage` are set when the result is made; `quotaBackfill` may be replaced later.
// The companion state uses only `account`.
struct ProviderUsageResult final {
    UsageAccount account;                       // id = providerAccountID(provider), updatedAt = fetch time
    std::vector<DailyUsageSummary> dailyUsage;  // empty for providers that report only quotas
    std::vector<QuotaHistoryPoint> quotaBackfill;
};

// The fixed account identifier of a provider kind; both sign-in variants of a kind share it.
UUID providerAccountID(UsageProviderKind kind);

// The result of a provider that reports only quotas and balances: the account of `kind` with
// its fixed identifier, no burn rate, updated now and none of the optional figures; no daily
// usage and no quota samples.
ProviderUsageResult quotaAccountResult(UsageProviderKind kind, std::string displayName, std::string email,
                                       std::string plan, std::vector<UsageLimit> limits);

}  // namespace tallio
