// The Claude subscription client over loopback HTTP: its two requests, the order and
// conditions in which it sends them, and the account it builds.

#include "providers/ClaudeOAuthUsageClient.h"
#include "providers/ProviderFetchDispatch.h"
#include "providers/ProviderHTTPClient.h"
#include "providers/UsageProviderError.h"

#include "ProviderTestSupport.h"
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tallio {
namespace {

using test::awaitTask;
using test::LocalHTTPServer;
using test::RecordedRequest;

constexpr const char* kUsagePath = "/api/oauth/usage";
constexpr const char* kProfilePath = "/api/oauth/profile";

constexpr const char* kUsageBody = R"({
    "five_hour": {"utilization": 40, "resets_at": "2025-03-01T10:00:00Z"},
    "seven_day": {"utilization": 20},
    "cedar_ember": {"grants": [{"id": "g1", "resets_left": 1, "clears": ["five_hour"]}]},
    "seven_day_breakdown": {"rows": [{"key": "claude-opus-4", "display_name": "Opus 4", "percent": 100}]}
})";

constexpr const char* kProfileBody = R"({
    "account": {"email": "ada@example.com"},
    "organization": {"organization_type": "claude_max", "rate_limit_tier": "default_claude_max_5x"}
})";

ProviderCredential signIn(std::optional<std::string> email) {
    return ProviderCredential{.method = ProviderAuthenticationMethod::oauth,
                              .accessToken = "sk-ant-oat01-token",
                              .refreshToken = "refresh",
                              .expiresAt = Date{0},
                              .accountID = "account-1",
                              .email = std::move(email)};
}

class ClaudeOAuthClientTest : public ::testing::Test {
protected:
    // The kind passed on is not consulted; the account is always anthropic's.
    test::TaskOutcome<ProviderUsageResult> run(ProviderCredential credential) {
        return awaitTask(fetchClaudeOAuthUsage(client, std::move(credential), UsageProviderKind::openAI));
    }

    std::vector<std::string> requestedPaths() const {
        std::vector<std::string> paths;
        for (const RecordedRequest& request : server.requests()) paths.push_back(request.path);
        return paths;
    }

    LocalHTTPServer server;
    ProviderHTTPClient client{ProviderEndpoints::allAt(server.origin())};
};

TEST_F(ClaudeOAuthClientTest, BuildsTheAccountFromUsageAndProfile) {
    server.reply(kUsagePath, 200, kUsageBody);
    server.reply(kProfilePath, 200, kProfileBody);

    const Date before = Date::now();
    const auto outcome = run(signIn("fallback@example.com"));
    const Date after = Date::now();
    ASSERT_TRUE(outcome.value) << (outcome.error ? "threw" : "");
    const UsageAccount& account = outcome.value->account;
    EXPECT_EQ(account.id.uuidString(), "51CDB1AF-51A4-4D2B-B09F-681AE59AF986");
    EXPECT_EQ(account.provider, UsageProviderKind::anthropic);  // whatever kind was passed
    EXPECT_EQ(account.displayName, "Claude Code");
    EXPECT_EQ(account.email, "ada@example.com");
    EXPECT_EQ(account.plan, "Max 5x");
    ASSERT_EQ(account.limits.size(), 2u);
    EXPECT_EQ(account.limits[0].id, "session");
    EXPECT_EQ(account.limits[0].resetDate, Date::fromUnixSeconds(1740823200.0));
    EXPECT_EQ(account.limits[1].id, "weekly");
    EXPECT_EQ(account.burnRatePerHour, 0);
    EXPECT_GE(account.updatedAt, before);
    EXPECT_LE(account.updatedAt, after);
    EXPECT_FALSE(account.inputTokens || account.cachedInputTokens || account.outputTokens || account.requestCount);
    EXPECT_FALSE(account.details);
    EXPECT_FALSE(account.modelAvailability);
    ASSERT_TRUE(account.resetCredits);
    ASSERT_EQ(account.resetCredits->size(), 1u);
    EXPECT_EQ((*account.resetCredits)[0].clears, std::vector<std::string>{"session"});
    ASSERT_TRUE(account.weeklyShares);
    EXPECT_EQ(*account.weeklyShares, (std::vector<UsageShare>{{"claude-opus-4", "Opus 4", 100}}));
    EXPECT_TRUE(outcome.value->dailyUsage.empty());
    EXPECT_TRUE(outcome.value->quotaBackfill.empty());

    // The usage request first, then the profile, each with its exact headers.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const RecordedRequest& usage = requests[0];
    const RecordedRequest& profile = requests[1];
    EXPECT_EQ(usage.method, "GET");
    EXPECT_EQ(usage.path, kUsagePath);
    EXPECT_EQ(usage.query, (std::multimap<std::string, std::string>{{"cedar_ember", "1"}, {"skip_spend", "1"}}));
    EXPECT_EQ(profile.method, "GET");
    EXPECT_EQ(profile.path, kProfilePath);
    EXPECT_TRUE(profile.query.empty());
    for (const RecordedRequest* request : {&usage, &profile}) {
        SCOPED_TRACE(request->path);
        EXPECT_EQ(request->header("Authorization"), "Bearer sk-ant-oat01-token");
        EXPECT_EQ(request->header("anthropic-beta"), "oauth-2025-04-20");
        EXPECT_EQ(request->header("Accept"), "application/json");
        EXPECT_EQ(request->header("User-Agent"), "claude-cli/2.1.283 (external, cli)");
    }
    EXPECT_EQ(usage.header("Content-Type"), "application/json");
    EXPECT_EQ(profile.header("Content-Type"), std::nullopt);
}

TEST_F(ClaudeOAuthClientTest, EveryProfileFailureMeansNoProfile) {
    struct Case {
        const char* name;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"unauthorized", 401, R"({"error": {"message": "token expired"}})"},
        {"rate limited", 429, ""},
        {"server error", 500, "oops"},
        {"null body", 200, "null"},
        {"no organization", 200, R"({"account": {"email": "ada@example.com"}})"},
        {"not JSON", 200, "<html>"},
        {"e-mail of the wrong type", 200, R"({"account": {"email": 7}, "organization": {}})"},
    };
    server.reply(kUsagePath, 200, kUsageBody);
    for (const Case& c : cases) {
        for (const std::optional<std::string>& email :
             {std::optional<std::string>("me@example.com"), std::optional<std::string>()}) {
            SCOPED_TRACE(std::string(c.name) + (email ? " with e-mail" : " without e-mail"));
            server.reply(kProfilePath, c.status, c.body);
            const auto outcome = run(signIn(email));
            ASSERT_TRUE(outcome.value);
            EXPECT_EQ(outcome.value->account.email, email.value_or("Claude account"));
            EXPECT_EQ(outcome.value->account.plan, "Subscription");
            EXPECT_EQ(outcome.value->account.limits.size(), 2u);
        }
    }
}

TEST_F(ClaudeOAuthClientTest, ProfileWithoutEmailKeepsTheCredentialsAndItsPlan) {
    server.reply(kUsagePath, 200, R"({"limits": [{"kind": "session", "percent": 5}]})");
    server.reply(kProfilePath, 200,
                 R"({"account": {"email": null}, "organization": {"rate_limit_tier": "default_claude_max_20x"}})");
    auto outcome = run(signIn("me@example.com"));
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(outcome.value->account.email, "me@example.com");
    EXPECT_EQ(outcome.value->account.plan, "Max 20x");
    // No saved resets still gives a list; no breakdown gives no shares.
    EXPECT_EQ(outcome.value->account.resetCredits, std::vector<UsageResetCredit>{});
    EXPECT_FALSE(outcome.value->account.weeklyShares);

    server.reply(kProfilePath, 200, R"({"account": {}, "organization": {}})");
    outcome = run(signIn(std::nullopt));
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(outcome.value->account.email, "Claude account");
    EXPECT_EQ(outcome.value->account.plan, "Subscription");
}

TEST_F(ClaudeOAuthClientTest, UsageFailuresEndTheFetchBeforeTheProfile) {
    struct Case {
        const char* name;
        int status;
        const char* body;
        UsageProviderError::Case errorCase;
        const char* description;
    };
    const Case cases[] = {
        {"no limit made", 200, R"({"limits": [], "seven_day_breakdown": {"rows": []}, "extra_usage": {}})",
         UsageProviderError::Case::decodingFailed,
         "The usage response could not be read: No Claude usage windows were returned."},
        {"unauthorized", 401, R"({"error": {"message": "OAuth token has expired."}})",
         UsageProviderError::Case::requestFailed, "Provider request failed (401): OAuth token has expired."},
        {"not an object", 200, "[]", UsageProviderError::Case::decodingFailed,
         "The usage response could not be read: Unexpected value at response: Expected to decode "
         "Dictionary<String, Any> but found array instead."},
    };
    server.reply(kProfilePath, 200, kProfileBody);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.reply(kUsagePath, c.status, c.body);
        const size_t sentBefore = server.requests().size();
        const auto outcome = run(signIn("me@example.com"));
        const auto* error = outcome.errorAs<UsageProviderError>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->errorCase(), c.errorCase);
        EXPECT_EQ(error->errorDescription(), c.description);
        EXPECT_EQ(isUnauthorizedProviderError(outcome.error), c.status == 401);
        const auto paths = requestedPaths();
        EXPECT_EQ(std::vector<std::string>(paths.begin() + std::ptrdiff_t(sentBefore), paths.end()),
                  std::vector<std::string>{kUsagePath});
    }
}

TEST_F(ClaudeOAuthClientTest, TheAnthropicSubscriptionSignInIsDispatchedHere) {
    server.reply(kUsagePath, 200, kUsageBody);
    server.reply(kProfilePath, 200, kProfileBody);
    const auto outcome = awaitTask(fetchProviderUsage(client, signIn(std::nullopt), UsageProviderKind::anthropic));
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(outcome.value->account.displayName, "Claude Code");
    EXPECT_EQ(requestedPaths(), (std::vector<std::string>{kUsagePath, kProfilePath}));
}

}  // namespace
}  // namespace tallio
