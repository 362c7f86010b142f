// How the Claude usage document maps into the anthropic account's limits, reset credits and
// weekly shares.

#include "providers/ClaudeOAuthUsageResponse.h"
#include "providers/ProviderTextValues.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <tuple>
#include <utility>

namespace tallio {

using Kind = UsageLimit::Kind;

const std::array<ClaudeOAuthUsageResponse::KnownWindow, 7> ClaudeOAuthUsageResponse::knownWindows{{
    {"five_hour", "session", "5-hour session", Kind::window, std::nullopt},
    {"seven_day", "weekly", "Weekly", Kind::window, std::nullopt},
    {"seven_day_sonnet", "sonnet", "Weekly · Sonnet", Kind::model, "Sonnet"},
    {"seven_day_opus", "opus", "Weekly · Opus", Kind::model, "Opus"},
    {"seven_day_oauth_apps", "apps", "Weekly · OAuth apps", Kind::feature, "OAuth apps"},
    {"seven_day_cowork", "cowork", "Weekly · Cowork", Kind::feature, "Cowork"},
    {"seven_day_omelette", "design", "Weekly · Design", Kind::feature, "Design"},
}};

namespace {

using KnownWindow = ClaudeOAuthUsageResponse::KnownWindow;
using NamedValue = ClaudeOAuthUsageResponse::LimitDescriptor::Scope::NamedValue;

const KnownWindow* knownWindow(std::string_view key) {
    const auto& table = ClaudeOAuthUsageResponse::knownWindows;
    const auto row = std::find_if(table.begin(), table.end(), [&](const KnownWindow& w) { return w.key == key; });
    return row == table.end() ? nullptr : &*row;
}

std::optional<std::string> displayName(const std::optional<NamedValue>& value) {
    return value ? value->displayName : std::nullopt;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Whether a saved reset that clears the window `clearText` clears the limit `limitID`.
bool clearMatches(std::string_view clearText, std::string_view limitID) {
    if (clearText == "five_hour") return limitID == "session" || endsWith(limitID, "-session");
    if (clearText == "seven_day") return limitID == "weekly" || endsWith(limitID, "-weekly_all");
    const KnownWindow* row = knownWindow(clearText);
    return row != nullptr && limitID == row->slug;
}

// The limit each known window's clear text clears, by table row: the first limit, in limit
// order, that the text matches; none when no limit matches it. A clear text names one window,
// and one window is one limit, so a text clears one limit, however many limits of one kind an
// answer holds: otherwise every grant could list every limit, a result that grows with the
// limits times the grants. One pass over the limits finds all seven.
using ClearedLimitByWindow =
    std::array<const std::string*, std::tuple_size_v<decltype(ClaudeOAuthUsageResponse::knownWindows)>>;

ClearedLimitByWindow clearedLimitByWindow(const std::vector<UsageLimit>& limits) {
    ClearedLimitByWindow cleared{};
    size_t unresolved = cleared.size();
    for (const UsageLimit& limit : limits) {
        for (size_t row = 0; row < cleared.size(); ++row) {
            if (cleared[row] != nullptr || !clearMatches(ClaudeOAuthUsageResponse::knownWindows[row].key, limit.id)) {
                continue;
            }
            cleared[row] = &limit.id;
            --unresolved;
        }
        if (unresolved == 0) break;
    }
    return cleared;
}

}  // namespace

UsageLimit ClaudeOAuthUsageResponse::LimitDescriptor::usageLimit(int64_t index) const {
    const std::optional<std::string> modelName = scope ? displayName(scope->model) : std::nullopt;
    const std::optional<std::string> surfaceName = scope ? displayName(scope->surface) : std::nullopt;
    const std::optional<std::string> scopeName = modelName ? modelName : surfaceName;
    const Kind limitKind = modelName ? Kind::model : surfaceName ? Kind::feature : Kind::window;

    const auto readableKind = [this] {
        std::string words = kind;
        std::replace(words.begin(), words.end(), '_', ' ');
        return capitalizedWords(words);
    };
    std::string title;
    if (kind == "session") {
        title = "5-hour session";
    } else if (kind == "weekly_all") {
        title = "Weekly";
    } else if (kind == "weekly_scoped") {
        title = "Weekly · " + scopeName.value_or("Scoped");
    } else if (group == "weekly") {
        title = "Weekly · " + (scopeName ? *scopeName : readableKind());
    } else {
        title = scopeName ? *scopeName : readableKind();
    }

    return UsageLimit{.id = "claude-limit-" + std::to_string(index) + "-" + kind,
                      .title = std::move(title),
                      .usedFraction = percent / 100,
                      .resetDate = ClaudeOAuthUsageResponse::date(resetsAt),
                      .kind = limitKind,
                      .scopeName = scopeName};
}

std::vector<UsageLimit> ClaudeOAuthUsageResponse::usageLimits() const {
    std::vector<UsageLimit> result;
    if (!limits.empty()) {
        for (size_t i = 0; i < limits.size(); ++i) result.push_back(limits[i].usageLimit(int64_t(i)));
    } else {
        for (const KnownWindow& row : knownWindows) {
            const auto window = windows.find(std::string(row.key));
            if (window == windows.end()) continue;
            result.push_back(
                UsageLimit{.id = std::string(row.slug),
                           .title = std::string(row.title),
                           .usedFraction = window->second.utilization / 100,
                           .resetDate = date(window->second.resetsAt),
                           .kind = row.kind,
                           .scopeName = row.label ? std::optional<std::string>(*row.label) : std::nullopt});
        }
    }
    std::vector<UsageLimit> credits = creditLimits();
    result.insert(result.end(), std::make_move_iterator(credits.begin()), std::make_move_iterator(credits.end()));
    return result;
}

// Amounts become whole cents with halves away from zero. An amount too large for a whole
// number of cents leaves its limit out, since no true figure could be shown for it.
std::vector<UsageLimit> ClaudeOAuthUsageResponse::creditLimits() const {
    std::vector<UsageLimit> result;
    if (extraUsage && extraUsage->isEnabled.value_or(false) && extraUsage->monthlyLimit &&
        *extraUsage->monthlyLimit > 0) {
        const double monthlyLimit = *extraUsage->monthlyLimit;
        const double used = extraUsage->usedCredits.value_or(0);
        const auto usedCents = roundedWholeNumber(used);
        const auto limitCents = roundedWholeNumber(monthlyLimit);
        // Used credits over a tiny limit can overflow the share, which could not be stored either.
        const double usedFraction = extraUsage->utilization ? *extraUsage->utilization / 100 : used / monthlyLimit;
        if (usedCents && limitCents && std::isfinite(usedFraction)) {
            result.push_back(UsageLimit{.id = "claude-extra-usage",
                                        .title = "Extra usage",
                                        .usedFraction = usedFraction,
                                        .usedTokens = usedCents,
                                        .totalTokens = limitCents,
                                        .valueUnit = UsageLimit::ValueUnit::currencyCents,
                                        .kind = Kind::credit});
        }
    }

    std::vector<const std::pair<const std::string, Window>*> creditWindows;
    for (const auto& entry : windows) {
        if (knownWindow(entry.first) == nullptr && entry.second.limitDollars && *entry.second.limitDollars > 0) {
            creditWindows.push_back(&entry);
        }
    }
    std::stable_sort(creditWindows.begin(), creditWindows.end(),
                     [](const auto* a, const auto* b) { return precedesInTextOrder(a->first, b->first); });
    for (const auto* entry : creditWindows) {
        const Window& window = entry->second;
        const auto usedCents = roundedWholeNumber(window.usedDollars.value_or(0) * 100);
        const auto limitCents = roundedWholeNumber(*window.limitDollars * 100);
        if (!usedCents || !limitCents) continue;
        result.push_back(UsageLimit{.id = "claude-credit-" + entry->first,
                                    .title = "Usage credit",
                                    .usedFraction = window.utilization / 100,
                                    .resetDate = date(window.resetsAt),
                                    .usedTokens = usedCents,
                                    .totalTokens = limitCents,
                                    .valueUnit = UsageLimit::ValueUnit::currencyCents,
                                    .kind = Kind::credit});
    }
    return result;
}

std::vector<UsageResetCredit> ClaudeOAuthUsageResponse::resetCredits() const {
    std::vector<UsageResetCredit> result;
    if (!savedResets || !savedResets->grants) return result;
    const std::vector<UsageLimit> accountLimits = usageLimits();
    const auto clearedByWindow = clearedLimitByWindow(accountLimits);
    const KnownWindow* const firstWindow = knownWindows.data();
    for (const SavedResets::Grant& grant : *savedResets->grants) {
        if (grant.resetsLeft <= 0) continue;
        std::optional<std::vector<std::string>> clearedLimits;
        if (grant.clears) {
            // Each limit once per grant, at its first clear text: a grant that repeats its texts
            // must not multiply the list. Texts that name no known window clear nothing.
            clearedLimits.emplace();
            for (const std::string& clearText : *grant.clears) {
                const KnownWindow* row = knownWindow(clearText);
                const std::string* limitID = row ? clearedByWindow[size_t(row - firstWindow)] : nullptr;
                if (limitID == nullptr ||
                    std::find(clearedLimits->begin(), clearedLimits->end(), *limitID) != clearedLimits->end()) {
                    continue;
                }
                clearedLimits->push_back(*limitID);
            }
        }
        result.push_back(UsageResetCredit{.id = grant.id,
                                          .title = grant.label.value_or("Usage limit reset"),
                                          .grantedAt = date(grant.startsAt),
                                          .expiresAt = date(grant.endsAt),
                                          .remaining = grant.resetsLeft,
                                          .usableNow = grant.usableNow,
                                          .clears = std::move(clearedLimits)});
    }
    return result;
}

std::optional<std::vector<UsageShare>> ClaudeOAuthUsageResponse::weeklyShares() const {
    if (!weeklyBreakdown || weeklyBreakdown->rows.empty()) return std::nullopt;
    std::vector<UsageShare> shares;
    for (const WeeklyBreakdown::Row& row : weeklyBreakdown->rows) {
        shares.push_back(
            UsageShare{.key = row.key, .title = row.displayName.value_or(row.key), .percent = row.percent});
    }
    return shares;
}

}  // namespace tallio
