// The two Cursor clients over loopback HTTP: the team usage report of an admin key and the
// current billing period of a sign-in.

#include "providers/CursorUsageClient.h"
#include "providers/OrganizationReports.h"
#include "providers/ProviderHTTPClient.h"
#include "providers/UsageProviderError.h"

#include "ProviderTestSupport.h"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tallio {
namespace {

using test::awaitTask;
using test::LocalHTTPServer;
using test::RecordedRequest;

std::string event(const std::string& tokenUsage, const std::string& email = "null") {
    return R"({"tokenUsage": )" + tokenUsage + R"(, "userEmail": )" + email + "}";
}

std::string tokens(int64_t input, int64_t output, int64_t cacheWrite, int64_t cacheRead) {
    return R"({"inputTokens": )" + std::to_string(input) + R"(, "outputTokens": )" + std::to_string(output) +
           R"(, "cacheWriteTokens": )" + std::to_string(cacheWrite) + R"(, "cacheReadTokens": )" +
           std::to_string(cacheRead) + "}";
}

std::string page(int64_t total, const std::string& events) {
    return R"({"totalUsageEventsCount": )" + std::to_string(total) + R"(, "usageEvents": [)" + events + "]}";
}

class CursorClientTest : public ::testing::Test {
protected:
    test::TaskOutcome<ProviderUsageResult> team(const std::string& body, int status = 200,
                                                const std::string& key = "key_abc123") {
        server.reply(kCursorTeamUsagePath, status, body);
        ProviderCredential credential{.method = ProviderAuthenticationMethod::adminAPIKey, .accessToken = key};
        return awaitTask(fetchCursorTeamUsage(client, credential, UsageProviderKind::openAI));
    }

    test::TaskOutcome<ProviderUsageResult> dashboard(const std::string& body, int status = 200,
                                                     std::optional<std::string> email = "dev@example.com") {
        server.reply(kCursorCurrentPeriodUsagePath, status, body);
        ProviderCredential credential{
            .method = ProviderAuthenticationMethod::oauth, .accessToken = "cursor-session", .email = email};
        return awaitTask(fetchCursorDashboardUsage(client, credential, UsageProviderKind::openAI));
    }

    // The limits of a dashboard document that must read.
    std::vector<UsageLimit> limits(const std::string& body) {
        const auto outcome = dashboard(body);
        EXPECT_TRUE(outcome.value) << "the fetch failed";
        return outcome.value ? outcome.value->account.limits : std::vector<UsageLimit>{};
    }

    LocalHTTPServer server;
    ProviderHTTPClient client{ProviderEndpoints::allAt(server.origin())};
};

TEST_F(CursorClientTest, TeamUsageAsksForOnePageOfTheLast24Hours) {
    struct Case {
        std::string key;
        std::string authorization;
    };
    const Case cases[] = {
        {"key_abc123", "Basic a2V5X2FiYzEyMzo="}, {"", "Basic Og=="},  // an empty key is still sent: a lone colon
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const Date before = Date::now();
        ASSERT_TRUE(team(page(0, ""), 200, c.key).value);
        const Date after = Date::now();
        const RecordedRequest request = server.requests().back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, kCursorTeamUsagePath);
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.header("Authorization"), c.authorization);

        const nlohmann::json body = nlohmann::json::parse(request.body);
        ASSERT_TRUE(body.is_object());
        EXPECT_EQ(body.size(), 4u);
        EXPECT_EQ(body.at("page"), 1);
        EXPECT_EQ(body.at("pageSize"), 500);
        const int64_t start = body.at("startDate").get<int64_t>();
        const int64_t end = body.at("endDate").get<int64_t>();
        EXPECT_GE(start, int64_t(before.unixSeconds() * 1000) - 86400000);
        EXPECT_LE(end, int64_t(after.unixSeconds() * 1000));
        EXPECT_GE(end - start, 86400000);
        EXPECT_LE(end - start, 86400000 + int64_t(after.timeIntervalSince(before) * 1000) + 1);
    }
}

TEST_F(CursorClientTest, TeamUsageAddsTheEventsOfThePage) {
    struct Case {
        const char* name;
        std::string page;
        int64_t input, cached, output, requests, burnRate;
        std::string email;
    };
    const Case cases[] = {
        {"one event", page(1, event(tokens(100, 40, 50, 25), R"("ada@example.com")")), 175, 75, 40, 1, 8,
         "ada@example.com"},
        {"an empty page", page(0, ""), 0, 0, 0, 0, 0, "Team usage"},
        {"the first event has no e-mail",
         page(3, event(tokens(10, 5, 3, 2)) + "," + event("null", R"("later@example.com")") + "," +
                     event(tokens(1, 1, 0, 0), R"("late@example.com")")),
         16, 5, 6, 3, 0, "Team usage"},
        {"the total counts every page", page(1200, event("null", R"("")") + "," + event(tokens(24, 24, 0, 0))), 24, 0,
         24, 1200, 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = team(c.page);
        ASSERT_TRUE(outcome.value);
        const UsageAccount& account = outcome.value->account;
        EXPECT_EQ(account.id.uuidString(), "A2A93045-C7C8-43A0-88F5-FD0D73DEB839");
        EXPECT_EQ(account.provider, UsageProviderKind::cursor);
        EXPECT_EQ(account.displayName, "Cursor");
        EXPECT_EQ(account.email, c.email);
        EXPECT_EQ(account.plan, "Admin API");
        EXPECT_EQ(account.limits, adminTokenLimits(c.input + c.output, c.input, c.output));
        EXPECT_EQ(account.burnRatePerHour, c.burnRate);
        EXPECT_EQ(account.inputTokens, c.input);
        EXPECT_EQ(account.cachedInputTokens, c.cached);
        EXPECT_EQ(account.outputTokens, c.output);
        EXPECT_EQ(account.requestCount, c.requests);
        EXPECT_FALSE(account.details || account.resetCredits || account.weeklyShares || account.modelAvailability);
        EXPECT_TRUE(outcome.value->dailyUsage.empty());
        EXPECT_TRUE(outcome.value->quotaBackfill.empty());
    }
}

TEST_F(CursorClientTest, TeamUsageFailures) {
    const std::string big = "9223372036854775807";
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string description;
    };
    const Case cases[] = {
        {"unauthorized", 401, R"({"error": {"message": "Invalid API key"}})",
         "Provider request failed (401): Invalid API key"},
        {"a token count missing", 200,
         page(1, event(R"({"inputTokens": 1, "outputTokens": 1, "cacheWriteTokens": 1})")),
         "The usage response could not be read: Missing field usageEvents.Index 0.tokenUsage.cacheReadTokens."},
        {"no total", 200, R"({"usageEvents": []})",
         "The usage response could not be read: Missing field totalUsageEventsCount."},
        {"e-mail as a number", 200, page(1, event("null", "7")),
         "The usage response could not be read: Unexpected value at usageEvents.Index 0.userEmail: Expected to "
         "decode String but found number instead."},
        {"input over two events beyond 64 bits", 200,
         page(2, event(tokens(INT64_MAX, 0, 0, 0)) + "," + event(tokens(1, 0, 0, 0))),
         "The usage response could not be read: " + std::string(kTokenCountsOverflow)},
        {"cache of one event beyond 64 bits", 200, page(1, event(R"({"inputTokens": 0, "outputTokens": 0,
             "cacheWriteTokens": )" + big + R"(, "cacheReadTokens": 1})")),
         "The usage response could not be read: " + std::string(kTokenCountsOverflow)},
        {"input plus output beyond 64 bits", 200, page(1, event(tokens(INT64_MAX, 1, 0, 0))),
         "The usage response could not be read: " + std::string(kTokenCountsOverflow)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = team(c.body, c.status);
        const auto* error = outcome.errorAs<UsageProviderError>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->errorDescription(), c.description);
    }
}

TEST_F(CursorClientTest, DashboardAsksForTheCurrentPeriod) {
    const std::string document = R"({"planUsage": {"totalPercentUsed": 25}})";
    const auto outcome = dashboard(document, 200, std::nullopt);
    ASSERT_TRUE(outcome.value);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, kCursorCurrentPeriodUsagePath);
    EXPECT_EQ(request.header("Authorization"), "Bearer cursor-session");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.body, "{}");

    const UsageAccount& account = outcome.value->account;
    EXPECT_EQ(account.id.uuidString(), "A2A93045-C7C8-43A0-88F5-FD0D73DEB839");
    EXPECT_EQ(account.provider, UsageProviderKind::cursor);
    EXPECT_EQ(account.displayName, "Cursor");
    EXPECT_EQ(account.email, "Cursor account");
    EXPECT_EQ(account.plan, "Pro");
    const std::vector<UsageLimit> included{UsageLimit{.id = "plan",
                                                      .title = "Included usage",
                                                      .usedFraction = 0.25,
                                                      .valueUnit = UsageLimit::ValueUnit::currencyCents}};
    EXPECT_EQ(account.limits, included);
    EXPECT_EQ(account.burnRatePerHour, 0);
    EXPECT_FALSE(account.inputTokens || account.cachedInputTokens || account.outputTokens || account.requestCount);
    EXPECT_FALSE(account.details || account.resetCredits || account.weeklyShares || account.modelAvailability);
    EXPECT_TRUE(outcome.value->dailyUsage.empty());

    const auto withEmail = dashboard(document);
    ASSERT_TRUE(withEmail.value);
    EXPECT_EQ(withEmail.value->account.email, "dev@example.com");
}

TEST_F(CursorClientTest, DashboardPlanNames) {
    struct Case {
        std::string document;
        std::string plan;
    };
    const Case cases[] = {
        {R"({"spendLimitUsage": {"limitType": "user"}, "membershipType": "enterprise"})", "Pro"},
        {R"({"spendLimitUsage": {"limitType": "TEAM"}, "membershipType": "pro"})", "Team"},
        {R"({"spendLimitUsage": {"limitType": "individual"}, "membershipType": "pro_plus"})", "Pro Plus"},
        {R"({"spendLimitUsage": {}, "membershipType": "free_trial"})", "Free Trial"},
        {R"({"membershipType": "ENTERPRISE"})", "Enterprise"},
        {R"({"membershipType": " \n ultra \t"})", "Ultra"},
        {R"({"membershipType": "   "})", "Pro"},
        {R"({"membershipType": null})", "Pro"},
        {"{}", "Pro"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        // With a figure, without which no document reads.
        std::string document = c.document;
        document.insert(1, R"("planUsage": {"apiPercentUsed": 1})" + std::string(document == "{}" ? "" : ", "));
        const auto outcome = dashboard(document);
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(outcome.value->account.plan, c.plan);
    }
}

TEST_F(CursorClientTest, DashboardLimits) {
    using Unit = UsageLimit::ValueUnit;
    const auto included = [](double fraction, std::optional<int64_t> used, std::optional<int64_t> total) {
        return UsageLimit{.id = "plan",
                          .title = "Included usage",
                          .usedFraction = fraction,
                          .usedTokens = used,
                          .totalTokens = total,
                          .valueUnit = Unit::currencyCents};
    };
    const UsageLimit autoModels{.id = "auto", .title = "Auto models", .usedFraction = 0.5};
    struct Case {
        const char* name;
        std::string planUsage;
        std::vector<UsageLimit> limits;
    };
    const Case cases[] = {
        {"spend over limit", R"({"includedSpend": 123.5, "limit": 200})", {included(0.6175, 124, 200)}},
        {"halves away from zero",
         R"({"totalPercentUsed": 10, "includedSpend": -0.5, "limit": 2.5})",
         {included(0.1, -1, 3)}},
        {"the percentage wins",
         R"({"totalPercentUsed": 42, "includedSpend": 10, "limit": 20})",
         {included(0.42, 10, 20)}},
        {"not clamped", R"({"totalPercentUsed": 130})", {included(1.3, std::nullopt, std::nullopt)}},
        // Without the percentage or a spend over a positive limit the included share is not
        // known, and its row is left out rather than shown as nothing used.
        {"auto without api", R"({"autoPercentUsed": 50})", {autoModels}},
        {"auto and api",
         R"({"autoPercentUsed": 50, "apiPercentUsed": 12.5})",
         {autoModels, UsageLimit{.id = "api", .title = "API models", .usedFraction = 0.125}}},
        {"a spend without a limit", R"({"includedSpend": 600, "autoPercentUsed": 50})", {autoModels}},
        {"a limit of 0", R"({"includedSpend": 50, "limit": 0, "autoPercentUsed": 50})", {autoModels}},
        // An amount beyond whole cents is left absent and the rest of the limit kept.
        {"spend beyond whole cents",
         R"({"includedSpend": 1e19, "totalPercentUsed": 42, "autoPercentUsed": 50})",
         {included(0.42, std::nullopt, std::nullopt), autoModels}},
        {"spend beyond whole cents, share from the amounts",
         R"({"includedSpend": 1e19, "limit": 1e20})",
         {included(0.1, std::nullopt, std::nullopt)}},
        {"a limit beyond whole cents",
         R"({"totalPercentUsed": 0, "includedSpend": 1, "limit": -1e300})",
         {included(0, 1, std::nullopt)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(limits(R"({"planUsage": )" + c.planUsage + "}"), c.limits);
    }
}

TEST_F(CursorClientTest, DashboardBillingCycleEndResetsEveryLimit) {
    struct Case {
        std::string billingCycleEnd;  // JSON
        std::optional<double> reset;  // unix seconds
    };
    const Case cases[] = {
        {R"("1500")", 1.5},
        {R"("2.5e3")", 2.5},
        {R"("1767225600000")", 1767225600},
        {R"("2025-01-31T12:00:00.250Z")", 1738324800.25},
        {R"("2025-01-31T12:00:00Z")", 1738324800},
        {R"("2025-01-31T13:00:00+01:00")", 1738324800},
        {R"("soon")", std::nullopt},
        {R"(" 1500")", std::nullopt},
        {R"("")", std::nullopt},
        {"null", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.billingCycleEnd);
        const auto got =
            limits(R"({"billingCycleEnd": )" + c.billingCycleEnd +
                   R"(, "planUsage": {"totalPercentUsed": 1, "autoPercentUsed": 1, "apiPercentUsed": 1}})");
        ASSERT_EQ(got.size(), 3u);
        for (const UsageLimit& limit : got) {
            ASSERT_EQ(limit.resetDate.has_value(), c.reset.has_value()) << limit.id;
            if (c.reset) {
                EXPECT_NEAR(limit.resetDate->unixSeconds(), *c.reset, 1e-6) << limit.id;
            }
        }
    }
}

TEST_F(CursorClientTest, DashboardFailures) {
    const std::string kNoFigures = "The usage response could not be read: No Cursor usage figures were returned.";
    const std::string kNoShare = "The usage response could not be read: No Cursor usage share was returned.";
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string description;
    };
    const Case cases[] = {
        {"billing-cycle end as a number", 200, R"({"billingCycleEnd": 1767225600000})",
         "The usage response could not be read: Unexpected value at billingCycleEnd: Expected to decode String but "
         "found number instead."},
        {"a percentage as text", 200, R"({"planUsage": {"totalPercentUsed": "42"}})",
         "The usage response could not be read: Unexpected value at planUsage.totalPercentUsed: Expected to decode "
         "Double but found string instead."},
        {"not an object", 200, "[]",
         "The usage response could not be read: Unexpected value at response: Expected to decode "
         "Dictionary<String, Any> but found array instead."},
        {"unauthorized", 401, "Unauthorized", "Provider request failed (401): Unauthorized"},
        // No figure at all would read as nothing used, the whole allowance left.
        {"an empty answer", 200, "{}", kNoFigures},
        {"no plan usage", 200,
         R"({"billingCycleEnd": "1767225600000", "membershipType": "pro", "spendLimitUsage": {"limitType": "user"}})",
         kNoFigures},
        {"empty plan usage", 200, R"({"planUsage": {}, "membershipType": "pro"})", kNoFigures},
        {"every figure null", 200,
         R"({"planUsage": {"totalPercentUsed": null, "autoPercentUsed": null, "apiPercentUsed": null,
             "includedSpend": null, "limit": null}})",
         kNoFigures},
        // Amounts that give no limit a share would read as the whole allowance left.
        {"a spend alone", 200, R"({"planUsage": {"includedSpend": 600}})", kNoShare},
        {"a limit alone", 200, R"({"planUsage": {"limit": 2000}})", kNoShare},
        {"a spend over a limit of 0", 200, R"({"planUsage": {"includedSpend": 50, "limit": 0}})", kNoShare},
        {"a spend over a negative limit", 200, R"({"planUsage": {"includedSpend": 50, "limit": -10}})", kNoShare},
        {"a share beyond any number", 200, R"({"planUsage": {"includedSpend": 1e18, "limit": 1e-300}})",
         "The usage response could not be read: The Cursor included usage is not a finite share."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = dashboard(c.body, c.status);
        const auto* error = outcome.errorAs<UsageProviderError>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->errorDescription(), c.description);
        EXPECT_EQ(isUnauthorizedProviderError(outcome.error), c.status == 401);
    }
}

}  // namespace
}  // namespace tallio
