#pragma once

// The usage document of the Claude subscription API, and how it maps into the limits, reset
// credits and weekly shares of the anthropic account.
//
// The document is read leniently: its rate-limit windows are every top-level member that has
// the shape of a window (whatever its name), and a malformed "limits", "cedar_ember",
// "extra_usage" or "seven_day_breakdown" member is dropped instead of failing the document.
// Only a top level that is not an object fails to decode.

#include "model/Coding.h"
#include "model/Date.h"
#include "model/RecordFields.h"
#include "model/UsageAccount.h"
#include "model/UsageLimit.h"
#include "providers/ProviderDocument.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tallio {

struct ClaudeOAuthUsageResponse final {
    // One rate-limit window.
    struct Window final {
        double utilization = 0;                 // percent used, 100 = all
        std::optional<std::string> resetsAt{};  // ISO 8601 date-time text
        std::optional<double> limitDollars{};   // spending cap of the window, US dollars
        std::optional<double> usedDollars{};    // spent in the window, US dollars

        static Window decode(const JsonDecoder& decoder);
        static constexpr auto fields() {
            return std::tuple{field("utilization", &Window::utilization), field("resets_at", &Window::resetsAt),
                              field("limit_dollars", &Window::limitDollars),
                              field("used_dollars", &Window::usedDollars)};
        }
    };

    // One entry of "limits".
    struct LimitDescriptor final {
        struct Scope final {
            struct NamedValue final {
                std::optional<std::string> displayName{};

                static NamedValue decode(const JsonDecoder& decoder);
                static constexpr auto fields() { return std::tuple{field("display_name", &NamedValue::displayName)}; }
            };

            std::optional<NamedValue> model{};
            std::optional<NamedValue> surface{};

            static Scope decode(const JsonDecoder& decoder);
            static constexpr auto fields() {
                return std::tuple{field("model", &Scope::model), field("surface", &Scope::surface)};
            }
        };

        std::string kind{};                  // "session", "weekly_all", "weekly_scoped", ...
        std::optional<std::string> group{};  // "weekly" marks a weekly limit
        double percent = 0;
        std::optional<std::string> resetsAt{};
        std::optional<Scope> scope{};

        // This descriptor, at position `index` of "limits", as a limit of the account.
        UsageLimit usageLimit(int64_t index) const;

        static LimitDescriptor decode(const JsonDecoder& decoder);
        static constexpr auto fields() {
            return std::tuple{field("kind", &LimitDescriptor::kind), field("group", &LimitDescriptor::group),
                              field("percent", &LimitDescriptor::percent),
                              field("resets_at", &LimitDescriptor::resetsAt), field("scope", &LimitDescriptor::scope)};
        }
    };

    // The member "cedar_ember": saved limit resets.
    struct SavedResets final {
        struct Grant final {
            std::string id{};
            std::optional<std::string> label{};
            int64_t resetsLeft = 0;
            std::optional<std::string> startsAt{};
            std::optional<std::string> endsAt{};
            std::optional<std::vector<std::string>> clears{};  // window keys a reset clears
            std::optional<bool> usableNow{};

            static Grant decode(const JsonDecoder& decoder);
            static constexpr auto fields() {
                return std::tuple{field("id", &Grant::id),
                                  field("label", &Grant::label),
                                  field("resets_left", &Grant::resetsLeft),
                                  field("starts_at", &Grant::startsAt),
                                  field("ends_at", &Grant::endsAt),
                                  field("clears", &Grant::clears),
                                  field("usable_now", &Grant::usableNow)};
            }
        };

        std::optional<std::vector<Grant>> grants{};

        static SavedResets decode(const JsonDecoder& decoder);
        static constexpr auto fields() { return std::tuple{field("grants", &SavedResets::grants)}; }
    };

    // The member "extra_usage": paid usage beyond the plan; amounts in US cents.
    struct ExtraUsage final {
        std::optional<bool> isEnabled{};
        std::optional<double> monthlyLimit{};
        std::optional<double> usedCredits{};
        std::optional<double> utilization{};

        static ExtraUsage decode(const JsonDecoder& decoder);
        static constexpr auto fields() {
            return std::tuple{
                field("is_enabled", &ExtraUsage::isEnabled), field("monthly_limit", &ExtraUsage::monthlyLimit),
                field("used_credits", &ExtraUsage::usedCredits), field("utilization", &ExtraUsage::utilization)};
        }
    };

    // The member "seven_day_breakdown": how the week's usage divides.
    struct WeeklyBreakdown final {
        struct Row final {
            std::string key{};
            std::optional<std::string> displayName{};
            double percent = 0;

            static Row decode(const JsonDecoder& decoder);
            static constexpr auto fields() {
                return std::tuple{field("key", &Row::key), field("display_name", &Row::displayName),
                                  field("percent", &Row::percent)};
            }
        };

        std::vector<Row> rows{};

        static WeeklyBreakdown decode(const JsonDecoder& decoder);
        static constexpr auto fields() { return std::tuple{field("rows", &WeeklyBreakdown::rows)}; }
    };

    // A window the app knows by its top-level member name.
    struct KnownWindow final {
        std::string_view key;    // top-level member name
        std::string_view slug;   // the limit's id
        std::string_view title;  // the limit's title
        UsageLimit::Kind kind;
        std::optional<std::string_view> label;  // the limit's scope name
    };

    // In the order of the limits they yield.
    static const std::array<KnownWindow, 7> knownWindows;

    std::map<std::string, Window> windows{};  // by top-level member name
    std::vector<LimitDescriptor> limits{};
    std::optional<SavedResets> savedResets{};
    std::optional<ExtraUsage> extraUsage{};
    std::optional<WeeklyBreakdown> weeklyBreakdown{};

    // Fails only when the top level is not an object.
    static ClaudeOAuthUsageResponse decode(const JsonDecoder& decoder);

    // The account's limits: the descriptors when there are any, else the known windows in table
    // order; then the credit limits.
    std::vector<UsageLimit> usageLimits() const;
    // The extra-usage limit, then the windows with a dollar cap that are not known windows, by
    // member name.
    std::vector<UsageLimit> creditLimits() const;
    // The saved resets that have resets left; never absent, possibly empty. Each names the
    // limits it clears, once each: for every clear text of a known window, the first limit in
    // limit order that the text matches.
    std::vector<UsageResetCredit> resetCredits() const;
    // None unless the weekly breakdown has at least one row.
    std::optional<std::vector<UsageShare>> weeklyShares() const;

    // An ISO 8601 internet date-time, with fractional seconds or without; none when the text is
    // absent or reads as neither.
    static std::optional<Date> date(const std::optional<std::string>& text);
};

}  // namespace tallio
