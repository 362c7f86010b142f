#pragma once

// One usage record of an agent session log, as the log parsers make it and the history
// store keeps it (at most one event per identifier).

#include "model/Date.h"
#include "model/ModelPrices.h"
#include "model/UsageProviderKind.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tallio {

struct ImportedUsageEvent final {
    std::string id;  // 64 lower-case hex digits, see usageEventIdentifier
    UsageProviderKind provider = UsageProviderKind::anthropic;
    Date occurredAt;
    std::optional<std::string> sessionID;
    std::string sourceFileName;        // path relative to the walked log folder, or the root file's own name
    std::optional<std::string> model;  // as the log writes it: trimmed, not lower-cased
    int64_t uncachedInputTokens = 0;
    int64_t cacheReadTokens = 0;
    int64_t cacheWriteTokens = 0;  // always 0 for Codex events
    int64_t outputTokens = 0;
    int64_t requestCount = 1;
    std::optional<double> estimatedCostUSD;  // absent when the model is absent or unpriced (not 0)

    friend bool operator==(const ImportedUsageEvent&, const ImportedUsageEvent&) = default;
};

// SHA-256 of the UTF-8 bytes of `identityText`, as 64 lower-case hex digits. The texts
// hashed here decide which records count as the same usage across runs, so they must
// never change from one version to the next.
std::string usageEventIdentifier(std::string_view identityText);

// The cost of one event at a price row, in US dollars:
// uncached × input + cache read × cache read + cache write × cache write + output × output.
double usageEventCost(const ModelPriceRow& price, int64_t uncachedInputTokens, int64_t cacheReadTokens,
                      int64_t cacheWriteTokens, int64_t outputTokens);

}  // namespace tallio

template <>
struct std::hash<tallio::ImportedUsageEvent> {
    size_t operator()(const tallio::ImportedUsageEvent& event) const noexcept;
};
