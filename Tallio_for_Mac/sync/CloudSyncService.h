#pragma once

// The one object that talks to the private cloud zone. It keeps the last payload the
// companion state handed over, runs short bounded sync passes (account check, fetch, queue,
// send) and reports statuses and merged payloads back through two handlers.
//
// Everything runs as coroutines on the GUI thread. Code between two co_awaits never
// interleaves, but while one operation awaits the cloud or a handler, other calls into the
// service run (a new envelope, a switch-off, engine events, batch requests). So after every
// suspension the work re-checks the operation gate (on, same generation, and where it
// matters the same engine) and ends without effect when it became stale. Values are copied,
// never held by reference, across a suspension.
//
//     auto service = CloudSyncService::create(container, persistence, payloadHandler, statusHandler);
//     co_await service->sync(CloudSyncEnvelope{revision, payload});   // the publish step
//     co_await service->disable(revision);                            // sharing switched off

#include "platform/CloudSyncEngine.h"
#include "sync/CloudSyncPersistence.h"
#include "sync/CloudSyncStatus.h"
#include "sync/CloudSyncValues.h"

#include <QCoroTask>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tallio {

class CloudSyncService final : public CloudSyncEngineDelegate, public std::enable_shared_from_this<CloudSyncService> {
public:
    // Receives the merged payload after fetched records changed it.
    using PayloadHandler = std::function<QCoro::Task<>(CloudSyncPayload payload)>;
    // Receives every status with the generation it belongs to.
    using StatusHandler = std::function<QCoro::Task<>(CloudSyncStatus status, uint64_t generation)>;
    // Receives the error-level lines of the "CloudSync" log category.
    using ErrorLog = std::function<void(const std::string& line)>;

    // The phone application's container.
    static constexpr std::string_view containerIdentifier = "iCloud.com.fernwick.Tallio";
    static constexpr std::string_view zoneName = "TallioSync";
    static constexpr std::string_view dailyRecordType = "DailyUsage";
    static constexpr std::string_view quotaRecordType = "ProviderQuota";
    static constexpr std::string_view preferencesRecordType = "DashboardPreferences";
    static constexpr std::string_view preferencesRecordName = "preferences";
    static constexpr std::string_view zoneFailureText = "iCloud could not update the private sync zone.";

    // The container and the settings store must outlive the service. Without an error log the
    // lines go to the program's log under the category "CloudSync".
    static std::shared_ptr<CloudSyncService> create(std::shared_ptr<CloudContainer> container,
                                                    CloudSyncPersistence& persistence, PayloadHandler payloadHandler,
                                                    StatusHandler statusHandler, ErrorLog errorLog = {});

    // The publish step: takes the envelope unless its revision is lower than the last one
    // accepted, turns the gate on and runs passes; returns when they ended, or at once when
    // passes are already running (they then take the new payload).
    QCoro::Task<> sync(CloudSyncEnvelope envelope);
    // Sharing switched off: unless stale, drops the engine, turns the gate off, raises the
    // generation, reports disabled and cancels the dropped engine's calls.
    QCoro::Task<> disable(uint64_t revision);
    // The loop of at most three passes.
    QCoro::Task<> drain();
    // The text of a failed status for any error.
    static std::string statusMessage(const std::exception_ptr& error);

    // The sync zone's identifier.
    static const CloudRecordZoneID& zoneID();

    // --- the zone, its records and pending changes ---------------------------------------------
    void reconcilePendingChanges(CloudSyncEngine& engine);
    void queueExpiredDailyDeletes(const std::set<std::string>& dayKeys, CloudSyncEngine& engine);
    QCoro::Task<std::optional<CloudRecordZoneChangeBatch>> nextRecordZoneChangeBatch(
        CloudSendChangesContext context, std::shared_ptr<CloudSyncEngine> syncEngine) override;
    std::optional<CloudRecord> record(const CloudRecordID& recordID, uint64_t generation) const;
    std::optional<CloudRecord> restoredRecord(const CloudRecordID& recordID) const;

    // --- engine events, merges and failures -------------------------------------------------
    QCoro::Task<> handleEvent(CloudSyncEngineEvent event, std::shared_ptr<CloudSyncEngine> syncEngine) override;
    QCoro::Task<> applyFetchedRecordZoneChanges(CloudFetchedRecordZoneChangesEvent changes,
                                                std::shared_ptr<CloudSyncEngine> engine, uint64_t generation);
    QCoro::Task<> handleFailedSaves(std::vector<CloudFailedRecordSave> failures,
                                    std::shared_ptr<CloudSyncEngine> engine, uint64_t generation);
    QCoro::Task<> handleFailedDeletes(std::map<CloudRecordID, CloudError> failures,
                                      std::shared_ptr<CloudSyncEngine> engine, uint64_t generation);
    QCoro::Task<> mergeServerRecord(std::vector<CloudRecord> records, std::shared_ptr<CloudSyncEngine> engine,
                                    uint64_t generation);

    // --- what tests look at ----------------------------------------------------------------------
    const std::shared_ptr<CloudSyncEngine>& engine() const { return engine_; }
    const std::optional<CloudSyncPayload>& localPayload() const { return localPayload_; }
    const CloudSyncOperationGate& operationGate() const { return operationGate_; }
    bool isDraining() const { return isDraining_; }
    bool needsFetch() const { return needsFetch_; }
    bool needsSend() const { return needsSend_; }
    bool operationHadFailure() const { return operationHadFailure_; }
    // The clock of every day computation and of synced statuses (tests fix it).
    void setClock(std::function<Date()> clock) { clock_ = std::move(clock); }

private:
    CloudSyncService(std::shared_ptr<CloudContainer> container, CloudSyncPersistence& persistence,
                     PayloadHandler payloadHandler, StatusHandler statusHandler, ErrorLog errorLog);

    struct SentStatus final {
        CloudSyncStatus::Kind kind;
        uint64_t generation;
    };

    // The record provider of a batch: holds the service weakly and answers with the generation
    // and the archived system fields that the batch captured.
    static QCoro::Task<std::optional<CloudRecord>> provideRecord(
        std::weak_ptr<CloudSyncService> weak, uint64_t generation,
        std::shared_ptr<const std::map<std::string, std::string>> archived, CloudRecordID recordID);
    // record() over archived system fields already read.
    std::optional<CloudRecord> buildRecord(const CloudRecordID& recordID, uint64_t generation,
                                           const std::map<std::string, std::string>& archived) const;

    // One pass; true when the loop must end (the account is not available).
    QCoro::Task<bool> runPass();
    // The pass's error path: logs the failure and reports it with `message`, by default the
    // error's status message.
    QCoro::Task<> failPass(std::exception_ptr error, uint64_t generation,
                           std::optional<std::string> message = std::nullopt);
    // Awaits one cloud step of a pass; a failure takes the pass's error path. False when the
    // step failed.
    QCoro::Task<bool> ranStep(QCoro::Task<> step, uint64_t generation);
    QCoro::Task<> readAccountStatus(CloudAccountStatus& status);
    QCoro::Task<> sendStatus(CloudSyncStatus status, uint64_t generation);
    QCoro::Task<> deliverPayload(CloudSyncPayload payload);
    QCoro::Task<> accountGone(CloudSyncStatus status, std::shared_ptr<CloudSyncEngine> engine);
    QCoro::Task<> handleDatabaseChanges(const CloudFetchedDatabaseChangesEvent& changes, CloudSyncEngine& engine);
    QCoro::Task<> handleSentDatabaseChanges(const CloudSentDatabaseChangesEvent& sent);
    QCoro::Task<> handleSentRecordZoneChanges(CloudSentRecordZoneChangesEvent sent,
                                              std::shared_ptr<CloudSyncEngine> engine);

    // Notes the wait a failed change's "retryAfter" asks for; true when it asks for one.
    bool waitAsked(const CloudError& error, const CloudRecordID& recordID);
    // Asks for another pass for a failed change queued again, unless it must wait first.
    void sendAgain(const CloudRecordID& recordID);
    bool isCurrent(uint64_t generation) const;
    bool isCurrent(uint64_t generation, const std::shared_ptr<CloudSyncEngine>& engine) const;
    // Archives the system fields of `archived` (records of the sync zone only) and forgets
    // those of `forgotten`.
    void updateSystemFields(const std::vector<CloudRecord>& archived, const std::vector<std::string>& forgotten);
    void forgetSystemFields(const std::string& recordName);
    // Files one record of the sync zone into `working` by the rule of its type. `alwaysChanged`
    // makes every filed value count as a change (server copies of conflicts).
    void mergeRecord(CloudSyncPayload& working, const CloudRecord& record, bool& changed,
                     std::set<std::string>* fetchedDayKeys, bool alwaysChanged) const;
    // A copy of the held payload (which must exist) keeping only the days of the sync window;
    // `changed` tells whether a day was dropped.
    CloudSyncPayload windowedPayload(bool& changed) const;
    void log(const std::string& line) const;

    std::shared_ptr<CloudContainer> container_;
    CloudSyncPersistence& persistence_;
    PayloadHandler payloadHandler_;
    StatusHandler statusHandler_;
    ErrorLog errorLog_;
    std::function<Date()> clock_ = [] { return Date::now(); };

    std::shared_ptr<CloudSyncEngine> engine_;
    std::optional<CloudSyncPayload> localPayload_;
    CloudSyncOperationGate operationGate_;
    bool isDraining_ = false;
    bool needsFetch_ = false;
    bool needsSend_ = false;
    bool operationHadFailure_ = false;
    std::optional<SentStatus> lastStatus_;
    // Record names whose changes the server asked to wait for, until when; such a change
    // stays pending and no batch takes it before then.
    std::map<std::string, Date> waits_;
    // A batch of this pass left out a pending change for its wait: the pass is not synced.
    bool heldBack_ = false;
};

}  // namespace tallio
