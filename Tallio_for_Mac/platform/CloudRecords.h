#pragma once

// The records, identifiers and errors of the private cloud database, as the sync engine and
// the sync service see them. Nothing here talks to the network.

#include "model/Coding.h"
#include "model/Date.h"

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tallio {

// The owner name that stands for the signed-in user in zone identifiers.
inline constexpr std::string_view kCloudCurrentUserDefaultName = "__defaultOwner__";

struct CloudRecordZoneID final {
    std::string zoneName;
    std::string ownerName = std::string(kCloudCurrentUserDefaultName);

    friend bool operator==(const CloudRecordZoneID&, const CloudRecordZoneID&) = default;
    friend auto operator<=>(const CloudRecordZoneID&, const CloudRecordZoneID&) = default;
};

struct CloudRecordID final {
    std::string recordName;
    CloudRecordZoneID zoneID;

    friend bool operator==(const CloudRecordID&, const CloudRecordID&) = default;
    friend auto operator<=>(const CloudRecordID&, const CloudRecordID&) = default;
};

// One record: its type, identity, the server's change tag (none until the server has seen
// it) and its fields. The fields the program uses are bytes and dates.
class CloudRecord final {
public:
    struct Bytes final {
        std::string value;
        friend bool operator==(const Bytes&, const Bytes&) = default;
    };
    using FieldValue = std::variant<Bytes, Date, std::string, int64_t, double>;

    CloudRecord(std::string recordType, CloudRecordID recordID)
        : recordType_(std::move(recordType)), recordID_(std::move(recordID)) {}

    const std::string& recordType() const { return recordType_; }
    const CloudRecordID& recordID() const { return recordID_; }
    const std::optional<std::string>& changeTag() const { return changeTag_; }
    void setChangeTag(std::optional<std::string> tag) { changeTag_ = std::move(tag); }

    const std::map<std::string, FieldValue>& fields() const { return fields_; }
    void setField(const std::string& key, FieldValue value) { fields_[key] = std::move(value); }
    // The field as bytes; none when absent or of another type.
    std::optional<std::string> bytesField(std::string_view key) const;
    std::optional<Date> dateField(std::string_view key) const;

    // The system fields (type, identity and change tag, no field values) as our own strict
    // JSON, and the record rebuilt from them with no fields; none when the bytes are not
    // such an archive.
    std::string encodeSystemFields() const;
    static std::optional<CloudRecord> fromSystemFields(std::string_view archive);

    friend bool operator==(const CloudRecord&, const CloudRecord&) = default;

private:
    std::string recordType_;
    CloudRecordID recordID_;
    std::optional<std::string> changeTag_;
    std::map<std::string, FieldValue> fields_;
};

// Error codes of the cloud layer, by number.
namespace CloudErrorCode {
inline constexpr int64_t internalError = 1;
inline constexpr int64_t networkUnavailable = 3;
inline constexpr int64_t networkFailure = 4;
// The server refused the container's API token (a wrong "cloudKit.apiToken"): no call can be
// made, yet the user's sign-in is not in question.
inline constexpr int64_t badContainer = 5;
inline constexpr int64_t serviceUnavailable = 6;
inline constexpr int64_t requestRateLimited = 7;
inline constexpr int64_t notAuthenticated = 9;
inline constexpr int64_t permissionFailure = 10;
inline constexpr int64_t unknownItem = 11;
inline constexpr int64_t invalidArguments = 12;
inline constexpr int64_t serverRecordChanged = 14;
inline constexpr int64_t serverRejectedRequest = 15;
inline constexpr int64_t operationCancelled = 20;
inline constexpr int64_t batchRequestFailed = 22;
inline constexpr int64_t quotaExceeded = 25;
inline constexpr int64_t zoneNotFound = 26;
inline constexpr int64_t referenceViolation = 31;
// The keyring that keeps the sign-in could not be read or written (not reachable, locked, no
// answer in time): whether anyone is signed in is not known, so nothing is taken as a sign-out.
inline constexpr int64_t accountTemporarilyUnavailable = 36;
}  // namespace CloudErrorCode

// A failure of the cloud layer: its code, a description for logs, for a conflict the record
// as the server holds it (when it could be had), for "authentication required" the address of
// the sign-in page the server named, and the wait in seconds the server asked for before the
// operation is tried again (the "retryAfter" of a record or of the whole answer).
class CloudError final : public std::runtime_error {
public:
    CloudError(int64_t code, std::string description, std::optional<CloudRecord> serverRecord = std::nullopt)
        : std::runtime_error(description), code_(code), serverRecord_(std::move(serverRecord)) {}

    int64_t code() const { return code_; }
    const std::optional<CloudRecord>& serverRecord() const { return serverRecord_; }
    void setServerRecord(std::optional<CloudRecord> record) { serverRecord_ = std::move(record); }
    const std::optional<std::string>& redirectURL() const { return redirectURL_; }
    void setRedirectURL(std::optional<std::string> url) { redirectURL_ = std::move(url); }
    std::optional<double> retryAfter() const { return retryAfter_; }
    void setRetryAfter(std::optional<double> seconds) { retryAfter_ = seconds; }

    static CloudError cancelled() {
        return CloudError(CloudErrorCode::operationCancelled, "The operation was cancelled.");
    }

private:
    int64_t code_;
    std::optional<CloudRecord> serverRecord_;
    std::optional<std::string> redirectURL_;
    std::optional<double> retryAfter_;
};

enum class CloudAccountStatus { couldNotDetermine, available, restricted, noAccount, temporarilyUnavailable };

// Changes waiting in the sync engine's state.
struct CloudPendingDatabaseChange final {
    enum class Kind { saveZone, deleteZone };
    Kind kind = Kind::saveZone;
    CloudRecordZoneID zoneID;

    static CloudPendingDatabaseChange saveZone(CloudRecordZoneID zone) { return {Kind::saveZone, std::move(zone)}; }
    static CloudPendingDatabaseChange deleteZone(CloudRecordZoneID zone) { return {Kind::deleteZone, std::move(zone)}; }
    friend bool operator==(const CloudPendingDatabaseChange&, const CloudPendingDatabaseChange&) = default;
};

struct CloudPendingRecordZoneChange final {
    enum class Kind { saveRecord, deleteRecord };
    Kind kind = Kind::saveRecord;
    CloudRecordID recordID;

    static CloudPendingRecordZoneChange saveRecord(CloudRecordID id) { return {Kind::saveRecord, std::move(id)}; }
    static CloudPendingRecordZoneChange deleteRecord(CloudRecordID id) { return {Kind::deleteRecord, std::move(id)}; }
    friend bool operator==(const CloudPendingRecordZoneChange&, const CloudPendingRecordZoneChange&) = default;
};

// What the sync engine keeps between runs: the change tokens of the database and of each
// zone, the user record name of the account it worked for, and the pending changes. Its
// JSON form is the engine's own; nobody else reads inside it.
struct CloudSyncEngineStateSerialization final {
    std::optional<std::string> databaseSyncToken;
    std::map<std::string, std::string> zoneSyncTokens;  // by zone name
    std::optional<std::string> userRecordName;
    std::vector<CloudPendingDatabaseChange> pendingDatabaseChanges;
    std::vector<CloudPendingRecordZoneChange> pendingRecordZoneChanges;

    static CloudSyncEngineStateSerialization decode(const JsonDecoder& decoder);
    Json encode() const;

    friend bool operator==(const CloudSyncEngineStateSerialization&,
                           const CloudSyncEngineStateSerialization&) = default;
};

}  // namespace tallio
