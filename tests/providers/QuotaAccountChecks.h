#pragma once

// Checks shared by the tests of the providers that report only quotas and balances.

#include "model/ProviderCredential.h"
#include "model/UsageLimit.h"
#include "providers/ProviderUsageResult.h"

#include "ProviderTestSupport.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tallio {

// Lets GoogleTest show a UsageLimit as its JSON form when an expectation on one fails.
inline void PrintTo(const UsageLimit& limit, std::ostream* os) { *os << limit.encode().dump(); }

// A credential as these providers take it: only the token and the e-mail are read, whatever
// the method.
inline ProviderCredential tokenCredential(std::string token, std::optional<std::string> email,
                                          ProviderAuthenticationMethod method) {
    ProviderCredential credential;
    credential.method = method;
    credential.accessToken = std::move(token);
    credential.email = std::move(email);
    return credential;
}

// What every such account holds besides its limits: the kind's fixed identifier (as text),
// its texts, no burn rate, the time of the fetch, none of the optional figures; and no daily
// usage or quota samples beside it.
struct QuotaAccountTexts final {
    std::string id;
    std::string displayName;
    std::string email;
    std::string plan;
};

inline void expectQuotaAccount(const ProviderUsageResult& result, UsageProviderKind kind,
                               const QuotaAccountTexts& expected, Date fetchStart) {
    const UsageAccount& account = result.account;
    EXPECT_EQ(account.id.uuidString(), expected.id);
    EXPECT_EQ(account.provider, kind);
    EXPECT_EQ(account.displayName, expected.displayName);
    EXPECT_EQ(account.email, expected.email);
    EXPECT_EQ(account.plan, expected.plan);
    EXPECT_EQ(account.burnRatePerHour, 0);
    EXPECT_GE(account.updatedAt, fetchStart);
    EXPECT_LE(account.updatedAt, Date::now());
    EXPECT_FALSE(account.inputTokens || account.cachedInputTokens || account.outputTokens || account.requestCount);
    EXPECT_FALSE(account.details || account.resetCredits || account.weeklyShares || account.modelAvailability);
    EXPECT_TRUE(result.dailyUsage.empty());
    EXPECT_TRUE(result.quotaBackfill.empty());
}

// The requests were plain GETs of exactly `paths` (in any order: they run at once), without
// query or body, with "Authorization: Bearer <token>" and "Accept: application/json".
inline void expectBearerGETs(const std::vector<test::RecordedRequest>& requests, const std::string& token,
                             std::vector<std::string> paths) {
    std::vector<std::string> received;
    for (const test::RecordedRequest& request : requests) {
        received.push_back(request.path);
        EXPECT_EQ(request.method, "GET");
        EXPECT_TRUE(request.query.empty());
        EXPECT_TRUE(request.body.empty());
        EXPECT_EQ(request.header("Authorization"), "Bearer " + token);
        EXPECT_EQ(request.header("Accept"), "application/json");
    }
    std::sort(received.begin(), received.end());
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(received, paths);
}

}  // namespace tallio
