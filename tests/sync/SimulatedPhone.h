#pragma once

// The phone application as the loopback cloud server sees it: it writes daily, account and
// preferences values with its own source into the private zone of its account, raw records
// the Mac cannot read, deletes records and the zone, and signs the Mac's session out or over
// to another account.

#include "sync/CloudSyncValues.h"

#include "CloudTestServer.h"

#include <string>

namespace tallio::test {

class SimulatedPhone final {
public:
    static constexpr const char* zone = "TallioSync";

    SimulatedPhone(CloudTestServer& server, std::string user, std::string deviceID = "phone-device")
        : server_(server), user_(std::move(user)), deviceID_(std::move(deviceID)) {}

    const std::string& user() const { return user_; }

    // The phone's own source for a value of `provider`.
    CloudSyncSourceMetadata source(UsageProviderKind provider, uint64_t revision = 1) const {
        return CloudSyncSourceMetadata{CloudSyncSourceKind::phone, deviceID_, revision,
                                       "private." + std::string(rawValue(provider))};
    }

    void writeDaily(const CloudSyncDailyValue& value) {
        write("DailyUsage", "daily." + value.dayKey(), encodeJson(value), value.updatedAt);
    }
    void writeAccount(const CloudSyncAccountValue& value) {
        write("ProviderQuota", "quota." + std::string(rawValue(value.account.provider)), encodeJson(value),
              value.updatedAt);
    }
    void writePreferences(const CloudSyncPreferencesValue& value) {
        write("DashboardPreferences", "preferences", encodeJson(value), value.updatedAt);
    }
    // Any bytes under any name and type, in any zone.
    void writeRaw(const std::string& type, const std::string& name, const std::string& payload,
                  const std::string& inZone = zone) {
        server_.putRecord(user_, inZone, type, name, Json{{"payload", cloudBytesField(payload)}});
    }
    void deleteRecord(const std::string& name) { server_.deleteRecord(user_, zone, name); }
    void deleteZone() { server_.deleteZone(user_, zone); }

    // What the zone holds under a name, decoded; none when absent or undecodable.
    template <typename T>
    std::optional<T> read(const std::string& name) const {
        const auto record = server_.record(user_, zone, name);
        if (!record) return std::nullopt;
        const auto payload = cloudPayloadOf(*record);
        if (!payload) return std::nullopt;
        try {
            return decodeJson<T>(*payload);
        } catch (const DecodingError&) {
            return std::nullopt;
        }
    }

    // Account controls of the Mac's session.
    void signOutMac() { server_.signOut(); }
    void switchMacTo(const std::string& other) { server_.switchAccount(other); }

private:
    void write(const std::string& type, const std::string& name, const std::string& payload, Date updatedAt) {
        server_.putRecord(
            user_, zone, type, name,
            Json{{"payload", cloudBytesField(payload)}, {"updatedAt", cloudTimestampField(updatedAt.unixSeconds())}});
    }

    CloudTestServer& server_;
    std::string user_;
    std::string deviceID_;
};

}  // namespace tallio::test
