#pragma once

#include "model/Coding.h"
#include "model/Date.h"
#include "model/RecordFields.h"
#include "model/UUID.h"
#include "model/UsageLimit.h"
#include "model/UsageProviderKind.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

// One snapshot of one provider account and the records it holds. The phone reads and
// writes the same coded form, so every key and decoding rule here is part of that
// exchange. Construction validates nothing: values are stored as given.

namespace tallio {

// Provider-specific details of an account; every field is optional.
struct UsageAccountDetails final {
    struct Credits final {
        std::optional<double> balance{};
        std::optional<bool> hasCredits{};
        std::optional<bool> unlimited{};
        std::optional<bool> overageLimitReached{};
        std::optional<std::vector<int64_t>> approxCloudMessages{};
        std::optional<std::vector<int64_t>> approxLocalMessages{};

        static Credits decode(const JsonDecoder& decoder);
        Json encode(const CodingPath& path = {}) const;
        static constexpr auto fields() {
            return std::tuple{field("balance", &Credits::balance),
                              field("hasCredits", &Credits::hasCredits),
                              field("unlimited", &Credits::unlimited),
                              field("overageLimitReached", &Credits::overageLimitReached),
                              field("approxCloudMessages", &Credits::approxCloudMessages),
                              field("approxLocalMessages", &Credits::approxLocalMessages)};
        }
        friend bool operator==(const Credits&, const Credits&) = default;
    };

    struct RateLimitStatus final {
        std::optional<bool> allowed{};
        std::optional<bool> limitReached{};

        static RateLimitStatus decode(const JsonDecoder& decoder);
        Json encode(const CodingPath& path = {}) const;
        static constexpr auto fields() {
            return std::tuple{field("allowed", &RateLimitStatus::allowed),
                              field("limitReached", &RateLimitStatus::limitReached)};
        }
        friend bool operator==(const RateLimitStatus&, const RateLimitStatus&) = default;
    };

    // Counts of reset grants; both keys are required.
    struct ResetCredits final {
        int64_t availableCount = 0;
        int64_t applicableAvailableCount = 0;

        static ResetCredits decode(const JsonDecoder& decoder);
        Json encode(const CodingPath& path = {}) const;
        static constexpr auto fields() {
            return std::tuple{field("availableCount", &ResetCredits::availableCount),
                              field("applicableAvailableCount", &ResetCredits::applicableAvailableCount)};
        }
        friend bool operator==(const ResetCredits&, const ResetCredits&) = default;
    };

    struct SpendControl final {
        std::optional<bool> reached{};

        static SpendControl decode(const JsonDecoder& decoder);
        Json encode(const CodingPath& path = {}) const;
        static constexpr auto fields() { return std::tuple{field("reached", &SpendControl::reached)}; }
        friend bool operator==(const SpendControl&, const SpendControl&) = default;
    };

    std::optional<std::string> accountID{};
    std::optional<std::string> rawPlan{};  // exactly as the provider sent it
    std::optional<Credits> credits{};
    std::optional<RateLimitStatus> rateLimitStatus{};
    std::optional<ResetCredits> resetCredits{};
    std::optional<SpendControl> spendControl{};

    static UsageAccountDetails decode(const JsonDecoder& decoder);
    Json encode(const CodingPath& path = {}) const;
    static constexpr auto fields() {
        return std::tuple{field("accountID", &UsageAccountDetails::accountID),
                          field("rawPlan", &UsageAccountDetails::rawPlan),
                          field("credits", &UsageAccountDetails::credits),
                          field("rateLimitStatus", &UsageAccountDetails::rateLimitStatus),
                          field("resetCredits", &UsageAccountDetails::resetCredits),
                          field("spendControl", &UsageAccountDetails::spendControl)};
    }
    friend bool operator==(const UsageAccountDetails&, const UsageAccountDetails&) = default;
};

// One grant that resets a rate-limit window.
struct UsageResetCredit final {
    std::string id{};  // identity of the grant
    std::string title{};
    std::optional<std::string> detail{};
    std::optional<Date> grantedAt{};
    std::optional<Date> expiresAt{};
    int64_t remaining = 0;
    std::optional<bool> usableNow{};
    std::optional<std::vector<std::string>> clears{};

    static UsageResetCredit decode(const JsonDecoder& decoder);
    Json encode(const CodingPath& path = {}) const;
    static constexpr auto fields() {
        return std::tuple{field("id", &UsageResetCredit::id),
                          field("title", &UsageResetCredit::title),
                          field("detail", &UsageResetCredit::detail),
                          field("grantedAt", &UsageResetCredit::grantedAt),
                          field("expiresAt", &UsageResetCredit::expiresAt),
                          field("remaining", &UsageResetCredit::remaining),
                          field("usableNow", &UsageResetCredit::usableNow),
                          field("clears", &UsageResetCredit::clears)};
    }
    friend bool operator==(const UsageResetCredit&, const UsageResetCredit&) = default;
};

// How the week's usage divides, for example by model.
struct UsageShare final {
    std::string key{};
    std::string title{};
    double percent = 0;  // 100 is the whole

    static UsageShare decode(const JsonDecoder& decoder);
    Json encode(const CodingPath& path = {}) const;
    static constexpr auto fields() {
        return std::tuple{field("key", &UsageShare::key), field("title", &UsageShare::title),
                          field("percent", &UsageShare::percent)};
    }
    friend bool operator==(const UsageShare&, const UsageShare&) = default;
};

// Whether one model can be used now.
struct ModelAvailability final {
    std::string model{};
    bool available = false;
    std::optional<Date> availableAt{};
    std::optional<bool> creditsWouldEnable{};

    static ModelAvailability decode(const JsonDecoder& decoder);
    Json encode(const CodingPath& path = {}) const;
    static constexpr auto fields() {
        return std::tuple{field("model", &ModelAvailability::model), field("available", &ModelAvailability::available),
                          field("availableAt", &ModelAvailability::availableAt),
                          field("creditsWouldEnable", &ModelAvailability::creditsWouldEnable)};
    }
    friend bool operator==(const ModelAvailability&, const ModelAvailability&) = default;
};

// One snapshot of one provider account, as a provider client last saw it.
struct UsageAccount final {
    UUID id{};  // identity; every snapshot of one provider kind carries the same one
    UsageProviderKind provider = UsageProviderKind::openAI;
    std::string displayName{};
    std::string email{};
    std::string plan{};
    std::vector<UsageLimit> limits{};  // in the order the provider client made them
    int64_t burnRatePerHour = 0;       // tokens per hour
    Date updatedAt{};                  // of two snapshots of one provider, the later is newer
    std::optional<int64_t> inputTokens{};
    std::optional<int64_t> cachedInputTokens{};
    std::optional<int64_t> outputTokens{};
    std::optional<int64_t> requestCount{};
    std::optional<UsageAccountDetails> details{};
    std::optional<std::vector<UsageResetCredit>> resetCredits{};
    std::optional<std::vector<UsageShare>> weeklyShares{};
    std::optional<std::vector<ModelAvailability>> modelAvailability{};

    // The account's limits grouped by kind (see groupedLimits in UsageLimit.h).
    std::vector<UsageLimitGroup> groupedLimits() const;

    static UsageAccount decode(const JsonDecoder& decoder);
    Json encode(const CodingPath& path = {}) const;  // throws EncodingError for a non-finite double
    static constexpr auto fields() {
        return std::tuple{field("id", &UsageAccount::id),
                          field("provider", &UsageAccount::provider),
                          field("displayName", &UsageAccount::displayName),
                          field("email", &UsageAccount::email),
                          field("plan", &UsageAccount::plan),
                          field("limits", &UsageAccount::limits),
                          field("burnRatePerHour", &UsageAccount::burnRatePerHour),
                          field("updatedAt", &UsageAccount::updatedAt),
                          field("inputTokens", &UsageAccount::inputTokens),
                          field("cachedInputTokens", &UsageAccount::cachedInputTokens),
                          field("outputTokens", &UsageAccount::outputTokens),
                          field("requestCount", &UsageAccount::requestCount),
                          field("details", &UsageAccount::details),
                          field("resetCredits", &UsageAccount::resetCredits),
                          field("weeklyShares", &UsageAccount::weeklyShares),
                          field("modelAvailability", &UsageAccount::modelAvailability)};
    }
    friend bool operator==(const UsageAccount&, const UsageAccount&) = default;
};

}  // namespace tallio

template <>
struct std::hash<tallio::UsageAccountDetails::Credits> : tallio::FieldHash<tallio::UsageAccountDetails::Credits> {};
template <>
struct std::hash<tallio::UsageAccountDetails::RateLimitStatus>
    : tallio::FieldHash<tallio::UsageAccountDetails::RateLimitStatus> {};
template <>
struct std::hash<tallio::UsageAccountDetails::ResetCredits>
    : tallio::FieldHash<tallio::UsageAccountDetails::ResetCredits> {};
template <>
struct std::hash<tallio::UsageAccountDetails::SpendControl>
    : tallio::FieldHash<tallio::UsageAccountDetails::SpendControl> {};
template <>
struct std::hash<tallio::UsageAccountDetails> : tallio::FieldHash<tallio::UsageAccountDetails> {};
template <>
struct std::hash<tallio::UsageResetCredit> : tallio::FieldHash<tallio::UsageResetCredit> {};
template <>
struct std::hash<tallio::UsageShare> : tallio::FieldHash<tallio::UsageShare> {};
template <>
struct std::hash<tallio::ModelAvailability> : tallio::FieldHash<tallio::ModelAvailability> {};
template <>
struct std::hash<tallio::UsageAccount> : tallio::FieldHash<tallio::UsageAccount> {};
