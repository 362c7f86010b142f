#pragma once

#include "model/Coding.h"
#include "model/RecordFields.h"
#include "model/TextEnum.h"
#include "model/UsageProviderKind.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tallio {

// Whether the phone's dashboard shows what remains of a limit or what is used.
enum class UsageDisplayMode { remaining, used };

// Whether the phone's dashboard shows reset times as "in 2 h" or as a clock time.
enum class ResetTimeMode { relative, absolute };

template <>
struct TextEnumTraits<UsageDisplayMode> {
    static constexpr std::string_view typeName = "UsageDisplayMode";
    static constexpr std::array cases{TextCase<UsageDisplayMode>{UsageDisplayMode::remaining, "remaining"},
                                      TextCase<UsageDisplayMode>{UsageDisplayMode::used, "used"}};
};

template <>
struct TextEnumTraits<ResetTimeMode> {
    static constexpr std::string_view typeName = "ResetTimeMode";
    static constexpr std::array cases{TextCase<ResetTimeMode>{ResetTimeMode::relative, "relative"},
                                      TextCase<ResetTimeMode>{ResetTimeMode::absolute, "absolute"}};
};

// The phone application's dashboard settings. The companion only decodes, compares,
// hashes and re-encodes what the phone wrote, so the coded form is exact: a key that is
// missing or null leaves its field at the default below; every key but selectedProvider
// is always written. No field has a range; values pass through unchanged.
struct DashboardPreferences final {
    UsageDisplayMode displayMode = UsageDisplayMode::remaining;
    ResetTimeMode resetTimeMode = ResetTimeMode::relative;
    std::optional<UsageProviderKind> selectedProvider{};
    bool paceHintsEnabled = true;
    bool tapToRefreshEnabled = true;
    bool paceAlertsEnabled = false;
    int64_t paceAlertThreshold = 25000;  // the phone's number, carried without a unit
    bool dailyGoalEnabled = false;
    int64_t dailyTokenGoal = 500000;  // tokens
    bool dailyGoalReminderEnabled = false;
    int64_t dailyGoalReminderHour = 18;
    int64_t dailyGoalReminderMinute = 0;
    double dailyGoalReminderThreshold = 0.75;  // fraction of the goal
    bool quotaAlertsEnabled = false;
    std::vector<int64_t> quotaAlertThresholds{75, 90};  // whole percents
    bool resetNotificationsEnabled = false;
    bool forecastAlertsEnabled = false;
    bool resetCreditAlertsEnabled = true;
    std::vector<std::string> mutedAlertWindows{};
    bool monthlyBudgetEnabled = false;
    double monthlyBudgetUSD = 50.0;
    bool monthlyBudgetAlertEnabled = false;
    double monthlyBudgetAlertThreshold = 0.8;  // fraction of the budget
    bool quotaLiveActivitiesEnabled = false;
    bool focusLiveActivityEnabled = true;

    static DashboardPreferences decode(const JsonDecoder& decoder);
    Json encode(const CodingPath& path = {}) const;  // throws EncodingError for a non-finite double
    static constexpr auto fields() {
        using P = DashboardPreferences;
        return std::tuple{field("displayMode", &P::displayMode),
                          field("resetTimeMode", &P::resetTimeMode),
                          field("selectedProvider", &P::selectedProvider),
                          field("paceHintsEnabled", &P::paceHintsEnabled),
                          field("tapToRefreshEnabled", &P::tapToRefreshEnabled),
                          field("paceAlertsEnabled", &P::paceAlertsEnabled),
                          field("paceAlertThreshold", &P::paceAlertThreshold),
                          field("dailyGoalEnabled", &P::dailyGoalEnabled),
                          field("dailyTokenGoal", &P::dailyTokenGoal),
                          field("dailyGoalReminderEnabled", &P::dailyGoalReminderEnabled),
                          field("dailyGoalReminderHour", &P::dailyGoalReminderHour),
                          field("dailyGoalReminderMinute", &P::dailyGoalReminderMinute),
                          field("dailyGoalReminderThreshold", &P::dailyGoalReminderThreshold),
                          field("quotaAlertsEnabled", &P::quotaAlertsEnabled),
                          field("quotaAlertThresholds", &P::quotaAlertThresholds),
                          field("resetNotificationsEnabled", &P::resetNotificationsEnabled),
                          field("forecastAlertsEnabled", &P::forecastAlertsEnabled),
                          field("resetCreditAlertsEnabled", &P::resetCreditAlertsEnabled),
                          field("mutedAlertWindows", &P::mutedAlertWindows),
                          field("monthlyBudgetEnabled", &P::monthlyBudgetEnabled),
                          field("monthlyBudgetUSD", &P::monthlyBudgetUSD),
                          field("monthlyBudgetAlertEnabled", &P::monthlyBudgetAlertEnabled),
                          field("monthlyBudgetAlertThreshold", &P::monthlyBudgetAlertThreshold),
                          field("quotaLiveActivitiesEnabled", &P::quotaLiveActivitiesEnabled),
                          field("focusLiveActivityEnabled", &P::focusLiveActivityEnabled)};
    }
    friend bool operator==(const DashboardPreferences&, const DashboardPreferences&) = default;
};

}  // namespace tallio

template <>
struct std::hash<tallio::UsageDisplayMode> : tallio::TextEnumHash<tallio::UsageDisplayMode> {};
template <>
struct std::hash<tallio::ResetTimeMode> : tallio::TextEnumHash<tallio::ResetTimeMode> {};
template <>
struct std::hash<tallio::DashboardPreferences> : tallio::FieldHash<tallio::DashboardPreferences> {};
