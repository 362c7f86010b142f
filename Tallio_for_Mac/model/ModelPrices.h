#pragma once

// What Claude and OpenAI models cost per token, and the cost rule that prices the daily
// summaries that carry no reported cost.

#include <optional>
#include <string>
#include <string_view>

namespace tallio {

// Four prices in US dollars per single token. A row of four zeros is a price (the usage
// costs nothing); a model without a row is unpriced.
struct ModelPriceRow final {
    double input = 0;
    double cacheRead = 0;
    double cacheWrite = 0;
    double output = 0;

    friend constexpr bool operator==(const ModelPriceRow&, const ModelPriceRow&) = default;
};

// Both lookups expect a name the caller has lower-cased (see lowercasedModelName) and
// compare case-sensitively: a name with capitals matches no row.
std::optional<ModelPriceRow> claudeModelPrice(std::string_view modelName);
std::optional<ModelPriceRow> openAIModelPrice(std::string_view modelName);

// The Unicode default lower-case mapping of a UTF-8 text, independent of the user's locale.
std::string lowercasedModelName(std::string_view modelName);

}  // namespace tallio
