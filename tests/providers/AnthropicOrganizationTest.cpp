// The Anthropic organization client over loopback HTTP: its two report requests, the account
// of the last day, the daily summaries and their join with the cost report in cents.

#include "providers/AnthropicOrganizationUsageClient.h"
#include "providers/OrganizationReports.h"
#include "providers/ProviderHTTPClient.h"
#include "providers/ProviderTextValues.h"
#include "providers/UsageProviderError.h"

#include "OrganizationReportFixture.h"
#include "ProviderTestSupport.h"
#include "support/TestSupport.h"
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tallio {
namespace {

using test::awaitTask;
using test::LocalHTTPServer;
using test::RecordedRequest;

using test::kEmptyReport;
constexpr const char* kMarch30 = "2025-03-30T00:00:00Z";  // Berlin moves its clocks forward that night
constexpr double kMarch30InBerlin = 1743289200;

std::string result(int64_t uncached, int64_t cacheRead, const std::string& cacheCreation, int64_t output,
                   const std::string& model = "null") {
    return R"({"uncached_input_tokens": )" + std::to_string(uncached) + R"(, "cache_read_input_tokens": )" +
           std::to_string(cacheRead) + R"(, "cache_creation": )" + cacheCreation + R"(, "output_tokens": )" +
           std::to_string(output) + R"(, "model": )" + model + "}";
}

std::string bucket(const std::string& start, const std::string& results) {
    return R"({"starting_at": ")" + start + R"(", "results": [)" + results + "]}";
}

std::string report(const std::string& buckets) { return R"({"data": [)" + buckets + "]}"; }

std::string cents(const std::string& amount) { return R"({"amount": ")" + amount + R"(", "currency": "USD"})"; }

// The kind handed on is not read: the account is always the client's own provider's.
class AnthropicOrganizationTest : public test::OrganizationReportFixture {
protected:
    AnthropicOrganizationTest()
        : OrganizationReportFixture(kAnthropicUsageReportPath, kAnthropicCostReportPath,
                                    &fetchAnthropicOrganizationUsage,
                                    "sk-ant-admin01-Key_+/=", UsageProviderKind::openAI) {}

    test::ScopedTimeZone zone{"Europe/Berlin"};
};

TEST_F(AnthropicOrganizationTest, AsksForThirtyDaysOfBothReports) {
    const Date before = Date::now();
    const auto outcome = fetch(kEmptyReport);
    const Date after = Date::now();
    // A report without buckets is no failure: zero figures and no days.
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(outcome.value->account.limits, adminTokenLimits(0, 0, 0));
    EXPECT_EQ(outcome.value->account.burnRatePerHour, 0);
    EXPECT_EQ(outcome.value->account.requestCount, std::nullopt);
    EXPECT_TRUE(outcome.value->dailyUsage.empty());

    const Calendar calendar = Calendar::current();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].path, requests[1].path);
    for (const RecordedRequest& request : requests) {
        SCOPED_TRACE(request.path);
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("x-api-key"), "sk-ant-admin01-Key_+/=");  // unchanged
        EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.header("Authorization"), std::nullopt);
        EXPECT_TRUE(request.body.empty());
        const auto start = request.query.find("starting_at");
        ASSERT_NE(start, request.query.end());
        ASSERT_EQ(start->second.size(), 20u) << start->second;  // e.g. 2025-03-01T09:30:00Z
        const std::optional<Date> startDate = dateFromWholeSecondInternetDateTime(start->second);
        ASSERT_TRUE(startDate);
        EXPECT_GE(*startDate, Date::fromUnixSeconds(std::floor(calendar.dateByAddingDays(-30, before)->unixSeconds())));
        EXPECT_LE(*startDate, *calendar.dateByAddingDays(-30, after));
        const bool usage = request.path == kAnthropicUsageReportPath;
        EXPECT_EQ(request.target, request.path + "?starting_at=" + start->second + "&bucket_width=1d&limit=31" +
                                      (usage ? "&group_by%5B%5D=model" : ""));
        if (usage) {
            EXPECT_EQ(request.query.count("group_by[]"), 1u);
        }
    }
}

TEST_F(AnthropicOrganizationTest, TheAccountShowsTheLastDaysInputWithItsCache) {
    const std::string usage = report(bucket("2025-03-29T00:00:00Z", result(900000, 0, "{}", 90000)) + "," +
                                     bucket(kMarch30, result(10, 100, R"({"ephemeral_5m_input_tokens": 20})", 5) + "," +
                                                          result(1, 2, R"({"ephemeral_1h_input_tokens": 3})", 4)));
    const auto outcome = fetch(usage);
    ASSERT_TRUE(outcome.value);
    const UsageAccount& account = outcome.value->account;
    EXPECT_EQ(account.id.uuidString(), "51CDB1AF-51A4-4D2B-B09F-681AE59AF986");
    EXPECT_EQ(account.provider, UsageProviderKind::anthropic);
    EXPECT_EQ(account.displayName, "Anthropic API");
    EXPECT_EQ(account.email, "Organization usage");
    EXPECT_EQ(account.plan, "Admin API");
    EXPECT_EQ(account.inputTokens, 136);  // 11 uncached, 102 read, 23 written
    EXPECT_EQ(account.cachedInputTokens, 125);
    EXPECT_EQ(account.outputTokens, 9);
    EXPECT_EQ(account.requestCount, std::nullopt);
    EXPECT_EQ(account.limits, adminTokenLimits(145, 136, 9));
    EXPECT_EQ(account.burnRatePerHour, 6);
    EXPECT_EQ(outcome.value->dailyUsage.size(), 2u);

    const auto empty = fetch(report(bucket(kMarch30, result(5, 5, "{}", 5)) + "," + bucket(kMarch30, "")));
    ASSERT_TRUE(empty.value);
    EXPECT_EQ(empty.value->account.limits, adminTokenLimits(0, 0, 0));
    EXPECT_EQ(empty.value->account.burnRatePerHour, 0);
    EXPECT_EQ(empty.value->dailyUsage.size(), 2u);
}

TEST_F(AnthropicOrganizationTest, DaySummariesCountCacheReadsAndWritesAsInput) {
    struct Case {
        const char* name;
        std::string results;
        int64_t input, cached, output;
        std::optional<std::string> topModel;
        std::optional<std::map<std::string, int64_t>> modelTokens;
    };
    const Case cases[] = {
        {"no results", "", 0, 0, 0, std::nullopt, std::nullopt},
        {"cache writes of five minutes", result(10, 100, R"({"ephemeral_5m_input_tokens": 20})", 5, "\"m\""), 130, 120,
         5, "m", std::map<std::string, int64_t>{{"m", 135}}},
        {"a lead through cache writes alone does not make the top model",
         result(10, 0, "{}", 0, "\"a\"") + "," + result(5, 0, R"({"ephemeral_1h_input_tokens": 100})", 0, "\"b\""), 115,
         100, 0, "a", std::map<std::string, int64_t>{{"a", 10}, {"b", 105}}},
        {"a tie keeps the first", result(5, 5, "{}", 0, "\"a\"") + "," + result(0, 0, "{}", 10, "\"b\""), 10, 5, 10,
         "a", std::map<std::string, int64_t>{{"a", 10}, {"b", 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto summaries = daily(report(bucket(kMarch30, c.results)));
        ASSERT_EQ(summaries.size(), 1u);
        const DailyUsageSummary& s = summaries[0];
        EXPECT_EQ(s.provider, UsageProviderKind::anthropic);
        EXPECT_EQ(s.day, Date::fromUnixSeconds(kMarch30InBerlin));
        EXPECT_EQ(s.inputTokens, c.input);
        EXPECT_EQ(s.cachedInputTokens, c.cached);
        EXPECT_EQ(s.outputTokens, c.output);
        EXPECT_EQ(s.requestCount, std::nullopt);
        EXPECT_EQ(s.topModel, c.topModel);
        EXPECT_EQ(s.modelTokens, c.modelTokens);
        EXPECT_FALSE(s.unpricedTokens || s.dataOrigin || s.isBackfill);
    }
}

TEST_F(AnthropicOrganizationTest, OnlyWholeSecondStartsWithAZoneMakeADay) {
    struct Case {
        const char* start;
        std::optional<double> day;
    };
    const Case cases[] = {
        {kMarch30, kMarch30InBerlin},
        {"2025-03-30T01:00:00+01:00", kMarch30InBerlin},  // the same instant
        {"2025-10-26T00:00:00+00:00", 1761429600},        // Berlin moves its clocks back that night
        {"2025-03-30T23:30:00Z", kMarch30InBerlin},       // 31 March in Berlin, 30 March in UTC
        {"2025-03-30T00:00:00.000Z", std::nullopt},       // fractional seconds do not read
        {"2025-03-30T00:00:00", std::nullopt},            // nor a time without a zone
        {"30 March 2025", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        const auto summaries = daily(report(bucket(c.start, "") + "," + bucket(kMarch30, "")));
        ASSERT_EQ(summaries.size(), c.day ? 2u : 1u);
        if (c.day) {
            EXPECT_EQ(summaries[0].day, Date::fromUnixSeconds(*c.day));
        }
    }
}

TEST_F(AnthropicOrganizationTest, CostsAreCentsJoinedByInstant) {
    struct Case {
        const char* name;
        std::string costBuckets;
        std::optional<double> cost;
    };
    const Case cases[] = {
        {"cents become dollars", bucket(kMarch30, cents("150") + "," + cents("50.5")), 2.005},
        {"amounts that are no number add 0",
         bucket(kMarch30, cents("") + "," + cents(" 1") + "," + cents("1abc") + "," + cents("inf") + "," +
                              cents("nan") + "," + cents("25")),
         0.25},
        {"an offset of zero names the same instant as Z", bucket("2025-03-30T00:00:00+00:00", cents("100")), 1.0},
        {"another instant is another day", bucket("2025-03-30T00:00:00+01:00", cents("100")), std::nullopt},
        {"a day twice adds both",
         bucket(kMarch30, cents("100")) + "," + bucket("2025-03-30T01:00:00+01:00", cents("1")), 1.01},
        {"a cost bucket whose start does not read is skipped",
         bucket("2025-03-30T00:00:00.5Z", cents("100")) + "," + bucket(kMarch30, cents("7")), 0.07},
        {"no currency", bucket(kMarch30, R"({"amount": "300", "currency": null})"), 3.0},
        {"amounts beyond a double give no cost", bucket(kMarch30, cents("1e308") + "," + cents("1e308")), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto summaries = daily(report(bucket(kMarch30, "")), report(c.costBuckets));
        ASSERT_EQ(summaries.size(), 1u);
        ASSERT_EQ(summaries[0].costUSD.has_value(), c.cost.has_value());
        if (c.cost) {
            EXPECT_DOUBLE_EQ(*summaries[0].costUSD, *c.cost);
        }
        EXPECT_EQ(summaries[0].costSource, c.cost ? std::optional(UsageCostSource::official) : std::nullopt);
    }
}

TEST_F(AnthropicOrganizationTest, AFailedCostReportLeavesEveryDayWithoutCost) {
    struct Case {
        const char* name;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"server error", 500, ""},
        {"amount as a number", 200, report(bucket(kMarch30, R"({"amount": 150})"))},
        {"amount null", 200, report(bucket(kMarch30, R"({"amount": null})"))},
        {"currency as a number", 200, report(bucket(kMarch30, R"({"amount": "1", "currency": 840})"))},
        {"null", 200, "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = fetch(report(bucket(kMarch30, result(1, 0, "{}", 1))), c.status, c.body);
        ASSERT_TRUE(outcome.value);
        ASSERT_EQ(outcome.value->dailyUsage.size(), 1u);
        EXPECT_FALSE(outcome.value->dailyUsage[0].costUSD);
        EXPECT_FALSE(outcome.value->dailyUsage[0].costSource);
    }
}

TEST_F(AnthropicOrganizationTest, UsageReportFailuresFailTheFetch) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string description;
    };
    const Case cases[] = {
        {"unauthorized", 401, R"({"error": {"type": "authentication_error", "message": "invalid x-api-key"}})",
         "Provider request failed (401): invalid x-api-key"},
        {"no cache creation", 200,
         report(bucket(kMarch30, R"({"uncached_input_tokens": 1, "cache_read_input_tokens": 1, "output_tokens": 1})")),
         "The usage response could not be read: Missing field data.Index 0.results.Index 0.cache_creation."},
        {"cache write as text", 200, report(bucket(kMarch30, result(1, 1, R"({"ephemeral_5m_input_tokens": "2"})", 1))),
         "The usage response could not be read: Unexpected value at "
         "data.Index 0.results.Index 0.cache_creation.ephemeral_5m_input_tokens: Expected to decode Int but found "
         "string instead."},
        {"start as a number", 200, R"({"data": [{"starting_at": 1743292800, "results": []}]})",
         "The usage response could not be read: Unexpected value at data.Index 0.starting_at: Expected to decode "
         "String but found number instead."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cost report succeeds each time.
        const auto outcome = fetch(c.body, 200, report(bucket(kMarch30, cents("1"))), c.status);
        const auto* error = outcome.errorAs<UsageProviderError>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->errorDescription(), c.description);
        EXPECT_EQ(isUnauthorizedProviderError(outcome.error), c.status == 401);
    }
}

TEST_F(AnthropicOrganizationTest, TokenCountsBeyondRangeFailTheFetch) {
    const std::string big = "9223372036854775807";
    const std::string writes = R"({"ephemeral_1h_input_tokens": )" + big + R"(, "ephemeral_5m_input_tokens": 1})";
    const std::string cases[] = {
        bucket(kMarch30, result(0, 1, R"({"ephemeral_1h_input_tokens": )" + big + "}", 0)),
        bucket(kMarch30, R"({"uncached_input_tokens": 0, "cache_read_input_tokens": 0, "output_tokens": 0,
                             "cache_creation": )" +
                             writes + "}"),
        bucket(kMarch30, result(1, 0, "{}", 0) + "," + R"({"uncached_input_tokens": )" + big +
                             R"(, "cache_read_input_tokens": 0, "output_tokens": 0, "cache_creation": {}})"),
        // Readable start or not, the last bucket's counts make the account.
        bucket("not a date", R"({"uncached_input_tokens": )" + big +
                                 R"(, "cache_read_input_tokens": 0, "output_tokens": 1, "cache_creation": {}})"),
    };
    for (const std::string& buckets : cases) {
        SCOPED_TRACE(buckets);
        const auto outcome = fetch(report(buckets));
        const auto* error = outcome.errorAs<UsageProviderError>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->detail(), kTokenCountsOverflow);
    }
}

}  // namespace
}  // namespace tallio
