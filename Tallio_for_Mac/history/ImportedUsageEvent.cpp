#include "history/ImportedUsageEvent.h"

#include "model/Sha256.h"

namespace tallio {

std::string usageEventIdentifier(std::string_view identityText) { return sha256Hex(identityText); }

double usageEventCost(const ModelPriceRow& price, int64_t uncachedInputTokens, int64_t cacheReadTokens,
                      int64_t cacheWriteTokens, int64_t outputTokens) {
    return ((static_cast<double>(uncachedInputTokens) * price.input +
             static_cast<double>(cacheReadTokens) * price.cacheRead) +
            static_cast<double>(cacheWriteTokens) * price.cacheWrite) +
           static_cast<double>(outputTokens) * price.output;
}

}  // namespace tallio

namespace {

void combine(size_t& seed, size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

template <typename T>
size_t hashOptional(const std::optional<T>& value) {
    return value ? std::hash<T>()(*value) + 1 : 0;
}

}  // namespace

size_t std::hash<tallio::ImportedUsageEvent>::operator()(const tallio::ImportedUsageEvent& event) const noexcept {
    size_t seed = std::hash<std::string>()(event.id);
    combine(seed, std::hash<tallio::UsageProviderKind>()(event.provider));
    // 0.0 and -0.0 are equal, so they must hash alike.
    const auto hashDouble = [](double value) { return std::hash<double>()(value == 0 ? 0.0 : value); };
    combine(seed, hashDouble(event.occurredAt.secondsSinceReferenceDate));
    combine(seed, hashOptional(event.sessionID));
    combine(seed, std::hash<std::string>()(event.sourceFileName));
    combine(seed, hashOptional(event.model));
    for (const int64_t count : {event.uncachedInputTokens, event.cacheReadTokens, event.cacheWriteTokens,
                                event.outputTokens, event.requestCount}) {
        combine(seed, std::hash<int64_t>()(count));
    }
    combine(seed, event.estimatedCostUSD ? hashDouble(*event.estimatedCostUSD) + 1 : 0);
    return seed;
}
