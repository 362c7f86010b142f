#include "panel/CompanionDashboard.h"

#include "model/ResolvedUsageCost.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

namespace tallio {
namespace {

// The calendar date a stored day start stands for: the date whose local midnight lies
// nearest, so a row stored while the computer was in another zone keeps its date.
DateComponents calendarDay(const Calendar& calendar, Date dayStart) { return calendar.nearestDay(dayStart); }

bool sameDay(const DateComponents& a, const DateComponents& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

// A stored day start lands on the date whose local start lies nearest to it, so one more
// than two days away from a span of days cannot land inside it; skipping those rows spares a
// year of calendar work when only a week is shown. Not a number is never near.
constexpr double kNearMargin = 2 * 86'400.0;

bool near(Date day, Date first, Date last) {
    return day.secondsSinceReferenceDate >= first.secondsSinceReferenceDate - kNearMargin &&
           day.secondsSinceReferenceDate <= last.secondsSinceReferenceDate + kNearMargin;
}

int64_t dayTokens(const DailyUsageSummary& summary) { return saturatingAdd(summary.inputTokens, summary.outputTokens); }

}  // namespace

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return sum;
}

std::vector<CompanionAccountEntry> CompanionAccountEntry::entries(const CompanionAccounts& local,
                                                                  const CompanionAccounts& phone) {
    std::vector<CompanionAccountEntry> result;
    for (const UsageProviderKind kind : providerOrder) {
        const auto mac = local.find(kind);
        const auto iPhone = phone.find(kind);
        const bool onMac = mac != local.end();
        const bool onPhone = iPhone != phone.end();
        if (onPhone && (!onMac || iPhone->second.updatedAt > mac->second.updatedAt)) {
            result.push_back({iPhone->second, CompanionAccountOrigin::iPhone});
        } else if (onMac) {
            result.push_back({mac->second, CompanionAccountOrigin::mac});
        }
    }
    return result;
}

bool CompanionDashboard::isMeasurable(const UsageLimit& limit) {
    return (limit.totalTokens && *limit.totalTokens > 0) || !limit.usedTokens;
}

double CompanionDashboard::remainingFraction(const UsageLimit& limit) {
    const double remaining = 1.0 - limit.usedFraction;
    if (std::isnan(remaining)) return remaining;
    return std::clamp(remaining, 0.0, 1.0);
}

int64_t CompanionDashboard::wholePercent(double share) {
    if (!std::isfinite(share)) return 0;
    // Clamped well inside the 64-bit range before the conversion.
    return static_cast<int64_t>(std::round(std::clamp(share, -1e15, 1e15) * 100.0));
}

std::optional<CompanionTightestLimit> CompanionDashboard::tightestLimit(
    const std::vector<CompanionAccountEntry>& entries) {
    std::optional<CompanionTightestLimit> best;
    double bestRemaining = 0;
    for (const CompanionAccountEntry& entry : entries) {
        for (const UsageLimit& limit : entry.account.limits) {
            if (!isMeasurable(limit) || limit.kind == UsageLimit::Kind::credit) continue;
            const double remaining = remainingFraction(limit);
            // A fraction that is not a number ranks after every real one.
            const bool better =
                !best || (std::isnan(bestRemaining) && !std::isnan(remaining)) || remaining < bestRemaining;
            if (better) {
                best = CompanionTightestLimit{entry.account.provider, limit};
                bestRemaining = remaining;
            }
        }
    }
    return best;
}

std::vector<double> CompanionDashboard::menuBarRemaining(const std::vector<CompanionAccountEntry>& entries) {
    const auto tightest = tightestLimit(entries);
    if (!tightest) return {};
    const auto entry = std::find_if(entries.begin(), entries.end(), [&](const CompanionAccountEntry& candidate) {
        return candidate.account.provider == tightest->provider;
    });
    if (entry == entries.end()) return {};
    std::vector<double> fractions;
    for (const UsageLimit& limit : entry->account.limits) {
        if (fractions.size() == 2) break;
        if (isMeasurable(limit) && (!limit.kind || limit.kind == UsageLimit::Kind::window)) {
            fractions.push_back(remainingFraction(limit));
        }
    }
    if (fractions.empty()) fractions.push_back(remainingFraction(tightest->limit));
    return fractions;
}

CompanionDashboard::Today CompanionDashboard::today(const std::vector<DailyUsageSummary>& summaries, Date now,
                                                    const Calendar& calendar) {
    const DateComponents current = calendar.components(now);
    const Date start = calendar.startOfDay(now);
    std::vector<DailyUsageSummary> todays;
    Today result;
    for (const DailyUsageSummary& summary : summaries) {
        if (!near(summary.day, start, start) || !sameDay(calendarDay(calendar, summary.day), current)) continue;
        todays.push_back(summary);
        result.tokens = saturatingAdd(result.tokens, dayTokens(summary));
    }
    result.hasUsage = !todays.empty();
    if (const auto cost = ResolvedUsageCost::resolve(todays)) {
        result.costUSD = cost->amountUSD;
        result.costIsOfficial = cost->source == UsageCostSource::official;
    }
    return result;
}

std::vector<CompanionDashboard::Day> CompanionDashboard::days(int64_t count,
                                                              const std::vector<DailyUsageSummary>& summaries, Date now,
                                                              const Calendar& calendar) {
    if (count <= 0) return {};
    const Date today = calendar.startOfDay(now);
    const Date first = today.addingSeconds(-86'400.0 * static_cast<double>(std::min<int64_t>(count, 1'000'000)));
    std::map<std::tuple<int64_t, int64_t, int64_t>, int64_t> totals;
    for (const DailyUsageSummary& summary : summaries) {
        if (!near(summary.day, first, today)) continue;  // cannot be one of the days shown
        const DateComponents day = calendarDay(calendar, summary.day);
        int64_t& total = totals[{day.year, day.month, day.day}];
        total = saturatingAdd(total, dayTokens(summary));
    }
    std::vector<Day> result;
    for (int64_t k = count - 1; k >= 0; --k) {
        const auto date = calendar.dateByAddingDays(-k, today);
        if (!date) continue;
        const Date start = calendar.startOfDay(*date);
        const DateComponents day = calendar.components(start);
        const auto total = totals.find({day.year, day.month, day.day});
        result.push_back({start, total == totals.end() ? 0 : total->second});
    }
    return result;
}

}  // namespace tallio
