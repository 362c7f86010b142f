#include "platform/CloudRecords.h"

namespace tallio {

namespace {

CloudRecordZoneID decodeZoneID(const JsonDecoder& decoder) {
    return CloudRecordZoneID{decoder.decode<std::string>("zoneName"), decoder.decode<std::string>("ownerName")};
}

Json encodeZoneID(const CloudRecordZoneID& zone) {
    return JsonObjectWriter().set("zoneName", zone.zoneName).set("ownerName", zone.ownerName).take();
}

template <typename Kind>
Kind decodeKind(const JsonDecoder& decoder, std::string_view first, Kind firstKind, std::string_view second,
                Kind secondKind) {
    const auto text = decoder.decode<std::string>("kind");
    if (text == first) return firstKind;
    if (text == second) return secondKind;
    decoder.member("kind", true).dataCorrupted("Unknown pending change kind \"" + text + "\".");
}

}  // namespace

std::optional<std::string> CloudRecord::bytesField(std::string_view key) const {
    const auto found = fields_.find(std::string(key));
    if (found == fields_.end()) return std::nullopt;
    if (const auto* bytes = std::get_if<Bytes>(&found->second)) return bytes->value;
    return std::nullopt;
}

std::optional<Date> CloudRecord::dateField(std::string_view key) const {
    const auto found = fields_.find(std::string(key));
    if (found == fields_.end()) return std::nullopt;
    if (const auto* date = std::get_if<Date>(&found->second)) return *date;
    return std::nullopt;
}

std::string CloudRecord::encodeSystemFields() const {
    Json object{
        {"recordType", recordType_}, {"recordName", recordID_.recordName}, {"zone", encodeZoneID(recordID_.zoneID)}};
    if (changeTag_) object["recordChangeTag"] = *changeTag_;
    return object.dump();
}

std::optional<CloudRecord> CloudRecord::fromSystemFields(std::string_view archive) {
    try {
        const Json document = parseJson(archive);
        const JsonDecoder decoder(document);
        decoder.requireObject();
        CloudRecord record(
            decoder.decode<std::string>("recordType"),
            CloudRecordID{decoder.decode<std::string>("recordName"), decodeZoneID(decoder.member("zone", true))});
        record.setChangeTag(decoder.decodeIfPresent<std::string>("recordChangeTag"));
        return record;
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

CloudSyncEngineStateSerialization CloudSyncEngineStateSerialization::decode(const JsonDecoder& decoder) {
    decoder.requireObject();
    CloudSyncEngineStateSerialization state;
    state.databaseSyncToken = decoder.decodeIfPresent<std::string>("databaseSyncToken");
    state.zoneSyncTokens = decoder.decode<std::map<std::string, std::string>>("zoneSyncTokens");
    state.userRecordName = decoder.decodeIfPresent<std::string>("userRecordName");
    for (const JsonDecoder& element : decoder.member("pendingDatabaseChanges", true).elements()) {
        element.requireObject();
        using Kind = CloudPendingDatabaseChange::Kind;
        state.pendingDatabaseChanges.push_back(
            CloudPendingDatabaseChange{decodeKind(element, "saveZone", Kind::saveZone, "deleteZone", Kind::deleteZone),
                                       decodeZoneID(element.member("zone", true))});
    }
    for (const JsonDecoder& element : decoder.member("pendingRecordZoneChanges", true).elements()) {
        element.requireObject();
        using Kind = CloudPendingRecordZoneChange::Kind;
        state.pendingRecordZoneChanges.push_back(CloudPendingRecordZoneChange{
            decodeKind(element, "saveRecord", Kind::saveRecord, "deleteRecord", Kind::deleteRecord),
            CloudRecordID{element.decode<std::string>("recordName"), decodeZoneID(element.member("zone", true))}});
    }
    return state;
}

Json CloudSyncEngineStateSerialization::encode() const {
    Json databaseChanges = Json::array();
    for (const auto& change : pendingDatabaseChanges) {
        databaseChanges.push_back(
            Json{{"kind", change.kind == CloudPendingDatabaseChange::Kind::saveZone ? "saveZone" : "deleteZone"},
                 {"zone", encodeZoneID(change.zoneID)}});
    }
    Json recordChanges = Json::array();
    for (const auto& change : pendingRecordZoneChanges) {
        recordChanges.push_back(Json{
            {"kind", change.kind == CloudPendingRecordZoneChange::Kind::saveRecord ? "saveRecord" : "deleteRecord"},
            {"recordName", change.recordID.recordName},
            {"zone", encodeZoneID(change.recordID.zoneID)}});
    }
    Json object = Json::object();
    if (databaseSyncToken) object["databaseSyncToken"] = *databaseSyncToken;
    object["zoneSyncTokens"] = JsonCoding<std::map<std::string, std::string>>::encode(zoneSyncTokens);
    if (userRecordName) object["userRecordName"] = *userRecordName;
    object["pendingDatabaseChanges"] = std::move(databaseChanges);
    object["pendingRecordZoneChanges"] = std::move(recordChanges);
    return object;
}

}  // namespace tallio
