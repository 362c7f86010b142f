#include "providers/GrokUsageClient.h"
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

const std::string kBillingPath = "/v1/billing";
const std::string kSettingsPath = "/v1/settings";

std::string billingDocument(const std::string& config) { return R"({"config": {)" + config + "}}"; }

ProviderCredential credential(std::optional<std::string> email = std::nullopt) {
    return tokenCredential("grok-session", std::move(email), ProviderAuthenticationMethod::oauth);
}

UsageLimit monthly(double usedFraction, std::optional<int64_t> used, std::optional<int64_t> total) {
    return UsageLimit{.id = "grok-monthly",
                      .title = "Billing period",
                      .usedFraction = usedFraction,
                      .usedTokens = used,
                      .totalTokens = total,
                      .valueUnit = UsageLimit::ValueUnit::credits};
}

UsageLimit onDemand(std::optional<int64_t> cap) {
    return UsageLimit{.id = "grok-on-demand",
                      .title = "On-demand cap",
                      .usedFraction = 0,
                      .usedTokens = cap,
                      .valueUnit = UsageLimit::ValueUnit::credits};
}

class GrokUsageClientTest : public ::testing::Test {
protected:
    test::TaskOutcome<ProviderUsageResult> fetch(ProviderCredential signIn = credential()) {
        return awaitTask(fetchGrokUsage(client, std::move(signIn), UsageProviderKind::openAI));
    }

    LocalHTTPServer server;
    ProviderHTTPClient client{ProviderEndpoints::allAt(server.origin())};
};

TEST_F(GrokUsageClientTest, AsksTheProxyForBillingAndSettingsAndBuildsTheGrokAccount) {
    server.reply(kBillingPath, 200, billingDocument(R"("used": 25, "monthlyLimit": 100, "onDemandCap": 50)"));
    server.reply(kSettingsPath, 200, R"({"subscription_tier_display": "SuperGrok Heavy", "theme": "dark"})");
    const Date before = Date::now();
    const auto outcome = fetch(credential("x@example.com"));
    ASSERT_TRUE(outcome.value);

    expectBearerGETs(server.requests(), "grok-session", {kBillingPath, kSettingsPath});

    expectQuotaAccount(*outcome.value, UsageProviderKind::grok,
                       {"5D9A46F2-8C31-4E75-B0A9-1F72E4C83B6D", "Grok", "x@example.com", "SuperGrok Heavy"}, before);
    EXPECT_EQ(outcome.value->account.limits, (std::vector<UsageLimit>{monthly(0.25, 25, 100), onDemand(50)}));
}

TEST_F(GrokUsageClientTest, MonthlyLimitNeedsUsedAndTheOnDemandCapMustBeAboveZero) {
    struct Case {
        const char* config;
        std::vector<UsageLimit> limits;
    };
    const Case cases[] = {
        {R"("used": 250, "monthlyLimit": 1000, "onDemandCap": 0)", {monthly(0.25, 250, 1000)}},
        {R"("used": 1500, "monthlyLimit": 1000)", {monthly(1, 1500, 1000)}},
        {R"("used": 5)", {monthly(0, 5, std::nullopt)}},
        {R"("used": 5, "monthlyLimit": 0)", {monthly(0, 5, 0)}},
        {R"("used": 5, "monthlyLimit": -3.7, "onDemandCap": -1)", {monthly(0, 5, -3)}},
        {R"("used": 12.9, "monthlyLimit": 99.9)", {monthly(12.9 / 99.9, 12, 99)}},
        {R"("used": -0.5, "monthlyLimit": 100)", {monthly(0, 0, 100)}},
        {R"("used": 0, "monthlyLimit": null, "onDemandCap": null)", {monthly(0, 0, std::nullopt)}},
        {R"("onDemandCap": 20)", {onDemand(20)}},
        {R"("monthlyLimit": 100, "onDemandCap": 20.9)", {onDemand(20)}},
        {R"("used": 5, "monthlyLimit": 1e-300)", {monthly(1, 5, 0)}},
        // A figure beyond whole 64-bit numbers leaves only its own amount absent.
        {R"("used": 5, "monthlyLimit": 1e19)", {monthly(5 / 1e19, 5, std::nullopt)}},
        {R"("used": 9.3e18, "monthlyLimit": 1e19, "onDemandCap": 5)",
         {monthly(9.3e18 / 1e19, std::nullopt, std::nullopt), onDemand(5)}},
        {R"("used": 5, "monthlyLimit": -1e300, "onDemandCap": 1e19)",
         {monthly(0, 5, std::nullopt), onDemand(std::nullopt)}},
        {R"("used": -1e300, "monthlyLimit": 10)", {monthly(0, std::nullopt, 10)}},
    };
    server.reply(kSettingsPath, 200, R"({"subscription_tier_display": "SuperGrok"})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        server.reply(kBillingPath, 200, billingDocument(c.config));
        const auto outcome = fetch();
        if (c.limits.empty()) {
            const auto* error = outcome.errorAs<UsageProviderError>();
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->detail(), "No Grok billing figures were returned.");
            continue;
        }
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(outcome.value->account.limits, c.limits);
    }
}

TEST_F(GrokUsageClientTest, BillingWithoutFiguresFailsEvenWhenTheSettingsAnswer) {
    struct Case {
        const char* body;
        std::string detail;
    };
    const Case cases[] = {
        {R"({"config": {}})", "No Grok billing figures were returned."},
        {R"({"config": {"monthlyLimit": 100}})", "No Grok billing figures were returned."},
        {R"({"config": {"onDemandCap": 0}})", "No Grok billing figures were returned."},
        {R"({"config": {"onDemandCap": -20}})", "No Grok billing figures were returned."},
        {R"({"used": 5})", "Missing field config."},
        {R"({"config": null})",
         "Missing value at config: Expected Dictionary<String, Any> value but found null instead."},
        {R"({"config": {"used": "5"}})",
         "Unexpected value at config.used: Expected to decode Double but found string instead."},
    };
    server.reply(kSettingsPath, 200, R"({"subscription_tier_display": "SuperGrok"})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        server.reply(kBillingPath, 200, c.body);
        const auto outcome = fetch();
        const auto* error = outcome.errorAs<UsageProviderError>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->errorCase(), UsageProviderError::Case::decodingFailed);
        EXPECT_EQ(error->detail(), c.detail);
    }
}

TEST_F(GrokUsageClientTest, PlanIsTheTierTextElseSubscription) {
    struct Case {
        FixtureReply settings;
        const char* plan;
    };
    const Case cases[] = {
        {FixtureReply::withBody(200, R"({"subscription_tier_display": "SuperGrok"})"), "SuperGrok"},
        {FixtureReply::withBody(200, R"({"subscription_tier_display": ""})"), ""},
        {FixtureReply::withBody(200, R"({"subscription_tier_display": null})"), "Subscription"},
        {FixtureReply::withBody(200, R"({"subscriptionTierDisplay": "camel case is not the key"})"), "Subscription"},
        {FixtureReply::withBody(200, "null"), "Subscription"},
        {FixtureReply::withBody(200, R"({"subscription_tier_display": 3})"), "Subscription"},
        {FixtureReply::withBody(200, "[]"), "Subscription"},
        {FixtureReply::withBody(500, R"({"error": {"message": "down"}})"), "Subscription"},
        {FixtureReply::withBody(401, ""), "Subscription"},
    };
    server.reply(kBillingPath, 200, billingDocument(R"("used": 1)"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.body);
        server.reply(kSettingsPath, c.settings);
        const auto outcome = fetch();
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(outcome.value->account.plan, c.plan);
    }
}

TEST_F(GrokUsageClientTest, EmailFallsBackToAFixedText) {
    server.reply(kBillingPath, 200, billingDocument(R"("used": 1)"));
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "xAI account"}, {"", ""}, {"g@example.com", "g@example.com"}};
    for (const auto& [email, expected] : cases) {
        const auto outcome = fetch(credential(email));
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(outcome.value->account.email, expected);
    }
}

}  // namespace
}  // namespace tallio
