#include "history/HistoryRecords.h"

#include "history/HistoryValues.h"

namespace tallio {

DailyUsageRecord DailyUsageRecord::fromSummary(const DailyUsageSummary& summary, const Calendar& calendar) {
    DailyUsageRecord record;
    record.providerRawValue = std::string(rawValue(summary.provider));
    record.day = calendar.startOfDay(summary.day);
    record.id = dailyRowIdentifier(record.providerRawValue, record.day);
    record.inputTokens = summary.inputTokens;
    record.cachedInputTokens = summary.cachedInputTokens;
    record.outputTokens = summary.outputTokens;
    record.requestCount = summary.requestCount;
    record.costUSD = summary.costUSD;
    if (summary.costSource) record.costSourceRawValue = std::string(rawValue(*summary.costSource));
    record.topModel = summary.topModel;
    record.unpricedTokens = summary.unpricedTokens;
    if (summary.dataOrigin) record.dataOriginRawValue = std::string(rawValue(*summary.dataOrigin));
    if (summary.modelTokens && !summary.modelTokens->empty())
        record.modelTokens = modelTokensText(*summary.modelTokens);
    if (summary.isBackfill == true) record.isBackfill = true;
    return record;
}

std::optional<DailyUsageSummary> DailyUsageRecord::summary() const {
    const auto provider = usageProviderKindFromRawValue(providerRawValue);
    if (!provider) return std::nullopt;
    DailyUsageSummary summary;
    summary.provider = *provider;
    summary.day = day;
    summary.inputTokens = inputTokens;
    summary.cachedInputTokens = cachedInputTokens;
    summary.outputTokens = outputTokens;
    summary.requestCount = requestCount;
    summary.costUSD = costUSD;
    if (costSourceRawValue) summary.costSource = fromRawValue<UsageCostSource>(*costSourceRawValue);
    summary.topModel = topModel;
    summary.unpricedTokens = unpricedTokens;
    if (dataOriginRawValue) summary.dataOrigin = fromRawValue<UsageDataOrigin>(*dataOriginRawValue);
    if (modelTokens) summary.modelTokens = parseModelTokensText(*modelTokens);
    summary.isBackfill = isBackfill;
    return summary;
}

ImportedUsageEventRecord ImportedUsageEventRecord::fromEvent(const ImportedUsageEvent& event, Date day) {
    return ImportedUsageEventRecord{event.id,
                                    std::string(rawValue(event.provider)),
                                    event.occurredAt,
                                    day,
                                    event.sessionID,
                                    event.sourceFileName,
                                    event.model,
                                    event.uncachedInputTokens,
                                    event.cacheReadTokens,
                                    event.cacheWriteTokens,
                                    event.outputTokens,
                                    event.requestCount,
                                    event.estimatedCostUSD};
}

}  // namespace tallio
