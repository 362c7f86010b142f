#pragma once

// The two documents that the Codex fetch requests beside the usage document: the account's
// rate-limit reset grants and the plan-limit history of the last seven days. Both are
// optional to the fetch, but each is read strictly: a malformed member fails the document.

#include "model/Coding.h"
#include "model/Date.h"
#include "model/UsageAccount.h"
#include "model/UsageLimit.h"
#include "providers/CodexUsageResponse.h"
#include "providers/ProviderDocument.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tallio {

struct CodexResetCreditsResponse final {
    struct Credit final {
        std::string id;
        std::optional<std::string> status;
        std::optional<std::string> title;
        std::optional<std::string> description;
        std::optional<std::string> grantedAt;  // internet date-time texts
        std::optional<std::string> expiresAt;
        static Credit decode(const JsonDecoder& decoder);
    };

    std::vector<Credit> credits;  // missing or null: empty

    static CodexResetCreditsResponse decode(const JsonDecoder& decoder);

    // The grants whose status is absent or "available", in document order; `usableNow` is
    // given to every one of them.
    std::vector<UsageResetCredit> resetCredits(std::optional<bool> usableNow) const;
};

struct CodexPlanHistoryResponse final {
    struct Breakdown final {
        struct Row final {
            std::string key;
            double basisPoints = 0;
            static Row decode(const JsonDecoder& decoder);
        };
        std::string dimension;
        std::vector<Row> rows;
        static Breakdown decode(const JsonDecoder& decoder);
    };

    struct Period final {
        std::string startsAt;  // internet date-time texts
        std::string endsAt;
        std::optional<int64_t> windowMinutes;
        double usedBasisPoints = 0;  // 10000 = the whole limit
        std::optional<std::vector<Breakdown>> breakdowns;
        static Period decode(const JsonDecoder& decoder);
    };

    std::vector<Period> periods;

    static CodexPlanHistoryResponse decode(const JsonDecoder& decoder);

    // This week's use per model, from the first period that runs at `now`: rows with basis
    // points above 0, largest first (equal ones in document order), titled by their model's
    // display name. None without such a period, "model" split or row.
    std::optional<std::vector<UsageShare>> weeklyShares(Date now) const;

    // One sample per period that ended at or before `now` and whose window length is in
    // `windows` (see CodexUsageResponse::windowLimits), in document order.
    std::vector<QuotaHistoryPoint> quotaBackfill(const std::map<int64_t, CodexUsageResponse::WindowQuota>& windows,
                                                 Date now) const;
};

}  // namespace tallio
