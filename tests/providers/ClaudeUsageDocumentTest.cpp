// The Claude usage and profile documents, and the mapping of the usage document into limits,
// reset credits and weekly shares.

#include "providers/ClaudeOAuthProfileResponse.h"
#include "providers/ClaudeOAuthUsageResponse.h"
#include "providers/ProviderHTTPClient.h"
#include "providers/UsageProviderError.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tallio {
namespace {

using Kind = UsageLimit::Kind;
using Unit = UsageLimit::ValueUnit;

ClaudeOAuthUsageResponse usage(const std::string& json) {
    return decodeProviderDocument<ClaudeOAuthUsageResponse>(json);
}

std::vector<std::string> keys(const std::map<std::string, ClaudeOAuthUsageResponse::Window>& windows) {
    std::vector<std::string> result;
    for (const auto& entry : windows) result.push_back(entry.first);
    return result;
}

// 2025-03-01T10:00:00Z
constexpr double kMarchFirstTen = 1740823200.0;

// --- the usage document ---------------------------------------------------------------------

TEST(ClaudeUsageDocumentTest, EmptyObjectHasNoPartsAndOtherTopLevelsFail) {
    const ClaudeOAuthUsageResponse empty = usage("{}");
    EXPECT_TRUE(empty.windows.empty());
    EXPECT_TRUE(empty.limits.empty());
    EXPECT_FALSE(empty.savedResets);
    EXPECT_FALSE(empty.extraUsage);
    EXPECT_FALSE(empty.weeklyBreakdown);

    for (const char* body : {"[]", "\"five_hour\"", "null", "12"}) {
        SCOPED_TRACE(body);
        try {
            usage(body);
            ADD_FAILURE() << "decoded";
        } catch (const UsageProviderError& error) {
            EXPECT_EQ(error.errorCase(), UsageProviderError::Case::decodingFailed);
        }
    }
}

TEST(ClaudeUsageDocumentTest, EveryMemberOfWindowShapeIsAWindow) {
    const ClaudeOAuthUsageResponse document = usage(R"({
        "five_hour": {"utilization": 40},
        "seven_day": {"utilization": 12.5, "resets_at": "2025-03-01T10:00:00Z", "limit_dollars": 20,
                      "used_dollars": 5, "other": [1]},
        "null_utilization": {"utilization": null},
        "text_utilization": {"utilization": "40"},
        "numeric_reset": {"utilization": 1, "resets_at": 1740823200},
        "text_dollars": {"utilization": 1, "limit_dollars": "20"},
        "not_an_object": 5,
        "a_list": [{"utilization": 1}],
        "nothing": null,
        "limits": {"utilization": 3},
        "extra_usage": {"is_enabled": true, "monthly_limit": 500, "utilization": 30}
    })");
    EXPECT_EQ(keys(document.windows), (std::vector<std::string>{"extra_usage", "five_hour", "limits", "seven_day"}));

    const auto& fiveHour = document.windows.at("five_hour");
    EXPECT_EQ(fiveHour.utilization, 40);
    EXPECT_FALSE(fiveHour.resetsAt);
    EXPECT_FALSE(fiveHour.limitDollars);
    EXPECT_FALSE(fiveHour.usedDollars);
    const auto& sevenDay = document.windows.at("seven_day");
    EXPECT_EQ(sevenDay.resetsAt, "2025-03-01T10:00:00Z");
    EXPECT_EQ(sevenDay.limitDollars, 20);
    EXPECT_EQ(sevenDay.usedDollars, 5);

    // "limits" held an object: no descriptors, yet the windows were read.
    EXPECT_TRUE(document.limits.empty());
    // "extra_usage" is read both ways.
    ASSERT_TRUE(document.extraUsage);
    EXPECT_EQ(document.extraUsage->utilization, 30);
    EXPECT_EQ(document.windows.at("extra_usage").utilization, 30);
}

TEST(ClaudeUsageDocumentTest, MalformedLenientMembersAreDroppedWhole) {
    struct Case {
        const char* name;
        const char* body;
        bool limits, savedResets, extraUsage, weeklyBreakdown;
    };
    const Case cases[] = {
        {"all well formed",
         R"({"limits": [{"kind": "session", "percent": 1}], "cedar_ember": {"grants": []},
             "extra_usage": {}, "seven_day_breakdown": {"rows": []}})",
         true, true, true, true},
        {"one descriptor without percent", R"({"limits": [{"kind": "session", "percent": 1}, {"kind": "weekly_all"}]})",
         false, false, false, false},
        {"descriptor scope of the wrong type", R"({"limits": [{"kind": "session", "percent": 1, "scope": "x"}]})",
         false, false, false, false},
        {"grant without resets_left", R"({"cedar_ember": {"grants": [{"id": "g"}]}})", false, false, false, false},
        {"grant with a non-text clear",
         R"({"cedar_ember": {"grants": [{"id": "g", "resets_left": 1, "clears": [5]}]}})", false, false, false, false},
        {"extra usage flag as text", R"({"extra_usage": {"is_enabled": "yes"}})", false, false, false, false},
        {"breakdown without rows", R"({"seven_day_breakdown": {}})", false, false, false, false},
        {"breakdown row without percent", R"({"seven_day_breakdown": {"rows": [{"key": "opus"}]}})", false, false,
         false, false},
        {"members of the wrong type",
         R"({"limits": 1, "cedar_ember": [], "extra_usage": "on", "seven_day_breakdown": null})", false, false, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ClaudeOAuthUsageResponse document = usage(c.body);
        EXPECT_EQ(!document.limits.empty(), c.limits);
        EXPECT_EQ(document.savedResets.has_value(), c.savedResets);
        EXPECT_EQ(document.extraUsage.has_value(), c.extraUsage);
        EXPECT_EQ(document.weeklyBreakdown.has_value(), c.weeklyBreakdown);
    }

    const ClaudeOAuthUsageResponse noGrants = usage(R"({"cedar_ember": {}})");
    ASSERT_TRUE(noGrants.savedResets);
    EXPECT_FALSE(noGrants.savedResets->grants);
}

TEST(ClaudeUsageDocumentTest, ProfileNeedsAccountAndOrganization) {
    const auto profile = decodeOptionalProviderDocument<ClaudeOAuthProfileResponse>(
        R"({"account": {"uuid": "u"}, "organization": {"organization_type": "claude_pro"}})");
    ASSERT_TRUE(profile);
    EXPECT_FALSE(profile->account.email);
    EXPECT_EQ(profile->organization.organizationType, "claude_pro");
    EXPECT_FALSE(profile->organization.rateLimitTier);

    EXPECT_FALSE(decodeOptionalProviderDocument<ClaudeOAuthProfileResponse>("null"));
    for (const char* body :
         {R"({"account": {}})", R"({"organization": {}})", R"({"account": {"email": 5}, "organization": {}})"}) {
        SCOPED_TRACE(body);
        EXPECT_THROW(decodeOptionalProviderDocument<ClaudeOAuthProfileResponse>(body), UsageProviderError);
    }
}

TEST(ClaudeUsageDocumentTest, PlanNameFollowsTierThenOrganizationType) {
    struct Case {
        std::optional<std::string> type, tier;
        const char* plan;
    };
    const Case cases[] = {
        {"claude_pro", "default_claude_max_20x", "Max 20x"},
        {std::nullopt, "DEFAULT_CLAUDE_MAX_5X", "Max 5x"},
        {"claude_max", "default_claude_max_20x_beta", "Max"},
        {"CLAUDE_PRO", "some_other_tier", "Pro"},
        {"Claude_Team", std::nullopt, "Team"},
        {"claude_pro_trial", std::nullopt, "Subscription"},
        {"", "", "Subscription"},
        {std::nullopt, std::nullopt, "Subscription"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        EXPECT_EQ((ClaudeOAuthProfileResponse::Organization{c.type, c.tier}.planName()), c.plan);
    }
}

// --- limits ---------------------------------------------------------------------------------

TEST(ClaudeLimitMappingTest, KnownWindowsComeInTableOrder) {
    const auto limits = usage(R"({
        "seven_day_omelette": {"utilization": 1},
        "seven_day_opus": {"utilization": 10},
        "seven_day_cowork": {"utilization": 2, "resets_at": "next tuesday"},
        "five_hour": {"utilization": 40, "resets_at": "2025-03-01T10:00:00.250Z"},
        "seven_day_oauth_apps": {"utilization": 3},
        "seven_day_sonnet": {"utilization": 4, "resets_at": "2025-03-01T12:00:00+02:00"},
        "seven_day": {"utilization": 150}
    })")
                            .usageLimits();
    const std::vector<UsageLimit> expected = {
        {"session", "5-hour session", 0.4, Date::fromUnixSeconds(kMarchFirstTen + 0.25), {}, {}, {}, Kind::window, {}},
        {"weekly", "Weekly", 1.5, {}, {}, {}, {}, Kind::window, {}},
        {"sonnet", "Weekly · Sonnet", 0.04, Date::fromUnixSeconds(kMarchFirstTen), {}, {}, {}, Kind::model, "Sonnet"},
        {"opus", "Weekly · Opus", 0.1, {}, {}, {}, {}, Kind::model, "Opus"},
        {"apps", "Weekly · OAuth apps", 0.03, {}, {}, {}, {}, Kind::feature, "OAuth apps"},
        {"cowork", "Weekly · Cowork", 0.02, {}, {}, {}, {}, Kind::feature, "Cowork"},
        {"design", "Weekly · Design", 0.01, {}, {}, {}, {}, Kind::feature, "Design"},
    };
    EXPECT_EQ(limits, expected);
}

TEST(ClaudeLimitMappingTest, DescriptorsReplaceTheWindows) {
    const auto limits = usage(R"({
        "five_hour": {"utilization": 90},
        "limits": [
            {"kind": "session", "percent": 25, "resets_at": "2025-03-01T10:00:00Z"},
            {"kind": "weekly_all", "group": "weekly", "percent": 50},
            {"kind": "weekly_scoped", "percent": 60, "scope": {"model": {"display_name": "Opus"}}},
            {"kind": "weekly_scoped", "percent": 61},
            {"kind": "weekly_scoped", "percent": 62, "scope": {"model": {}, "surface": {"display_name": "Chrome"}}},
            {"kind": "design_tool", "group": "weekly", "percent": 7},
            {"kind": "design_tool", "group": "weekly", "percent": 8, "scope": {"surface": {"display_name": "Design"}}},
            {"kind": "extra_CREDIT_pool", "percent": 9},
            {"kind": "monthly", "group": "monthly", "percent": 10,
             "scope": {"model": {"display_name": "Sonnet"}, "surface": {"display_name": "Code"}}}
        ]
    })")
                            .usageLimits();
    const std::vector<UsageLimit> expected = {
        {"claude-limit-0-session",
         "5-hour session",
         0.25,
         Date::fromUnixSeconds(kMarchFirstTen),
         {},
         {},
         {},
         Kind::window,
         {}},
        {"claude-limit-1-weekly_all", "Weekly", 0.5, {}, {}, {}, {}, Kind::window, {}},
        {"claude-limit-2-weekly_scoped", "Weekly · Opus", 0.6, {}, {}, {}, {}, Kind::model, "Opus"},
        {"claude-limit-3-weekly_scoped", "Weekly · Scoped", 0.61, {}, {}, {}, {}, Kind::window, {}},
        {"claude-limit-4-weekly_scoped", "Weekly · Chrome", 0.62, {}, {}, {}, {}, Kind::feature, "Chrome"},
        {"claude-limit-5-design_tool", "Weekly · Design Tool", 0.07, {}, {}, {}, {}, Kind::window, {}},
        {"claude-limit-6-design_tool", "Weekly · Design", 0.08, {}, {}, {}, {}, Kind::feature, "Design"},
        {"claude-limit-7-extra_CREDIT_pool", "Extra Credit Pool", 0.09, {}, {}, {}, {}, Kind::window, {}},
        {"claude-limit-8-monthly", "Sonnet", 0.1, {}, {}, {}, {}, Kind::model, "Sonnet"},
    };
    EXPECT_EQ(limits, expected);
}

TEST(ClaudeLimitMappingTest, CreditLimitsFollowInWholeCents) {
    const auto limits = usage(R"({
        "seven_day": {"utilization": 5},
        "zeta_pool": {"utilization": 10, "limit_dollars": 0.125},
        "five_hour": {"utilization": 40, "limit_dollars": 50, "used_dollars": 10},
        "alpha_pool": {"utilization": 25, "limit_dollars": 20, "used_dollars": 5.125,
                       "resets_at": "2025-03-01T10:00:00Z"},
        "free_pool": {"utilization": 0, "limit_dollars": 0, "used_dollars": 1},
        "refund_pool": {"utilization": 0, "limit_dollars": 1, "used_dollars": -0.125},
        "huge_pool": {"utilization": 0, "limit_dollars": 1e300},
        "extra_usage": {"is_enabled": true, "monthly_limit": 500, "used_credits": 123.5}
    })")
                            .usageLimits();
    const Unit cents = Unit::currencyCents;
    const std::vector<UsageLimit> expected = {
        {"session", "5-hour session", 0.4, {}, {}, {}, {}, Kind::window, {}},
        {"weekly", "Weekly", 0.05, {}, {}, {}, {}, Kind::window, {}},
        {"claude-extra-usage", "Extra usage", 0.247, {}, 124, 500, cents, Kind::credit, {}},
        {"claude-credit-alpha_pool",
         "Usage credit",
         0.25,
         Date::fromUnixSeconds(kMarchFirstTen),
         513,
         2000,
         cents,
         Kind::credit,
         {}},
        {"claude-credit-refund_pool", "Usage credit", 0, {}, -13, 100, cents, Kind::credit, {}},
        {"claude-credit-zeta_pool", "Usage credit", 0.1, {}, 0, 13, cents, Kind::credit, {}},
    };
    EXPECT_EQ(limits, expected);
}

TEST(ClaudeLimitMappingTest, ExtraUsageNeedsToBeEnabledWithALimit) {
    struct Case {
        const char* extraUsage;
        std::optional<double> usedFraction;  // none: no extra-usage limit
    };
    const Case cases[] = {
        {R"({"is_enabled": true, "monthly_limit": 500, "used_credits": 123.5, "utilization": 30})", 0.3},
        {R"({"is_enabled": true, "monthly_limit": 400})", 0.0},
        {R"({"is_enabled": false, "monthly_limit": 500, "used_credits": 1})", std::nullopt},
        {R"({"monthly_limit": 500, "used_credits": 1})", std::nullopt},
        {R"({"is_enabled": true, "monthly_limit": 0, "used_credits": 1})", std::nullopt},
        {R"({"is_enabled": true, "used_credits": 1, "utilization": 20})", std::nullopt},
        // A share beyond any double (used / a tiny limit) could be neither shown nor stored.
        {R"({"is_enabled": true, "monthly_limit": 1e-300, "used_credits": 1e10})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extraUsage);
        const auto limits = usage(std::string(R"({"extra_usage": )") + c.extraUsage + "}").creditLimits();
        if (!c.usedFraction) {
            EXPECT_TRUE(limits.empty());
            continue;
        }
        ASSERT_EQ(limits.size(), 1u);
        EXPECT_EQ(limits[0].id, "claude-extra-usage");
        EXPECT_DOUBLE_EQ(limits[0].usedFraction, *c.usedFraction);
    }
}

// --- reset credits and weekly shares --------------------------------------------------------

std::string withGrants(const std::string& limitsMembers, const std::string& grants) {
    return "{" + limitsMembers + R"(, "cedar_ember": {"grants": )" + grants + "}}";
}

TEST(ClaudeResetCreditTest, GrantsBecomeResetCredits) {
    const auto credits = usage(withGrants(R"("five_hour": {"utilization": 1})", R"([
        {"id": "spent", "resets_left": 0, "label": "Gone"},
        {"id": "negative", "resets_left": -1},
        {"id": "g1", "resets_left": 2, "label": "Holiday reset", "starts_at": "2025-03-01T10:00:00Z",
         "ends_at": "2025-03-01T10:00:00.500Z", "usable_now": true, "clears": ["five_hour"]},
        {"id": "g2", "resets_left": 1, "starts_at": "soon", "clears": []}
    ])"))
                             .resetCredits();
    const std::vector<UsageResetCredit> expected = {
        {"g1",
         "Holiday reset",
         {},
         Date::fromUnixSeconds(kMarchFirstTen),
         Date::fromUnixSeconds(kMarchFirstTen + 0.5),
         2,
         true,
         std::vector<std::string>{"session"}},
        {"g2", "Usage limit reset", {}, {}, {}, 1, {}, std::vector<std::string>{}},
    };
    EXPECT_EQ(credits, expected);

    EXPECT_TRUE(usage(R"({"five_hour": {"utilization": 1}})").resetCredits().empty());
    EXPECT_TRUE(usage(R"({"cedar_ember": {}})").resetCredits().empty());
}

TEST(ClaudeResetCreditTest, ClearsNameTheLimitsTheyReset) {
    const std::string descriptors =
        R"("limits": [{"kind": "session", "percent": 1}, {"kind": "weekly_all", "percent": 2},
                      {"kind": "weekly_scoped", "percent": 3, "scope": {"model": {"display_name": "Opus"}}}])";
    const std::string windows =
        R"("five_hour": {"utilization": 1}, "seven_day": {"utilization": 1}, "seven_day_opus": {"utilization": 1},
           "seven_day_omelette": {"utilization": 1})";
    struct Case {
        const std::string* limits;
        const char* clears;
        std::vector<std::string> cleared;
    };
    const Case cases[] = {
        {&descriptors, R"(["five_hour", "seven_day_opus"])", {"claude-limit-0-session"}},
        {&descriptors, R"(["seven_day", "five_hour"])", {"claude-limit-1-weekly_all", "claude-limit-0-session"}},
        {&windows,
         R"(["seven_day_opus", "seven_day", "seven_day_omelette", "opus", "five_hour"])",
         {"opus", "weekly", "design", "session"}},
        // Each limit once per grant, however often its texts repeat.
        {&windows, R"(["five_hour", "five_hour", "seven_day_sonnet"])", {"session"}},
        {&descriptors,
         R"(["seven_day", "five_hour", "seven_day", "nothing", "five_hour"])",
         {"claude-limit-1-weekly_all", "claude-limit-0-session"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clears);
        const auto credits =
            usage(withGrants(*c.limits, std::string(R"([{"id": "g", "resets_left": 1, "clears": )") + c.clears + "}]"))
                .resetCredits();
        ASSERT_EQ(credits.size(), 1u);
        EXPECT_EQ(credits[0].clears, c.cleared);
    }

    // A small body: 300 session limits and a grant naming their window 3,000 times over; the
    // window is the first of them.
    std::string sessions = R"("limits": [)";
    for (int i = 0; i < 300; ++i) sessions += std::string(i ? "," : "") + R"({"kind": "session", "percent": 1})";
    sessions += "]";
    std::string repeated = "[";
    for (int i = 0; i < 3000; ++i) repeated += std::string(i ? "," : "") + R"("five_hour")";
    repeated += "]";
    const auto credits =
        usage(withGrants(sessions, R"([{"id": "g", "resets_left": 1, "clears": )" + repeated + "}]")).resetCredits();
    ASSERT_EQ(credits.size(), 1u);
    EXPECT_EQ(credits[0].clears, std::vector<std::string>{"claude-limit-0-session"});
}

// A clear text names one window, which is one limit. An answer of many limits of one kind and
// as many grants that each clear them all would otherwise list every limit for every grant: a
// quadratic result from a body within the size cap.
TEST(ClaudeResetCreditTest, ClearedLimitsGrowWithTheAnswerNotWithLimitsTimesGrants) {
    constexpr int kCount = 400;
    std::string descriptors = R"("limits": [)";
    for (int i = 0; i < kCount; ++i) {
        descriptors += std::string(i ? "," : "") +
                       (i % 2 ? R"({"kind": "weekly_all", "percent": 1})" : R"({"kind": "session", "percent": 1})");
    }
    descriptors += "]";
    std::string grants = "[";
    for (int i = 0; i < kCount; ++i) {
        grants += std::string(i ? "," : "") + R"({"id": "g)" + std::to_string(i) +
                  R"(", "resets_left": 1, "clears": ["five_hour", "seven_day", "seven_day_opus"]})";
    }
    grants += "]";

    const auto credits = usage(withGrants(descriptors, grants)).resetCredits();
    ASSERT_EQ(credits.size(), size_t(kCount));
    size_t cleared = 0;
    for (const UsageResetCredit& credit : credits) {
        ASSERT_TRUE(credit.clears);
        cleared += credit.clears->size();
    }
    EXPECT_EQ(cleared, 2u * kCount);
    EXPECT_EQ(credits.back().id, "g" + std::to_string(kCount - 1));
    EXPECT_EQ(credits.back().clears, (std::vector<std::string>{"claude-limit-0-session", "claude-limit-1-weekly_all"}));
}

TEST(ClaudeResetCreditTest, WeeklySharesNeedRows) {
    const auto shares = usage(R"({"seven_day_breakdown": {"rows": [
        {"key": "claude-opus-4", "display_name": "Opus 4", "percent": 70.5},
        {"key": "claude-haiku", "percent": 0},
        {"key": "claude-sonnet-4", "display_name": "Sonnet 4", "percent": 29.5}
    ]}})")
                            .weeklyShares();
    const std::vector<UsageShare> expected = {
        {"claude-opus-4", "Opus 4", 70.5}, {"claude-haiku", "claude-haiku", 0}, {"claude-sonnet-4", "Sonnet 4", 29.5}};
    EXPECT_EQ(shares, expected);

    EXPECT_FALSE(usage(R"({"seven_day_breakdown": {"rows": []}})").weeklyShares());
    EXPECT_FALSE(usage("{}").weeklyShares());
}

}  // namespace
}  // namespace tallio
