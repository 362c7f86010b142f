#pragma once

// The pure computations behind the panel and the menu-bar image: one row per provider
// account (this computer's or the phone's snapshot, whichever is newer), the tightest limit,
// the menu-bar fractions, today's figures and the days of the week chart. Nothing is kept
// between calls; views run them again whenever the state they read changes.

#include "model/Calendar.h"
#include "model/DailyUsageSummary.h"
#include "model/Date.h"
#include "model/UsageAccount.h"
#include "model/UsageLimit.h"
#include "model/UsageProviderKind.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace tallio {

using CompanionAccounts = std::map<UsageProviderKind, UsageAccount>;

enum class CompanionAccountOrigin { mac, iPhone };

// One panel row: the chosen snapshot of one provider's account and where it came from.
struct CompanionAccountEntry final {
    UsageAccount account;
    CompanionAccountOrigin origin = CompanionAccountOrigin::mac;

    // The order of the panel's account cards.
    static constexpr std::array<UsageProviderKind, 8> providerOrder{
        UsageProviderKind::anthropic,  UsageProviderKind::openAI, UsageProviderKind::cursor, UsageProviderKind::copilot,
        UsageProviderKind::openRouter, UsageProviderKind::grok,   UsageProviderKind::kimi,   UsageProviderKind::zai};

    // At most one entry per provider, in providerOrder. Present on both sides, the phone's
    // snapshot wins only when it was updated strictly later.
    static std::vector<CompanionAccountEntry> entries(const CompanionAccounts& local, const CompanionAccounts& phone);

    friend bool operator==(const CompanionAccountEntry&, const CompanionAccountEntry&) = default;
};

struct CompanionTightestLimit final {
    UsageProviderKind provider = UsageProviderKind::openAI;
    UsageLimit limit;
    friend bool operator==(const CompanionTightestLimit&, const CompanionTightestLimit&) = default;
};

struct CompanionDashboard final {
    CompanionDashboard() = delete;

    struct Day final {
        Date date;           // the start of the calendar day
        int64_t tokens = 0;  // input plus output tokens of that day
        friend bool operator==(const Day&, const Day&) = default;
    };

    struct Today final {
        int64_t tokens = 0;
        std::optional<double> costUSD;
        bool costIsOfficial = false;
        bool hasUsage = false;
        friend bool operator==(const Today&, const Today&) = default;
    };

    // A limit can be measured unless it reports a used amount without a positive total.
    static bool isMeasurable(const UsageLimit& limit);
    // 1 - usedFraction clamped to 0...1; a fraction that is not a number stays not a number,
    // and each view draws its own fallback for it.
    static double remainingFraction(const UsageLimit& limit);
    // A share in 0...1 as a whole percent, halves away from zero; 0 for a share that is not
    // a number, so a non-finite value never reaches an integer conversion.
    static int64_t wholePercent(double share);

    // The measurable, non-credit limit with the least remaining fraction over all entries,
    // the first on ties.
    static std::optional<CompanionTightestLimit> tightestLimit(const std::vector<CompanionAccountEntry>& entries);
    // The remaining fractions the menu-bar image shows: the tightest provider's first two
    // measurable window limits, else the tightest limit alone; empty without one.
    static std::vector<double> menuBarRemaining(const std::vector<CompanionAccountEntry>& entries);
    // Today's tokens and cost over every provider.
    static Today today(const std::vector<DailyUsageSummary>& summaries, Date now, const Calendar& calendar);
    // The last `count` calendar days, oldest first, with their token totals.
    static std::vector<Day> days(int64_t count, const std::vector<DailyUsageSummary>& summaries, Date now,
                                 const Calendar& calendar);
};

// Sums of counts from the history or the phone stay at the ends of the 64-bit range
// instead of wrapping.
int64_t saturatingAdd(int64_t a, int64_t b);

}  // namespace tallio
