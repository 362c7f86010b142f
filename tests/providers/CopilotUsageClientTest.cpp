#include "providers/CopilotUsageClient.h"
#include "providers/ProviderHTTPClient.h"
#include "providers/ProviderTextValues.h"
#include "providers/UsageProviderError.h"

#include "ProviderTestSupport.h"
#include "QuotaAccountChecks.h"
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tallio {
namespace {

using test::awaitTask;
using test::LocalHTTPServer;

const std::string kUserPath = "/copilot_internal/user";

ProviderCredential credential(std::optional<std::string> email = std::nullopt) {
    return tokenCredential("gho_token", std::move(email), ProviderAuthenticationMethod::oauth);
}

std::string userDocument(const std::string& snapshots, const std::string& members = "") {
    return R"({"quota_snapshots": {)" + snapshots + "}" + members + "}";
}

const std::string kChatOnly = userDocument(R"("chat": {"percent_remaining": 50})");

class CopilotUsageClientTest : public ::testing::Test {
protected:
    test::TaskOutcome<ProviderUsageResult> fetch(const std::string& body, ProviderCredential signIn = credential()) {
        server.reply(kUserPath, 200, body);
        return awaitTask(fetchCopilotUsage(client, std::move(signIn), UsageProviderKind::zai));
    }

    std::vector<UsageLimit> limitsOf(const std::string& body) {
        const auto outcome = fetch(body);
        EXPECT_TRUE(outcome.value) << body;
        return outcome.value ? outcome.value->account.limits : std::vector<UsageLimit>{};
    }

    LocalHTTPServer server;
    ProviderHTTPClient client{ProviderEndpoints::allAt(server.origin())};
};

TEST_F(CopilotUsageClientTest, AsksForTheUserRecordAsTheEditorDoesAndBuildsTheAccount) {
    const Date before = Date::now();
    const auto outcome = fetch(R"({"copilot_plan": "individual", "assigned_date": "2024-01-15T10:00:00Z",
        "quota_reset_date": "2025-05-01", "chat_enabled": true,
        "quota_snapshots": {"premium_interactions": {"entitlement": 300, "remaining": 120.5, "percent_remaining": 40.16,
                                                     "unlimited": false, "overage_permitted": true},
                            "chat": {"entitlement": 0, "remaining": 0, "percent_remaining": 100, "unlimited": true}}})");
    ASSERT_TRUE(outcome.value);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, kUserPath);
    EXPECT_TRUE(requests[0].query.empty());
    EXPECT_TRUE(requests[0].body.empty());
    const std::pair<const char*, const char*> headers[] = {{"Authorization", "token gho_token"},
                                                           {"Accept", "application/json"},
                                                           {"X-Github-Api-Version", "2025-04-01"},
                                                           {"Editor-Version", "vscode/1.96.2"},
                                                           {"Editor-Plugin-Version", "copilot-chat/0.26.7"},
                                                           {"User-Agent", "GitHubCopilotChat/0.26.7"}};
    for (const auto& [name, value] : headers) EXPECT_EQ(requests[0].header(name), value) << name;

    expectQuotaAccount(
        *outcome.value, UsageProviderKind::copilot,
        {"8B2F7C55-1E43-4D96-A07B-6C9E3A15D2F8", "GitHub Copilot", "Since 2024-01-15T10:00:00Z", "Copilot Pro"},
        before);
    EXPECT_EQ(outcome.value->account.limits, (std::vector<UsageLimit>{{.id = "premium_interactions",
                                                                       .title = "Premium requests",
                                                                       .usedFraction = 1 - 40.16 / 100,
                                                                       .resetDate = dateFromCalendarDay("2025-05-01"),
                                                                       .usedTokens = 180,
                                                                       .totalTokens = 300,
                                                                       .valueUnit = UsageLimit::ValueUnit::credits}}));
}

TEST_F(CopilotUsageClientTest, SnapshotsComeByRankThenByTextOrder) {
    // Upper-case letters come before lower-case ones, and a composed é after z.
    const std::vector<UsageLimit> limits = limitsOf(userDocument(R"(
        "completions": {"percent_remaining": 1}, "zeta_quota": {"percent_remaining": 1},
        "chat": {"percent_remaining": 1}, "alpha_quota": {"percent_remaining": 1},
        "premium_interactions": {"percent_remaining": 1}, "\u00e9tude": {"percent_remaining": 1},
        "Zeta": {"percent_remaining": 1}, "code_review": {"percent_remaining": 1})"));
    const std::pair<const char*, const char*> expected[] = {{"premium_interactions", "Premium requests"},
                                                            {"chat", "Chat"},
                                                            {"completions", "Completions"},
                                                            {"Zeta", "Zeta"},
                                                            {"alpha_quota", "Alpha Quota"},
                                                            {"code_review", "Code Review"},
                                                            {"zeta_quota", "Zeta Quota"},
                                                            {"\u00e9tude", "\u00c9tude"}};
    ASSERT_EQ(limits.size(), std::size(expected));
    for (size_t i = 0; i < limits.size(); ++i) {
        EXPECT_EQ(limits[i].id, expected[i].first);
        EXPECT_EQ(limits[i].title, expected[i].second);
    }
}

TEST_F(CopilotUsageClientTest, UsedShareComesFromThePercentageAloneClamped) {
    const std::pair<const char*, double> cases[] = {{"80", 0.2}, {"100", 0}, {"25", 0.75}, {"0", 1},
                                                    {"120", 0},  {"-10", 1}, {"150", 0},   {"99.5", 1 - 0.995}};
    for (const auto& [percent, usedFraction] : cases) {
        SCOPED_TRACE(percent);
        const std::vector<UsageLimit> limits = limitsOf(userDocument(
            std::string(R"("chat": {"entitlement": 10, "remaining": 10, "percent_remaining": )") + percent + "}"));
        ASSERT_EQ(limits.size(), 1u);
        EXPECT_DOUBLE_EQ(limits[0].usedFraction, usedFraction);
    }
}

TEST_F(CopilotUsageClientTest, CountsAreEntitlementLessRemainingRoundedAwayFromZero) {
    struct Case {
        const char* snapshot;
        bool shown;  // a count beyond whole 64-bit numbers leaves its snapshot out
        std::optional<int64_t> used;
        std::optional<int64_t> total;
    };
    const Case cases[] = {
        {R"("entitlement": 300, "remaining": 120.5)", true, 180, 300},
        {R"("entitlement": 300, "remaining": 300.5)", true, -1, 300},
        {R"("entitlement": 300)", true, std::nullopt, 300},
        {R"("entitlement": 300.0, "remaining": null)", true, std::nullopt, 300},
        {R"("remaining": 5)", true, std::nullopt, std::nullopt},
        {R"("entitlement": -5, "remaining": 0)", true, -5, -5},
        {R"("entitlement": 9223372036854775807)", true, std::nullopt, 9223372036854775807},
        {R"("entitlement": 9223372036854775807, "remaining": 0)", false, std::nullopt, std::nullopt},
        {R"("entitlement": 0, "remaining": -1e300)", false, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.snapshot);
        const std::vector<UsageLimit> limits = limitsOf(userDocument(
            std::string(R"("chat": {"percent_remaining": 50}, "completions": {"percent_remaining": 50, )") +
            c.snapshot + "}"));
        ASSERT_EQ(limits.size(), c.shown ? 2u : 1u);
        EXPECT_EQ(limits[0].id, "chat");
        if (c.shown) {
            EXPECT_EQ(limits[1].usedTokens, c.used);
            EXPECT_EQ(limits[1].totalTokens, c.total);
            EXPECT_EQ(limits[1].valueUnit, UsageLimit::ValueUnit::credits);
        }
    }
}

TEST_F(CopilotUsageClientTest, UnlimitedOrPercentLessSnapshotsGiveNoLimit) {
    struct Case {
        const char* snapshots;
        std::vector<std::string> ids;  // empty: the fetch fails
    };
    const Case cases[] = {
        {R"("chat": {"unlimited": true, "percent_remaining": 50}, "completions": {"unlimited": false,
            "percent_remaining": 50}, "premium_interactions": {"percent_remaining": 50})",
         {"premium_interactions", "completions"}},
        {R"("chat": {"entitlement": 50, "remaining": 5}, "completions": {"percent_remaining": 0, "unlimited": null})",
         {"completions"}},
        {R"("chat": {"unlimited": true, "percent_remaining": 50}, "completions": {})", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.snapshots);
        const auto outcome = fetch(userDocument(c.snapshots));
        if (c.ids.empty()) {
            const auto* error = outcome.errorAs<UsageProviderError>();
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->detail(), "No Copilot quota windows were returned.");
            continue;
        }
        ASSERT_TRUE(outcome.value);
        std::vector<std::string> ids;
        for (const UsageLimit& limit : outcome.value->account.limits) ids.push_back(limit.id);
        EXPECT_EQ(ids, c.ids);
    }
}

TEST_F(CopilotUsageClientTest, ResetDatesAreStrictDaysInUTC) {
    struct Case {
        const char* member;
        std::optional<double> unixSeconds;
    };
    const Case cases[] = {
        {R"(, "quota_reset_date": "2025-05-01")", 1746057600.0},
        {R"(, "quota_reset_date": "2025-07-01")", 1751328000.0},
        {R"(, "quota_reset_date": "2025-07-01T00:00:00Z")", std::nullopt},
        {R"(, "quota_reset_date": "2025-7-1")", std::nullopt},
        {R"(, "quota_reset_date": "07/01/2025")", std::nullopt},
        {R"(, "quota_reset_date": "2025-02-30")", std::nullopt},
        {R"(, "quota_reset_date": "")", std::nullopt},
        {R"(, "quota_reset_date": null)", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        const std::vector<UsageLimit> limits =
            limitsOf(userDocument(R"("chat": {"percent_remaining": 5}, "other": {"percent_remaining": 5})", c.member));
        ASSERT_EQ(limits.size(), 2u);
        for (const UsageLimit& limit : limits) {
            EXPECT_EQ(limit.resetDate,
                      c.unixSeconds ? std::optional<Date>(Date::fromUnixSeconds(*c.unixSeconds)) : std::nullopt);
        }
    }
}

TEST_F(CopilotUsageClientTest, PlanNamesComeFromTheLowerCasedPlanCode) {
    const std::pair<const char*, const char*> cases[] = {
        {R"(, "copilot_plan": "FREE")", "Copilot Free"},
        {R"(, "copilot_plan": "individual")", "Copilot Pro"},
        {R"(, "copilot_plan": "copilot_individual")", "Copilot Pro"},
        {R"(, "copilot_plan": "Individual_Pro_Plus")", "Copilot Pro+"},
        {R"(, "copilot_plan": "Copilot_Pro_Plus")", "Copilot Pro+"},
        {R"(, "copilot_plan": "business")", "Copilot Business"},
        {R"(, "copilot_plan": "COPILOT_BUSINESS")", "Copilot Business"},
        {R"(, "copilot_plan": "enterprise")", "Copilot Enterprise"},
        {R"(, "copilot_plan": "copilot_enterprise")", "Copilot Enterprise"},
        {R"(, "copilot_plan": "team_plan")", "Team Plan"},
        {R"(, "copilot_plan": "EDU_student")", "Edu Student"},
        {R"(, "copilot_plan": "pro")", "Pro"},
        {R"(, "copilot_plan": "")", ""},
        {R"(, "copilot_plan": null)", "Copilot"},
        {"", "Copilot"},
    };
    for (const auto& [member, plan] : cases) {
        SCOPED_TRACE(member);
        const auto outcome = fetch(userDocument(R"("chat": {"percent_remaining": 5})", member));
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(outcome.value->account.plan, plan);
    }
}

TEST_F(CopilotUsageClientTest, EmailFallsBackToTheAssignmentDayThenToAFixedText) {
    struct Case {
        std::optional<std::string> signInEmail;
        const char* member;
        const char* email;
    };
    const Case cases[] = {
        {"dev@example.com", R"(, "assigned_date": "2024-01-15")", "dev@example.com"},
        {"", R"(, "assigned_date": "2024-01-15")", ""},
        {std::nullopt, R"(, "assigned_date": "2024-01-15T10:00:00+01:00")", "Since 2024-01-15T10:00:00+01:00"},
        {std::nullopt, R"(, "assigned_date": "")", "Since "},
        {std::nullopt, "", "GitHub account"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        const auto outcome =
            fetch(userDocument(R"("chat": {"percent_remaining": 5})", c.member), credential(c.signInEmail));
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(outcome.value->account.email, c.email);
    }
}

TEST_F(CopilotUsageClientTest, RecordsThatDoNotDecodeOrHoldNoQuotaFailTheFetch) {
    struct Case {
        int status;
        std::string body;
        std::string description;
    };
    const Case cases[] = {
        {200, R"({"copilot_plan": "free"})",
         "The usage response could not be read: No Copilot quota windows were returned."},
        {200, R"({"quota_snapshots": null})",
         "The usage response could not be read: No Copilot quota windows were returned."},
        {200, userDocument(R"("chat": {"entitlement": 300.5, "percent_remaining": 5})"),
         "The usage response could not be read: Invalid value at quota_snapshots.chat.entitlement: Parsed JSON "
         "number <300.5> does not fit in Int."},
        {200, userDocument(R"("chat": {"unlimited": "no", "percent_remaining": 5})"),
         "The usage response could not be read: Unexpected value at quota_snapshots.chat.unlimited: Expected to "
         "decode Bool but found string instead."},
        {200, R"({"quota_snapshots": [{"percent_remaining": 5}]})",
         "The usage response could not be read: Unexpected value at quota_snapshots: Expected to decode "
         "Dictionary<String, Any> but found array instead."},
        {200, kChatOnly.substr(0, kChatOnly.size() - 1) + R"(, "quota_reset_date": 20250501})",
         "The usage response could not be read: Unexpected value at quota_reset_date: Expected to decode String but "
         "found number instead."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        server.reply(kUserPath, c.status, c.body);
        const auto outcome = awaitTask(fetchCopilotUsage(client, credential(), UsageProviderKind::copilot));
        const auto* error = outcome.errorAs<UsageProviderError>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->errorDescription(), c.description);
    }
}

TEST_F(CopilotUsageClientTest, RefusedRequestsReachTheStateWithTheirStatus) {
    server.reply(kUserPath, 401, R"({"message": "Bad credentials"})");
    const auto outcome = awaitTask(fetchCopilotUsage(client, credential(), UsageProviderKind::copilot));
    const auto* error = outcome.errorAs<UsageProviderError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->statusCode(), 401);
    EXPECT_EQ(error->message(), "Unauthorized");
    EXPECT_TRUE(isUnauthorizedProviderError(outcome.error));
}

}  // namespace
}  // namespace tallio
