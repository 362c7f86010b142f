#pragma once

// The usage document of the ChatGPT backend behind the Codex command-line tool, and its
// mapping into limits, account details, model availability and the window map that the plan
// history's quota samples are matched against.
//
// Decoding is strict and reads the members in declaration order, so a failure names the first
// faulty member; only "model_usage" (dropped as a whole when malformed) and the credit
// "balance" (a number or a number written as text) are read leniently.

#include "model/Coding.h"
#include "model/Date.h"
#include "model/UsageAccount.h"
#include "model/UsageLimit.h"
#include "providers/ProviderDocument.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallio {

struct CodexUsageResponse final {
    struct Window final {
        double usedPercent = 0;  // 100 = all used
        std::optional<int64_t> limitWindowSeconds;
        std::optional<int64_t> resetAfterSeconds;
        std::optional<double> resetAt;  // seconds since 1970
        static Window decode(const JsonDecoder& decoder);
    };

    struct RateLimit final {
        std::optional<bool> allowed;
        std::optional<bool> limitReached;
        std::optional<Window> primaryWindow;
        std::optional<Window> secondaryWindow;
        static RateLimit decode(const JsonDecoder& decoder);
    };

    struct AdditionalRateLimit final {
        std::optional<std::string> limitName;
        std::optional<std::string> meteredFeature;
        std::optional<RateLimit> rateLimit;
        static AdditionalRateLimit decode(const JsonDecoder& decoder);
    };

    struct Credits final {
        std::optional<bool> hasCredits;
        std::optional<bool> unlimited;
        std::optional<bool> overageLimitReached;
        std::optional<double> balance;  // US dollars; lenient, always finite
        std::optional<std::vector<int64_t>> approxLocalMessages;
        std::optional<std::vector<int64_t>> approxCloudMessages;
        static Credits decode(const JsonDecoder& decoder);
    };

    struct ResetCredits final {
        int64_t availableCount = 0;
        int64_t applicableAvailableCount = 0;
        static ResetCredits decode(const JsonDecoder& decoder);
    };

    struct SpendControl final {
        struct IndividualLimit final {
            std::optional<std::string> limit;  // amounts written as text
            std::optional<std::string> used;
            std::optional<double> usedPercent;
            std::optional<double> resetAt;  // seconds since 1970
            static IndividualLimit decode(const JsonDecoder& decoder);
        };
        std::optional<bool> reached;
        std::optional<IndividualLimit> individualLimit;
        static SpendControl decode(const JsonDecoder& decoder);
    };

    struct ModelUsage final {
        std::optional<bool> available;
        std::optional<double> availableAt;  // seconds since 1970
        std::optional<bool> creditsWouldEnable;
        static ModelUsage decode(const JsonDecoder& decoder);
    };

    // A quota that a window of the plan's rate limit stands for (see windowLimits()).
    struct WindowQuota final {
        std::string id;
        std::string title;
        friend bool operator==(const WindowQuota&, const WindowQuota&) = default;
    };

    std::optional<std::string> accountID;
    std::optional<std::string> email;
    std::string planType;
    std::optional<RateLimit> rateLimit;
    std::vector<AdditionalRateLimit> additionalRateLimits;
    std::optional<RateLimit> codeReviewRateLimit;
    std::optional<Credits> credits;
    std::optional<ResetCredits> rateLimitResetCredits;
    std::optional<SpendControl> spendControl;
    std::map<std::string, ModelUsage> modelUsage;  // ordered by model identifier

    static CodexUsageResponse decode(const JsonDecoder& decoder);

    // Appends the primary and then the secondary window of `rateLimit` (each when present) as
    // limits with ids `idPrefix`-primary / -secondary; with a scope name the titles read
    // "<scope> · <window title>". Windows with only a relative reset time reset relative to now.
    static void appendWindowLimits(const std::optional<RateLimit>& rateLimit, std::string_view idPrefix,
                                   const std::optional<std::string>& scopeName, UsageLimit::Kind kind,
                                   std::vector<UsageLimit>& limits);

    // The title of a window of `limitWindowSeconds`: "5-hour session", "7-day window", or
    // `defaultTitle` when the length is absent or not positive.
    static std::string windowTitle(std::optional<int64_t> limitWindowSeconds, std::string_view defaultTitle);

    // Subscription windows, further limits, code review, then credits and the spending cap.
    std::vector<UsageLimit> usageLimits() const;
    UsageAccountDetails accountDetails() const;
    // One entry per model, in ascending order of the identifier; none when the map is empty.
    std::optional<std::vector<ModelAvailability>> modelAvailability() const;
    // Window length in whole minutes → the quota of the plan's window of that length; the
    // secondary window wins when both have the same length.
    std::map<int64_t, WindowQuota> windowLimits() const;
};

}  // namespace tallio
