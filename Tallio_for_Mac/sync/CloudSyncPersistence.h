#pragma once

#include "model/Coding.h"
#include "model/DailyUsageSummary.h"
#include "model/Date.h"
#include "platform/UserDefaults.h"
#include "sync/CloudSyncValues.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tallio {

// The writer of one publish: this device's identifier and the revision handed out for it.
struct CloudSyncPublishSource final {
    CloudSyncSourceKind kind = CloudSyncSourceKind::macCompanion;
    std::string deviceID;
    uint64_t revision = 0;

    // The source metadata of a value of `provider`, with the account scope "private."
    // followed by the provider text.
    CloudSyncSourceMetadata metadata(UsageProviderKind provider) const;

    friend bool operator==(const CloudSyncPublishSource&, const CloudSyncPublishSource&) = default;
};

// The one owner of the "cloudSync." keys of the settings store. It keeps no state of its
// own: every operation reads and writes the store, so all holders see one set of values
// and the values outlive the process. The companion state uses the choice, the device
// identifier, the revision and the published daily values (on the main thread); the sync
// service uses the engine state, the zone flag and the system fields. No operation throws.
class CloudSyncPersistence final {
public:
    static constexpr std::string_view requestedEnabledKey = "cloudSync.requestedEnabled";
    static constexpr std::string_view engineStateKey = "cloudSync.engineState";
    static constexpr std::string_view zoneCreatedKey = "cloudSync.zoneCreated";
    static constexpr std::string_view systemFieldsKey = "cloudSync.systemFields";
    static constexpr std::string_view dailyValuesKey = "cloudSync.dailyValues";
    static constexpr std::string_view sourceDeviceIDKey = "cloudSync.sourceDeviceID";
    static constexpr std::string_view sourceRevisionKey = "cloudSync.sourceRevision";

    // Reads and writes nothing at creation. The store must outlive this object.
    explicit CloudSyncPersistence(UserDefaults& defaults) : defaults_(defaults) {}

    UserDefaults& defaults() const { return defaults_; }

    // The user's sync choice; none when the user never chose (a stored false is false).
    std::optional<bool> requestedEnabled() const;

    // Stores the JSON of the sync engine's state; when it does not encode, removes the key
    // so the next engine starts without saved state.
    template <typename Serialization>
    void saveEngineState(const Serialization& serialization) {
        storeOrRemove(engineStateKey, encodeOrNone(serialization));
    }
    // The saved engine state; none when absent or when it does not decode.
    template <typename Serialization>
    std::optional<Serialization> loadEngineState() const {
        const auto data = defaults_.data(engineStateKey);
        if (!data) return std::nullopt;
        try {
            return decodeJson<Serialization>(*data);
        } catch (const DecodingError&) {
            return std::nullopt;
        }
    }

    // Whether the private zone is known to exist (false when never set).
    bool zoneCreated() const;
    void setZoneCreated(bool created);

    // Forgets the system fields, the engine state and the zone flag; the user's choice, the
    // published daily values, the device identifier and the revision stay.
    void resetSyncState();

    // Archived record system fields by record name; empty when absent or undecodable.
    std::map<std::string, std::string> loadSystemFields() const;
    void saveSystemFields(const std::map<std::string, std::string>& fields);

    // The daily values of the last publish by day key; empty when absent or undecodable.
    std::map<std::string, CloudSyncDailyValue> loadDailyValues() const;
    void saveDailyValues(const std::map<std::string, CloudSyncDailyValue>& values);

    // This device's identifier (made once, as a lower-case UUID text) and a new revision,
    // one above the stored one. The stored revision is held at the largest signed 64-bit
    // value, while the one handed out keeps counting.
    CloudSyncPublishSource nextSourceMetadata(CloudSyncSourceKind kind);

    // The daily values to publish: one per day key of the summaries of the sync window of
    // `now` (process time zone), each summary's `day` read as a stored day start
    // (CloudSyncLogicalDay::fromDayStart), stamped with `updatedAt` and `source`, except that a day
    // whose figures equal the stored value's keeps the stored value with its own time stamp
    // and source (unless the stored value has no source while one is given). Repeated day
    // keys go by CloudSyncDailyValue::preferred, earlier first. The result replaces the
    // stored values.
    std::map<std::string, CloudSyncDailyValue> mergedDailyValues(const std::vector<DailyUsageSummary>& summaries,
                                                                 Date updatedAt, Date now,
                                                                 const std::optional<CloudSyncPublishSource>& source);

private:
    template <typename T>
    static std::optional<std::string> encodeOrNone(const T& value) {
        try {
            return encodeJson(value);
        } catch (const EncodingError&) {
            return std::nullopt;
        } catch (const Json::exception&) {  // text that is not UTF-8
            return std::nullopt;
        }
    }
    void storeOrRemove(std::string_view key, const std::optional<std::string>& data);

    UserDefaults& defaults_;
};

}  // namespace tallio
