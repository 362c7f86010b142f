// The OpenAI organization client over loopback HTTP: its two report requests, the account of
// the last day, the daily summaries and their join with the cost report.

#include "providers/OpenAIOrganizationUsageClient.h"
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

// 2025-03-09 00:00 UTC, still 8 March in Los Angeles, where the tests run.
constexpr double kMarch9 = 1741478400;
constexpr double kMarch9InLosAngeles = 1741507200;
constexpr double kMarch10InLosAngeles = 1741590000;  // daylight-saving time from 9 March on

std::string costBucket(double start, const std::string& values) {
    return R"({"start_time": )" + std::to_string(start) + R"(, "results": [)" + values + "]}";
}

std::string amount(const std::string& value) { return R"({"amount": {"value": )" + value + R"(, "currency": "usd"}})"; }

// The kind handed on is not read: the account is always the client's own provider's.
class OpenAIOrganizationTest : public test::OrganizationReportFixture {
protected:
    OpenAIOrganizationTest()
        : OrganizationReportFixture(kOpenAIUsageReportPath, kOpenAICostReportPath, &fetchOpenAIOrganizationUsage,
                                    "sk-admin-key", UsageProviderKind::cursor) {}

    test::ScopedTimeZone zone{"America/Los_Angeles"};
};

TEST_F(OpenAIOrganizationTest, AsksForThirtyDaysOfBothReports) {
    const Date before = Date::now();
    const auto outcome = fetch(kEmptyReport);
    const Date after = Date::now();
    // A report without buckets is no failure: zero figures and no days.
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(outcome.value->account.limits, adminTokenLimits(0, 0, 0));
    EXPECT_EQ(outcome.value->account.burnRatePerHour, 0);
    EXPECT_EQ(outcome.value->account.requestCount, 0);
    EXPECT_TRUE(outcome.value->dailyUsage.empty());

    const Calendar calendar = Calendar::current();
    const int64_t earliest = *truncatedWholeNumber(calendar.dateByAddingDays(-30, before)->unixSeconds());
    const int64_t latest = *truncatedWholeNumber(calendar.dateByAddingDays(-30, after)->unixSeconds());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    std::string startTime;
    for (const RecordedRequest& request : requests) {
        SCOPED_TRACE(request.path);
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("Authorization"), "Bearer sk-admin-key");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_TRUE(request.body.empty());
        const auto start = request.query.find("start_time");
        ASSERT_NE(start, request.query.end());
        if (startTime.empty()) startTime = start->second;
        EXPECT_EQ(start->second, startTime) << "both reports start at the same second";
        EXPECT_GE(std::stoll(start->second), earliest);
        EXPECT_LE(std::stoll(start->second), latest);
        const std::string tail = request.path == kOpenAIUsageReportPath ? "&group_by=model" : "";
        EXPECT_EQ(request.target, request.path + "?start_time=" + startTime + "&bucket_width=1d&limit=31" + tail);
    }
    EXPECT_NE(requests[0].path, requests[1].path);
}

TEST_F(OpenAIOrganizationTest, TheAccountShowsTheLastDayAndEveryDayIsSummarized) {
    struct Case {
        const char* name;
        std::string lastBucketResults;
        int64_t input, cached, output, requests, burnRate;
    };
    const Case cases[] = {
        {"one model", R"({"input_tokens": 1000, "output_tokens": 200, "input_cached_tokens": 300,
                          "num_model_requests": 7, "model": "gpt-5"})",
         1000, 300, 200, 7, 50},
        {"47 tokens burn 1 an hour", R"({"input_tokens": 40, "output_tokens": 7, "input_cached_tokens": 0,
                                         "num_model_requests": 1})",
         40, 0, 7, 1, 1},
        {"an empty last day", "", 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string usage = R"({"data": [
            {"start_time": 1741392000, "results": [{"input_tokens": 900000, "output_tokens": 90000,
             "input_cached_tokens": 5, "num_model_requests": 70, "model": "gpt-4.1"}]},
            {"start_time": 1741478400, "results": [)" +
                                  c.lastBucketResults + "]}]}";
        const auto outcome = fetch(usage);
        ASSERT_TRUE(outcome.value);
        const UsageAccount& account = outcome.value->account;
        EXPECT_EQ(account.id.uuidString(), "B889187F-509A-48DE-9AAC-0B35D0EE3868");
        EXPECT_EQ(account.provider, UsageProviderKind::openAI);
        EXPECT_EQ(account.displayName, "OpenAI API");
        EXPECT_EQ(account.email, "Organization usage");
        EXPECT_EQ(account.plan, "Admin API");
        EXPECT_EQ(account.limits, adminTokenLimits(c.input + c.output, c.input, c.output));
        EXPECT_EQ(account.burnRatePerHour, c.burnRate);
        EXPECT_EQ(account.inputTokens, c.input);
        EXPECT_EQ(account.cachedInputTokens, c.cached);
        EXPECT_EQ(account.outputTokens, c.output);
        EXPECT_EQ(account.requestCount, c.requests);
        EXPECT_FALSE(account.details || account.resetCredits || account.weeklyShares || account.modelAvailability);
        EXPECT_EQ(outcome.value->dailyUsage.size(), 2u) << "every day, not only the last";
        EXPECT_TRUE(outcome.value->quotaBackfill.empty());
    }
}

TEST_F(OpenAIOrganizationTest, AdminTokenLimitsAreThreeTokenCounts) {
    const std::vector<UsageLimit> limits = adminTokenLimits(1200, 1000, 200);
    ASSERT_EQ(limits.size(), 3u);
    const std::pair<const char*, const char*> names[] = {
        {"24h", "Last 24 hours"}, {"input", "Input tokens"}, {"output", "Output tokens"}};
    const int64_t used[] = {1200, 1000, 200};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(limits[i], (UsageLimit{.id = names[i].first,
                                         .title = names[i].second,
                                         .usedFraction = 0,
                                         .usedTokens = used[i],
                                         .valueUnit = UsageLimit::ValueUnit::tokens}));
    }
}

TEST_F(OpenAIOrganizationTest, DaySummariesAddResultsAndNameTheTopModel) {
    struct Case {
        const char* name;
        std::string results;
        int64_t input, cached, output, requests;
        std::optional<std::string> topModel;
        std::optional<std::map<std::string, int64_t>> modelTokens;
    };
    const Case cases[] = {
        {"no results", "", 0, 0, 0, 0, std::nullopt, std::nullopt},
        {"a tie keeps the first; no model adds to no entry",
         R"({"input_tokens": 100, "output_tokens": 50, "input_cached_tokens": 0, "num_model_requests": 1, "model": "a"},
            {"input_tokens": 120, "output_tokens": 30, "input_cached_tokens": 0, "num_model_requests": 2, "model": "b"},
            {"input_tokens": 10, "output_tokens": 10, "input_cached_tokens": 0, "num_model_requests": 3})",
         230, 0, 90, 6, "a", std::map<std::string, int64_t>{{"a", 150}, {"b", 150}}},
        {"cached tokens are not added to input",
         R"({"input_tokens": 100, "output_tokens": 0, "input_cached_tokens": 40, "num_model_requests": 1, "model": "a"})",
         100, 40, 0, 1, "a", std::map<std::string, int64_t>{{"a", 100}}},
        {"a top result without a model leaves none",
         R"({"input_tokens": 1, "output_tokens": 0, "input_cached_tokens": 0, "num_model_requests": 1, "model": "a"},
            {"input_tokens": 9, "output_tokens": 0, "input_cached_tokens": 0, "num_model_requests": 1, "model": null})",
         10, 0, 0, 2, std::nullopt, std::map<std::string, int64_t>{{"a", 1}}},
        {"a model with no tokens keeps its entry",
         R"({"input_tokens": 0, "output_tokens": 0, "input_cached_tokens": 0, "num_model_requests": 0, "model": "z"})",
         0, 0, 0, 0, "z", std::map<std::string, int64_t>{{"z", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto summaries = daily(R"({"data": [{"start_time": 1741478400, "results": [)" + c.results + "]}]}");
        ASSERT_EQ(summaries.size(), 1u);
        const DailyUsageSummary& s = summaries[0];
        EXPECT_EQ(s.provider, UsageProviderKind::openAI);
        EXPECT_EQ(s.day, Date::fromUnixSeconds(kMarch9InLosAngeles));
        EXPECT_EQ(s.inputTokens, c.input);
        EXPECT_EQ(s.cachedInputTokens, c.cached);
        EXPECT_EQ(s.outputTokens, c.output);
        EXPECT_EQ(s.requestCount, c.requests);
        EXPECT_EQ(s.topModel, c.topModel);
        EXPECT_EQ(s.modelTokens, c.modelTokens);
        EXPECT_FALSE(s.costUSD || s.costSource);
        EXPECT_FALSE(s.unpricedTokens || s.dataOrigin || s.isBackfill);
    }
}

TEST_F(OpenAIOrganizationTest, CostsJoinByTheStartsWholeSecond) {
    struct Case {
        const char* name;
        std::string usageStart;
        std::string costBuckets;
        std::optional<double> cost;
        double day;
    };
    const Case cases[] = {
        {"same second", "1741478400", costBucket(kMarch9, amount("1.25") + "," + amount("0.5")), 1.75,
         kMarch9InLosAngeles},
        {"a fractional usage start joins its whole second; the day is the exact instant's", "1741478400.75",
         costBucket(kMarch9, amount("2")), 2.0, kMarch9InLosAngeles},
        {"a cost bucket without results costs 0", "1741478400", costBucket(kMarch9, ""), 0.0, kMarch9InLosAngeles},
        {"another day's cost is not joined", "1741564800", costBucket(kMarch9, amount("2")), std::nullopt,
         kMarch10InLosAngeles},
        {"a day twice in the cost report adds both", "1741478400",
         costBucket(kMarch9, amount("1")) + "," + costBucket(kMarch9 + 0.5, amount("0.25")), 1.25, kMarch9InLosAngeles},
        {"amounts that add up beyond a double give no cost", "1741478400",
         costBucket(kMarch9, amount("1e308") + "," + amount("1e308")), std::nullopt, kMarch9InLosAngeles},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto summaries = daily(R"({"data": [{"start_time": )" + c.usageStart + R"(, "results": []}]})",
                                     R"({"data": [)" + c.costBuckets + "]}");
        ASSERT_EQ(summaries.size(), 1u);
        EXPECT_EQ(summaries[0].costUSD, c.cost);
        EXPECT_EQ(summaries[0].costSource, c.cost ? std::optional(UsageCostSource::official) : std::nullopt);
        EXPECT_EQ(summaries[0].day, Date::fromUnixSeconds(c.day));
    }
}

TEST_F(OpenAIOrganizationTest, AFailedCostReportLeavesEveryDayWithoutCost) {
    struct Case {
        const char* name;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"server error", 500, R"({"error": {"message": "boom"}})"},
        {"currency null", 200,
         R"({"data": [)" + costBucket(kMarch9, R"({"amount": {"value": 1, "currency": null}})") + "]}"},
        {"amount without value", 200,
         R"({"data": [)" + costBucket(kMarch9, R"({"amount": {"currency": "usd"}})") + "]}"},
        {"not JSON", 200, "<html>"},
        {"null", 200, "null"},
    };
    const std::string usage =
        R"({"data": [{"start_time": 1741478400, "results": [{"input_tokens": 5, "output_tokens": 5,
            "input_cached_tokens": 0, "num_model_requests": 1}]}]})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = fetch(usage, c.status, c.body);
        ASSERT_TRUE(outcome.value);
        ASSERT_EQ(outcome.value->dailyUsage.size(), 1u);
        EXPECT_FALSE(outcome.value->dailyUsage[0].costUSD);
        EXPECT_FALSE(outcome.value->dailyUsage[0].costSource);
        EXPECT_EQ(outcome.value->account.inputTokens, 5);
    }
}

TEST_F(OpenAIOrganizationTest, UsageReportFailuresFailTheFetch) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string description;
    };
    const Case cases[] = {
        {"unauthorized", 401, R"({"error": {"message": "Invalid admin key"}})",
         "Provider request failed (401): Invalid admin key"},
        {"missing member", 200,
         R"({"data": [{"start_time": 1, "results": [{"input_tokens": 1, "output_tokens": 1, "input_cached_tokens": 1,
             "num_model_requests": 1}, {"input_tokens": 1, "output_tokens": 1, "input_cached_tokens": 1}]}]})",
         "The usage response could not be read: Missing field data.Index 0.results.Index 1.num_model_requests."},
        {"start as text", 200, R"({"data": [{"start_time": "1741478400", "results": []}]})",
         "The usage response could not be read: Unexpected value at data.Index 0.start_time: Expected to decode "
         "Double but found string instead."},
        {"fractional token count", 200,
         R"({"data": [{"start_time": 1, "results": [{"input_tokens": 1.5, "output_tokens": 1, "input_cached_tokens": 1,
             "num_model_requests": 1}]}]})",
         "The usage response could not be read: Invalid value at data.Index 0.results.Index 0.input_tokens: Parsed "
         "JSON number <1.5> does not fit in Int."},
        {"no data", 200, "{}", "The usage response could not be read: Missing field data."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cost report succeeds each time.
        const auto failed = fetch(c.body, 200, R"({"data": [)" + costBucket(kMarch9, amount("1")) + "]}", c.status);
        const auto* error = failed.errorAs<UsageProviderError>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->errorDescription(), c.description);
        EXPECT_EQ(isUnauthorizedProviderError(failed.error), c.status == 401);
    }
}

// Counts that cannot be added fail the fetch; a start that cannot be a whole second skips its
// bucket.
TEST_F(OpenAIOrganizationTest, NumbersBeyondRangeFailOrSkipWithoutHarm) {
    const std::string big = "9223372036854775807";
    const auto result = [](const std::string& input, const std::string& output, const std::string& requests,
                           const char* model = "m") {
        return R"({"input_tokens": )" + input + R"(, "output_tokens": )" + output +
               R"(, "input_cached_tokens": 0, "num_model_requests": )" + requests + R"(, "model": ")" + model + "\"}";
    };
    const auto bucket = [](const std::string& start, const std::string& results) {
        return R"({"start_time": )" + start + R"(, "results": [)" + results + "]}";
    };
    struct Case {
        const char* name;
        std::string buckets;
        size_t days;  // when the fetch succeeds
        bool fails;
    };
    const Case cases[] = {
        {"input sum of one day", bucket("1", result(big, "0", "0") + "," + result("1", "0", "0")), 0, true},
        {"request sum", bucket("1", result("0", "0", big) + "," + result("0", "0", "1")), 0, true},
        {"input plus output of one result", bucket("1", result(big, "1", "0")), 0, true},
        {"the account's total only", bucket("1", result(big, "0", "0", "a") + "," + result("0", "1", "0", "b")), 0,
         true},
        {"tokens of one model over two results",
         bucket("1", result("9223372036854775000", "0", "0") + "," + result("0", "1000", "0")), 0, true},
        {"negative counts beyond range", bucket("1", result("-9223372036854775807", "-2", "0")), 0, true},
        {"the largest counts that fit", bucket("1", result("9223372036854775000", "807", "0")), 1, false},
        {"a start beyond 64-bit seconds skips its day",
         bucket("1e19", result("1", "1", "1")) + "," + bucket("-1e300", "") + "," + bucket("1741478400", ""), 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome =
            fetch(R"({"data": [)" + c.buckets + "]}", 200, R"({"data": [)" + costBucket(1e19, amount("1")) + "]}");
        if (c.fails) {
            const auto* error = outcome.errorAs<UsageProviderError>();
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->errorCase(), UsageProviderError::Case::decodingFailed);
            EXPECT_EQ(error->detail(), kTokenCountsOverflow);
        } else {
            ASSERT_TRUE(outcome.value);
            EXPECT_EQ(outcome.value->dailyUsage.size(), c.days);
        }
    }
}

}  // namespace
}  // namespace tallio
