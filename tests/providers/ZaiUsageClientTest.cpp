#include "providers/ProviderHTTPClient.h"
#include "providers/UsageProviderError.h"
#include "providers/ZaiUsageClient.h"

#include "ProviderTestSupport.h"
#include "QuotaAccountChecks.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tallio {
namespace {

using test::awaitTask;
using test::FixtureReply;
using test::LocalHTTPServer;
using Unit = UsageLimit::ValueUnit;

const std::string kQuotaPath = "/api/monitor/usage/quota/limit";
const std::string kSubscriptionPath = "/api/biz/subscription/list";

std::string quotaDocument(const std::string& limits) { return R"({"data": {"limits": [)" + limits + "]}}"; }

const std::string kOneWindow = quotaDocument(R"({"unit": 3, "number": 5, "percentage": 10})");

ProviderCredential credential(std::optional<std::string> email = std::nullopt) {
    return tokenCredential("zai-token", std::move(email), ProviderAuthenticationMethod::adminAPIKey);
}

class ZaiUsageClientTest : public ::testing::Test {
protected:
    test::TaskOutcome<ProviderUsageResult> fetch(ProviderCredential signIn = credential()) {
        // The kind handed in is not the account's: the fetch always files under zai.
        return awaitTask(fetchZaiUsage(client, std::move(signIn), UsageProviderKind::kimi));
    }

    std::vector<UsageLimit> limitsOf(const std::string& limits) {
        server.reply(kQuotaPath, 200, quotaDocument(limits));
        const auto outcome = fetch();
        EXPECT_TRUE(outcome.value) << limits;
        return outcome.value ? outcome.value->account.limits : std::vector<UsageLimit>{};
    }

    const UsageProviderError* fetchError() {
        outcome_ = fetch();
        return outcome_.errorAs<UsageProviderError>();
    }

    LocalHTTPServer server;
    ProviderHTTPClient client{ProviderEndpoints::allAt(server.origin())};
    test::TaskOutcome<ProviderUsageResult> outcome_;
};

TEST_F(ZaiUsageClientTest, AsksForQuotaAndSubscriptionsWithTheBearerToken) {
    server.reply(kQuotaPath, 200, kOneWindow);
    ASSERT_TRUE(fetch().value);
    expectBearerGETs(server.requests(), "zai-token", {kQuotaPath, kSubscriptionPath});
}

TEST_F(ZaiUsageClientTest, BuildsTheZaiAccount) {
    server.reply(kQuotaPath, 200, quotaDocument(R"(
        {"type": "TOKENS_LIMIT", "unit": 3, "number": 5, "usage": 400, "currentValue": 100, "remaining": 300,
         "percentage": 30, "nextResetTime": 1500, "unknown": "ignored"},
        {"type": "TIME_LIMIT", "unit": 5, "usage": 1000, "currentValue": 10})"));
    server.reply(kSubscriptionPath, 200, R"({"data": [{"productName": "GLM Coding Pro"}]})");
    const Date before = Date::now();
    const auto outcome = fetch(credential("me@example.com"));
    ASSERT_TRUE(outcome.value);
    expectQuotaAccount(*outcome.value, UsageProviderKind::zai,
                       {"7F3C1D28-9A64-4B71-8E52-2C6D9B0A4E13", "Z.ai GLM", "me@example.com", "GLM Coding Pro"},
                       before);
    // The percentage wins over 100 / 400; only token windows carry amounts.
    EXPECT_EQ(outcome.value->account.limits, (std::vector<UsageLimit>{
                                                 {.id = "zai-3-5",
                                                  .title = "5-hour session",
                                                  .usedFraction = 0.3,
                                                  .resetDate = Date::fromUnixSeconds(1.5),
                                                  .usedTokens = 100,
                                                  .totalTokens = 400,
                                                  .valueUnit = Unit::tokens},
                                                 {.id = "zai-5-0", .title = "Monthly web search", .usedFraction = 0.01},
                                             }));
}

TEST_F(ZaiUsageClientTest, WindowIdsAndTitlesFollowUnitNumberAndType) {
    struct Case {
        const char* entry;
        const char* id;  // the entry's position stands in for a missing unit
        const char* title;
    };
    const Case cases[] = {
        {R"({"unit": 3, "number": 5})", "zai-3-5", "5-hour session"},
        {R"({"unit": 6, "number": 7})", "zai-6-7", "Weekly"},
        {R"({"unit": 6, "number": 1})", "zai-6-1", "1-day window"},
        {R"({"unit": 5, "type": "TIME_LIMIT"})", "zai-5-0", "Monthly web search"},
        {R"({"unit": 5, "number": 2})", "zai-5-2", "Monthly web search"},
        {R"({"type": "TIME_LIMIT"})", "zai-5-0", "Time window"},
        {R"({"unit": 4, "number": 2})", "zai-4-2", "Quota window"},
        {R"({"unit": 3, "type": "TIME_LIMIT"})", "zai-3-0", "Time window"},
        {R"({"unit": 3})", "zai-3-0", "Quota window"},
        {R"({"number": 7, "type": "TOKENS_LIMIT"})", "zai-9-7", "Quota window"},
        {R"({"unit": 6, "type": "time_limit"})", "zai-6-0", "Quota window"},
        {R"({})", "zai-11-0", "Quota window"},
    };
    std::string entries;
    for (const Case& c : cases) entries += (entries.empty() ? "" : ",") + std::string(c.entry);
    const std::vector<UsageLimit> limits = limitsOf(entries);
    ASSERT_EQ(limits.size(), std::size(cases));
    for (size_t i = 0; i < limits.size(); ++i) {
        EXPECT_EQ(limits[i].id, cases[i].id) << cases[i].entry;
        EXPECT_EQ(limits[i].title, cases[i].title) << cases[i].entry;
    }
}

TEST_F(ZaiUsageClientTest, UsedFractionsAreClampedAndTokenCountsCutTowardZeroOrLeftAbsent) {
    struct Case {
        const char* entry;
        double usedFraction;
        std::optional<int64_t> usedTokens;
        std::optional<int64_t> totalTokens;
        std::optional<Unit> unit;
    };
    const Case cases[] = {
        {R"("percentage": 150)", 1, {}, {}, {}},
        {R"("percentage": -5)", 0, {}, {}, {}},
        {R"("usage": 0, "currentValue": 50)", 0, {}, {}, {}},
        {R"("usage": 200, "currentValue": 50)", 0.25, {}, {}, {}},
        {R"("usage": 200, "currentValue": 500)", 1, {}, {}, {}},
        {R"("usage": 200, "currentValue": -5)", 0, {}, {}, {}},
        {R"("currentValue": 50)", 0, {}, {}, {}},
        {R"("type": "TOKENS_LIMIT", "currentValue": 2.9, "usage": 10.99)", 2.9 / 10.99, 2, 10, Unit::tokens},
        {R"("type": "TOKENS_LIMIT", "currentValue": -0.5)", 0, 0, {}, Unit::tokens},
        {R"("type": "TOKENS_LIMIT")", 0, {}, {}, Unit::tokens},
        // A count beyond whole 64-bit numbers is left absent; the rest of the window stays,
        // also when it is the document's only window.
        {R"("type": "TOKENS_LIMIT", "currentValue": 9.2e18, "usage": -9.2e18)", 0, 9200000000000000000,
         -9200000000000000000, Unit::tokens},
        {R"("type": "TOKENS_LIMIT", "currentValue": 9.3e18, "usage": 10)", 1, {}, 10, Unit::tokens},
        {R"("type": "TOKENS_LIMIT", "currentValue": 5, "usage": 1e19)", 5 / 1e19, 5, {}, Unit::tokens},
        {R"("type": "TOKENS_LIMIT", "currentValue": -1e300, "usage": -1e300, "percentage": 5)",
         0.05,
         {},
         {},
         Unit::tokens},
        {R"("type": "TIME_LIMIT", "currentValue": 1e300, "usage": 1e-300)", 1, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        const std::vector<UsageLimit> limits = limitsOf(std::string(R"({"unit": 3, "number": 5, )") + c.entry + "}");
        ASSERT_EQ(limits.size(), 1u);
        EXPECT_DOUBLE_EQ(limits[0].usedFraction, c.usedFraction);
        EXPECT_EQ(limits[0].usedTokens, c.usedTokens);
        EXPECT_EQ(limits[0].totalTokens, c.totalTokens);
        EXPECT_EQ(limits[0].valueUnit, c.unit);
        EXPECT_FALSE(limits[0].resetDate);
    }
}

TEST_F(ZaiUsageClientTest, PlanComesFromTheFirstNamedProductElseCodingPlan) {
    struct Case {
        FixtureReply subscriptions;
        const char* plan;
    };
    const Case cases[] = {
        {FixtureReply::withBody(200, R"({"data": [{}, {"productName": "Second"}, {"productName": "Third"}]})"),
         "Second"},
        {FixtureReply::withBody(200, R"({"data": [{"productName": null}, {"productName": ""}]})"), ""},
        {FixtureReply::withBody(200, R"({"data": [{}, {"other": 1}]})"), "Coding Plan"},
        {FixtureReply::withBody(200, R"({"data": []})"), "Coding Plan"},
        {FixtureReply::withBody(200, R"({"data": null})"), "Coding Plan"},
        {FixtureReply::withBody(200, R"({})"), "Coding Plan"},
        {FixtureReply::withBody(200, "null"), "Coding Plan"},
        {FixtureReply::withBody(200, R"({"data": [{"productName": 5}]})"), "Coding Plan"},
        {FixtureReply::withBody(500, R"({"error": {"message": "down"}})"), "Coding Plan"},
        {FixtureReply::withBody(401, ""), "Coding Plan"},
    };
    server.reply(kQuotaPath, 200, kOneWindow);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subscriptions.body);
        server.reply(kSubscriptionPath, c.subscriptions);
        const auto outcome = fetch();
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(outcome.value->account.plan, c.plan);
        EXPECT_EQ(outcome.value->account.limits.size(), 1u);
    }
}

TEST_F(ZaiUsageClientTest, EmailFallsBackToAFixedText) {
    server.reply(kQuotaPath, 200, kOneWindow);
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "Z.ai account"}, {"", ""}, {"a@b.c", "a@b.c"}};
    for (const auto& [email, expected] : cases) {
        const auto outcome = fetch(credential(email));
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(outcome.value->account.email, expected);
    }
}

TEST_F(ZaiUsageClientTest, QuotaDocumentsThatCannotBeShownFailTheFetch) {
    struct Case {
        FixtureReply quota;
        FixtureReply subscriptions;
        UsageProviderError::Case errorCase;
        std::string detail;
    };
    const FixtureReply named = FixtureReply::withBody(200, R"({"data": [{"productName": "Pro"}]})");
    const FixtureReply failing = FixtureReply::withBody(500, "");
    const Case cases[] = {
        {FixtureReply::withBody(200, quotaDocument("")), named, UsageProviderError::Case::decodingFailed,
         "No Z.ai quota windows were returned."},
        {FixtureReply::withBody(200, quotaDocument("")), failing, UsageProviderError::Case::decodingFailed,
         "No Z.ai quota windows were returned."},
        {FixtureReply::withBody(200, R"({"limits": []})"), named, UsageProviderError::Case::decodingFailed,
         "Missing field data."},
        {FixtureReply::withBody(200, R"({"data": {}})"), named, UsageProviderError::Case::decodingFailed,
         "Missing field data.limits."},
        {FixtureReply::withBody(200, R"({"data": null})"), named, UsageProviderError::Case::decodingFailed,
         "Missing value at data: Expected Dictionary<String, Any> value but found null instead."},
        {FixtureReply::withBody(200, quotaDocument(R"({"unit": 3.5})")), named,
         UsageProviderError::Case::decodingFailed,
         "Invalid value at data.limits.Index 0.unit: Parsed JSON number <3.5> does not fit in Int."},
        {FixtureReply::withBody(200, quotaDocument(R"({"percentage": "30"})")), named,
         UsageProviderError::Case::decodingFailed,
         "Unexpected value at data.limits.Index 0.percentage: Expected to decode Double but found string instead."},
        {FixtureReply::withBody(429, R"({"error": {"message": "slow down"}})"), named,
         UsageProviderError::Case::requestFailed, "slow down"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quota.body);
        server.reply(kQuotaPath, c.quota);
        server.reply(kSubscriptionPath, c.subscriptions);
        const UsageProviderError* error = fetchError();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->errorCase(), c.errorCase);
        EXPECT_EQ(c.errorCase == UsageProviderError::Case::requestFailed ? error->message() : error->detail(),
                  c.detail);
    }
}

TEST_F(ZaiUsageClientTest, AFailedQuotaRequestCancelsTheSubscriptionRequest) {
    server.reply(kSubscriptionPath, FixtureReply::hanging());
    server.reply(
        kQuotaPath,
        FixtureReply::withBody(401, R"({"error": {"message": "Token expired"}})").afterRequest(kSubscriptionPath));
    const auto outcome = fetch();
    const auto* error = outcome.errorAs<UsageProviderError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->statusCode(), 401);
    EXPECT_EQ(error->message(), "Token expired");
    EXPECT_TRUE(isUnauthorizedProviderError(outcome.error));
    // The fetch ended while the subscription request still waited for its answer.
    EXPECT_EQ(server.hangingCount(), 1);
}

}  // namespace
}  // namespace tallio
