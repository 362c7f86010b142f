#pragma once

// The rows of the history database as plain records, and the result of storing one batch
// of imported events.

#include "history/ImportedUsageEvent.h"
#include "model/Calendar.h"
#include "model/DailyUsageSummary.h"
#include "model/Date.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace tallio {

// A row of `dailyUsage`: one provider and calendar day, keyed by dailyRowIdentifier.
struct DailyUsageRecord final {
    std::string id;
    std::string providerRawValue;
    Date day;
    int64_t inputTokens = 0;
    int64_t cachedInputTokens = 0;
    int64_t outputTokens = 0;
    std::optional<int64_t> requestCount;
    std::optional<double> costUSD;
    std::optional<std::string> costSourceRawValue;
    std::optional<std::string> topModel;
    std::optional<int64_t> unpricedTokens;
    std::optional<std::string> dataOriginRawValue;
    std::optional<std::string> modelTokens;  // compact JSON object, model name to tokens
    std::optional<bool> isBackfill;

    // The row of a summary, its day moved to the start of that day in `calendar`. An empty
    // model map is stored as none and a false backfill flag is never stored.
    static DailyUsageRecord fromSummary(const DailyUsageSummary& summary, const Calendar& calendar);
    // The summary of the row; none when the provider text is not a provider. Unknown cost
    // source or origin texts and model texts that are not a JSON map read as absent.
    std::optional<DailyUsageSummary> summary() const;

    friend bool operator==(const DailyUsageRecord&, const DailyUsageRecord&) = default;
};

// A row of `importedUsageEvent`: one stored usage event and the local day it counts for.
struct ImportedUsageEventRecord final {
    std::string id;
    std::string providerRawValue;
    Date occurredAt;
    Date day;
    std::optional<std::string> sessionID;
    std::string sourceFileName;
    std::optional<std::string> model;
    int64_t uncachedInputTokens = 0;
    int64_t cacheReadTokens = 0;
    int64_t cacheWriteTokens = 0;
    int64_t outputTokens = 0;
    int64_t requestCount = 0;
    std::optional<double> estimatedCostUSD;

    static ImportedUsageEventRecord fromEvent(const ImportedUsageEvent& event, Date day);

    friend bool operator==(const ImportedUsageEventRecord&, const ImportedUsageEventRecord&) = default;
};

// What one batch of imported events changed.
struct UsageLogImportDatabaseResult final {
    int64_t insertedEvents = 0;            // new events stored
    int64_t daysUpdated = 0;               // daily rows rebuilt and saved
    int64_t unpricedTokens = 0;            // tokens of the newly stored events that carry no cost
    std::set<std::string> updatedDayKeys;  // dayKeyText of every rebuilt row
    int64_t unusableEvents = 0;            // events dropped: their time cannot be stored

    friend bool operator==(const UsageLogImportDatabaseResult&, const UsageLogImportDatabaseResult&) = default;
};

}  // namespace tallio
