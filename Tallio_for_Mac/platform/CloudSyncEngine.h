#pragma once

// The container, its private database and the sync engine over the container's web
// protocol (CloudWebService).
//
// The engine keeps change tokens, the account it worked for and two ordered lists of
// pending changes. It never syncs on its own: fetchChanges and sendChanges run when asked,
// deliver their events to the delegate one at a time and await each. Its rules:
// - an equal pending change is never added twice, and the order of the lists is kept; a
//   save and a delete of one record may both be pending and go out in list order, in
//   requests of their own (the protocol allows one operation per record in a request);
// - a records/modify request says whether it is atomic (the batch's atomicByZone);
// - every change the engine attempts leaves the pending list, failures included (retrying
//   is the delegate's decision); within one send each change is tried at most once; a save
//   for which the delegate's record provider gives no record is dropped;
// - a whole request that fails (network, authentication) puts its changes back and throws;
// - one fetch is bounded (FetchBounds); past a bound it hands over what its whole pages
//   brought, keeps their tokens (so the next fetch goes on from there) and fails with code 15;
// - a saved sync token the server refuses (BAD_REQUEST for the request that carried it) is
//   forgotten, and that zone, or the database, is fetched once from its start;
// - an account change is detected at the start of every fetch and send against the saved
//   account; tests may also inject one at any point (injectAccountChange);
// - cancelOperations makes every call in flight, and the operation awaiting it, fail with
//   code 20.

#include "platform/CloudRecords.h"
#include "platform/CloudSignIn.h"
#include "platform/CloudWebService.h"

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tallio {

class UserDefaults;

// One database of the container; a small value over the container's web service.
class CloudDatabase final {
public:
    CloudDatabase(std::shared_ptr<CloudWebService> service, std::string scope)
        : service_(std::move(service)), scope_(std::move(scope)) {}

    const std::string& scope() const { return scope_; }
    QCoro::Task<Json> post(std::string operation, Json body, std::shared_ptr<CloudCallGroup> group) const;
    // The signed-in user's record name; none when no user is signed in (no tokens). A session
    // the server refuses is thrown as code 9, a keyring that cannot be read as code 36, like
    // every other failure: neither is a sign-out, and signing in to the same account again goes
    // on from where the engine stood. `source` keyring reads the kept token again first.
    QCoro::Task<std::optional<std::string>> callerUserRecordName(
        std::shared_ptr<CloudCallGroup> group,
        CloudWebService::TokenSource source = CloudWebService::TokenSource::memory) const;

private:
    std::shared_ptr<CloudWebService> service_;
    std::string scope_;
};

class CloudContainer final {
public:
    CloudContainer(std::shared_ptr<CloudWebAuthTokenStore> tokens, CloudWebConfiguration configuration);

    // The fixed HTTPS origin, the API token from the settings (or the built-in empty one) and
    // the web-auth token in the Secret Service.
    static std::shared_ptr<CloudContainer> production(std::string identifier, const UserDefaults& defaults);

    const std::string& identifier() const { return service_->configuration().containerIdentifier; }
    const CloudWebConfiguration& configuration() const { return service_->configuration(); }

    // The protocol's sign-in: starts the loopback callback, asks the server for its sign-in
    // page, hands the page to `openBrowser` and waits at most `limit` for the browser to come
    // back with a web-auth token. That token is checked with the server first (users/caller,
    // which also retires it, so the copy left in the browser's history is of no use); the token
    // the answer hands out then replaces any kept one, once the keyring confirms it kept it.
    // Returns the user signed in. Throws CloudSignInError when no usable token came or the
    // keyring did not keep it (nothing changed), and CloudError when the server could not be
    // asked for its page. The running application takes the new token with its next pass.
    QCoro::Task<CloudUserIdentity> signIn(std::function<void(const QUrl&)> openBrowser,
                                          std::chrono::milliseconds limit);
    // Forgets the web-auth token; the problem when the keyring may still hold it.
    QCoro::Task<std::optional<std::string>> signOut();
    // available when the web-auth token acts for a user; noAccount without tokens. The kept
    // token is read again first, so a sign-in or sign-out of another process counts. A token
    // the server refuses is removed and thrown as code 9 ("Sign in to iCloud to resume sync.");
    // a refused API token (5), a keyring that cannot be read (36) and network failures are
    // thrown as CloudError too.
    QCoro::Task<CloudAccountStatus> accountStatus() const;
    CloudDatabase privateCloudDatabase() const { return CloudDatabase(service_, "private"); }

private:
    std::shared_ptr<CloudWebService> service_;
};

enum class CloudAccountChangeType { signIn, signOut, switchAccounts };

struct CloudRecordDeletion final {
    CloudRecordID recordID;
    std::string recordType;  // empty when the server did not name it
};
struct CloudFailedZoneSave final {
    CloudRecordZoneID zoneID;
    CloudError error;
};
struct CloudFailedRecordSave final {
    CloudRecord record;
    CloudError error;
};

struct CloudStateUpdateEvent final {
    CloudSyncEngineStateSerialization stateSerialization;
};
struct CloudAccountChangeEvent final {
    CloudAccountChangeType changeType;
};
struct CloudFetchedDatabaseChangesEvent final {
    std::vector<CloudRecordZoneID> modifications;
    std::vector<CloudRecordZoneID> deletions;
};
struct CloudFetchedRecordZoneChangesEvent final {
    std::vector<CloudRecord> modifications;
    std::vector<CloudRecordDeletion> deletions;
};
struct CloudSentDatabaseChangesEvent final {
    std::vector<CloudRecordZoneID> savedZones;
    std::vector<CloudFailedZoneSave> failedZoneSaves;
    std::vector<CloudRecordZoneID> deletedZoneIDs;
    std::map<CloudRecordZoneID, CloudError> failedZoneDeletes;
};
struct CloudSentRecordZoneChangesEvent final {
    std::vector<CloudRecord> savedRecords;
    std::vector<CloudFailedRecordSave> failedRecordSaves;
    std::vector<CloudRecordID> deletedRecordIDs;
    std::map<CloudRecordID, CloudError> failedRecordDeletes;
};
struct CloudWillFetchChangesEvent final {};
struct CloudDidFetchChangesEvent final {};
struct CloudWillSendChangesEvent final {};
struct CloudDidSendChangesEvent final {};

using CloudSyncEngineEvent =
    std::variant<CloudStateUpdateEvent, CloudAccountChangeEvent, CloudFetchedDatabaseChangesEvent,
                 CloudFetchedRecordZoneChangesEvent, CloudSentDatabaseChangesEvent, CloudSentRecordZoneChangesEvent,
                 CloudWillFetchChangesEvent, CloudDidFetchChangesEvent, CloudWillSendChangesEvent,
                 CloudDidSendChangesEvent>;

// What the engine offers for the next batch: every pending change of the scope that this
// send has not tried yet.
struct CloudSendChangesContext final {
    std::optional<std::vector<CloudRecordZoneID>> zoneIDs;  // none: every zone
    std::vector<CloudPendingRecordZoneChange> attempted;

    bool contains(const CloudPendingRecordZoneChange& change) const;
};

struct CloudRecordZoneChangeBatch final {
    static constexpr size_t maximumChanges = 200;  // operations per request of the protocol

    using RecordProvider = std::function<QCoro::Task<std::optional<CloudRecord>>(CloudRecordID)>;

    std::vector<CloudRecord> recordsToSave;
    std::vector<CloudRecordID> recordIDsToDelete;
    bool atomicByZone = false;
    // Every pending change the batch covers, including saves whose record was not supplied.
    std::vector<CloudPendingRecordZoneChange> covered;

    // The first maximumChanges changes in order; the provider is asked once per save. None
    // when `pending` is empty.
    static QCoro::Task<std::optional<CloudRecordZoneChangeBatch>> make(
        std::vector<CloudPendingRecordZoneChange> pending, RecordProvider recordProvider);
};

class CloudSyncEngine;

class CloudSyncEngineDelegate {
public:
    virtual ~CloudSyncEngineDelegate() = default;
    virtual QCoro::Task<> handleEvent(CloudSyncEngineEvent event, std::shared_ptr<CloudSyncEngine> syncEngine) = 0;
    virtual QCoro::Task<std::optional<CloudRecordZoneChangeBatch>> nextRecordZoneChangeBatch(
        CloudSendChangesContext context, std::shared_ptr<CloudSyncEngine> syncEngine) = 0;
};

class CloudSyncEngine final : public std::enable_shared_from_this<CloudSyncEngine> {
public:
    struct Configuration final {
        CloudDatabase database;
        std::optional<CloudSyncEngineStateSerialization> stateSerialization;
        std::weak_ptr<CloudSyncEngineDelegate> delegate;
        bool automaticallySync = true;  // kept for the record; this engine never syncs on its own
    };

    // The pending lists.
    class State final {
    public:
        const std::vector<CloudPendingDatabaseChange>& pendingDatabaseChanges() const { return database_; }
        const std::vector<CloudPendingRecordZoneChange>& pendingRecordZoneChanges() const { return records_; }
        void add(const std::vector<CloudPendingDatabaseChange>& changes);
        void remove(const std::vector<CloudPendingDatabaseChange>& changes);
        void add(const std::vector<CloudPendingRecordZoneChange>& changes);
        void remove(const std::vector<CloudPendingRecordZoneChange>& changes);

    private:
        friend class CloudSyncEngine;
        std::vector<CloudPendingDatabaseChange> database_;
        std::vector<CloudPendingRecordZoneChange> records_;
    };

    // What one fetch takes at the most before it fails with code 15, so that a server that
    // keeps saying "more" cannot keep it asking or fill the memory: pages of one listing (the
    // database's zones, or one zone's records), records of one zone, and the bytes of the
    // records and zones it holds until they are handed over.
    struct FetchBounds final {
        static constexpr int pages = 100;
        static constexpr size_t recordsPerZone = 20'000;
        static constexpr size_t heldBytes = size_t(32) << 20;
    };

    static std::shared_ptr<CloudSyncEngine> create(Configuration configuration);

    State& state() { return state_; }
    const State& state() const { return state_; }
    CloudSyncEngineStateSerialization stateSerialization() const;

    // Fetches the database's and its zones' changes since the saved tokens.
    QCoro::Task<> fetchChanges();
    // Sends the pending zone changes, then record changes batch after batch.
    QCoro::Task<> sendChanges();
    // Fails every call in flight and the fetch or send awaiting it with code 20.
    QCoro::Task<> cancelOperations();
    // For tests: delivers an account change now, as if it had been detected.
    QCoro::Task<> injectAccountChange(CloudAccountChangeType type);

private:
    explicit CloudSyncEngine(Configuration configuration);

    QCoro::Task<> deliver(CloudSyncEngineEvent event, uint64_t epoch);
    void checkCancelled(uint64_t epoch) const;
    QCoro::Task<> detectAccountChange(uint64_t epoch);
    QCoro::Task<> accountChanged(CloudAccountChangeType type, std::optional<std::string> userRecordName,
                                 uint64_t epoch);
    // `held`: the bytes the fetch already holds (the database's zones). False when the zone
    // was cut short at a bound (`cut` then says why); what its whole pages brought is handed
    // over and their token kept all the same.
    QCoro::Task<bool> fetchZoneChanges(CloudRecordZoneID zone, size_t held, uint64_t epoch,
                                       std::optional<CloudError>& cut);
    QCoro::Task<> sendDatabaseChanges(uint64_t epoch);
    QCoro::Task<CloudSentRecordZoneChangesEvent> modifyRecords(const CloudRecordZoneChangeBatch& batch, uint64_t epoch);
    QCoro::Task<std::optional<CloudRecord>> lookUpRecord(CloudRecordID id);

    CloudDatabase database_;
    std::weak_ptr<CloudSyncEngineDelegate> delegate_;
    State state_;
    std::optional<std::string> databaseSyncToken_;
    std::map<std::string, std::string> zoneSyncTokens_;
    std::optional<std::string> userRecordName_;
    uint64_t epoch_ = 0;
    std::shared_ptr<CloudCallGroup> calls_ = std::make_shared<CloudCallGroup>();
};

}  // namespace tallio
