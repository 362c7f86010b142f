#pragma once

// Small builders shared by the cloud sync value tests.

#include "model/Calendar.h"
#include "sync/CloudSyncValues.h"

#include <optional>
#include <string>

namespace tallio::test {

inline Calendar zone(const std::string& identifier) {
    auto calendar = Calendar::withTimeZone(identifier);
    if (!calendar) throw std::runtime_error("unknown time zone " + identifier);
    return *calendar;
}

// The instant of a local wall time in `calendar`.
inline Date at(const Calendar& calendar, int64_t year, int64_t month, int64_t day, int64_t hour = 0, int64_t minute = 0,
               int64_t second = 0) {
    auto date = calendar.date(year, month, day, hour, minute, second);
    if (!date) throw std::runtime_error("no such local time");
    return *date;
}

inline CloudSyncSourceMetadata source(std::string deviceID, uint64_t revision,
                                      std::string accountScope = "private.anthropic",
                                      CloudSyncSourceKind kind = CloudSyncSourceKind::macCompanion) {
    return CloudSyncSourceMetadata{kind, std::move(deviceID), revision, std::move(accountScope)};
}

// A local (not authoritative) anthropic value of 2025-03-05 with the given counts.
inline CloudSyncDailyValue dailyValue(int64_t input, int64_t output, double updatedAt,
                                      std::optional<CloudSyncSourceMetadata> writer = std::nullopt) {
    CloudSyncDailyValue value;
    value.summary.provider = UsageProviderKind::anthropic;
    value.summary.inputTokens = input;
    value.summary.outputTokens = output;
    value.logicalDay = CloudSyncLogicalDay{2025, 3, 5};
    value.summary.day = value.logicalDay.startDate(Calendar::current());
    value.updatedAt = Date{updatedAt};
    value.source = std::move(writer);
    return value;
}

}  // namespace tallio::test
