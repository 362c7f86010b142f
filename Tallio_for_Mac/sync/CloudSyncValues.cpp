#include "sync/CloudSyncValues.h"

#include <array>
#include <limits>

namespace tallio {

namespace {

// The revision is an unsigned 64-bit counter; the shared coded form holds it as a plain
// JSON integer, so it takes any integral number from 0 to 2^64 - 1.
uint64_t decodeRevision(const JsonDecoder& decoder) {
    const JsonDecoder value = decoder.member("revision", true);
    const Json& json = value.json();
    if (json.is_number_unsigned()) return json.get<uint64_t>();
    if (json.is_number_integer()) {
        const int64_t signedValue = json.get<int64_t>();
        if (signedValue < 0) value.dataCorrupted("Parsed JSON number <" + json.dump() + "> does not fit in UInt64.");
        return static_cast<uint64_t>(signedValue);
    }
    if (json.is_number_float()) {
        const double x = json.get<double>();
        // 2^64 itself is out of range; every double below it converts exactly.
        if (!(x >= 0 && x < 18446744073709551616.0) || x != static_cast<double>(static_cast<uint64_t>(x))) {
            value.dataCorrupted("Parsed JSON number <" + json.dump() + "> does not fit in UInt64.");
        }
        return static_cast<uint64_t>(x);
    }
    value.typeMismatch("UInt64");
}

bool isAuthoritative(const CloudSyncDailyValue& value) {
    return value.summary.costSource == UsageCostSource::official ||
           value.summary.dataOrigin == UsageDataOrigin::providerAPI;
}

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return sum;
}

const CloudSyncDailyValue& laterOrIncoming(const CloudSyncDailyValue& held, const CloudSyncDailyValue& incoming) {
    return incoming.updatedAt >= held.updatedAt ? incoming : held;
}

}  // namespace

CloudSyncSourceMetadata CloudSyncSourceMetadata::decode(const JsonDecoder& decoder) {
    CloudSyncSourceMetadata result;
    result.kind = decoder.decode<CloudSyncSourceKind>("kind");
    result.deviceID = decoder.decode<std::string>("deviceID");
    result.revision = decodeRevision(decoder);
    result.accountScope = decoder.decode<std::string>("accountScope");
    return result;
}

Json CloudSyncSourceMetadata::encode() const {
    Json object = JsonObjectWriter().set("kind", kind).set("deviceID", deviceID).take();
    object["revision"] = revision;
    object["accountScope"] = accountScope;
    return object;
}

std::string cloudSyncAccountScope(UsageProviderKind provider) { return "private." + std::string(rawValue(provider)); }

std::string CloudSyncDailyValue::dayKey() const {
    return std::string(rawValue(summary.provider)) + "-" + logicalDay.formatted();
}

CloudSyncDailyValue CloudSyncDailyValue::decode(const JsonDecoder& decoder) {
    CloudSyncDailyValue result;
    result.logicalDay = decoder.decode<CloudSyncLogicalDay>("logicalDay");
    result.updatedAt = decoder.decode<Date>("updatedAt");
    result.source = decoder.decodeIfPresent<CloudSyncSourceMetadata>("source");

    DailyUsageSummary& summary = result.summary;
    summary.provider = decoder.decode<UsageProviderKind>("provider");
    summary.day = result.logicalDay.startDate(Calendar::current());
    summary.inputTokens = decoder.decode<int64_t>("inputTokens");
    summary.cachedInputTokens = decoder.decode<int64_t>("cachedInputTokens");
    summary.outputTokens = decoder.decode<int64_t>("outputTokens");
    summary.requestCount = decoder.decodeIfPresent<int64_t>("requestCount");
    summary.costUSD = decoder.decodeIfPresent<double>("costUSD");
    summary.costSource = decoder.decodeIfPresent<UsageCostSource>("costSource");
    summary.topModel = decoder.decodeIfPresent<std::string>("topModel");
    summary.unpricedTokens = decoder.decodeIfPresent<int64_t>("unpricedTokens");
    summary.dataOrigin = decoder.decodeIfPresent<UsageDataOrigin>("dataOrigin");
    summary.modelTokens = decoder.decodeIfPresent<std::map<std::string, int64_t>>("modelTokens");
    summary.isBackfill = std::nullopt;
    return result;
}

Json CloudSyncDailyValue::encode() const {
    JsonObjectWriter writer;
    writer.set("provider", summary.provider)
        .set("logicalDay", logicalDay)
        .set("inputTokens", summary.inputTokens)
        .set("cachedInputTokens", summary.cachedInputTokens)
        .set("outputTokens", summary.outputTokens)
        .setIfPresent("requestCount", summary.requestCount)
        .setIfPresent("costUSD", summary.costUSD)
        .setIfPresent("costSource", summary.costSource)
        .setIfPresent("topModel", summary.topModel)
        .setIfPresent("unpricedTokens", summary.unpricedTokens)
        .setIfPresent("dataOrigin", summary.dataOrigin)
        .setIfPresent("modelTokens", summary.modelTokens)
        .set("updatedAt", updatedAt)
        .setIfPresent("source", source);
    return writer.take();
}

std::optional<int> CloudSyncDailyValue::compareUsage(const CloudSyncDailyValue& first,
                                                     const CloudSyncDailyValue& second) {
    if (first.dayKey() != second.dayKey()) return std::nullopt;
    const auto figures = [](const CloudSyncDailyValue& value) {
        const DailyUsageSummary& s = value.summary;
        return std::array<int64_t, 4>{saturatingAdd(s.inputTokens, s.outputTokens), s.requestCount.value_or(0),
                                      s.cachedInputTokens, s.unpricedTokens.value_or(0)};
    };
    const auto a = figures(first);
    const auto b = figures(second);
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
    }
    return 0;
}

CloudSyncDailyValue CloudSyncDailyValue::preferred(const CloudSyncDailyValue& held,
                                                   const CloudSyncDailyValue& incoming) {
    const bool heldAuthoritative = isAuthoritative(held);
    const bool incomingAuthoritative = isAuthoritative(incoming);
    if (heldAuthoritative != incomingAuthoritative) return heldAuthoritative ? held : incoming;
    if (heldAuthoritative) return laterOrIncoming(held, incoming);

    if (!held.source || !incoming.source || held.source->accountScope != incoming.source->accountScope) {
        return laterOrIncoming(held, incoming);
    }
    if (held.source->deviceID == incoming.source->deviceID) {
        if (held.source->revision != incoming.source->revision) {
            return held.source->revision > incoming.source->revision ? held : incoming;
        }
        return laterOrIncoming(held, incoming);
    }
    const std::optional<int> usage = compareUsage(held, incoming);
    if (usage == 1) return held;
    if (usage == -1) return incoming;
    return held.source->deviceID > incoming.source->deviceID ? held : incoming;
}

CloudSyncAccountValue CloudSyncAccountValue::newer(const CloudSyncAccountValue& first,
                                                   const CloudSyncAccountValue& second) {
    if (first.updatedAt > second.updatedAt) return first;
    if (first.updatedAt < second.updatedAt) return second;
    const std::string a = first.source ? first.source->deviceID : std::string();
    const std::string b = second.source ? second.source->deviceID : std::string();
    return a < b ? second : first;
}

CloudSyncAccountValue CloudSyncAccountValue::decode(const JsonDecoder& decoder) {
    CloudSyncAccountValue result;
    result.account = decoder.decode<UsageAccount>("account");
    result.updatedAt = decoder.decodeIfPresent<Date>("updatedAt").value_or(result.account.updatedAt);
    result.source = decoder.decodeIfPresent<CloudSyncSourceMetadata>("source");
    return result;
}

Json CloudSyncAccountValue::encode() const {
    return JsonObjectWriter().set("account", account).set("updatedAt", updatedAt).setIfPresent("source", source).take();
}

CloudSyncPreferencesValue CloudSyncPreferencesValue::decode(const JsonDecoder& decoder) {
    CloudSyncPreferencesValue result;
    result.preferences = decoder.decode<DashboardPreferences>("preferences");
    result.updatedAt = decoder.decode<Date>("updatedAt");
    return result;
}

Json CloudSyncPreferencesValue::encode() const {
    return JsonObjectWriter().set("preferences", preferences).set("updatedAt", updatedAt).take();
}

void insertPreferred(std::map<std::string, CloudSyncDailyValue>& values, std::string key, CloudSyncDailyValue value) {
    const auto [it, inserted] = values.try_emplace(std::move(key), value);
    if (!inserted) it->second = CloudSyncDailyValue::preferred(it->second, value);
}

std::optional<Date> CloudSyncPayload::syncWindowStart(Date now, const Calendar& calendar) {
    return CloudSyncWindowBounds::of(now, calendar).windowStart;
}

std::map<std::string, CloudSyncDailyValue> CloudSyncPayload::dailyValuesInWindow(
    const std::vector<CloudSyncDailyValue>& values, Date now, const Calendar& calendar) {
    const CloudSyncWindowBounds window = CloudSyncWindowBounds::of(now, calendar);
    std::map<std::string, CloudSyncDailyValue> result;
    for (const CloudSyncDailyValue& value : values) {
        if (!window.contains(value.logicalDay.startDate(calendar))) continue;
        insertPreferred(result, value.dayKey(), value);
    }
    return result;
}

std::vector<DailyUsageSummary> CloudSyncPayload::localDailySummaries(
    const std::map<std::string, CloudSyncDailyValue>& values, Date now, const Calendar& calendar) {
    std::vector<CloudSyncDailyValue> list;
    list.reserve(values.size());
    for (const auto& entry : values) list.push_back(entry.second);

    std::vector<DailyUsageSummary> summaries;
    for (const auto& entry : dailyValuesInWindow(list, now, calendar)) {
        DailyUsageSummary summary = entry.second.summary;
        // The phone's day is what counts: store it where this machine's day begins.
        summary.day = entry.second.logicalDay.startDate(calendar);
        summaries.push_back(std::move(summary));
    }
    return summaries;
}

bool CloudSyncPayload::isExpiredDayKey(std::string_view dayKey, Date now, const Calendar& calendar) {
    const auto day = CloudSyncLogicalDay::fromDayKey(dayKey);
    if (!day) return false;
    const auto windowStart = syncWindowStart(now, calendar);
    return windowStart && day->startDate(calendar) < *windowStart;
}

}  // namespace tallio
