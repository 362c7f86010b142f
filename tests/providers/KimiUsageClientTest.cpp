#include "providers/KimiUsageClient.h"
#include "providers/ProviderHTTPClient.h"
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

const std::string kBalancePath = "/v1/users/me/balance";

ProviderCredential credential(std::optional<std::string> email = std::nullopt) {
    return tokenCredential("moonshot-key", std::move(email), ProviderAuthenticationMethod::oauth);
}

UsageLimit balance(const char* id, const char* title, int64_t cents) {
    return UsageLimit{.id = id,
                      .title = title,
                      .usedFraction = 0,
                      .usedTokens = cents,
                      .valueUnit = UsageLimit::ValueUnit::currencyCents};
}

class KimiUsageClientTest : public ::testing::Test {
protected:
    test::TaskOutcome<ProviderUsageResult> fetch(const std::string& body, ProviderCredential signIn = credential()) {
        server.reply(kBalancePath, 200, body);
        return awaitTask(fetchKimiUsage(client, std::move(signIn), UsageProviderKind::grok));
    }

    LocalHTTPServer server;
    ProviderHTTPClient client{ProviderEndpoints::allAt(server.origin())};
};

TEST_F(KimiUsageClientTest, AsksForTheBalanceAndBuildsTheKimiAccount) {
    const Date before = Date::now();
    const auto outcome = fetch(R"({"data": {"available_balance": 12.345, "voucher_balance": 0,
                                            "cash_balance": 12.345, "currency": "USD"}, "code": 0})");
    ASSERT_TRUE(outcome.value);
    expectBearerGETs(server.requests(), "moonshot-key", {kBalancePath});

    expectQuotaAccount(*outcome.value, UsageProviderKind::kimi,
                       {"2B8E5A17-4D93-4C60-9F18-7A3E62D5C084", "Kimi", "Moonshot account", "Platform balance"},
                       before);
    // Available, cash, voucher: not the order of the document's keys.
    EXPECT_EQ(outcome.value->account.limits,
              (std::vector<UsageLimit>{balance("kimi-available", "Available balance", 1235),
                                       balance("kimi-cash", "Cash balance", 1235),
                                       balance("kimi-voucher", "Voucher balance", 0)}));
}

TEST_F(KimiUsageClientTest, BalancesBecomeWholeCentsWithHalvesAwayFromZero) {
    struct Case {
        const char* balance;
        int64_t cents;
    };
    const Case cases[] = {
        {"-0.005", -1}, {"0.004", 0}, {"1.005", 100},  // the double product 100.4999...
        {"0.125", 13},  {"-3", -300}, {"0", 0},       {"10", 1000}, {"9e16", 9000000000000000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.balance);
        const auto outcome = fetch(std::string(R"({"data": {"cash_balance": )") + c.balance + "}}");
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(outcome.value->account.limits,
                  (std::vector<UsageLimit>{balance("kimi-cash", "Cash balance", c.cents)}));
    }
}

TEST_F(KimiUsageClientTest, OnlyPresentBalancesThatFitWholeCentsGiveLimits) {
    struct Case {
        const char* data;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {R"({"voucher_balance": 5})", {"kimi-voucher"}},
        {R"({"cash_balance": 1, "available_balance": null})", {"kimi-cash"}},
        {R"({"available_balance": 1e17, "cash_balance": -1e17, "voucher_balance": 2})", {"kimi-voucher"}},
        {R"({"available_balance": 1e300, "cash_balance": 3})", {"kimi-cash"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        const auto outcome = fetch(std::string(R"({"data": )") + c.data + "}");
        ASSERT_TRUE(outcome.value);
        std::vector<std::string> ids;
        for (const UsageLimit& limit : outcome.value->account.limits) ids.push_back(limit.id);
        EXPECT_EQ(ids, c.ids);
    }
}

TEST_F(KimiUsageClientTest, DocumentsWithoutABalanceFailTheFetch) {
    struct Case {
        int status;
        const char* body;
        UsageProviderError::Case errorCase;
        const char* text;
    };
    const Case cases[] = {
        {200, R"({"data": {}})", UsageProviderError::Case::decodingFailed, "No Kimi balance was returned."},
        {200, R"({"data": {"cash_balance": null, "voucher_balance": null}})", UsageProviderError::Case::decodingFailed,
         "No Kimi balance was returned."},
        {200, R"({"data": {"cash_balance": 1e18}})", UsageProviderError::Case::decodingFailed,
         "No Kimi balance was returned."},
        {200, R"({"available_balance": 5})", UsageProviderError::Case::decodingFailed, "Missing field data."},
        {200, R"({"data": {"cash_balance": "5"}})", UsageProviderError::Case::decodingFailed,
         "Unexpected value at data.cash_balance: Expected to decode Double but found string instead."},
        {401, R"({"error": {"message": "Invalid Authentication"}})", UsageProviderError::Case::requestFailed,
         "Invalid Authentication"},
        {429, "rate limited", UsageProviderError::Case::requestFailed, "Too Many Requests"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        server.reply(kBalancePath, c.status, c.body);
        const auto outcome = awaitTask(fetchKimiUsage(client, credential(), UsageProviderKind::kimi));
        const auto* error = outcome.errorAs<UsageProviderError>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->errorCase(), c.errorCase);
        EXPECT_EQ(error->detail(), c.text);
        if (c.status != 200) {
            EXPECT_EQ(error->statusCode(), c.status);
        }
    }
}

TEST_F(KimiUsageClientTest, EmailFallsBackToAFixedText) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "Moonshot account"}, {"", ""}, {"k@example.com", "k@example.com"}};
    for (const auto& [email, expected] : cases) {
        const auto outcome = fetch(R"({"data": {"cash_balance": 1}})", credential(email));
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(outcome.value->account.email, expected);
    }
}

}  // namespace
}  // namespace tallio
