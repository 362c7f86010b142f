#include "model/Coding.h"
#include "providers/CodexPlanDocuments.h"
#include "providers/CodexUsageClient.h"
#include "providers/CodexUsageResponse.h"
#include "providers/ProviderTextValues.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tallio {
namespace {

CodexUsageResponse usageFrom(const std::string& json) { return decodeJson<CodexUsageResponse>(json); }

std::vector<std::string> ids(const std::vector<UsageLimit>& limits) {
    std::vector<std::string> result;
    for (const UsageLimit& limit : limits) result.push_back(limit.id);
    return result;
}

// --- decoding --------------------------------------------------------------------------------

TEST(CodexUsageDocumentTest, OnlyThePlanIsRequired) {
    const CodexUsageResponse usage = usageFrom(R"({"plan_type": "pro", "additional_rate_limits": null})");
    EXPECT_EQ(usage.planType, "pro");
    EXPECT_FALSE(usage.accountID || usage.email || usage.rateLimit || usage.codeReviewRateLimit || usage.credits ||
                 usage.rateLimitResetCredits || usage.spendControl);
    EXPECT_TRUE(usage.additionalRateLimits.empty());
    EXPECT_TRUE(usage.modelUsage.empty());
    EXPECT_TRUE(usage.usageLimits().empty());
    EXPECT_FALSE(usage.modelAvailability());
}

TEST(CodexUsageDocumentTest, AMalformedModelMapIsDroppedWhole) {
    for (const char* modelUsage :
         {R"("text")", R"({"a": {"available": true}, "b": {"available": "yes"}})", R"({"a": 3})", "[]"}) {
        SCOPED_TRACE(modelUsage);
        const CodexUsageResponse usage =
            usageFrom(std::string(R"({"plan_type": "plus", "email": "x@y", "model_usage": )") + modelUsage + "}");
        EXPECT_TRUE(usage.modelUsage.empty());
        EXPECT_EQ(usage.email, "x@y");
    }
}

TEST(CodexUsageDocumentTest, TheBalanceIsANumberOrANumberText) {
    struct Case {
        const char* balance;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"12.5", 12.5},     {R"("12.5")", 12.5}, {R"("1e3")", 1000.0}, {R"("-2")", -2.0},  {R"("nan")", {}},
        {R"("inf")", {}},   {R"("")", {}},       {R"(" 12.5")", {}},   {R"("12.5 ")", {}}, {R"("abc")", {}},
        {R"("1e400")", {}}, {"true", {}},        {"{}", {}},           {"null", {}},       {"[1]", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.balance);
        const CodexUsageResponse usage = usageFrom(std::string(R"({"plan_type": "plus", "credits": {"has_credits": true,
            "approx_local_messages": [1, 2], "balance": )") +
                                                   c.balance + "}}");
        ASSERT_TRUE(usage.credits);
        EXPECT_EQ(usage.credits->balance, c.expected);
        EXPECT_EQ(usage.credits->approxLocalMessages, (std::vector<int64_t>{1, 2}));
        const std::vector<UsageLimit> limits = usage.usageLimits();
        ASSERT_EQ(limits.size(), 1u);
        EXPECT_EQ(limits[0].id, "credits");
        EXPECT_EQ(limits[0].usedTokens,
                  c.expected ? std::optional<int64_t>(roundedWholeNumber(*c.expected * 100)) : std::nullopt);
    }
}

TEST(CodexUsageDocumentTest, MalformedMembersFailTheDocument) {
    const char* documents[] = {
        R"([])",
        R"({"email": "a@b"})",
        R"({"plan_type": null})",
        R"({"plan_type": "pro", "additional_rate_limits": [{"rate_limit": {"primary_window": {}}}]})",
        R"({"plan_type": "pro", "rate_limit_reset_credits": {"available_count": 1}})",
        R"({"plan_type": "pro", "credits": {"has_credits": "yes"}})",
        R"({"plan_type": "pro", "spend_control": {"individual_limit": {"limit": 100}}})",
        R"({"plan_type": "pro", "rate_limit": {"primary_window": {"used_percent": 1, "limit_window_seconds": 1.5}}})",
    };
    for (const char* document : documents) {
        SCOPED_TRACE(document);
        EXPECT_THROW(usageFrom(document), DecodingError);
    }
}

// --- limits ----------------------------------------------------------------------------------

TEST(CodexUsageLimitsTest, WindowTitlesFollowTheWindowLength) {
    struct Case {
        const char* seconds;
        const char* title;
    };
    const Case cases[] = {{nullptr, "Primary window"}, {"0", "Primary window"},      {"-60", "Primary window"},
                          {"1800", "0-hour session"},  {"18000", "5-hour session"},  {"86400", "1-day window"},
                          {"88200", "1-day window"},   {"90000", "25-hour session"}, {"604800", "7-day window"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds ? c.seconds : "absent");
        const std::string window = c.seconds ? std::string(R"(, "limit_window_seconds": )") + c.seconds : "";
        const CodexUsageResponse usage =
            usageFrom(R"({"plan_type": "pro", "rate_limit": {"primary_window": {"used_percent": 1)" + window + "}}}");
        const std::vector<UsageLimit> limits = usage.usageLimits();
        ASSERT_EQ(limits.size(), 1u);
        EXPECT_EQ(limits[0].title, c.title);
    }
}

TEST(CodexUsageLimitsTest, SubscriptionWindowsComeWithFractionAndResetTime) {
    const Date before = Date::now();
    const CodexUsageResponse usage = usageFrom(R"({"plan_type": "pro", "rate_limit": {
        "primary_window": {"used_percent": 42.5, "limit_window_seconds": 18000, "reset_at": 1800000000,
                           "reset_after_seconds": 60},
        "secondary_window": {"used_percent": 150, "limit_window_seconds": 604800, "reset_after_seconds": 3600}}})");
    const std::vector<UsageLimit> limits = usage.usageLimits();
    const Date after = Date::now();
    ASSERT_EQ(ids(limits), (std::vector<std::string>{"codex-primary", "codex-secondary"}));
    EXPECT_EQ(limits[0].title, "5-hour session");
    EXPECT_DOUBLE_EQ(limits[0].usedFraction, 0.425);
    EXPECT_EQ(limits[0].resetDate, Date::fromUnixSeconds(1800000000));
    EXPECT_EQ(limits[0].kind, UsageLimit::Kind::window);
    EXPECT_FALSE(limits[0].scopeName || limits[0].usedTokens || limits[0].totalTokens || limits[0].valueUnit);
    EXPECT_EQ(limits[1].title, "7-day window");
    EXPECT_DOUBLE_EQ(limits[1].usedFraction, 1.5);
    ASSERT_TRUE(limits[1].resetDate);
    EXPECT_GE(*limits[1].resetDate, before.addingSeconds(3600));
    EXPECT_LE(*limits[1].resetDate, after.addingSeconds(3600));

    const CodexUsageResponse noReset =
        usageFrom(R"({"plan_type": "pro", "rate_limit": {"secondary_window": {"used_percent": 0}}})");
    ASSERT_EQ(ids(noReset.usageLimits()), (std::vector<std::string>{"codex-secondary"}));
    EXPECT_FALSE(noReset.usageLimits()[0].resetDate);
}

TEST(CodexUsageLimitsTest, FurtherAndCodeReviewLimitsCarryTheirScope) {
    const CodexUsageResponse usage = usageFrom(R"({"plan_type": "pro",
        "additional_rate_limits": [
            {"limit_name": "  Spark \n", "metered_feature": "codex_spark",
             "rate_limit": {"primary_window": {"used_percent": 10, "limit_window_seconds": 18000}}},
            {"rate_limit": {"primary_window": {"used_percent": 20},
                            "secondary_window": {"used_percent": 30, "limit_window_seconds": 604800}}},
            {"limit_name": "   ", "rate_limit": {"secondary_window": {"used_percent": 40}}},
            {"limit_name": "No windows"}],
        "code_review_rate_limit": {"secondary_window": {"used_percent": 5, "limit_window_seconds": 604800}}})");
    const std::vector<UsageLimit> limits = usage.usageLimits();
    ASSERT_EQ(ids(limits), (std::vector<std::string>{"additional-0-codex_spark-primary", "additional-1-1-primary",
                                                     "additional-1-1-secondary", "additional-2-2-secondary",
                                                     "code-review-secondary"}));
    EXPECT_EQ(limits[0].title, "Spark · 5-hour session");
    EXPECT_EQ(limits[0].scopeName, "Spark");
    EXPECT_EQ(limits[1].title, "Additional usage · Primary window");
    EXPECT_EQ(limits[2].title, "Additional usage · 7-day window");
    EXPECT_EQ(limits[3].scopeName, "Additional usage");
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(limits[i].kind, UsageLimit::Kind::model);
    EXPECT_EQ(limits[4].title, "Code review · 7-day window");
    EXPECT_EQ(limits[4].kind, UsageLimit::Kind::feature);
    EXPECT_EQ(limits[4].scopeName, "Code review");
}

TEST(CodexUsageLimitsTest, CreditsNeedHasCredits) {
    for (const char* flag : {"false", "null"}) {
        const CodexUsageResponse usage = usageFrom(
            std::string(R"({"plan_type": "pro", "credits": {"balance": "7.5", "has_credits": )") + flag + "}}");
        EXPECT_TRUE(usage.usageLimits().empty()) << flag;
    }
    const std::vector<UsageLimit> limits =
        usageFrom(R"({"plan_type": "pro", "credits": {"balance": "7.5", "has_credits": true}})").usageLimits();
    ASSERT_EQ(limits.size(), 1u);
    EXPECT_EQ(limits[0].title, "Credits");
    EXPECT_EQ(limits[0].usedTokens, 750);
    EXPECT_EQ(limits[0].usedFraction, 0);
    EXPECT_EQ(limits[0].valueUnit, UsageLimit::ValueUnit::currencyCents);
    EXPECT_EQ(limits[0].kind, UsageLimit::Kind::credit);
    EXPECT_FALSE(limits[0].resetDate || limits[0].totalTokens);
}

TEST(CodexUsageLimitsTest, SpendCapNeedsAPositiveLimitText) {
    struct Case {
        const char* individualLimit;
        bool made;
        double usedFraction;
        int64_t used;
        int64_t total;
    };
    const Case cases[] = {
        {R"({"limit": "100", "used": "25"})", true, 0.25, 25, 100},
        {R"({"limit": "100", "used": "25", "used_percent": 40, "reset_at": 1800000000})", true, 0.4, 25, 100},
        {R"({"limit": "100", "used": "lots"})", true, 0, 0, 100},
        {R"({"limit": "100"})", true, 0, 0, 100},
        {R"({"limit": "10.5", "used": "2.5"})", true, 2.5 / 10.5, 3, 11},
        {R"({"limit": "0", "used": "1"})", false, 0, 0, 0},
        {R"({"limit": " 100", "used": "1"})", false, 0, 0, 0},
        {R"({"limit": "many", "used": "1"})", false, 0, 0, 0},
        {R"({"limit": "nan"})", false, 0, 0, 0},
        {R"({"used": "1"})", false, 0, 0, 0},
        {R"({"limit": "1e300", "used": "1"})", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.individualLimit);
        const std::vector<UsageLimit> limits =
            usageFrom(std::string(R"({"plan_type": "pro", "spend_control": {"reached": false, "individual_limit": )") +
                      c.individualLimit + "}}")
                .usageLimits();
        ASSERT_EQ(limits.size(), c.made ? 1u : 0u);
        if (!c.made) continue;
        EXPECT_EQ(limits[0].id, "spend-cap");
        EXPECT_EQ(limits[0].title, "Spend cap");
        EXPECT_DOUBLE_EQ(limits[0].usedFraction, c.usedFraction);
        EXPECT_EQ(limits[0].usedTokens, c.used);
        EXPECT_EQ(limits[0].totalTokens, c.total);
        EXPECT_EQ(limits[0].valueUnit, UsageLimit::ValueUnit::credits);
    }
}

TEST(CodexUsageLimitsTest, GroupsComeInTheirOrder) {
    const CodexUsageResponse usage = usageFrom(R"({"plan_type": "pro",
        "spend_control": {"individual_limit": {"limit": "10"}},
        "credits": {"has_credits": true},
        "code_review_rate_limit": {"primary_window": {"used_percent": 1}},
        "additional_rate_limits": [{"rate_limit": {"primary_window": {"used_percent": 1}}}],
        "rate_limit": {"primary_window": {"used_percent": 1}}})");
    EXPECT_EQ(ids(usage.usageLimits()), (std::vector<std::string>{"codex-primary", "additional-0-0-primary",
                                                                  "code-review-primary", "credits", "spend-cap"}));
}

// --- plan, details, availability -------------------------------------------------------------

TEST(CodexAccountMappingTest, PlanNames) {
    const std::pair<const char*, const char*> cases[] = {{"ProLite", "Pro 5x"},
                                                         {"PRO", "Pro 20x"},
                                                         {"pro", "Pro 20x"},
                                                         {"SELF_SERVE_BUSINESS_USAGE_BASED", "Business"},
                                                         {"team_plan_x", "Team Plan X"},
                                                         {"plus", "Plus"},
                                                         {"", ""},
                                                         {"ENTERPRISE", "Enterprise"},
                                                         {"édu_plan", "Édu Plan"}};
    for (const auto& [code, name] : cases) EXPECT_EQ(codexPlanName(code), name) << code;
}

TEST(CodexAccountMappingTest, DetailsCopyTheDocument) {
    const CodexUsageResponse usage = usageFrom(R"({"plan_type": "ProLite", "account_id": "acct",
        "rate_limit": {"allowed": true},
        "credits": {"balance": 3, "unlimited": false, "approx_cloud_messages": [4]},
        "rate_limit_reset_credits": {"available_count": 2, "applicable_available_count": 1},
        "spend_control": {"reached": true}})");
    const UsageAccountDetails details = usage.accountDetails();
    EXPECT_EQ(details.accountID, "acct");
    EXPECT_EQ(details.rawPlan, "ProLite");
    ASSERT_TRUE(details.credits);
    EXPECT_EQ(*details.credits, (UsageAccountDetails::Credits{3.0, std::nullopt, false, std::nullopt,
                                                              std::vector<int64_t>{4}, std::nullopt}));
    EXPECT_EQ(details.rateLimitStatus, (UsageAccountDetails::RateLimitStatus{true, std::nullopt}));
    EXPECT_EQ(details.resetCredits, (UsageAccountDetails::ResetCredits{2, 1}));
    EXPECT_EQ(details.spendControl, (UsageAccountDetails::SpendControl{true}));

    const UsageAccountDetails bare = usageFrom(R"({"plan_type": ""})").accountDetails();
    EXPECT_EQ(bare, (UsageAccountDetails{.rawPlan = ""}));
}

TEST(CodexAccountMappingTest, ModelAvailabilityIsOrderedByIdentifier) {
    const CodexUsageResponse usage = usageFrom(R"({"plan_type": "pro", "model_usage": {
        "gpt-5.3-codex": {}, "gpt-5.1": {"available": false, "available_at": 1800000000},
        "gpt-5": {"credits_would_enable": true}, "gpt-5.3-codex-spark": {}, "GPT-Z": {}}})");
    const auto availability = usage.modelAvailability();
    ASSERT_TRUE(availability);
    std::vector<std::string> models;
    for (const ModelAvailability& entry : *availability) models.push_back(entry.model);
    EXPECT_EQ(models, (std::vector<std::string>{"GPT-Z", "gpt-5", "gpt-5.1", "gpt-5.3-codex", "gpt-5.3-codex-spark"}));
    EXPECT_EQ((*availability)[1], (ModelAvailability{"gpt-5", true, std::nullopt, true}));
    EXPECT_EQ((*availability)[2],
              (ModelAvailability{"gpt-5.1", false, Date::fromUnixSeconds(1800000000), std::nullopt}));
    EXPECT_FALSE(usageFrom(R"({"plan_type": "pro", "model_usage": {}})").modelAvailability());

    // Names compare after canonical composition: "e" with a combining acute accent is "é", which
    // comes after "f", although its first byte comes before it. The name stays as received.
    const auto accented =
        usageFrom(R"({"plan_type": "pro", "model_usage": {"e\u0301-model": {}, "f-model": {}}})").modelAvailability();
    ASSERT_TRUE(accented);
    ASSERT_EQ(accented->size(), 2u);
    EXPECT_EQ((*accented)[0].model, "f-model");
    EXPECT_EQ((*accented)[1].model, "e\u0301-model");
}

TEST(CodexAccountMappingTest, WindowMapKeepsMeasuredWindowsAndPrefersTheSecondary) {
    const auto windows = usageFrom(R"({"plan_type": "pro", "rate_limit": {
        "primary_window": {"used_percent": 1, "limit_window_seconds": 18059},
        "secondary_window": {"used_percent": 1, "limit_window_seconds": 18000}}})")
                             .windowLimits();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows.at(300), (CodexUsageResponse::WindowQuota{"codex-secondary", "5-hour session"}));

    const auto unmeasured = usageFrom(R"({"plan_type": "pro", "rate_limit": {"primary_window": {"used_percent": 1},
        "secondary_window": {"used_percent": 1, "limit_window_seconds": 0}}})")
                                .windowLimits();
    EXPECT_TRUE(unmeasured.empty());
}

// --- reset credits and plan history ----------------------------------------------------------

TEST(CodexResetCreditsTest, AvailableGrantsKeepDocumentOrder) {
    const auto document = decodeJson<CodexResetCreditsResponse>(R"({"credits": [
        {"id": "a", "status": "available", "title": "Reset", "description": "Once",
         "granted_at": "2025-04-01T09:30:00.250Z", "expires_at": "2025-05-01T09:30:00+02:00"},
        {"id": "b", "status": "used"},
        {"id": "c", "granted_at": "yesterday"}]})");
    const std::vector<UsageResetCredit> grants = document.resetCredits(false);
    ASSERT_EQ(grants.size(), 2u);
    EXPECT_EQ(grants[0], (UsageResetCredit{.id = "a",
                                           .title = "Reset",
                                           .detail = "Once",
                                           .grantedAt = dateFromInternetDateTime("2025-04-01T09:30:00.250Z"),
                                           .expiresAt = dateFromInternetDateTime("2025-05-01T07:30:00Z"),
                                           .remaining = 1,
                                           .usableNow = false}));
    EXPECT_EQ(grants[1],
              (UsageResetCredit{.id = "c", .title = "Rate limit reset", .remaining = 1, .usableNow = false}));
    EXPECT_FALSE(document.resetCredits(std::nullopt)[0].usableNow);

    EXPECT_TRUE(decodeJson<CodexResetCreditsResponse>("{}").credits.empty());
    EXPECT_TRUE(decodeJson<CodexResetCreditsResponse>(R"({"credits": null})").credits.empty());
    EXPECT_THROW(decodeJson<CodexResetCreditsResponse>(R"({"credits": [{"status": "available"}]})"), DecodingError);
}

// A plan history around `now`: one period that runs now, one that ended an hour ago.
std::string planHistory(const std::string& currentRows) {
    return R"({"periods": [
        {"starts_at": "2025-03-25T00:00:00Z", "ends_at": "2025-04-01T00:00:00Z", "window_minutes": 300,
         "used_basis_points": 2500},
        {"starts_at": "2025-04-01T00:00:00Z", "ends_at": "2025-04-08T00:00:00Z", "window_minutes": 10080,
         "used_basis_points": 4000, "breakdowns": [{"dimension": "surface", "rows": []},
                                                    {"dimension": "model", "rows": )" +
           currentRows + R"(}]}]})";
}

const Date kPlanNow = *dateFromInternetDateTime("2025-04-01T01:00:00Z");

TEST(CodexPlanHistoryTest, SharesComeLargestFirstAndStable) {
    const auto history = decodeJson<CodexPlanHistoryResponse>(planHistory(R"([
        {"key": "gpt-5", "basis_points": 2000}, {"key": "gpt-5-codex", "basis_points": 5000},
        {"key": "o3", "basis_points": 0}, {"key": "gpt-5.1", "basis_points": 2000},
        {"key": "gpt-5-mini", "basis_points": 1000}])"));
    const auto shares = history.weeklyShares(kPlanNow);
    ASSERT_TRUE(shares);
    std::vector<std::string> keys;
    double total = 0;
    for (const UsageShare& share : *shares) {
        keys.push_back(share.key);
        total += share.percent;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"gpt-5-codex", "gpt-5", "gpt-5.1", "gpt-5-mini"}));
    EXPECT_DOUBLE_EQ((*shares)[0].percent, 50);
    EXPECT_DOUBLE_EQ((*shares)[1].percent, 20);
    EXPECT_DOUBLE_EQ(total, 100);
    EXPECT_EQ((*shares)[0].title, "GPT-5 Codex");
}

TEST(CodexPlanHistoryTest, NoSharesWithoutACurrentModelSplit) {
    EXPECT_FALSE(decodeJson<CodexPlanHistoryResponse>(planHistory("[]")).weeklyShares(kPlanNow));
    EXPECT_FALSE(decodeJson<CodexPlanHistoryResponse>(planHistory(R"([{"key": "a", "basis_points": 0}])"))
                     .weeklyShares(kPlanNow));
    const auto history = decodeJson<CodexPlanHistoryResponse>(planHistory(R"([{"key": "a", "basis_points": 1}])"));
    EXPECT_FALSE(history.weeklyShares(*dateFromInternetDateTime("2025-04-08T00:00:00Z")));  // the end is excluded
    EXPECT_TRUE(history.weeklyShares(*dateFromInternetDateTime("2025-04-01T00:00:00Z")));   // the start is included
    const auto unreadable = decodeJson<CodexPlanHistoryResponse>(
        R"({"periods": [{"starts_at": "soon", "ends_at": "2030-01-01T00:00:00Z", "used_basis_points": 1,
            "breakdowns": [{"dimension": "model", "rows": [{"key": "a", "basis_points": 1}]}]}]})");
    EXPECT_FALSE(unreadable.weeklyShares(kPlanNow));
}

TEST(CodexPlanHistoryTest, BackfillTakesEndedPeriodsOfKnownWindows) {
    const auto windows = usageFrom(R"({"plan_type": "pro", "rate_limit": {
        "primary_window": {"used_percent": 1, "limit_window_seconds": 18000},
        "secondary_window": {"used_percent": 1, "limit_window_seconds": 604800}}})")
                             .windowLimits();
    const auto history = decodeJson<CodexPlanHistoryResponse>(planHistory("[]"));
    const std::vector<QuotaHistoryPoint> samples = history.quotaBackfill(windows, kPlanNow);
    ASSERT_EQ(samples.size(), 1u);  // the weekly period has not ended yet
    EXPECT_EQ(samples[0], (QuotaHistoryPoint{UsageProviderKind::openAI, "codex-primary", "5-hour session",
                                             *dateFromInternetDateTime("2025-04-01T00:00:00Z"), 0.25}));
    EXPECT_EQ(history.quotaBackfill(windows, *dateFromInternetDateTime("2025-04-08T00:00:00Z")).size(), 2u);
    EXPECT_TRUE(history.quotaBackfill({}, kPlanNow).empty());
}

TEST(CodexPlanHistoryTest, MalformedPeriodsFailTheDocument) {
    EXPECT_TRUE(decodeJson<CodexPlanHistoryResponse>(R"({"periods": []})").periods.empty());
    const auto lenient = decodeJson<CodexPlanHistoryResponse>(
        R"({"periods": [{"starts_at": "a", "ends_at": "b", "used_basis_points": 1, "window_minutes": null}]})");
    EXPECT_FALSE(lenient.periods[0].windowMinutes || lenient.periods[0].breakdowns);
    const char* documents[] = {
        "{}",
        R"({"periods": [{"ends_at": "b", "used_basis_points": 1}]})",
        R"({"periods": [{"starts_at": "a", "ends_at": "b"}]})",
        R"({"periods": [{"starts_at": "a", "ends_at": "b", "used_basis_points": 1, "breakdowns": [{"rows": []}]}]})",
        R"({"periods": [{"starts_at": "a", "ends_at": "b", "used_basis_points": 1,
            "breakdowns": [{"dimension": "model", "rows": [{"key": "x"}]}]}]})",
    };
    for (const char* document : documents) EXPECT_THROW(decodeJson<CodexPlanHistoryResponse>(document), DecodingError);
}

}  // namespace
}  // namespace tallio
