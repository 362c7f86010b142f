#include "providers/OpenRouterUsageClient.h"
#include "providers/ProviderHTTPClient.h"
#include "providers/UsageProviderError.h"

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

const std::string kKeyPath = "/api/v1/key";
const std::string kCreditsPath = "/api/v1/credits";

std::string keyDocument(const std::string& data) { return R"({"data": {)" + data + "}}"; }

ProviderCredential credential(std::optional<std::string> email = std::nullopt) {
    return tokenCredential("sk-or-key", std::move(email), ProviderAuthenticationMethod::adminAPIKey);
}

UsageLimit cents(const char* id, const char* title, double usedFraction, int64_t used, std::optional<int64_t> total) {
    return UsageLimit{.id = id,
                      .title = title,
                      .usedFraction = usedFraction,
                      .usedTokens = used,
                      .totalTokens = total,
                      .valueUnit = UsageLimit::ValueUnit::currencyCents};
}
UsageLimit keyLimit(double usedFraction, int64_t used, int64_t total) {
    return cents("key-limit", "Key spending cap", usedFraction, used, total);
}
UsageLimit prepaid(double usedFraction, int64_t used, int64_t total) {
    return cents("credits", "Prepaid balance", usedFraction, used, total);
}
UsageLimit keyUsage(int64_t used) { return cents("usage", "Key usage", 0, used, std::nullopt); }

class OpenRouterUsageClientTest : public ::testing::Test {
protected:
    test::TaskOutcome<ProviderUsageResult> fetch(ProviderCredential signIn = credential()) {
        return awaitTask(fetchOpenRouterUsage(client, std::move(signIn), UsageProviderKind::copilot));
    }

    LocalHTTPServer server;
    ProviderHTTPClient client{ProviderEndpoints::allAt(server.origin())};
};

TEST_F(OpenRouterUsageClientTest, AsksForKeyAndCreditsAndBuildsTheOpenRouterAccount) {
    server.reply(kKeyPath, 200, keyDocument(R"("label": "laptop key", "usage": 9, "limit": 10,
                                               "limit_remaining": 2.5, "is_free_tier": false, "rate_limit": {})"));
    server.reply(kCreditsPath, 200, R"({"data": {"total_credits": 20, "total_usage": 5}})");
    const Date before = Date::now();
    const auto outcome = fetch(credential("o@example.com"));
    ASSERT_TRUE(outcome.value);

    expectBearerGETs(server.requests(), "sk-or-key", {kKeyPath, kCreditsPath});

    // The key's label is shown even though the sign-in has an e-mail.
    expectQuotaAccount(*outcome.value, UsageProviderKind::openRouter,
                       {"3D6E1B04-5F92-4A88-9C31-0E7A5B2D8F64", "OpenRouter", "laptop key", "Pay as you go"}, before);
    EXPECT_EQ(outcome.value->account.limits,
              (std::vector<UsageLimit>{keyLimit(0.75, 750, 1000), prepaid(0.25, 500, 2000)}));
}

TEST_F(OpenRouterUsageClientTest, UsedAmountIsLimitLessRemainingElseUsage) {
    struct Case {
        const char* key;
        const char* credits;  // the body of a successful credits answer
        std::vector<UsageLimit> limits;
    };
    const Case cases[] = {
        {R"("limit": 10, "limit_remaining": 2.5, "usage": 9)", "null", {keyLimit(0.75, 750, 1000)}},
        {R"("limit": 10, "limit_remaining": 12, "usage": 9)", "null", {keyLimit(0, -200, 1000)}},
        {R"("limit": 10, "limit_remaining": -5)", "null", {keyLimit(1, 1500, 1000)}},
        {R"("limit": 10, "limit_remaining": null, "usage": 4)", "null", {keyLimit(0.4, 400, 1000)}},
        {R"("limit": 10)", "null", {keyLimit(0, 0, 1000)}},
        {R"("limit": 0.015, "usage": 0.005)", "null", {keyLimit(0.005 / 0.015, 1, 2)}},
        {R"("limit": 0, "usage": 3)", "null", {keyUsage(300)}},
        {R"("limit": -10, "usage": 3)", "null", {keyUsage(300)}},
        {R"("limit": null, "usage": 1.005)", "null", {keyUsage(100)}},
        {"", "null", {keyUsage(0)}},
        {"", R"({"data": {"total_credits": 20, "total_usage": 5}})", {prepaid(0.25, 500, 2000)}},
        {"", R"({"data": {"total_credits": 10, "total_usage": 30}})", {prepaid(1, 3000, 1000)}},
        {"", R"({"data": {"total_credits": 10}})", {prepaid(0, 0, 1000)}},
        {R"("usage": 2)", R"({"data": {"total_credits": 0, "total_usage": 5}})", {keyUsage(200)}},
        {R"("limit": 10, "usage": 5)",
         R"({"data": {"total_credits": 20.5, "total_usage": 0.5}})",
         {keyLimit(0.5, 500, 1000), prepaid(0.5 / 20.5, 50, 2050)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " / " + c.credits);
        server.reply(kKeyPath, 200, keyDocument(c.key));
        server.reply(kCreditsPath, 200, c.credits);
        const auto outcome = fetch();
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(outcome.value->account.limits, c.limits);
    }
}

TEST_F(OpenRouterUsageClientTest, AFailedCreditsRequestOnlyLeavesThePrepaidBalanceOut) {
    const FixtureReply replies[] = {
        FixtureReply::withBody(500, R"({"error": {"message": "down"}})"),
        FixtureReply::withBody(401, ""),
        FixtureReply::withBody(200, "null"),
        FixtureReply::withBody(200, R"({"total_credits": 20})"),
        FixtureReply::withBody(200, R"({"data": null})"),
        FixtureReply::withBody(200, R"({"data": {"total_credits": "20"}})"),
        FixtureReply::withBody(200, "not json"),
    };
    server.reply(kKeyPath, 200, keyDocument(R"("usage": 7)"));
    for (const FixtureReply& reply : replies) {
        SCOPED_TRACE(reply.body);
        server.reply(kCreditsPath, reply);
        const auto outcome = fetch();
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(outcome.value->account.limits, (std::vector<UsageLimit>{keyUsage(700)}));
    }
}

TEST_F(OpenRouterUsageClientTest, EmailAndPlanComeFromTheKeyFirst) {
    struct Case {
        const char* key;
        std::optional<std::string> signInEmail;
        const char* email;
        const char* plan;
    };
    const Case cases[] = {
        {R"("label": "", "is_free_tier": true)", "o@example.com", "", "Free tier"},
        {R"("label": null, "is_free_tier": false)", "o@example.com", "o@example.com", "Pay as you go"},
        {R"("is_free_tier": null)", "", "", "Pay as you go"},
        {"", std::nullopt, "OpenRouter key", "Pay as you go"},
    };
    server.reply(kCreditsPath, 500, "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        server.reply(kKeyPath, 200, keyDocument(c.key));
        const auto outcome = fetch(credential(c.signInEmail));
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(outcome.value->account.email, c.email);
        EXPECT_EQ(outcome.value->account.plan, c.plan);
    }
}

TEST_F(OpenRouterUsageClientTest, AmountsWithoutWholeCentsLeaveTheirLimitOut) {
    struct Case {
        const char* key;
        const char* credits;
        std::vector<UsageLimit> limits;  // none: the fetch fails
    };
    const Case cases[] = {
        // A cap that cannot be shown falls back to the key's usage.
        {R"("limit": 1e17, "usage": 3)", "null", {keyUsage(300)}},
        {R"("limit": 1.7e308, "limit_remaining": -1.7e308, "usage": 3)", "null", {keyUsage(300)}},
        {R"("limit": 10, "usage": 1)", R"({"data": {"total_credits": 1e300}})", {keyLimit(0.1, 100, 1000)}},
        {R"("usage": 1e17)", R"({"data": {"total_credits": 5, "total_usage": 1e300}})", {}},
        {R"("limit": 1e300, "usage": -1e300)", "null", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " / " + c.credits);
        server.reply(kKeyPath, 200, keyDocument(c.key));
        server.reply(kCreditsPath, 200, c.credits);
        const auto outcome = fetch();
        if (c.limits.empty()) {
            const auto* error = outcome.errorAs<UsageProviderError>();
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->errorDescription(),
                      "The usage response could not be read: No OpenRouter figures were returned.");
            continue;
        }
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(outcome.value->account.limits, c.limits);
    }
}

TEST_F(OpenRouterUsageClientTest, KeyDocumentsThatDoNotDecodeFailTheFetch) {
    struct Case {
        const char* body;
        const char* detail;
    };
    const Case cases[] = {
        {R"({"label": "k"})", "Missing field data."},
        {R"({"data": null})", "Missing value at data: Expected Dictionary<String, Any> value but found null instead."},
        {R"({"data": {"is_free_tier": "yes"}})",
         "Unexpected value at data.is_free_tier: Expected to decode Bool but found string instead."},
        {R"({"data": {"limit": "10"}})",
         "Unexpected value at data.limit: Expected to decode Double but found string instead."},
    };
    server.reply(kCreditsPath, 200, R"({"data": {"total_credits": 20}})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        server.reply(kKeyPath, 200, c.body);
        const auto outcome = fetch();
        const auto* error = outcome.errorAs<UsageProviderError>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->errorCase(), UsageProviderError::Case::decodingFailed);
        EXPECT_EQ(error->detail(), c.detail);
    }
}

}  // namespace
}  // namespace tallio
