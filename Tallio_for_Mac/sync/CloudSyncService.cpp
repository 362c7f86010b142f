#include "sync/CloudSyncService.h"

#include "model/Calendar.h"
#include "model/ErrorText.h"

#include <QLoggingCategory>

#include <algorithm>

// A call whose arguments are temporaries is made in a statement of its own and its task
// awaited afterwards: the compiler in use mishandles temporaries that live across a
// suspension inside one full-expression.

namespace tallio {

namespace {

constexpr std::string_view dailyPrefix = "daily.";
constexpr std::string_view quotaPrefix = "quota.";
constexpr char retryText[] = "iCloud sync will retry while local data remains available.";
constexpr char temporaryText[] = "iCloud is temporarily unavailable. Local data is still saved.";
constexpr char accountUncheckedText[] = "The iCloud account could not be checked. Local data is still saved.";
constexpr char apiTokenRefusedText[] = "iCloud refused the API token (setting cloudKit.apiToken). The sign-in is kept.";

CloudRecordID idInZone(std::string name) { return CloudRecordID{std::move(name), CloudSyncService::zoneID()}; }

std::optional<int64_t> cloudCode(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CloudError& cloud) {
        return cloud.code();
    } catch (...) {
        return std::nullopt;
    }
}

template <typename T>
std::optional<T> decodePayload(const CloudRecord& record) {
    const auto bytes = record.bytesField("payload");
    if (!bytes) return std::nullopt;
    try {
        return decodeJson<T>(*bytes);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

template <typename T>
std::optional<std::string> encodePayload(const T& value) {
    try {
        return encodeJson(value);
    } catch (const EncodingError&) {
        return std::nullopt;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

const QLoggingCategory& syncLogCategory() {
    // Created on first use and shared by every service of the process.
    static const QLoggingCategory category("com.fernwick.Tallio.CloudSync");
    return category;
}

// Files `incoming` under `key`: alone when nothing is held, else the survivor of the held
// value (first) and the incoming one. `changed` is set when the held values changed, or for
// every filed value when `alwaysChanged`.
template <typename Value, typename Rule>
void fileValue(std::map<std::string, Value>& values, const std::string& key, const Value& incoming, Rule survivorOf,
               bool alwaysChanged, bool& changed) {
    const auto held = values.find(key);
    if (held == values.end()) {
        values.emplace(key, incoming);
        changed = true;
        return;
    }
    Value survivor = survivorOf(held->second, incoming);
    if (alwaysChanged || !(survivor == held->second)) changed = true;
    held->second = std::move(survivor);
}

// Whether a day's figures can be real: no count below zero and a cost that is not below zero
// (one that is not finite never decodes). A record with other figures is skipped like one
// that does not decode, so it can neither win a merge nor keep this Mac's figures out.
bool hasPossibleFigures(const CloudSyncDailyValue& value) {
    const DailyUsageSummary& s = value.summary;
    const auto negative = [](const std::optional<int64_t>& count) { return count && *count < 0; };
    if (s.inputTokens < 0 || s.cachedInputTokens < 0 || s.outputTokens < 0 || negative(s.unpricedTokens) ||
        negative(s.requestCount)) {
        return false;
    }
    if (s.modelTokens &&
        std::any_of(s.modelTokens->begin(), s.modelTokens->end(), [](const auto& model) { return model.second < 0; })) {
        return false;
    }
    return !s.costUSD || *s.costUSD >= 0;
}

// The record rebuilt from its archived system fields; none without an entry of its name, or
// when the entry does not read as a record of this ID.
std::optional<CloudRecord> restoredFrom(const std::map<std::string, std::string>& archived,
                                        const CloudRecordID& recordID) {
    const auto found = archived.find(recordID.recordName);
    if (found == archived.end()) return std::nullopt;
    auto record = CloudRecord::fromSystemFields(found->second);
    if (!record || record->recordID() != recordID) return std::nullopt;
    return record;
}

}  // namespace

const CloudRecordZoneID& CloudSyncService::zoneID() {
    static const CloudRecordZoneID zone{std::string(zoneName)};
    return zone;
}

CloudSyncService::CloudSyncService(std::shared_ptr<CloudContainer> container, CloudSyncPersistence& persistence,
                                   PayloadHandler payloadHandler, StatusHandler statusHandler, ErrorLog errorLog)
    : container_(std::move(container)),
      persistence_(persistence),
      payloadHandler_(std::move(payloadHandler)),
      statusHandler_(std::move(statusHandler)),
      errorLog_(std::move(errorLog)) {}

std::shared_ptr<CloudSyncService> CloudSyncService::create(std::shared_ptr<CloudContainer> container,
                                                           CloudSyncPersistence& persistence,
                                                           PayloadHandler payloadHandler, StatusHandler statusHandler,
                                                           ErrorLog errorLog) {
    return std::shared_ptr<CloudSyncService>(new CloudSyncService(
        std::move(container), persistence, std::move(payloadHandler), std::move(statusHandler), std::move(errorLog)));
}

void CloudSyncService::log(const std::string& line) const {
    if (errorLog_) {
        errorLog_(line);
    } else {
        qCCritical(syncLogCategory(), "%s", line.c_str());
    }
}

std::string CloudSyncService::statusMessage(const std::exception_ptr& error) {
    const auto code = cloudCode(error);
    if (!code) return retryText;
    switch (*code) {
        case CloudErrorCode::networkUnavailable:
        case CloudErrorCode::networkFailure:
        case CloudErrorCode::serviceUnavailable:
        case CloudErrorCode::requestRateLimited:
        case CloudErrorCode::accountTemporarilyUnavailable:  // the keyring failed: the next pass tries again
            return temporaryText;
        case CloudErrorCode::badContainer:
            return apiTokenRefusedText;
        case CloudErrorCode::notAuthenticated:
            return "Sign in to iCloud to resume sync.";
        case CloudErrorCode::quotaExceeded:
            return "Your iCloud storage is full. Local data is still saved.";
        default:
            return retryText;
    }
}

bool CloudSyncService::waitAsked(const CloudError& error, const CloudRecordID& recordID) {
    if (!error.retryAfter()) return false;
    const Date until = clock_().addingSeconds(*error.retryAfter());
    Date& held = waits_[recordID.recordName];
    if (held < until) held = until;
    return true;
}

void CloudSyncService::sendAgain(const CloudRecordID& recordID) {
    // A change that must wait is not worth another pass now.
    if (!waits_.count(recordID.recordName)) needsSend_ = true;
}

bool CloudSyncService::isCurrent(uint64_t generation) const {
    return operationGate_.isEnabled && operationGate_.generation == generation;
}

bool CloudSyncService::isCurrent(uint64_t generation, const std::shared_ptr<CloudSyncEngine>& engine) const {
    return isCurrent(generation) && engine_ && engine_ == engine;
}

QCoro::Task<> CloudSyncService::sendStatus(CloudSyncStatus status, uint64_t generation) {
    lastStatus_ = SentStatus{status.kind(), generation};
    auto task = statusHandler_(std::move(status), generation);
    co_await task;
}

QCoro::Task<> CloudSyncService::deliverPayload(CloudSyncPayload payload) {
    // Nothing reaches the companion state once sharing is off.
    if (!operationGate_.isEnabled) co_return;
    auto task = payloadHandler_(std::move(payload));
    co_await task;
}

// --- passes ----------------------------------------------------------------------------------

QCoro::Task<> CloudSyncService::sync(CloudSyncEnvelope envelope) {
    const auto self = shared_from_this();
    if (!operationGate_.accept(envelope.revision)) co_return;
    localPayload_ = std::move(envelope.payload);
    if (!operationGate_.isEnabled) {
        operationGate_.isEnabled = true;
        ++operationGate_.generation;
    }
    needsFetch_ = true;
    needsSend_ = true;
    auto task = drain();
    co_await task;
}

QCoro::Task<> CloudSyncService::disable(uint64_t revision) {
    const auto self = shared_from_this();
    if (!operationGate_.accept(revision)) co_return;
    const std::shared_ptr<CloudSyncEngine> engine = std::exchange(engine_, nullptr);
    operationGate_.isEnabled = false;
    ++operationGate_.generation;
    needsFetch_ = false;
    needsSend_ = false;
    auto status = sendStatus(CloudSyncStatus::disabled(), operationGate_.generation);
    co_await status;
    if (engine) {
        auto cancel = engine->cancelOperations();
        co_await cancel;
    }
}

QCoro::Task<> CloudSyncService::drain() {
    const auto self = shared_from_this();
    if (isDraining_) co_return;
    isDraining_ = true;
    if (!operationGate_.isEnabled || (!needsFetch_ && !needsSend_)) {
        isDraining_ = false;
        co_return;
    }
    int counter = 3;
    for (;;) {
        auto pass = runPass();
        if (co_await pass) {
            isDraining_ = false;
            co_return;
        }
        if (counter >= 2 && operationGate_.isEnabled) {
            --counter;
            if (needsFetch_ || needsSend_) continue;
        }
        break;
    }
    // A loop that ends with "syncing" as its last word (a conflict without a server copy,
    // failures queued again on the last pass, a sign-in during the pass) would leave that
    // status standing until the next publish; it ends with a retry failure instead.
    if (lastStatus_ && lastStatus_->kind == CloudSyncStatus::Kind::syncing && isCurrent(lastStatus_->generation)) {
        auto status = sendStatus(CloudSyncStatus::failed(retryText), lastStatus_->generation);
        co_await status;
    }
    isDraining_ = false;
}

QCoro::Task<> CloudSyncService::failPass(std::exception_ptr error, uint64_t generation,
                                         std::optional<std::string> message) {
    log("Sync pass failed: " + std::to_string(cloudCode(error).value_or(-1)) + " " + describeFailure(error));
    if (!isCurrent(generation)) co_return;
    operationHadFailure_ = true;
    auto status = sendStatus(CloudSyncStatus::failed(message ? std::move(*message) : statusMessage(error)), generation);
    co_await status;
}

QCoro::Task<> CloudSyncService::readAccountStatus(CloudAccountStatus& status) {
    auto read = container_->accountStatus();
    status = co_await read;
}

QCoro::Task<bool> CloudSyncService::ranStep(QCoro::Task<> step, uint64_t generation) {
    std::exception_ptr failure;
    try {
        co_await step;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return true;
    auto fail = failPass(failure, generation);
    co_await fail;
    co_return false;
}

QCoro::Task<bool> CloudSyncService::runPass() {
    const uint64_t generation = operationGate_.generation;
    const bool fetchFirst = needsFetch_;
    needsFetch_ = false;
    needsSend_ = false;
    operationHadFailure_ = false;
    heldBack_ = false;

    CloudAccountStatus account = CloudAccountStatus::couldNotDetermine;
    {
        auto step = ranStep(readAccountStatus(account), generation);
        if (!co_await step) co_return false;
    }
    if (!isCurrent(generation)) co_return false;
    // A service that is busy or asked to wait, or a check the server could not answer (an error
    // of its own, a request it refused, an answer naming no user), says nothing about the
    // account: the pass fails saying which, and the next one asks again. Only an account
    // without a sign-in, or a restricted one, is unavailable, which asks the user to sign in.
    if (account == CloudAccountStatus::temporarilyUnavailable || account == CloudAccountStatus::couldNotDetermine) {
        const bool busy = account == CloudAccountStatus::temporarilyUnavailable;
        const CloudError unknown =
            busy ? CloudError(CloudErrorCode::serviceUnavailable,
                              "The account check found iCloud temporarily unavailable.")
                 : CloudError(CloudErrorCode::internalError, "The account check could not determine the account.");
        auto fail = failPass(std::make_exception_ptr(unknown), generation, busy ? temporaryText : accountUncheckedText);
        co_await fail;
        co_return false;
    }
    if (account != CloudAccountStatus::available) {
        auto status = sendStatus(CloudSyncStatus::unavailable(), generation);
        co_await status;
        co_return true;
    }
    {
        auto status = sendStatus(CloudSyncStatus::syncing(), generation);
        co_await status;
    }
    if (!isCurrent(generation)) co_return false;

    if (!engine_) {
        auto saved = persistence_.loadEngineState<CloudSyncEngineStateSerialization>();
        engine_ = CloudSyncEngine::create(CloudSyncEngine::Configuration{container_->privateCloudDatabase(),
                                                                         std::move(saved), weak_from_this(), false});
    }
    const std::shared_ptr<CloudSyncEngine> engine = engine_;

    if (fetchFirst) {
        auto step = ranStep(engine->fetchChanges(), generation);
        if (!co_await step) co_return false;
    }
    if (!isCurrent(generation, engine)) co_return false;

    reconcilePendingChanges(*engine);
    {
        auto step = ranStep(engine->sendChanges(), generation);
        if (!co_await step) co_return false;
    }
    if (isCurrent(generation, engine) && !operationHadFailure_) {
        if (heldBack_) {
            // Not synced while a change waits for the time the server asked for.
            const auto waiting = std::make_exception_ptr(
                CloudError(CloudErrorCode::requestRateLimited, "Changes wait for the time the server asked for."));
            auto fail = failPass(waiting, generation);
            co_await fail;
        } else {
            auto status = sendStatus(CloudSyncStatus::synced(clock_()), generation);
            co_await status;
        }
    }
    co_return false;
}

// --- zone, records and pending changes ----------------------------------------------------------

void CloudSyncService::queueExpiredDailyDeletes(const std::set<std::string>& dayKeys, CloudSyncEngine& engine) {
    if (dayKeys.empty()) return;
    std::vector<CloudPendingRecordZoneChange> saves;
    std::vector<CloudPendingRecordZoneChange> deletes;
    for (const std::string& key : dayKeys) {
        const CloudRecordID id = idInZone(std::string(dailyPrefix) + key);
        saves.push_back(CloudPendingRecordZoneChange::saveRecord(id));
        deletes.push_back(CloudPendingRecordZoneChange::deleteRecord(id));
    }
    engine.state().remove(saves);
    engine.state().add(deletes);  // the engine never holds one change twice
}

void CloudSyncService::reconcilePendingChanges(CloudSyncEngine& engine) {
    if (!localPayload_) return;
    const CloudPendingDatabaseChange zoneSave = CloudPendingDatabaseChange::saveZone(zoneID());
    const auto& pendingZones = engine.state().pendingDatabaseChanges();
    if (!persistence_.zoneCreated() &&
        std::find(pendingZones.begin(), pendingZones.end(), zoneSave) == pendingZones.end()) {
        engine.state().add({zoneSave});
    }

    const Date now = clock_();
    const Calendar calendar = Calendar::current();
    std::set<std::string> expired;
    for (const auto& [name, fields] : persistence_.loadSystemFields()) {
        if (!name.starts_with(dailyPrefix)) continue;
        const std::string key = name.substr(dailyPrefix.size());
        if (CloudSyncPayload::isExpiredDayKey(key, now, calendar)) expired.insert(key);
    }
    queueExpiredDailyDeletes(expired, engine);

    std::vector<CloudPendingRecordZoneChange> saves;
    if (localPayload_->preferencesValue) {
        saves.push_back(CloudPendingRecordZoneChange::saveRecord(idInZone(std::string(preferencesRecordName))));
    }
    for (const auto& [key, value] : localPayload_->dailyValues) {
        // A day that has left the window is only ever deleted, never saved again in the same
        // pass.
        const auto day = CloudSyncLogicalDay::fromDayKey(key);
        if (day && !day->isInSyncWindow(now, calendar)) continue;
        saves.push_back(CloudPendingRecordZoneChange::saveRecord(idInZone(std::string(dailyPrefix) + key)));
    }
    for (const auto& [key, value] : localPayload_->accountValues) {
        saves.push_back(CloudPendingRecordZoneChange::saveRecord(idInZone(std::string(quotaPrefix) + key)));
    }
    engine.state().add(saves);
}

QCoro::Task<std::optional<CloudRecordZoneChangeBatch>> CloudSyncService::nextRecordZoneChangeBatch(
    CloudSendChangesContext context, std::shared_ptr<CloudSyncEngine> syncEngine) {
    const auto self = shared_from_this();
    if (!operationGate_.isEnabled || !engine_ || engine_ != syncEngine) co_return std::nullopt;
    const uint64_t generation = operationGate_.generation;
    std::vector<CloudPendingRecordZoneChange> pending;
    const Date now = clock_();
    std::erase_if(waits_, [&now](const auto& entry) { return entry.second <= now; });
    for (const auto& change : syncEngine->state().pendingRecordZoneChanges()) {
        if (!context.contains(change)) continue;
        // A change the server asked to wait for stays pending until its time.
        if (waits_.count(change.recordID.recordName)) {
            heldBack_ = true;
        } else {
            pending.push_back(change);
        }
    }
    if (pending.empty()) co_return std::nullopt;
    std::weak_ptr<CloudSyncService> weak = weak_from_this();
    // The archived map is read once for the whole batch, not once per record: only this
    // engine's events change it, and the engine waits for the batch.
    auto archived = std::make_shared<const std::map<std::string, std::string>>(persistence_.loadSystemFields());
    CloudRecordZoneChangeBatch::RecordProvider provider = [weak, generation, archived](CloudRecordID id) {
        return provideRecord(weak, generation, archived, std::move(id));
    };
    auto make = CloudRecordZoneChangeBatch::make(std::move(pending), std::move(provider));
    std::optional<CloudRecordZoneChangeBatch> batch = co_await make;
    if (!isCurrent(generation, syncEngine)) co_return std::nullopt;
    co_return batch;
}

QCoro::Task<std::optional<CloudRecord>> CloudSyncService::provideRecord(
    std::weak_ptr<CloudSyncService> weak, uint64_t generation,
    std::shared_ptr<const std::map<std::string, std::string>> archived, CloudRecordID recordID) {
    const auto service = weak.lock();
    if (!service) co_return std::nullopt;
    co_return service->buildRecord(recordID, generation, *archived);
}

std::optional<CloudRecord> CloudSyncService::restoredRecord(const CloudRecordID& recordID) const {
    return restoredFrom(persistence_.loadSystemFields(), recordID);
}

std::optional<CloudRecord> CloudSyncService::record(const CloudRecordID& recordID, uint64_t generation) const {
    return buildRecord(recordID, generation, persistence_.loadSystemFields());
}

std::optional<CloudRecord> CloudSyncService::buildRecord(const CloudRecordID& recordID, uint64_t generation,
                                                         const std::map<std::string, std::string>& archived) const {
    if (!isCurrent(generation) || !localPayload_) return std::nullopt;
    std::string type;
    std::optional<std::string> bytes;
    Date updatedAt;
    const std::string& name = recordID.recordName;
    if (recordID == idInZone(std::string(preferencesRecordName))) {
        if (!localPayload_->preferencesValue) return std::nullopt;
        type = preferencesRecordType;
        bytes = encodePayload(*localPayload_->preferencesValue);
        updatedAt = localPayload_->preferencesValue->updatedAt;
    } else if (recordID.zoneID == zoneID() && name.starts_with(quotaPrefix)) {
        const auto found = localPayload_->accountValues.find(name.substr(quotaPrefix.size()));
        if (found == localPayload_->accountValues.end()) return std::nullopt;
        type = quotaRecordType;
        bytes = encodePayload(found->second);
        updatedAt = found->second.updatedAt;
    } else if (name.starts_with(dailyPrefix)) {
        const auto found = std::find_if(
            localPayload_->dailyValues.begin(), localPayload_->dailyValues.end(),
            [&](const auto& entry) { return idInZone(std::string(dailyPrefix) + entry.second.dayKey()) == recordID; });
        if (found == localPayload_->dailyValues.end()) return std::nullopt;
        type = dailyRecordType;
        bytes = encodePayload(found->second);
        updatedAt = found->second.updatedAt;
    } else {
        return std::nullopt;
    }
    if (!bytes) return std::nullopt;
    CloudRecord built = restoredFrom(archived, recordID).value_or(CloudRecord(type, recordID));
    built.setField("payload", CloudRecord::Bytes{*bytes});
    built.setField("updatedAt", updatedAt);
    return built;
}

// --- events ------------------------------------------------------------------------------------------

void CloudSyncService::updateSystemFields(const std::vector<CloudRecord>& archived,
                                          const std::vector<std::string>& forgotten) {
    if (archived.empty() && forgotten.empty()) return;
    // One load and one save for the records of one event: nothing runs between them, so the
    // map ends as it would record by record, while the settings file, rewritten whole with
    // every write, is written once instead of once per record.
    auto fields = persistence_.loadSystemFields();
    for (const CloudRecord& record : archived) {
        // Only records of the sync zone: a same-named record elsewhere must not replace the
        // identity that the next save of ours builds on.
        if (record.recordID().zoneID != zoneID()) continue;
        fields[record.recordID().recordName] = record.encodeSystemFields();
    }
    for (const std::string& name : forgotten) fields.erase(name);
    persistence_.saveSystemFields(fields);
}

void CloudSyncService::forgetSystemFields(const std::string& recordName) { updateSystemFields({}, {recordName}); }

QCoro::Task<> CloudSyncService::handleEvent(CloudSyncEngineEvent event, std::shared_ptr<CloudSyncEngine> syncEngine) {
    const auto self = shared_from_this();
    if (!engine_ || engine_ != syncEngine) co_return;
    if (const auto* update = std::get_if<CloudStateUpdateEvent>(&event)) {
        persistence_.saveEngineState(update->stateSerialization);
    } else if (const auto* account = std::get_if<CloudAccountChangeEvent>(&event)) {
        if (account->changeType == CloudAccountChangeType::signIn) {
            auto status = sendStatus(CloudSyncStatus::syncing(), operationGate_.generation);
            co_await status;
        } else {
            auto gone = accountGone(CloudSyncStatus::unavailable(), syncEngine);
            co_await gone;
        }
    } else if (const auto* zones = std::get_if<CloudFetchedDatabaseChangesEvent>(&event)) {
        auto handle = handleDatabaseChanges(*zones, *syncEngine);
        co_await handle;
    } else if (auto* records = std::get_if<CloudFetchedRecordZoneChangesEvent>(&event)) {
        auto apply = applyFetchedRecordZoneChanges(std::move(*records), syncEngine, operationGate_.generation);
        co_await apply;
    } else if (const auto* sentZones = std::get_if<CloudSentDatabaseChangesEvent>(&event)) {
        auto handle = handleSentDatabaseChanges(*sentZones);
        co_await handle;
    } else if (auto* sentRecords = std::get_if<CloudSentRecordZoneChangesEvent>(&event)) {
        auto handle = handleSentRecordZoneChanges(std::move(*sentRecords), syncEngine);
        co_await handle;
    }
}

QCoro::Task<> CloudSyncService::accountGone(CloudSyncStatus status, std::shared_ptr<CloudSyncEngine> engine) {
    persistence_.resetSyncState();
    engine_.reset();
    waits_.clear();
    const uint64_t generation = ++operationGate_.generation;
    needsFetch_ = true;
    needsSend_ = true;
    // Nothing of the old account may reach the new one: keep only what this Mac wrote.
    std::optional<CloudSyncPayload> pruned;
    if (localPayload_) {
        const std::string deviceID =
            persistence_.defaults().string(CloudSyncPersistence::sourceDeviceIDKey).value_or("");
        auto fromThisMac = [&deviceID](const std::optional<CloudSyncSourceMetadata>& source) {
            return source && source->kind == CloudSyncSourceKind::macCompanion && !deviceID.empty() &&
                   source->deviceID == deviceID;
        };
        std::erase_if(localPayload_->dailyValues, [&](const auto& entry) { return !fromThisMac(entry.second.source); });
        std::erase_if(localPayload_->accountValues,
                      [&](const auto& entry) { return !fromThisMac(entry.second.source); });
        localPayload_->preferencesValue.reset();
        pruned = localPayload_;
    }
    {
        auto send = sendStatus(std::move(status), generation);
        co_await send;
    }
    if (pruned && isCurrent(generation)) {
        auto deliver = deliverPayload(std::move(*pruned));
        co_await deliver;
    }
    auto cancel = engine->cancelOperations();
    co_await cancel;
}

QCoro::Task<> CloudSyncService::handleDatabaseChanges(const CloudFetchedDatabaseChangesEvent& changes,
                                                      CloudSyncEngine& engine) {
    const auto& mods = changes.modifications;
    const auto& dels = changes.deletions;
    if (std::find(mods.begin(), mods.end(), zoneID()) != mods.end()) persistence_.setZoneCreated(true);
    if (std::find(dels.begin(), dels.end(), zoneID()) != dels.end()) {
        persistence_.resetSyncState();
        persistence_.setZoneCreated(false);
        engine.state().add({CloudPendingDatabaseChange::saveZone(zoneID())});
    }
    co_return;
}

QCoro::Task<> CloudSyncService::handleSentDatabaseChanges(const CloudSentDatabaseChangesEvent& sent) {
    if (std::find(sent.savedZones.begin(), sent.savedZones.end(), zoneID()) != sent.savedZones.end()) {
        persistence_.setZoneCreated(true);
    }
    if (!sent.failedZoneSaves.empty() || !sent.failedZoneDeletes.empty()) {
        operationHadFailure_ = true;
        auto status = sendStatus(CloudSyncStatus::failed(std::string(zoneFailureText)), operationGate_.generation);
        co_await status;
    }
}

QCoro::Task<> CloudSyncService::handleSentRecordZoneChanges(CloudSentRecordZoneChangesEvent sent,
                                                            std::shared_ptr<CloudSyncEngine> engine) {
    std::vector<std::string> deletedNames;
    for (const CloudRecordID& deleted : sent.deletedRecordIDs) deletedNames.push_back(deleted.recordName);
    updateSystemFields(sent.savedRecords, deletedNames);
    {
        auto saves = handleFailedSaves(std::move(sent.failedRecordSaves), engine, operationGate_.generation);
        co_await saves;
    }
    auto deletes = handleFailedDeletes(std::move(sent.failedRecordDeletes), engine, operationGate_.generation);
    co_await deletes;
}

// --- merging ---------------------------------------------------------------------------------------------

void CloudSyncService::mergeRecord(CloudSyncPayload& working, const CloudRecord& record, bool& changed,
                                   std::set<std::string>* fetchedDayKeys, bool alwaysChanged) const {
    const std::string& type = record.recordType();
    const std::string& name = record.recordID().recordName;
    const bool inZone = record.recordID().zoneID == zoneID();
    if (type == dailyRecordType) {
        if (!inZone || !name.starts_with(dailyPrefix)) return;
        const std::string key = name.substr(dailyPrefix.size());
        if (fetchedDayKeys) fetchedDayKeys->insert(key);
        const auto value = decodePayload<CloudSyncDailyValue>(record);
        if (!value || value->dayKey() != key || !hasPossibleFigures(*value)) return;
        if (!value->logicalDay.isInSyncWindow(clock_(), Calendar::current())) return;
        fileValue(working.dailyValues, key, *value, &CloudSyncDailyValue::preferred, alwaysChanged, changed);
    } else if (type == quotaRecordType) {
        if (!inZone || !name.starts_with(quotaPrefix)) return;
        const std::string key = name.substr(quotaPrefix.size());
        const auto value = decodePayload<CloudSyncAccountValue>(record);
        if (!value || std::string(rawValue(value->account.provider)) != key) return;
        fileValue(working.accountValues, key, *value, &CloudSyncAccountValue::newer, alwaysChanged, changed);
    } else if (type == preferencesRecordType) {
        if (!working.preferencesValue) return;
        const auto value = decodePayload<CloudSyncPreferencesValue>(record);
        if (!value) return;
        const CloudSyncPreferencesValue& held = *working.preferencesValue;
        const CloudSyncPreferencesValue survivor = value->updatedAt >= held.updatedAt ? *value : held;
        if (alwaysChanged || !(survivor.preferences == held.preferences) || survivor.updatedAt != held.updatedAt) {
            changed = true;
        }
        working.preferencesValue = survivor;
    }
}

CloudSyncPayload CloudSyncService::windowedPayload(bool& changed) const {
    CloudSyncPayload working = *localPayload_;
    std::vector<CloudSyncDailyValue> days;
    for (const auto& [key, value] : working.dailyValues) days.push_back(value);
    working.dailyValues = CloudSyncPayload::dailyValuesInWindow(days, clock_(), Calendar::current());
    changed = working.dailyValues.size() != localPayload_->dailyValues.size();
    return working;
}

QCoro::Task<> CloudSyncService::applyFetchedRecordZoneChanges(CloudFetchedRecordZoneChangesEvent changes,
                                                              std::shared_ptr<CloudSyncEngine> engine,
                                                              uint64_t generation) {
    const auto self = shared_from_this();
    if (!localPayload_) co_return;
    bool changed = false;
    CloudSyncPayload working = windowedPayload(changed);
    std::set<std::string> fetchedDayKeys;

    std::vector<std::string> deletedNames;
    for (const CloudRecordDeletion& deletion : changes.deletions) deletedNames.push_back(deletion.recordID.recordName);
    // Every modified record's system fields are kept, whatever its type or its fate below.
    updateSystemFields(changes.modifications, deletedNames);
    for (const CloudRecord& record : changes.modifications) {
        mergeRecord(working, record, changed, &fetchedDayKeys, false);
    }

    localPayload_ = working;
    if (changed) {
        auto deliver = deliverPayload(std::move(working));
        co_await deliver;
    }
    if (!isCurrent(generation, engine)) co_return;
    std::set<std::string> expired;
    const Date now = clock_();
    const Calendar calendar = Calendar::current();
    for (const std::string& key : fetchedDayKeys) {
        if (CloudSyncPayload::isExpiredDayKey(key, now, calendar)) expired.insert(key);
    }
    queueExpiredDailyDeletes(expired, *engine);
    reconcilePendingChanges(*engine);
}

QCoro::Task<> CloudSyncService::mergeServerRecord(std::vector<CloudRecord> records,
                                                  std::shared_ptr<CloudSyncEngine> engine, uint64_t generation) {
    const auto self = shared_from_this();
    if (!localPayload_) co_return;
    bool changed = false;
    CloudSyncPayload working = windowedPayload(changed);
    updateSystemFields(records, {});
    for (const CloudRecord& record : records) mergeRecord(working, record, changed, nullptr, true);
    localPayload_ = working;
    if (changed) {
        auto deliver = deliverPayload(std::move(working));
        co_await deliver;
    }
    if (isCurrent(generation, engine)) reconcilePendingChanges(*engine);
}

// --- failures ----------------------------------------------------------------------------------------------

QCoro::Task<> CloudSyncService::handleFailedSaves(std::vector<CloudFailedRecordSave> failures,
                                                  std::shared_ptr<CloudSyncEngine> engine, uint64_t generation) {
    const auto self = shared_from_this();
    if (!isCurrent(generation, engine)) co_return;
    if (!failures.empty()) operationHadFailure_ = true;
    for (const CloudFailedRecordSave& failure : failures) {
        if (!isCurrent(generation, engine)) co_return;
        const CloudRecordID id = failure.record.recordID();
        const auto save = CloudPendingRecordZoneChange::saveRecord(id);
        if (waitAsked(failure.error, id)) engine->state().add({save});
        switch (failure.error.code()) {
            case CloudErrorCode::serverRecordChanged: {
                if (!failure.error.serverRecord()) continue;
                std::vector<CloudRecord> copies{*failure.error.serverRecord()};
                {
                    auto merge = mergeServerRecord(std::move(copies), engine, generation);
                    co_await merge;
                }
                if (!isCurrent(generation, engine)) co_return;
                const std::string& name = id.recordName;
                const bool dropDay =
                    id.zoneID == zoneID() && name.starts_with(dailyPrefix) &&
                    (!localPayload_ || !localPayload_->dailyValues.count(name.substr(dailyPrefix.size())));
                engine->state().add({dropDay ? CloudPendingRecordZoneChange::deleteRecord(id) : save});
                sendAgain(id);
                break;
            }
            case CloudErrorCode::unknownItem:
                forgetSystemFields(id.recordName);
                engine->state().add({save});
                sendAgain(id);
                break;
            case CloudErrorCode::batchRequestFailed:
                engine->state().add({save});
                sendAgain(id);
                break;
            case CloudErrorCode::zoneNotFound:
                persistence_.setZoneCreated(false);
                engine->state().add({CloudPendingDatabaseChange::saveZone(zoneID())});
                engine->state().add({save});
                sendAgain(id);
                break;
            default: {
                log("Save failed for " + id.recordName + ": CKError " + std::to_string(failure.error.code()) + " " +
                    failure.error.what());
                const auto error = std::make_exception_ptr(failure.error);
                auto status = sendStatus(CloudSyncStatus::failed(statusMessage(error)), generation);
                co_await status;
                break;
            }
        }
    }
}

QCoro::Task<> CloudSyncService::handleFailedDeletes(std::map<CloudRecordID, CloudError> failures,
                                                    std::shared_ptr<CloudSyncEngine> engine, uint64_t generation) {
    const auto self = shared_from_this();
    if (!isCurrent(generation, engine) || failures.empty()) co_return;
    for (const auto& [id, error] : failures) {
        if (!isCurrent(generation, engine)) co_return;
        if (error.code() == CloudErrorCode::zoneNotFound || error.code() == CloudErrorCode::unknownItem) {
            forgetSystemFields(id.recordName);
            continue;
        }
        waitAsked(error, id);
        engine->state().add({CloudPendingRecordZoneChange::deleteRecord(id)});
        sendAgain(id);
        // Failed only because another change of its all-or-nothing request did: it goes again
        // with the next send, as a save does, without a word of its own.
        if (error.code() == CloudErrorCode::batchRequestFailed) continue;
        log("Delete failed for " + id.recordName + ": CKError " + std::to_string(error.code()));
        operationHadFailure_ = true;
        auto status = sendStatus(CloudSyncStatus::failed(statusMessage(std::make_exception_ptr(error))), generation);
        co_await status;
    }
}

}  // namespace tallio
