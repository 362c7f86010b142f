/*
 * Signs a user in to a cloud container and reports account status, and runs a sync engine that
 * fetches and sends changes over the container's web service. The engine keeps the pending zone
 * and record changes, the database's sync token and each zone's sync token, and reports each step
 * as an event to a delegate it holds only weakly. A fetch first checks who is signed in, then
 * pages through the database's changes, then through the records of each changed zone, under
 * bounds on pages, bytes held and records per zone. A send pushes zone creates and deletes first,
 * then the record batches the delegate hands over, one zone and one request at a time. An epoch
 * counter, raised by cancelOperations, makes work started before it throw a cancellation at its
 * next check.
 */
#include "platform/CloudSyncEngine.h"

#include "platform/UserDefaults.h"

#include <algorithm>
#include <set>

namespace tallio {

namespace {

// Appends each change that the list does not hold yet, in the order given; each change is checked
// against the growing list, so a duplicate inside `changes` is added only once.
template <typename Change>
void addOnce(std::vector<Change>& list, const std::vector<Change>& changes) {
    for (const Change& change : changes) {
        if (std::find(list.begin(), list.end(), change) == list.end()) list.push_back(change);
    }
}

// Drops every element of the list that equals any of `changes`, all copies of it and not just the
// first.
template <typename Change>
void removeAll(std::vector<Change>& list, const std::vector<Change>& changes) {
    std::erase_if(
        list, [&](const Change& change) { return std::find(changes.begin(), changes.end(), change) != changes.end(); });
}

// The error of one item of a records/modify, zones/modify or lookup answer; none when the
// item succeeded.
std::optional<CloudError> itemError(const Json& item) {
    // An item that is not an object, or that has no serverErrorCode, reads as a success; callers
    // handle an item that is missing from the answer themselves.
    if (!item.is_object() || !item.contains("serverErrorCode")) return std::nullopt;
    const Json& code = item["serverErrorCode"];
    std::string reason = "The server refused the change.";
    if (item.contains("reason") && item["reason"].is_string()) reason = item["reason"].get<std::string>();
    // A code that is not a string is mapped as an empty code; the reason falls back to the fixed
    // text when the item gives none.
    CloudError error(CloudWebService::errorCode(code.is_string() ? code.get<std::string>() : "", 0), reason);
    error.setRetryAfter(cloudRetryAfterOf(item));
    return error;
}

// Whether the failure of a listing's first request is the server refusing the saved sync token
// that request carried. The reference has no code of its own for a token the server no longer
// accepts, so such a token comes back as BAD_REQUEST (for the zone's request or the whole
// request). The listing then forgets the token and starts over from the start, once.
bool refusedSavedToken(const CloudError& error, int pages, const std::optional<std::string>& token) {
    // pages is already counted for the request that failed, so 1 means the first request. Example:
    // a saved token is refused, pages is 1 and the listing restarts; the retry counts as page 2,
    // so a second refusal is not a refusal of a saved token and is rethrown. Without a token there
    // is nothing to forget, so the error always goes on.
    return pages == 1 && token && error.code() == CloudErrorCode::invalidArguments;
}

CloudError malformedAnswer() {
    return CloudError(CloudErrorCode::serverRejectedRequest, "The server's answer does not have the expected form.");
}

// A flag of an answer; anything but true reads as false.
bool flagOf(const Json& object, const char* key) {
    return object.is_object() && object.contains(key) && object[key].is_boolean() && object[key].get<bool>();
}

// A fetch that reached one of its bounds. It keeps what its whole pages brought, so the next
// fetch goes on from there, and then fails with `error`.
struct FetchCut final {
    // Thrown instead of a CloudError so that the fetch loops can catch a reached bound apart from
    // a failed request, and keep the pages they already finished.
    CloudError error;
};

FetchCut unendingChanges(const std::string& what) {
    return FetchCut{CloudError(CloudErrorCode::serverRejectedRequest, "The server's changes " + what + ".")};
}

// Counts one more page of a listing against the bound.
void countPage(int& pages) {
    // The count goes up before the check, so with a bound of N the request for page N+1 is never
    // sent; a restart after a refused token counts as a page too.
    if (++pages > CloudSyncEngine::FetchBounds::pages) {
        throw unendingChanges("did not end within " + std::to_string(CloudSyncEngine::FetchBounds::pages) + " pages");
    }
}

// Adds what an item of the fetch holds to the bytes held, against the bound.
void hold(size_t& held, size_t bytes) {
    held += bytes;
    if (held > CloudSyncEngine::FetchBounds::heldBytes) {
        // The message gives the bound in whole MiB, rounded down by the shift.
        throw unendingChanges("went past " + std::to_string(CloudSyncEngine::FetchBounds::heldBytes >> 20) + " MiB");
    }
}

template <typename T>
void append(std::vector<T>& to, std::vector<T>&& from) {
    // The elements are moved, so `from` is left holding moved-from values and should not be read
    // after.
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// About what a fetched record takes in memory: its texts and field values, and a share for
// the containers around them.
size_t heldSize(const CloudRecord& record) {
    // Example: type "Item" (4), a name of 10 characters, no change tag and one text field "title"
    // = "hello" gives 64 + 4 + 10 + 0 + (32 + 5 + 5) = 120.
    size_t size =
        64 + record.recordType().size() + record.recordID().recordName.size() + record.changeTag().value_or("").size();
    for (const auto& [key, value] : record.fields()) {
        size += 32 + key.size();
        // Only byte and text values add their length; any other kind of value counts just the 32
        // of its entry.
        if (const auto* bytes = std::get_if<CloudRecord::Bytes>(&value)) {
            size += bytes->value.size();
        } else if (const auto* text = std::get_if<std::string>(&value)) {
            size += text->size();
        }
    }
    return size;
}

// Whether a "more coming" answer moved the change history on; a server that repeats its token
// would keep the fetch asking forever.
bool nextToken(const std::optional<std::string>& previous, const std::string& next) {
    // Only a token equal to the one just sent is refused; the first page, sent without a token,
    // cannot fail here. It is only reached when moreComing is true, as it sits behind flagOf in an
    // &&.
    if (previous && *previous == next) throw malformedAnswer();
    return true;
}

const Json& itemsOf(const Json& answer, const char* key) {
    // The empty array is static, so the reference returned stays valid after the call; a missing
    // key or a value that is not an array reads as no items.
    static const Json empty = Json::array();
    if (answer.is_object() && answer.contains(key) && answer[key].is_array()) return answer[key];
    return empty;
}

// One zone per request, so the answer's first item of "zones" is this zone's result; without a
// token the server lists the zone from its start.
Json zoneChangesRequest(const CloudRecordZoneID& zone, const std::optional<std::string>& token) {
    Json request = Json::object();
    request["zoneID"] = cloudZoneIDToWeb(zone);
    if (token) request["syncToken"] = *token;
    Json zones = Json::array();
    zones.push_back(std::move(request));
    Json body = Json::object();
    body["zones"] = std::move(zones);
    return body;
}

Json zoneModifyRequest(const std::vector<CloudPendingDatabaseChange>& changes) {
    Json operations = Json::array();
    for (const auto& change : changes) {
        // Every change that is not a saveZone is sent as a delete.
        const bool save = change.kind == CloudPendingDatabaseChange::Kind::saveZone;
        operations.push_back(Json{{"operationType", save ? "create" : "delete"},
                                  {"zone", Json{{"zoneID", cloudZoneIDToWeb(change.zoneID)}}}});
    }
    return Json{{"operations", std::move(operations)}};
}

Json recordLookupRequest(const CloudRecordID& id) {
    // Asks for one record, by name, in its own zone.
    return Json{{"records", Json::array({Json{{"recordName", id.recordName}}})},
                {"zoneID", cloudZoneIDToWeb(id.zoneID)}};
}

// One operation of a records/modify request: a save of a record or a delete of an ID.
struct RecordOperation final {
    const CloudRecord* save = nullptr;
    const CloudRecordID* deletion = nullptr;

    // Exactly one of the two pointers must be set. Both point into the batch, so the batch must
    // outlive every operation taken from it.
    const CloudRecordID& recordID() const { return save ? save->recordID() : *deletion; }
};

// The requests for the changes of one zone, in the order the batch covers them. "One
// operation per record is allowed in the operations dictionary" (the reference), so a change
// of a record that the request already holds starts the next request, which goes out after
// the one before it has been answered: a save and a delete of one record keep their order.
std::vector<std::vector<RecordOperation>> recordModifyRequests(const CloudRecordZoneChangeBatch& batch,
                                                               const CloudRecordZoneID& zone) {
    // Starts with one empty request so `add` can always append to the last one; a last request
    // still empty is dropped at the end.
    std::vector<std::vector<RecordOperation>> requests(1);
    std::set<std::string> named;
    std::vector<bool> used(batch.recordsToSave.size(), false);
    auto add = [&](RecordOperation operation) {
        // Example: covered as save A, save B, delete A gives request 1 = {save A, save B}; the
        // delete of A finds A named and opens request 2, whose set of names then holds only A.
        if (!named.insert(operation.recordID().recordName).second) {
            requests.emplace_back();
            named = {operation.recordID().recordName};
        }
        requests.back().push_back(operation);
    };
    // The walk follows `covered`, not the save and delete lists, so the operations keep the order
    // of the batch; changes of other zones are skipped.
    for (const auto& change : batch.covered) {
        if (change.recordID.zoneID != zone) continue;
        if (change.kind == CloudPendingRecordZoneChange::Kind::deleteRecord) {
            // A covered delete whose ID is not in recordIDsToDelete adds nothing.
            const auto id = std::find(batch.recordIDsToDelete.begin(), batch.recordIDsToDelete.end(), change.recordID);
            if (id != batch.recordIDsToDelete.end()) add(RecordOperation{nullptr, &*id});
            continue;
        }
        // `used` makes two covered saves of one record take two different records from
        // recordsToSave; a save for which no record was provided adds nothing.
        for (size_t i = 0; i < batch.recordsToSave.size(); ++i) {
            if (used[i] || batch.recordsToSave[i].recordID() != change.recordID) continue;
            used[i] = true;
            add(RecordOperation{&batch.recordsToSave[i], nullptr});
            break;
        }
    }
    // Only the first request can be empty, when the zone has no operations; the result is then
    // empty.
    if (requests.back().empty()) requests.pop_back();
    return requests;
}

// "atomic" is always sent: the reference makes a request of a custom zone all-or-nothing
// unless it says otherwise ("The default value is true").
Json recordModifyRequest(const std::vector<RecordOperation>& operations, const CloudRecordZoneID& zone, bool atomic) {
    // A delete sends only the record's name as a forceDelete; a save whose record carries a change
    // tag goes as an update, one without as a create.
    Json list = Json::array();
    for (const RecordOperation& operation : operations) {
        if (operation.deletion) {
            list.push_back(Json{{"operationType", "forceDelete"},
                                {"record", Json{{"recordName", operation.deletion->recordName}}}});
        } else {
            list.push_back(Json{{"operationType", operation.save->changeTag() ? "update" : "create"},
                                {"record", cloudRecordToWeb(*operation.save)}});
        }
    }
    return Json{{"operations", std::move(list)}, {"zoneID", cloudZoneIDToWeb(zone)}, {"atomic", atomic}};
}

}  // namespace

// --- container and database ---------------------------------------------------------------

QCoro::Task<Json> CloudDatabase::post(std::string operation, Json body, std::shared_ptr<CloudCallGroup> group) const {
    // The call group passed on lets a cancel of the group reach this request.
    co_return co_await service_->post(scope_, std::move(operation), std::move(body), std::move(group));
}

QCoro::Task<std::optional<std::string>> CloudDatabase::callerUserRecordName(std::shared_ptr<CloudCallGroup> group,
                                                                            CloudWebService::TokenSource source) const {
    // Asked of the "public" database whatever this database's scope is. No answer comes back as no
    // user, which the callers read as no one signed in; an answer that cannot be decoded becomes a
    // malformed-answer error.
    auto asking = service_->postAsUser("public", "users/caller", Json(), std::move(group), source);
    std::optional<Json> caller = co_await asking;
    if (!caller) co_return std::nullopt;
    try {
        co_return cloudUserIdentityFromWeb(*caller).userRecordName;
    } catch (const DecodingError&) {
        throw malformedAnswer();
    }
}

CloudContainer::CloudContainer(std::shared_ptr<CloudWebAuthTokenStore> tokens, CloudWebConfiguration configuration)
    : service_(std::make_shared<CloudWebService>(std::move(configuration), std::move(tokens))) {}

std::shared_ptr<CloudContainer> CloudContainer::production(std::string identifier, const UserDefaults& defaults) {
    // The token store is keyed by the container's identifier, and the same identifier picks the
    // production settings.
    auto tokens = std::make_shared<SecretServiceWebAuthTokenStore>(identifier);
    return std::make_shared<CloudContainer>(std::move(tokens),
                                            CloudWebConfiguration::production(std::move(identifier), defaults));
}

QCoro::Task<CloudUserIdentity> CloudContainer::signIn(std::function<void(const QUrl&)> openBrowser,
                                                      std::chrono::milliseconds limit) {
    const CloudWebConfiguration& settings = service_->configuration();
    // Checked before anything listens or opens, so a container without a token fails at once.
    if (settings.apiToken.empty()) {
        throw CloudSignInError("No API token is set for the cloud container (setting \"" +
                               std::string(CloudWebConfiguration::apiTokenKey) + "\").");
    }
    // Listening before the sign-in page can send anyone to the callback.
    CloudSignInCallback callback(settings.signInCallback);
    const std::optional<QUrl> page = co_await service_->signInPage();
    // Only a page of the web (https) is opened; a loopback server of tests serves its own
    // page from its origin.
    const bool acceptable = page && page->isValid() &&
                            (page->scheme() == QLatin1String("https") ||
                             (page->scheme() == settings.origin.scheme() && page->host() == settings.origin.host()));
    if (!acceptable) throw CloudSignInError("The server named no sign-in page.");
    // The browser gets the page, then the wait for the callback runs for at most `limit`.
    openBrowser(*page);
    CloudSignInReply reply = co_await callback.receive(limit);

    // Whoever sent the token, it must act for a user before it replaces anything, and the
    // user is named to whoever signs in. The browser's page says "signed in" only once the
    // keyring has kept the token; until then it waits.
    auto refuse = [&reply](const std::string& why) {
        // The browser's page is told of the failure before the error is thrown, so it does not
        // wait on.
        reply.finish(false, "Tallio Companion was not signed in: " + why);
        return CloudSignInError(why);
    };
    CloudWebService::CheckedSignIn checked;
    try {
        // A refused token is told apart from a check that could not be made, and both end the
        // sign-in before anything is kept.
        auto checking = service_->checkSignIn(reply.token());
        checked = co_await checking;
    } catch (const CloudError& error) {
        if (error.code() == CloudErrorCode::notAuthenticated) {
            throw refuse("iCloud did not accept the web-auth token that came back.");
        }
        throw refuse(std::string("iCloud could not check the web-auth token that came back (") + error.what() + ").");
    }
    // Only a checked token is kept; keepSignIn's answer is a problem text, and none means it was
    // kept.
    auto keeping = service_->keepSignIn(checked.token, CloudWebConfiguration::promptingKeyringTimeout);
    const std::optional<std::string> problem = co_await keeping;
    if (problem) throw refuse("The keyring did not keep the sign-in: " + *problem);
    reply.finish(true, "Tallio Companion is signed in to iCloud. You can close this window.");
    co_return checked.user;
}

QCoro::Task<std::optional<std::string>> CloudContainer::signOut() {
    auto forgetting = service_->forgetSignIn(CloudWebConfiguration::promptingKeyringTimeout);
    co_return co_await forgetting;
}

QCoro::Task<CloudAccountStatus> CloudContainer::accountStatus() const {
    try {
        // No call group is given, so this check is not tied to any engine's calls and
        // cancelOperations does not reach it.
        const CloudDatabase database = privateCloudDatabase();
        auto asking = database.callerUserRecordName(nullptr, CloudWebService::TokenSource::keyring);
        const auto user = co_await asking;
        co_return user ? CloudAccountStatus::available : CloudAccountStatus::noAccount;
    } catch (const CloudError& error) {
        // Errors the caller must act on are rethrown, the rest are mapped to a status; exceptions
        // that are not a CloudError pass through untouched.
        switch (error.code()) {
            case CloudErrorCode::networkUnavailable:
            case CloudErrorCode::networkFailure:
            case CloudErrorCode::notAuthenticated:               // a session the server refused: sign in again
            case CloudErrorCode::badContainer:                   // the API token is refused: the settings say which
            case CloudErrorCode::accountTemporarilyUnavailable:  // the keyring failed: try again later
                throw;
            case CloudErrorCode::permissionFailure:
                co_return CloudAccountStatus::restricted;
            case CloudErrorCode::serviceUnavailable:
            case CloudErrorCode::requestRateLimited:
                co_return CloudAccountStatus::temporarilyUnavailable;
            default:
                co_return CloudAccountStatus::couldNotDetermine;
        }
    }
}

// --- pending changes and batches -------------------------------------------------------------

void CloudSyncEngine::State::add(const std::vector<CloudPendingDatabaseChange>& changes) {
    // Through addOnce, so a change already pending is not added twice.
    addOnce(database_, changes);
}
void CloudSyncEngine::State::remove(const std::vector<CloudPendingDatabaseChange>& changes) {
    removeAll(database_, changes);
}
void CloudSyncEngine::State::add(const std::vector<CloudPendingRecordZoneChange>& changes) {
    addOnce(records_, changes);
}
void CloudSyncEngine::State::remove(const std::vector<CloudPendingRecordZoneChange>& changes) {
    removeAll(records_, changes);
}

bool CloudSendChangesContext::contains(const CloudPendingRecordZoneChange& change) const {
    // A change already tried in this send is left out, so the delegate cannot hand it over twice;
    // with no zone list every zone is included.
    if (std::find(attempted.begin(), attempted.end(), change) != attempted.end()) return false;
    if (!zoneIDs) return true;
    return std::find(zoneIDs->begin(), zoneIDs->end(), change.recordID.zoneID) != zoneIDs->end();
}

QCoro::Task<std::optional<CloudRecordZoneChangeBatch>> CloudRecordZoneChangeBatch::make(
    std::vector<CloudPendingRecordZoneChange> pending, RecordProvider recordProvider) {
    // No pending changes gives no batch, which ends the send loop. Past maximumChanges the list is
    // cut, and the changes past it are not covered, so sendChanges leaves them pending.
    if (pending.empty()) co_return std::nullopt;
    if (pending.size() > maximumChanges) pending.resize(maximumChanges);
    CloudRecordZoneChangeBatch batch;
    for (const CloudPendingRecordZoneChange& change : pending) {
        batch.covered.push_back(change);
        // Each change is covered even when the provider gives no record; such a save is taken off
        // the pending list but sends nothing.
        if (change.kind == CloudPendingRecordZoneChange::Kind::deleteRecord) {
            batch.recordIDsToDelete.push_back(change.recordID);
        } else if (auto record = co_await recordProvider(change.recordID)) {
            batch.recordsToSave.push_back(std::move(*record));
        }
    }
    co_return batch;
}

// --- the engine ----------------------------------------------------------------------------

CloudSyncEngine::CloudSyncEngine(Configuration configuration)
    : database_(std::move(configuration.database)), delegate_(std::move(configuration.delegate)) {
    // The pending lists go through add, so duplicates in the saved state are dropped.
    if (configuration.stateSerialization) {
        const CloudSyncEngineStateSerialization& saved = *configuration.stateSerialization;
        databaseSyncToken_ = saved.databaseSyncToken;
        zoneSyncTokens_ = saved.zoneSyncTokens;
        userRecordName_ = saved.userRecordName;
        state_.add(saved.pendingDatabaseChanges);
        state_.add(saved.pendingRecordZoneChanges);
    }
}

std::shared_ptr<CloudSyncEngine> CloudSyncEngine::create(Configuration configuration) {
    // Made only as a shared_ptr, which the shared_from_this of the asynchronous methods requires.
    return std::shared_ptr<CloudSyncEngine>(new CloudSyncEngine(std::move(configuration)));
}

CloudSyncEngineStateSerialization CloudSyncEngine::stateSerialization() const {
    // A copy of the tokens, the user and both pending lists as they stand now.
    return CloudSyncEngineStateSerialization{databaseSyncToken_, zoneSyncTokens_, userRecordName_, state_.database_,
                                             state_.records_};
}

void CloudSyncEngine::checkCancelled(uint64_t epoch) const {
    // `epoch` is taken when an operation starts; any cancelOperations since raises epoch_, so the
    // next check throws a cancellation.
    if (epoch != epoch_) throw CloudError::cancelled();
}

QCoro::Task<> CloudSyncEngine::deliver(CloudSyncEngineEvent event, uint64_t epoch) {
    // The delegate is held weakly; once it is gone every operation ends as cancelled. The check
    // after handling catches a delegate that cancelled during the event.
    const auto delegate = delegate_.lock();
    if (!delegate) throw CloudError::cancelled();
    co_await delegate->handleEvent(std::move(event), shared_from_this());
    checkCancelled(epoch);
}

QCoro::Task<> CloudSyncEngine::cancelOperations() {
    // The epoch goes up first, then new work gets a fresh call group while the calls of the old
    // group are cancelled.
    ++epoch_;
    const auto calls = std::exchange(calls_, std::make_shared<CloudCallGroup>());
    calls->cancel();
    co_return;
}

QCoro::Task<> CloudSyncEngine::injectAccountChange(CloudAccountChangeType type) {
    // `self` keeps the engine alive across the awaits. The saved user is kept for a sign-in or a
    // switch and dropped for a sign-out.
    const auto self = shared_from_this();
    std::optional<std::string> user;
    if (type != CloudAccountChangeType::signOut) user = userRecordName_;
    try {
        // Runs under the current epoch, so only a cancel during the delegate's handling ends it.
        co_await accountChanged(type, std::move(user), epoch_);
    } catch (const CloudError& error) {
        // A delegate that drops this engine in answer cancels it; that ends the injection only.
        if (error.code() != CloudErrorCode::operationCancelled) throw;
    }
}

QCoro::Task<> CloudSyncEngine::accountChanged(CloudAccountChangeType type, std::optional<std::string> userRecordName,
                                              uint64_t epoch) {
    // A sign-out or a switch forgets every token and pending change; a sign-in keeps the pending
    // changes made before it.
    if (type != CloudAccountChangeType::signIn) {
        // Nothing of the old account may reach the new one.
        databaseSyncToken_.reset();
        zoneSyncTokens_.clear();
        state_.database_.clear();
        state_.records_.clear();
    }
    userRecordName_ = std::move(userRecordName);
    CloudSyncEngineEvent change = CloudAccountChangeEvent{type};
    co_await deliver(std::move(change), epoch);
}

QCoro::Task<> CloudSyncEngine::detectAccountChange(uint64_t epoch) {
    // Uses the engine's call group, so cancelOperations can stop this request.
    const auto current = co_await database_.callerUserRecordName(calls_);
    checkCancelled(epoch);
    if (current != userRecordName_) {
        // Example: saved "A" and none now gives signOut; none saved and "B" now gives signIn; "A"
        // saved and "B" now gives switchAccounts.
        const auto type = !userRecordName_ ? CloudAccountChangeType::signIn
                          : !current       ? CloudAccountChangeType::signOut
                                           : CloudAccountChangeType::switchAccounts;
        co_await accountChanged(type, current, epoch);
    }
    // Even after a sign-out is reported, a fetch or send without a user stops here.
    if (!current) throw CloudError(CloudErrorCode::notAuthenticated, "No iCloud account is signed in.");
}

QCoro::Task<> CloudSyncEngine::fetchChanges() {
    const auto self = shared_from_this();
    // Each await below checks against this epoch, so a cancel during the fetch ends it at the next
    // check.
    const uint64_t epoch = epoch_;
    co_await detectAccountChange(epoch);
    {
        CloudSyncEngineEvent notice = CloudWillFetchChangesEvent{};
        co_await deliver(std::move(notice), epoch);
    }

    // A fetch cut short at a bound still hands over what its whole pages brought and keeps
    // their tokens, so that a large database or zone goes on at the next fetch.
    std::optional<CloudError> cut;
    CloudFetchedDatabaseChangesEvent zones;
    // A local copy: the saved token only moves on at the end, or is forgotten when the server
    // refuses it.
    std::optional<std::string> token = databaseSyncToken_;
    int pages = 0;
    size_t held = 0;
    try {
        for (bool more = true; more;) {
            countPage(pages);
            Json body = Json::object();
            if (token) body["syncToken"] = *token;
            Json answer;
            try {
                answer = co_await database_.post("changes/database", std::move(body), calls_);
            } catch (const CloudError& error) {
                // On a refused saved token both the saved and the local token are forgotten and
                // the loop restarts from the start; `continue` counts another page.
                if (!refusedSavedToken(error, pages, token)) throw;
                checkCancelled(epoch);
                databaseSyncToken_.reset();
                token.reset();
                continue;
            }
            checkCancelled(epoch);
            // Every page must carry a sync token to go on from; without one the fetch fails.
            if (!answer.is_object() || !answer.contains("syncToken") || !answer["syncToken"].is_string()) {
                throw malformedAnswer();
            }
            CloudFetchedDatabaseChangesEvent page;
            for (const Json& item : itemsOf(answer, "zones")) {
                try {
                    const JsonDecoder decoder(item);
                    const CloudRecordZoneID zone = cloudZoneIDFromWeb(decoder.member("zoneID", true));
                    const bool deleted = decoder.decodeIfPresent<bool>("deleted").value_or(false) ||
                                         decoder.decodeIfPresent<bool>("purged").value_or(false);
                    // 64 for each zone plus the length of its name.
                    hold(held, 64 + zone.zoneName.size());
                    (deleted ? page.deletions : page.modifications).push_back(zone);
                } catch (const DecodingError&) {
                    throw malformedAnswer();
                }
            }
            // The short-circuit calls nextToken only when the server says more is coming.
            more = flagOf(answer, "moreComing") && nextToken(token, answer["syncToken"].get<std::string>());
            token = answer["syncToken"].get<std::string>();
            // A page is appended only after all its items were read; a bound reached mid-page
            // leaves the page out, and the token stays that of the last whole page.
            append(zones.modifications, std::move(page.modifications));
            append(zones.deletions, std::move(page.deletions));
        }
    } catch (const FetchCut& reached) {
        cut = reached.error;
    }
    // Delivered even after a cut, so the whole pages are not lost.
    if (!zones.modifications.empty() || !zones.deletions.empty()) co_await deliver(zones, epoch);
    // The tokens of deleted zones are forgotten only after the delegate has heard of the deletion.
    for (const CloudRecordZoneID& zone : zones.deletions) zoneSyncTokens_.erase(zone.zoneName);

    bool everyZoneWhole = true;
    std::vector<CloudRecordZoneID> fetched;
    for (const CloudRecordZoneID& zone : zones.modifications) {
        // A zone both changed and deleted in this listing is skipped, and a zone named twice is
        // fetched once.
        const bool deleted = std::find(zones.deletions.begin(), zones.deletions.end(), zone) != zones.deletions.end();
        if (deleted || std::find(fetched.begin(), fetched.end(), zone) != fetched.end()) continue;
        fetched.push_back(zone);
        // `held` goes in by value, so each zone starts from the database listing's total and zones
        // do not add to one another. The first zone cut short stops the fetch of the zones after
        // it.
        if (!co_await fetchZoneChanges(zone, held, epoch, cut)) {
            everyZoneWhole = false;
            break;
        }
    }
    // The database's token moves on only when every zone it named was fetched whole: a zone
    // cut short must be named again next time, and goes on from its own token then.
    if (everyZoneWhole) databaseSyncToken_ = token;
    {
        // The new state is delivered even after a cut, so the tokens of whole pages are kept.
        CloudSyncEngineEvent update = CloudStateUpdateEvent{stateSerialization()};
        co_await deliver(std::move(update), epoch);
    }
    // A cut ends the fetch only after the state is handed over; didFetchChanges is delivered only
    // when nothing was cut.
    if (cut) throw *cut;
    {
        CloudSyncEngineEvent notice = CloudDidFetchChangesEvent{};
        co_await deliver(std::move(notice), epoch);
    }
}

QCoro::Task<bool> CloudSyncEngine::fetchZoneChanges(CloudRecordZoneID zone, size_t held, uint64_t epoch,
                                                    std::optional<CloudError>& cut) {
    CloudFetchedRecordZoneChangesEvent changes;
    std::optional<std::string> token;
    // A zone without a saved token is listed from its start.
    if (auto saved = zoneSyncTokens_.find(zone.zoneName); saved != zoneSyncTokens_.end()) token = saved->second;
    int pages = 0;
    bool whole = true;
    // Forgets the zone's saved token when the first request was a refused token; `pages` and
    // `token` are read as they stand when it is called.
    auto startOver = [&](const CloudError& error) {
        if (!refusedSavedToken(error, pages, token)) return false;
        zoneSyncTokens_.erase(zone.zoneName);
        token.reset();
        return true;
    };
    try {
        for (bool more = true; more;) {
            countPage(pages);
            Json answer;
            try {
                // A request that fails outright may still be a refused token; otherwise it ends
                // the fetch.
                answer = co_await database_.post("changes/zone", zoneChangesRequest(zone, token), calls_);
            } catch (const CloudError& error) {
                if (!startOver(error)) throw;
                checkCancelled(epoch);
                continue;
            }
            checkCancelled(epoch);
            const Json& items = itemsOf(answer, "zones");
            // The answer must carry an object for this zone as its first item.
            if (items.empty() || !items[0].is_object()) throw malformedAnswer();
            const Json& result = items[0];
            if (auto error = itemError(result)) {
                // The zone went away after the database named it: its deletion comes with the
                // next database changes.
                if (error->code() == CloudErrorCode::zoneNotFound) co_return true;
                // The zone's own item can refuse the token as well as the whole request.
                if (startOver(*error)) continue;
                throw *error;
            }
            CloudFetchedRecordZoneChangesEvent page;
            for (const Json& item : itemsOf(result, "records")) {
                try {
                    const JsonDecoder decoder(item);
                    decoder.requireObject();
                    if (decoder.decodeIfPresent<bool>("deleted").value_or(false)) {
                        // A deletion without a record type gets an empty one.
                        CloudRecordDeletion deletion{CloudRecordID{decoder.decode<std::string>("recordName"), zone},
                                                     decoder.decodeIfPresent<std::string>("recordType").value_or("")};
                        hold(held, 64 + deletion.recordID.recordName.size() + deletion.recordType.size());
                        page.deletions.push_back(std::move(deletion));
                    } else {
                        CloudRecord record = cloudRecordFromWeb(decoder, zone);
                        hold(held, heldSize(record));
                        page.modifications.push_back(std::move(record));
                    }
                } catch (const DecodingError&) {
                    // A record this program cannot read is left out; the rest of the zone goes on.
                }
                // Only changes that were read count; a change left out does not. With a bound of
                // N, the change that makes the count N + 1 cuts the fetch.
                const size_t count = changes.modifications.size() + changes.deletions.size() +
                                     page.modifications.size() + page.deletions.size();
                if (count > FetchBounds::recordsPerZone) {
                    throw unendingChanges("of a zone went past " + std::to_string(FetchBounds::recordsPerZone) +
                                          " records");
                }
            }
            // Checked after the items: a page without a token fails even when its items were read.
            if (!result.contains("syncToken") || !result["syncToken"].is_string()) throw malformedAnswer();
            more = flagOf(result, "moreComing") && nextToken(token, result["syncToken"].get<std::string>());
            token = result["syncToken"].get<std::string>();
            append(changes.modifications, std::move(page.modifications));
            append(changes.deletions, std::move(page.deletions));
        }
    } catch (const FetchCut& reached) {
        cut = reached.error;
        whole = false;
    }
    // Delivers the whole pages gathered, even after a cut.
    if (!changes.modifications.empty() || !changes.deletions.empty()) co_await deliver(std::move(changes), epoch);
    // Saved even after a cut, as the token of the last whole page; when a refused token was
    // forgotten and no page came back, the zone stays without one.
    if (token) zoneSyncTokens_[zone.zoneName] = *token;
    co_return whole;
}

QCoro::Task<> CloudSyncEngine::sendChanges() {
    const auto self = shared_from_this();
    const uint64_t epoch = epoch_;
    co_await detectAccountChange(epoch);
    {
        CloudSyncEngineEvent notice = CloudWillSendChangesEvent{};
        co_await deliver(std::move(notice), epoch);
    }
    // Zone changes go first, so a zone is created before records are saved to it.
    co_await sendDatabaseChanges(epoch);

    CloudSendChangesContext context;
    // Runs until the delegate gives no batch or one that covers nothing.
    for (;;) {
        const auto delegate = delegate_.lock();
        if (!delegate) throw CloudError::cancelled();
        auto batch = co_await delegate->nextRecordZoneChangeBatch(context, self);
        checkCancelled(epoch);
        if (!batch || batch->covered.empty()) break;
        // Taken off the pending list before sending, and put back if the send fails.
        state_.remove(batch->covered);
        context.attempted.insert(context.attempted.end(), batch->covered.begin(), batch->covered.end());
        // A batch with nothing to send still takes its changes off the pending list.
        if (batch->recordsToSave.empty() && batch->recordIDsToDelete.empty()) continue;
        CloudSentRecordZoneChangesEvent sent;
        try {
            sent = co_await modifyRecords(*batch, epoch);
        } catch (const CloudError&) {
            // Put back only when nothing cancelled the send; a cancel or a change of account must
            // not bring old changes back.
            if (epoch == epoch_) state_.add(batch->covered);
            throw;
        }
        co_await deliver(std::move(sent), epoch);
    }
    {
        CloudSyncEngineEvent update = CloudStateUpdateEvent{stateSerialization()};
        co_await deliver(std::move(update), epoch);
    }
    {
        CloudSyncEngineEvent notice = CloudDidSendChangesEvent{};
        co_await deliver(std::move(notice), epoch);
    }
}

QCoro::Task<> CloudSyncEngine::sendDatabaseChanges(uint64_t epoch) {
    // A copy, since the state changes below while the list is still needed.
    const std::vector<CloudPendingDatabaseChange> changes = state_.database_;
    if (changes.empty()) co_return;
    state_.remove(changes);
    Json answer;
    try {
        answer = co_await database_.post("zones/modify", zoneModifyRequest(changes), calls_);
    } catch (const CloudError&) {
        // Same rule as for records: put back only under the same epoch.
        if (epoch == epoch_) state_.add(changes);
        throw;
    }
    checkCancelled(epoch);
    const Json& items = itemsOf(answer, "zones");
    CloudSentDatabaseChangesEvent sent;
    // Answers are matched to changes by position; a change past the end of the answer counts as
    // failed.
    for (size_t i = 0; i < changes.size(); ++i) {
        const bool save = changes[i].kind == CloudPendingDatabaseChange::Kind::saveZone;
        std::optional<CloudError> error =
            i < items.size()
                ? itemError(items[i])
                : std::optional<CloudError>(CloudError(CloudErrorCode::internalError, "No answer for the zone."));
        if (!error) {
            (save ? sent.savedZones : sent.deletedZoneIDs).push_back(changes[i].zoneID);
        } else if (save) {
            sent.failedZoneSaves.push_back(CloudFailedZoneSave{changes[i].zoneID, *error});
        } else {
            // A second failure for the same zone replaces the first.
            sent.failedZoneDeletes.insert_or_assign(changes[i].zoneID, *error);
        }
    }
    co_await deliver(std::move(sent), epoch);
}

// Any failure, of the request or of decoding, gives no record; it is only used to attach the
// server's copy to a conflict.
QCoro::Task<std::optional<CloudRecord>> CloudSyncEngine::lookUpRecord(CloudRecordID id) {
    try {
        const Json answer = co_await database_.post("records/lookup", recordLookupRequest(id), calls_);
        const Json& items = itemsOf(answer, "records");
        if (items.empty() || itemError(items[0])) co_return std::nullopt;
        co_return cloudRecordFromWeb(JsonDecoder(items[0]), id.zoneID);
    } catch (const CloudError&) {
        co_return std::nullopt;
    } catch (const DecodingError&) {
        co_return std::nullopt;
    }
}

QCoro::Task<CloudSentRecordZoneChangesEvent> CloudSyncEngine::modifyRecords(const CloudRecordZoneChangeBatch& batch,
                                                                            uint64_t epoch) {
    // The requests of each zone in turn, the changes in the order the batch lists them.
    std::vector<CloudRecordZoneID> zones;
    // Zones in the order they first appear, saves before deletes.
    auto noteZone = [&zones](const CloudRecordZoneID& zone) {
        if (std::find(zones.begin(), zones.end(), zone) == zones.end()) zones.push_back(zone);
    };
    for (const auto& record : batch.recordsToSave) noteZone(record.recordID().zoneID);
    for (const auto& id : batch.recordIDsToDelete) noteZone(id.zoneID);

    CloudSentRecordZoneChangesEvent sent;
    for (const CloudRecordZoneID& zone : zones) {
        const std::vector<std::vector<RecordOperation>> requests = recordModifyRequests(batch, zone);
        for (const std::vector<RecordOperation>& operations : requests) {
            // Each request is awaited before the next goes out, so the order across requests
            // holds. A request that fails throws out of this method and the results of earlier
            // requests go with it.
            Json request = recordModifyRequest(operations, zone, batch.atomicByZone);
            const Json answer = co_await database_.post("records/modify", std::move(request), calls_);
            checkCancelled(epoch);
            const Json& items = itemsOf(answer, "records");
            for (size_t index = 0; index < operations.size(); ++index) {
                // Answers are matched to operations by position; one missing counts as a failure.
                std::optional<CloudError> error =
                    index < items.size() ? itemError(items[index])
                                         : std::optional<CloudError>(
                                               CloudError(CloudErrorCode::internalError, "No answer for the record."));
                if (const CloudRecordID* id = operations[index].deletion) {
                    if (error) {
                        sent.failedRecordDeletes.insert_or_assign(*id, *error);
                    } else {
                        sent.deletedRecordIDs.push_back(*id);
                    }
                    continue;
                }
                const CloudRecord& record = *operations[index].save;
                if (error) {
                    // On a conflict the server's copy is looked up and attached to the error; a
                    // failed lookup attaches none.
                    if (error->code() == CloudErrorCode::serverRecordChanged) {
                        const CloudRecordID id = record.recordID();
                        auto lookup = lookUpRecord(id);
                        std::optional<CloudRecord> copy = co_await lookup;
                        checkCancelled(epoch);
                        error->setServerRecord(std::move(copy));
                    }
                    sent.failedRecordSaves.push_back(CloudFailedRecordSave{record, *error});
                    continue;
                }
                // Starts as the record that was sent, so a confirmation that cannot be decoded
                // keeps it.
                CloudRecord saved = record;
                try {
                    saved = cloudRecordFromWeb(JsonDecoder(items[index]), zone);
                } catch (const DecodingError&) {
                    // The server confirmed without the record's dictionary; keep what was sent.
                }
                sent.savedRecords.push_back(std::move(saved));
            }
        }
    }
    co_return sent;
}

}  // namespace tallio
