#pragma once

#include "model/Coding.h"
#include "model/Date.h"
#include "model/RecordFields.h"
#include "model/TextEnum.h"
#include "model/UsageProviderKind.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

namespace tallio {

// Where a day's cost came from.
enum class UsageCostSource { official, estimated };

// Where a day's figures came from.
enum class UsageDataOrigin { providerAPI, localImport };

template <>
struct TextEnumTraits<UsageCostSource> {
    static constexpr std::string_view typeName = "UsageCostSource";
    static constexpr std::array cases{TextCase<UsageCostSource>{UsageCostSource::official, "official"},
                                      TextCase<UsageCostSource>{UsageCostSource::estimated, "estimated"}};
};

template <>
struct TextEnumTraits<UsageDataOrigin> {
    static constexpr std::string_view typeName = "UsageDataOrigin";
    static constexpr std::array cases{TextCase<UsageDataOrigin>{UsageDataOrigin::providerAPI, "providerAPI"},
                                      TextCase<UsageDataOrigin>{UsageDataOrigin::localImport, "localImport"}};
};

// One provider-day of usage: the token totals of one provider on one calendar day, with
// the day's cost where one is known. Construction validates nothing.
struct DailyUsageSummary final {
    UsageProviderKind provider = UsageProviderKind::openAI;
    Date day{};  // the start of the calendar day
    int64_t inputTokens = 0;
    int64_t cachedInputTokens = 0;  // part of inputTokens
    int64_t outputTokens = 0;
    std::optional<int64_t> requestCount{};
    std::optional<double> costUSD{};
    std::optional<UsageCostSource> costSource{};
    std::optional<std::string> topModel{};  // prices an estimate when costUSD is absent
    std::optional<int64_t> unpricedTokens{};
    std::optional<UsageDataOrigin> dataOrigin{};
    std::optional<std::map<std::string, int64_t>> modelTokens{};  // tokens per model name
    std::optional<bool> isBackfill{};

    // "<provider>-<whole seconds since 1970 UTC, cut toward zero>", e.g. "anthropic-86400"
    // or "anthropic--1". Computed, never stored in the record.
    std::string id() const;

    static DailyUsageSummary decode(const JsonDecoder& decoder);
    Json encode(const CodingPath& path = {}) const;  // throws EncodingError for a non-finite cost
    static constexpr auto fields() {
        return std::tuple{field("provider", &DailyUsageSummary::provider),
                          field("day", &DailyUsageSummary::day),
                          field("inputTokens", &DailyUsageSummary::inputTokens),
                          field("cachedInputTokens", &DailyUsageSummary::cachedInputTokens),
                          field("outputTokens", &DailyUsageSummary::outputTokens),
                          field("requestCount", &DailyUsageSummary::requestCount),
                          field("costUSD", &DailyUsageSummary::costUSD),
                          field("costSource", &DailyUsageSummary::costSource),
                          field("topModel", &DailyUsageSummary::topModel),
                          field("unpricedTokens", &DailyUsageSummary::unpricedTokens),
                          field("dataOrigin", &DailyUsageSummary::dataOrigin),
                          field("modelTokens", &DailyUsageSummary::modelTokens),
                          field("isBackfill", &DailyUsageSummary::isBackfill)};
    }
    friend bool operator==(const DailyUsageSummary&, const DailyUsageSummary&) = default;
};

// The identifier of a provider's day, as DailyUsageSummary::id() writes it. A day whose
// seconds since 1970 lie beyond the 64-bit range is written with all its whole digits,
// and a day that is not finite as "nan", "inf" or "-inf", so every day gets a distinct
// identifier.
std::string dailyUsageSummaryID(UsageProviderKind provider, Date day);

}  // namespace tallio

template <>
struct std::hash<tallio::UsageCostSource> : tallio::TextEnumHash<tallio::UsageCostSource> {};
template <>
struct std::hash<tallio::UsageDataOrigin> : tallio::TextEnumHash<tallio::UsageDataOrigin> {};
template <>
struct std::hash<tallio::DailyUsageSummary> : tallio::FieldHash<tallio::DailyUsageSummary> {};
