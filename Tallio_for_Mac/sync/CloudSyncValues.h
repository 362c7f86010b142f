#pragma once

// The values that the Mac and the phone exchange through the private cloud zone, the
// in-memory sets that carry them between the companion state and the sync service, and
// the rules by which two values for one key are reconciled.

#include "model/Calendar.h"
#include "model/Coding.h"
#include "model/DailyUsageSummary.h"
#include "model/DashboardPreferences.h"
#include "model/Date.h"
#include "model/RecordFields.h"
#include "model/TextEnum.h"
#include "model/UsageAccount.h"
#include "model/UsageProviderKind.h"
#include "sync/CloudSyncLogicalDay.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallio {

// The kind of application that wrote a value. The Mac writes only macCompanion.
enum class CloudSyncSourceKind { phone, macCompanion };

template <>
struct TextEnumTraits<CloudSyncSourceKind> {
    static constexpr std::string_view typeName = "CloudSyncSourceKind";
    static constexpr std::array cases{TextCase<CloudSyncSourceKind>{CloudSyncSourceKind::phone, "phone"},
                                      TextCase<CloudSyncSourceKind>{CloudSyncSourceKind::macCompanion, "macCompanion"}};
};

// Who wrote a value.
struct CloudSyncSourceMetadata final {
    CloudSyncSourceKind kind = CloudSyncSourceKind::macCompanion;
    // The writing device's identifier; the Mac's is a lower-case UUID text.
    std::string deviceID;
    // The writer's publish counter at the time of writing.
    uint64_t revision = 0;
    // The Mac writes "private." followed by the provider text of the value.
    std::string accountScope;

    static CloudSyncSourceMetadata decode(const JsonDecoder& decoder);
    Json encode() const;

    friend bool operator==(const CloudSyncSourceMetadata&, const CloudSyncSourceMetadata&) = default;
};

// The account scope the Mac writes for values of one provider.
std::string cloudSyncAccountScope(UsageProviderKind provider);

// One provider-day of usage as shared. Its JSON form is flat: the summary's fields stand
// beside the value's own, except the summary's day (made from the logical day on input)
// and its backfill flag (never carried).
struct CloudSyncDailyValue final {
    DailyUsageSummary summary;
    CloudSyncLogicalDay logicalDay;
    Date updatedAt;
    std::optional<CloudSyncSourceMetadata> source;

    // The provider text, "-" and the logical day as "%04d-%02d-%02d": the value's name in
    // maps and records.
    std::string dayKey() const;

    // Which of two values with one day key survives: `held` is the one already kept,
    // `incoming` the later one. Values with figures from the provider itself win; two
    // local values of one account scope go by revision (one device) or by usage (two
    // devices); everything else goes by updatedAt, the incoming value on ties.
    static CloudSyncDailyValue preferred(const CloudSyncDailyValue& held, const CloudSyncDailyValue& incoming);
    // +1 when `first` shows more usage, -1 when `second` does, 0 when they tie; none when
    // the two values have different day keys. Sums saturate instead of overflowing.
    static std::optional<int> compareUsage(const CloudSyncDailyValue& first, const CloudSyncDailyValue& second);

    // On input the summary's day is the start of the logical day in the process's current
    // time zone (the distant past when the numbers form no date).
    static CloudSyncDailyValue decode(const JsonDecoder& decoder);
    Json encode() const;

    friend bool operator==(const CloudSyncDailyValue&, const CloudSyncDailyValue&) = default;
};

// One provider account snapshot as shared.
struct CloudSyncAccountValue final {
    UsageAccount account;
    Date updatedAt;
    std::optional<CloudSyncSourceMetadata> source;

    // Which of two values for one provider survives: the later updatedAt, then the greater
    // source device ID (no source counting as the empty ID), then `first`.
    static CloudSyncAccountValue newer(const CloudSyncAccountValue& first, const CloudSyncAccountValue& second);

    // "updatedAt" may be absent on input; the value then takes the account's own.
    static CloudSyncAccountValue decode(const JsonDecoder& decoder);
    Json encode() const;

    friend bool operator==(const CloudSyncAccountValue&, const CloudSyncAccountValue&) = default;
};

// The phone's dashboard settings as shared.
struct CloudSyncPreferencesValue final {
    DashboardPreferences preferences;
    Date updatedAt;

    static CloudSyncPreferencesValue decode(const JsonDecoder& decoder);
    Json encode() const;

    friend bool operator==(const CloudSyncPreferencesValue&, const CloudSyncPreferencesValue&) = default;
};

// A whole set of shared values, in memory only.
struct CloudSyncPayload final {
    // Keyed by each value's day key.
    std::map<std::string, CloudSyncDailyValue> dailyValues;
    // Keyed by the provider text of each value's account.
    std::map<std::string, CloudSyncAccountValue> accountValues;
    // The phone's settings; the companion state's own payloads never carry one.
    std::optional<CloudSyncPreferencesValue> preferencesValue;

    // The start of the day 364 calendar days before the day of `now`; none when the
    // calendar cannot form it.
    static std::optional<Date> syncWindowStart(Date now, const Calendar& calendar);
    // The values whose logical day lies in the sync window, keyed by day key; a repeated
    // key keeps preferred(earlier, later).
    static std::map<std::string, CloudSyncDailyValue> dailyValuesInWindow(
        const std::vector<CloudSyncDailyValue>& values, Date now, const Calendar& calendar);
    // The phone's days as this machine's history stores them: the summaries of the values
    // that dailyValuesInWindow keeps, in day key order, each at the start of its logical day
    // in `calendar` (whatever day its summary carried). The map's keys are not used.
    static std::vector<DailyUsageSummary> localDailySummaries(const std::map<std::string, CloudSyncDailyValue>& values,
                                                              Date now, const Calendar& calendar);
    // Whether a day key names a day before the window start; a text that is no day key is
    // never expired, and neither is a day after today.
    static bool isExpiredDayKey(std::string_view dayKey, Date now, const Calendar& calendar);
};

// Adds (key, value) to a map of daily values, resolving a key already present with
// CloudSyncDailyValue::preferred(held, value).
void insertPreferred(std::map<std::string, CloudSyncDailyValue>& values, std::string key, CloudSyncDailyValue value);

// What the companion state hands to the sync service on each publish.
struct CloudSyncEnvelope final {
    // The state's publish counter, raised by every publish and every switch-off.
    uint64_t revision = 0;
    CloudSyncPayload payload;
};

}  // namespace tallio

template <>
struct std::hash<tallio::CloudSyncSourceKind> : tallio::TextEnumHash<tallio::CloudSyncSourceKind> {};
template <>
struct std::hash<tallio::CloudSyncSourceMetadata> {
    size_t operator()(const tallio::CloudSyncSourceMetadata& source) const noexcept {
        return tallio::Hasher()
            .combine(source.kind)
            .combine(source.deviceID)
            .combine(source.revision)
            .combine(source.accountScope)
            .finalize();
    }
};
template <>
struct std::hash<tallio::CloudSyncDailyValue> {
    size_t operator()(const tallio::CloudSyncDailyValue& value) const noexcept {
        return tallio::Hasher()
            .combine(value.summary)
            .combine(value.logicalDay)
            .combine(value.updatedAt)
            .combine(value.source)
            .finalize();
    }
};
template <>
struct std::hash<tallio::CloudSyncAccountValue> {
    size_t operator()(const tallio::CloudSyncAccountValue& value) const noexcept {
        return tallio::Hasher().combine(value.account).combine(value.updatedAt).combine(value.source).finalize();
    }
};
template <>
struct std::hash<tallio::CloudSyncPreferencesValue> {
    size_t operator()(const tallio::CloudSyncPreferencesValue& value) const noexcept {
        return tallio::Hasher().combine(value.preferences).combine(value.updatedAt).finalize();
    }
};
