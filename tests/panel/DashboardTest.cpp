#include "panel/CompanionDashboard.h"

#include "support/TestSupport.h"
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tallio {
namespace {

using Kind = UsageLimit::Kind;
using Origin = CompanionAccountOrigin;

UsageLimit limit(std::string id, double used, std::optional<Kind> kind = Kind::window,
                 std::optional<int64_t> usedTokens = {}, std::optional<int64_t> totalTokens = {}) {
    UsageLimit result;
    result.id = id;
    result.title = id;
    result.usedFraction = used;
    result.kind = kind;
    result.usedTokens = usedTokens;
    result.totalTokens = totalTokens;
    return result;
}

UsageAccount account(UsageProviderKind provider, double updatedAt, std::vector<UsageLimit> limits = {}) {
    UsageAccount result;
    result.provider = provider;
    result.updatedAt = Date{updatedAt};
    result.limits = std::move(limits);
    return result;
}

std::vector<CompanionAccountEntry> single(std::vector<UsageLimit> limits) {
    return CompanionAccountEntry::entries(
        {{UsageProviderKind::anthropic, account(UsageProviderKind::anthropic, 0, limits)}}, {});
}

TEST(DashboardTest, EntriesMergeMacAndPhoneByUpdateTime) {
    const auto p = UsageProviderKind::anthropic;
    struct Case {
        const char* name;
        CompanionAccounts local;
        CompanionAccounts phone;
        std::vector<std::pair<double, Origin>> expected;  // updatedAt and origin per entry
    } cases[] = {
        {"both empty", {}, {}, {}},
        {"only phone", {}, {{p, account(p, 5)}}, {{5, Origin::iPhone}}},
        {"only mac", {{p, account(p, 5)}}, {}, {{5, Origin::mac}}},
        {"equal times keep the mac", {{p, account(p, 5)}}, {{p, account(p, 5)}}, {{5, Origin::mac}}},
        {"phone one second later", {{p, account(p, 5)}}, {{p, account(p, 6)}}, {{6, Origin::iPhone}}},
        {"phone older", {{p, account(p, 5)}}, {{p, account(p, 4)}}, {{5, Origin::mac}}},
    };
    for (const Case& c : cases) {
        const auto entries = CompanionAccountEntry::entries(c.local, c.phone);
        ASSERT_EQ(entries.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].account.updatedAt.secondsSinceReferenceDate, c.expected[i].first) << c.name;
            EXPECT_EQ(entries[i].origin, c.expected[i].second) << c.name;
        }
    }
}

TEST(DashboardTest, EntriesFollowTheCardOrder) {
    CompanionAccounts all;
    for (const UsageProviderKind kind : allUsageProviderKinds) all[kind] = account(kind, 1);
    std::vector<UsageProviderKind> order;
    for (const auto& entry : CompanionAccountEntry::entries(all, {})) order.push_back(entry.account.provider);
    const std::vector<UsageProviderKind> expected{
        UsageProviderKind::anthropic,  UsageProviderKind::openAI, UsageProviderKind::cursor, UsageProviderKind::copilot,
        UsageProviderKind::openRouter, UsageProviderKind::grok,   UsageProviderKind::kimi,   UsageProviderKind::zai};
    EXPECT_EQ(order, expected);
}

TEST(DashboardTest, RemainingFractionAndMeasurability) {
    EXPECT_EQ(CompanionDashboard::remainingFraction(limit("a", 1.3)), 0.0);
    EXPECT_EQ(CompanionDashboard::remainingFraction(limit("a", -0.2)), 1.0);
    EXPECT_TRUE(std::isnan(CompanionDashboard::remainingFraction(limit("a", NAN))));
    EXPECT_FALSE(CompanionDashboard::isMeasurable(limit("a", 0, Kind::window, 500, 0)));
    EXPECT_FALSE(CompanionDashboard::isMeasurable(limit("a", 0, Kind::window, 500, std::nullopt)));
    EXPECT_TRUE(CompanionDashboard::isMeasurable(limit("a", 0, Kind::window, 500, 1000)));
    EXPECT_TRUE(CompanionDashboard::isMeasurable(limit("a", 0, Kind::window)));
    EXPECT_EQ(CompanionDashboard::wholePercent(0.625), 63);
    EXPECT_EQ(CompanionDashboard::wholePercent(NAN), 0);
    EXPECT_EQ(CompanionDashboard::wholePercent(INFINITY), 0);
}

TEST(DashboardTest, TightestLimitAndMenuBarFractions) {
    struct Case {
        const char* name;
        std::vector<UsageLimit> limits;
        std::optional<std::string> tightest;
        std::vector<double> menuBar;
    } cases[] = {
        {"no limits", {}, std::nullopt, {}},
        {"only credits", {limit("c", 0.9, Kind::credit, {}, 100)}, std::nullopt, {}},
        {"unmeasurable amounts never count",
         {limit("u1", 0.99, Kind::window, 500, 0), limit("u2", 0.99, Kind::window, 500), limit("w", 0.2)},
         "w",
         {0.8}},
        {"a limit with neither amount counts", {limit("n", 0.5, std::nullopt)}, "n", {0.5}},
        {"ties keep the first", {limit("a", 0.5), limit("b", 0.5)}, "a", {0.5, 0.5}},
        {"model tightest, windows shown",
         {limit("m", 0.95, Kind::model), limit("w1", 0.4), limit("w2", 0.7), limit("w3", 0.1)},
         "m",
         {0.6, 0.30000000000000004}},
        {"only a model limit", {limit("m", 0.95, Kind::model)}, "m", {0.050000000000000044}},
        {"a fraction that is not a number ranks last", {limit("x", NAN), limit("w", 0.9)}, "w", {NAN, 0.1}},
    };
    for (const Case& c : cases) {
        const auto entries = single(c.limits);
        const auto tightest = CompanionDashboard::tightestLimit(entries);
        EXPECT_EQ(tightest.has_value(), c.tightest.has_value()) << c.name;
        if (tightest && c.tightest) {
            EXPECT_EQ(tightest->limit.id, *c.tightest) << c.name;
        }
        const auto fractions = CompanionDashboard::menuBarRemaining(entries);
        ASSERT_EQ(fractions.size(), c.menuBar.size()) << c.name;
        for (size_t i = 0; i < fractions.size(); ++i) {
            if (std::isnan(c.menuBar[i])) {
                EXPECT_TRUE(std::isnan(fractions[i])) << c.name;
            } else {
                EXPECT_DOUBLE_EQ(fractions[i], c.menuBar[i]) << c.name;
            }
        }
    }
}

TEST(DashboardTest, TightestTiesGoToTheEarlierEntry) {
    const CompanionAccounts local{
        {UsageProviderKind::openAI, account(UsageProviderKind::openAI, 0, {limit("codex", 0.5)})},
        {UsageProviderKind::anthropic, account(UsageProviderKind::anthropic, 0, {limit("claude", 0.5)})}};
    const auto tightest = CompanionDashboard::tightestLimit(CompanionAccountEntry::entries(local, {}));
    ASSERT_TRUE(tightest);
    EXPECT_EQ(tightest->provider, UsageProviderKind::anthropic);
}

class DashboardDaysTest : public ::testing::Test {
protected:
    Calendar calendar = *Calendar::withTimeZone("Europe/Berlin");
    Date now = *calendar.date(2026, 3, 29, 15, 30);  // the day clocks go forward in Berlin

    DailyUsageSummary summary(int64_t daysBack, int64_t input, int64_t output,
                              UsageProviderKind provider = UsageProviderKind::anthropic) {
        DailyUsageSummary result;
        result.provider = provider;
        result.day = calendar.startOfDay(*calendar.dateByAddingDays(-daysBack, now));
        result.inputTokens = input;
        result.outputTokens = output;
        return result;
    }
};

TEST_F(DashboardDaysTest, TodaysFigures) {
    DailyUsageSummary official = summary(0, 100, 50);
    official.costUSD = 1.5;
    DailyUsageSummary estimated = summary(0, 10, 0, UsageProviderKind::openAI);
    estimated.costUSD = 0.25;
    estimated.costSource = UsageCostSource::estimated;
    struct Case {
        const char* name;
        std::vector<DailyUsageSummary> summaries;
        CompanionDashboard::Today expected;
    } cases[] = {
        {"yesterday only", {summary(1, 100, 100)}, {0, std::nullopt, false, false}},
        {"today without tokens or cost", {summary(0, 0, 0)}, {0, std::nullopt, false, true}},
        {"official cost", {official, summary(1, 7, 7)}, {150, 1.5, true, true}},
        {"official and estimated", {official, estimated}, {160, 1.75, false, true}},
        {"sums saturate",
         {summary(0, std::numeric_limits<int64_t>::max(), 1), summary(0, 5, 0)},
         {std::numeric_limits<int64_t>::max(), std::nullopt, false, true}},
    };
    for (const Case& c : cases) EXPECT_EQ(CompanionDashboard::today(c.summaries, now, calendar), c.expected) << c.name;
}

TEST_F(DashboardDaysTest, WeekDays) {
    const auto days = CompanionDashboard::days(
        7, {summary(0, 300, 200), summary(0, 1, 0, UsageProviderKind::openAI), summary(10, 9, 9), summary(3, 4, 0)},
        now, calendar);
    ASSERT_EQ(days.size(), 7u);
    const std::vector<int64_t> tokens{0, 0, 0, 4, 0, 0, 501};
    for (size_t i = 0; i < days.size(); ++i) {
        EXPECT_EQ(days[i].tokens, tokens[i]) << i;
        EXPECT_EQ(days[i].date, calendar.startOfDay(*calendar.dateByAddingDays(static_cast<int64_t>(i) - 6, now))) << i;
    }
    EXPECT_TRUE(CompanionDashboard::days(0, {summary(0, 1, 1)}, now, calendar).empty());
    EXPECT_TRUE(CompanionDashboard::days(-3, {summary(0, 1, 1)}, now, calendar).empty());
}

TEST_F(DashboardDaysTest, StoredDayStartsFromAnotherZoneLandOnTheirDate) {
    // A row imported while the computer was in Tokyo stores the Tokyo midnight, which is
    // 17:00 of the day before in Berlin: it still belongs to its own date.
    const Calendar tokyo = *Calendar::withTimeZone("Asia/Tokyo");
    const DateComponents today = calendar.components(now);
    DailyUsageSummary moved;
    moved.day = *tokyo.date(today.year, today.month, today.day);
    moved.inputTokens = 42;
    EXPECT_EQ(CompanionDashboard::today({moved}, now, calendar).tokens, 42);
    EXPECT_EQ(CompanionDashboard::days(7, {moved}, now, calendar).back().tokens, 42);
}

}  // namespace
}  // namespace tallio
