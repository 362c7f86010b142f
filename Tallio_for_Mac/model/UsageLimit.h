#pragma once

#include "model/Coding.h"
#include "model/Date.h"
#include "model/RecordFields.h"
#include "model/TextEnum.h"
#include "model/UsageProviderKind.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tallio {

// One limit of a provider account: a rate-limit window, a limit on one model or one
// feature, a balance or a spending cap, with how much of it is used.
struct UsageLimit final {
    enum class Kind { window, model, feature, credit };
    enum class ValueUnit { tokens, currencyCents, credits };

    std::string id{};  // identity within its account
    std::string title{};
    double usedFraction = 0;  // 0 is nothing, 1 is all of it
    std::optional<Date> resetDate{};
    std::optional<int64_t> usedTokens{};   // counted in valueUnit
    std::optional<int64_t> totalTokens{};  // counted in valueUnit
    std::optional<ValueUnit> valueUnit{};
    std::optional<Kind> kind{};  // none groups with the windows
    std::optional<std::string> scopeName{};

    // A present `kind` text that names no kind decodes as window; an unknown
    // `valueUnit` text fails.
    static UsageLimit decode(const JsonDecoder& decoder);
    Json encode(const CodingPath& path = {}) const;  // throws EncodingError for a non-finite double

    static constexpr auto fields() {
        return std::tuple{field("id", &UsageLimit::id),
                          field("title", &UsageLimit::title),
                          field("usedFraction", &UsageLimit::usedFraction),
                          field("resetDate", &UsageLimit::resetDate),
                          field("usedTokens", &UsageLimit::usedTokens),
                          field("totalTokens", &UsageLimit::totalTokens),
                          field("valueUnit", &UsageLimit::valueUnit),
                          field("kind", &UsageLimit::kind),
                          field("scopeName", &UsageLimit::scopeName)};
    }
    friend bool operator==(const UsageLimit&, const UsageLimit&) = default;
};

template <>
struct TextEnumTraits<UsageLimit::Kind> {
    using Kind = UsageLimit::Kind;
    static constexpr std::string_view typeName = "UsageLimit.Kind";
    static constexpr std::array cases{TextCase<Kind>{Kind::window, "window"}, TextCase<Kind>{Kind::model, "model"},
                                      TextCase<Kind>{Kind::feature, "feature"}, TextCase<Kind>{Kind::credit, "credit"}};
    // Kinds added by a newer phone or provider still show, among the windows.
    static constexpr Kind unknownTextDecodesAs = Kind::window;
};

template <>
struct TextEnumTraits<UsageLimit::ValueUnit> {
    using ValueUnit = UsageLimit::ValueUnit;
    static constexpr std::string_view typeName = "UsageLimit.ValueUnit";
    static constexpr std::array cases{TextCase<ValueUnit>{ValueUnit::tokens, "tokens"},
                                      TextCase<ValueUnit>{ValueUnit::currencyCents, "currencyCents"},
                                      TextCase<ValueUnit>{ValueUnit::credits, "credits"}};
};

// The limits of one kind, in the order of the account's list.
struct UsageLimitGroup final {
    UsageLimit::Kind kind = UsageLimit::Kind::window;
    std::vector<UsageLimit> limits{};  // never empty
    friend bool operator==(const UsageLimitGroup&, const UsageLimitGroup&) = default;
};

// The limits grouped by kind, groups in the order window, model, feature, credit; a
// limit without a kind is a window; kinds without limits make no group.
std::vector<UsageLimitGroup> groupedLimits(const std::vector<UsageLimit>& limits);

// One sample of how much of a quota was used at a past moment. Held in memory only.
struct QuotaHistoryPoint final {
    UsageProviderKind provider = UsageProviderKind::openAI;
    std::string quotaID{};
    std::string quotaTitle{};
    Date recordedAt{};
    double usedFraction = 0;

    static constexpr auto fields() {
        return std::tuple{
            field("provider", &QuotaHistoryPoint::provider), field("quotaID", &QuotaHistoryPoint::quotaID),
            field("quotaTitle", &QuotaHistoryPoint::quotaTitle), field("recordedAt", &QuotaHistoryPoint::recordedAt),
            field("usedFraction", &QuotaHistoryPoint::usedFraction)};
    }
    friend bool operator==(const QuotaHistoryPoint&, const QuotaHistoryPoint&) = default;
};

}  // namespace tallio

template <>
struct std::hash<tallio::UsageLimit::Kind> : tallio::TextEnumHash<tallio::UsageLimit::Kind> {};
template <>
struct std::hash<tallio::UsageLimit::ValueUnit> : tallio::TextEnumHash<tallio::UsageLimit::ValueUnit> {};
template <>
struct std::hash<tallio::UsageLimit> : tallio::FieldHash<tallio::UsageLimit> {};
template <>
struct std::hash<tallio::QuotaHistoryPoint> : tallio::FieldHash<tallio::QuotaHistoryPoint> {};
