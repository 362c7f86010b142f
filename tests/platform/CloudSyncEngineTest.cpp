#include "platform/CloudSyncEngine.h"
#include "platform/UserDefaults.h"

#include <QCoroTask>

#include "CloudTestServer.h"
#include "support/TestSupport.h"
#include <gtest/gtest.h>

using namespace tallio;
using namespace tallio::test;

namespace {

const CloudRecordZoneID kZone{"TallioSync"};

CloudRecordID recordID(const std::string& name) { return CloudRecordID{name, kZone}; }

CloudPendingRecordZoneChange save(const std::string& name) {
    return CloudPendingRecordZoneChange::saveRecord(recordID(name));
}
CloudPendingRecordZoneChange remove(const std::string& name) {
    return CloudPendingRecordZoneChange::deleteRecord(recordID(name));
}

// Runs a fetch that the test leaves running; `result` becomes 0, or the code it failed with.
QCoro::Task<> fetchInto(std::shared_ptr<CloudSyncEngine> engine, std::optional<int64_t>& result) {
    try {
        co_await engine->fetchChanges();
        result = 0;
    } catch (const CloudError& error) {
        result = error.code();
    }
}

std::string eventName(const CloudSyncEngineEvent& event) {
    static const char* names[] = {"stateUpdate",
                                  "accountChange",
                                  "fetchedDatabaseChanges",
                                  "fetchedRecordZoneChanges",
                                  "sentDatabaseChanges",
                                  "sentRecordZoneChanges",
                                  "willFetch",
                                  "didFetch",
                                  "willSend",
                                  "didSend"};
    return names[event.index()];
}

// Records every event, answers batch requests from the engine's pending list with the
// records it knows, and can run a step of its own on each event.
class RecordingDelegate final : public CloudSyncEngineDelegate {
public:
    std::vector<CloudSyncEngineEvent> events;
    std::vector<std::string> names;
    std::map<CloudRecordID, CloudRecord> records;
    std::function<void(const CloudSyncEngineEvent&, CloudSyncEngine&)> onEvent;
    int batchRequests = 0;

    QCoro::Task<> handleEvent(CloudSyncEngineEvent event, std::shared_ptr<CloudSyncEngine> engine) override {
        names.push_back(eventName(event));
        if (onEvent) onEvent(event, *engine);
        events.push_back(std::move(event));
        co_return;
    }

    QCoro::Task<std::optional<CloudRecordZoneChangeBatch>> nextRecordZoneChangeBatch(
        CloudSendChangesContext context, std::shared_ptr<CloudSyncEngine> engine) override {
        ++batchRequests;
        std::vector<CloudPendingRecordZoneChange> pending;
        for (const auto& change : engine->state().pendingRecordZoneChanges()) {
            if (context.contains(change)) pending.push_back(change);
        }
        co_return co_await CloudRecordZoneChangeBatch::make(pending, [this](CloudRecordID id) { return provide(id); });
    }

    QCoro::Task<std::optional<CloudRecord>> provide(CloudRecordID id) {
        const auto found = records.find(id);
        if (found == records.end()) co_return std::nullopt;
        // A copy made apart: the compiler in use moves from the operand of a co_return.
        CloudRecord record = found->second;
        co_return record;
    }

    void setRecord(const std::string& name, const std::string& payload, std::optional<std::string> tag = {}) {
        CloudRecord record("DailyUsage", recordID(name));
        record.setField("payload", CloudRecord::Bytes{payload});
        record.setField("updatedAt", Date{1000});
        record.setChangeTag(std::move(tag));
        records.insert_or_assign(recordID(name), record);
    }

    template <typename Event>
    std::vector<Event> all() const {
        std::vector<Event> found;
        for (const auto& event : events) {
            if (const auto* typed = std::get_if<Event>(&event)) found.push_back(*typed);
        }
        return found;
    }
};

class CloudSyncEngineTest : public ::testing::Test {
protected:
    CloudTestServer server;
    std::shared_ptr<InMemoryWebAuthTokenStore> tokens = std::make_shared<InMemoryWebAuthTokenStore>();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();

    std::shared_ptr<CloudContainer> container(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return std::make_shared<CloudContainer>(tokens, server.configuration(timeout));
    }
    std::shared_ptr<CloudSyncEngine> engine(std::optional<CloudSyncEngineStateSerialization> state = std::nullopt) {
        holder = container();
        return CloudSyncEngine::create({holder->privateCloudDatabase(), std::move(state), delegate, false});
    }
    void signIn(const std::string& user = "_alice") { tokens->save(server.signIn(user)); }
    std::shared_ptr<CloudContainer> holder;
};

TEST_F(CloudSyncEngineTest, PendingListsKeepOrderAndHoldEachChangeOnce) {
    auto sync = engine();
    sync->state().add({save("a"), remove("a"), save("b"), save("a")});
    sync->state().add({remove("a"), save("c")});
    EXPECT_EQ(sync->state().pendingRecordZoneChanges(), (std::vector{save("a"), remove("a"), save("b"), save("c")}));
    sync->state().remove({remove("a"), save("z")});
    EXPECT_EQ(sync->state().pendingRecordZoneChanges(), (std::vector{save("a"), save("b"), save("c")}));
    sync->state().add({CloudPendingDatabaseChange::saveZone(kZone), CloudPendingDatabaseChange::saveZone(kZone)});
    EXPECT_EQ(sync->state().pendingDatabaseChanges().size(), 1u);
}

TEST_F(CloudSyncEngineTest, FirstSendSignsInCreatesTheZoneAndSavesInListOrder) {
    signIn();
    auto sync = engine();
    sync->state().add({CloudPendingDatabaseChange::saveZone(kZone)});
    delegate->setRecord("daily.a", "one");
    delegate->setRecord("daily.b", "two");
    delegate->setRecord("daily.c", "three");
    // A save and a delete of one record both go, in list order and in requests of their own
    // (the server refuses a request naming a record twice): "b" ends deleted, while the delete
    // of "c" finds nothing and its save then creates it.
    sync->state().add(
        {save("daily.a"), save("daily.b"), remove("daily.b"), save("daily.none"), remove("daily.c"), save("daily.c")});
    awaitTask(sync->sendChanges());

    EXPECT_EQ(delegate->names, (std::vector<std::string>{"accountChange", "willSend", "sentDatabaseChanges",
                                                         "sentRecordZoneChanges", "stateUpdate", "didSend"}));
    EXPECT_EQ(std::get<CloudAccountChangeEvent>(delegate->events[0]).changeType, CloudAccountChangeType::signIn);
    const auto sent = delegate->all<CloudSentRecordZoneChangesEvent>().at(0);
    ASSERT_EQ(sent.savedRecords.size(), 3u);
    EXPECT_TRUE(sent.savedRecords[0].changeTag().has_value());
    EXPECT_EQ(sent.deletedRecordIDs, std::vector{recordID("daily.b")});
    EXPECT_EQ(sent.failedRecordDeletes.at(recordID("daily.c")).code(), CloudErrorCode::unknownItem);
    EXPECT_EQ(server.recordNames("_alice", "TallioSync"), (std::vector<std::string>{"daily.a", "daily.c"}));
    EXPECT_EQ(cloudPayloadOf(*server.record("_alice", "TallioSync", "daily.a")), "one");
    // The save without a record was dropped; nothing stays pending.
    EXPECT_TRUE(sync->state().pendingRecordZoneChanges().empty());
    EXPECT_EQ(sync->stateSerialization().userRecordName, "_alice");
}

TEST_F(CloudSyncEngineTest, FailedChangesLeaveThePendingListAndAreTriedOncePerSend) {
    signIn();
    server.createZone("_alice", "TallioSync");
    auto sync = engine();
    delegate->setRecord("daily.a", "one");
    server.failRecordSave("daily.a", "THROTTLED");
    // The delegate queues every failed save again at once, as a retrying delegate would.
    delegate->onEvent = [](const CloudSyncEngineEvent& event, CloudSyncEngine& engine) {
        if (const auto* sent = std::get_if<CloudSentRecordZoneChangesEvent>(&event)) {
            for (const auto& failed : sent->failedRecordSaves) {
                engine.state().add({CloudPendingRecordZoneChange::saveRecord(failed.record.recordID())});
            }
        }
    };
    sync->state().add({save("daily.a")});
    awaitTask(sync->sendChanges());
    const auto sent = delegate->all<CloudSentRecordZoneChangesEvent>();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].failedRecordSaves.size(), 1u);
    EXPECT_EQ(sent[0].failedRecordSaves[0].error.code(), CloudErrorCode::requestRateLimited);
    // Queued again by the delegate, not retried within the send.
    EXPECT_EQ(sync->state().pendingRecordZoneChanges(), std::vector{save("daily.a")});

    // Without the delegate's help a failure simply leaves the list.
    delegate->onEvent = nullptr;
    awaitTask(sync->sendChanges());
    EXPECT_TRUE(sync->state().pendingRecordZoneChanges().empty());
}

TEST_F(CloudSyncEngineTest, SaveAndDeleteFailuresMapOntoTheirCodes) {
    signIn();
    server.createZone("_alice", "TallioSync");
    server.putRecord("_alice", "TallioSync", "DailyUsage", "daily.phone", Json{{"payload", cloudBytesField("phone")}});
    server.putRecord("_alice", "TallioSync", "DailyUsage", "daily.gone", Json{{"payload", cloudBytesField("x")}});
    server.putRecord("_alice", "TallioSync", "DailyUsage", "daily.hidden", Json{{"payload", cloudBytesField("y")}});
    server.deleteRecord("_alice", "TallioSync", "daily.gone");
    server.conflictWithoutCopy("daily.hidden");
    auto sync = engine();
    delegate->setRecord("daily.phone", "mac");                 // no tag, the record exists: conflict
    delegate->setRecord("daily.stale", "mac", "tag-unknown");  // a tag, no record: not found
    delegate->setRecord("daily.hidden", "mac");                // conflict without a copy
    delegate->setRecord("other.zone", "mac");
    delegate->records.insert_or_assign(
        CloudRecordID{"other.zone", CloudRecordZoneID{"Elsewhere"}},
        CloudRecord("DailyUsage", CloudRecordID{"other.zone", CloudRecordZoneID{"Elsewhere"}}));
    sync->state().add(
        {save("daily.phone"), save("daily.stale"), save("daily.hidden"),
         CloudPendingRecordZoneChange::saveRecord(CloudRecordID{"other.zone", CloudRecordZoneID{"Elsewhere"}}),
         remove("daily.gone"),
         CloudPendingRecordZoneChange::deleteRecord(CloudRecordID{"x", CloudRecordZoneID{"Elsewhere"}})});
    awaitTask(sync->sendChanges());

    std::map<std::string, int64_t> saveCodes;
    std::optional<CloudRecord> serverCopy;
    std::map<std::string, int64_t> deleteCodes;
    for (const auto& sent : delegate->all<CloudSentRecordZoneChangesEvent>()) {
        for (const auto& failed : sent.failedRecordSaves) {
            saveCodes[failed.record.recordID().recordName] = failed.error.code();
            if (failed.record.recordID().recordName == "daily.phone") serverCopy = failed.error.serverRecord();
            if (failed.record.recordID().recordName == "daily.hidden") {
                EXPECT_FALSE(failed.error.serverRecord());
            }
        }
        for (const auto& [id, error] : sent.failedRecordDeletes) deleteCodes[id.recordName] = error.code();
    }
    EXPECT_EQ(saveCodes, (std::map<std::string, int64_t>{
                             {"daily.phone", 14}, {"daily.stale", 11}, {"daily.hidden", 14}, {"other.zone", 26}}));
    EXPECT_EQ(deleteCodes, (std::map<std::string, int64_t>{{"daily.gone", 11}, {"x", 26}}));
    ASSERT_TRUE(serverCopy);
    EXPECT_EQ(serverCopy->bytesField("payload"), "phone");
    EXPECT_TRUE(serverCopy->changeTag().has_value());
}

TEST_F(CloudSyncEngineTest, ABatchFailsTogetherOnlyWhenItAsksTo) {
    signIn();
    server.createZone("_alice", "TallioSync");
    server.failRecordSave("daily.b", "QUOTA_EXCEEDED");
    auto sync = engine();
    delegate->setRecord("daily.a", "one");
    delegate->setRecord("daily.b", "two");
    // A request of a custom zone is all-or-nothing unless it says otherwise: a plain batch
    // says so, and the record that fails fails alone.
    sync->state().add({save("daily.a"), save("daily.b")});
    awaitTask(sync->sendChanges());
    const auto plain = delegate->all<CloudSentRecordZoneChangesEvent>().at(0);
    ASSERT_EQ(plain.failedRecordSaves.size(), 1u);
    EXPECT_EQ(plain.failedRecordSaves[0].error.code(), CloudErrorCode::quotaExceeded);
    EXPECT_EQ(server.recordNames("_alice", "TallioSync"), std::vector<std::string>{"daily.a"});
    delegate->events.clear();
    server.deleteRecord("_alice", "TallioSync", "daily.a");
    delegate->setRecord("daily.a", "one");
    // A delegate that wants all-or-nothing marks its batch atomic.
    struct AtomicDelegate final : CloudSyncEngineDelegate {
        RecordingDelegate& inner;
        explicit AtomicDelegate(RecordingDelegate& recording) : inner(recording) {}
        QCoro::Task<> handleEvent(CloudSyncEngineEvent event, std::shared_ptr<CloudSyncEngine> engine) override {
            co_await inner.handleEvent(std::move(event), std::move(engine));
        }
        QCoro::Task<std::optional<CloudRecordZoneChangeBatch>> nextRecordZoneChangeBatch(
            CloudSendChangesContext context, std::shared_ptr<CloudSyncEngine> engine) override {
            auto batch = co_await inner.nextRecordZoneChangeBatch(std::move(context), std::move(engine));
            if (batch) batch->atomicByZone = true;
            co_return batch;
        }
    };
    auto atomic = std::make_shared<AtomicDelegate>(*delegate);
    auto atomicEngine = CloudSyncEngine::create({holder->privateCloudDatabase(), std::nullopt, atomic, false});
    atomicEngine->state().add({save("daily.a"), save("daily.b")});
    awaitTask(atomicEngine->sendChanges());
    const auto sent = delegate->all<CloudSentRecordZoneChangesEvent>().at(0);
    ASSERT_EQ(sent.failedRecordSaves.size(), 2u);
    EXPECT_EQ(sent.failedRecordSaves[0].error.code(), CloudErrorCode::batchRequestFailed);
    EXPECT_EQ(sent.failedRecordSaves[1].error.code(), CloudErrorCode::quotaExceeded);
    EXPECT_TRUE(server.recordNames("_alice", "TallioSync").empty());
}

TEST_F(CloudSyncEngineTest, ZonesAreCreatedAndDeletedAndFailedZoneSavesReported) {
    signIn();
    auto sync = engine();
    server.failZoneSaves("QUOTA_EXCEEDED");
    sync->state().add({CloudPendingDatabaseChange::saveZone(kZone)});
    awaitTask(sync->sendChanges());
    auto sent = delegate->all<CloudSentDatabaseChangesEvent>();
    ASSERT_EQ(sent.at(0).failedZoneSaves.size(), 1u);
    EXPECT_EQ(sent[0].failedZoneSaves[0].error.code(), CloudErrorCode::quotaExceeded);
    EXPECT_TRUE(sync->state().pendingDatabaseChanges().empty());

    server.failZoneSaves("");
    sync->state().add({CloudPendingDatabaseChange::saveZone(kZone)});
    awaitTask(sync->sendChanges());
    EXPECT_EQ(delegate->all<CloudSentDatabaseChangesEvent>().at(1).savedZones, std::vector{kZone});
    EXPECT_TRUE(server.hasZone("_alice", "TallioSync"));

    sync->state().add({CloudPendingDatabaseChange::deleteZone(kZone),
                       CloudPendingDatabaseChange::deleteZone(CloudRecordZoneID{"Missing"})});
    awaitTask(sync->sendChanges());
    const auto deleted = delegate->all<CloudSentDatabaseChangesEvent>().at(2);
    EXPECT_EQ(deleted.deletedZoneIDs, std::vector{kZone});
    EXPECT_EQ(deleted.failedZoneDeletes.at(CloudRecordZoneID{"Missing"}).code(), CloudErrorCode::zoneNotFound);
    EXPECT_FALSE(server.hasZone("_alice", "TallioSync"));
}

TEST_F(CloudSyncEngineTest, FetchDeliversChangesInOrderAndOnlyNewOnesNextTime) {
    signIn();
    server.putRecord("_alice", "TallioSync", "DailyUsage", "daily.a",
                     Json{{"payload", cloudBytesField("a")}, {"updatedAt", cloudTimestampField(1.7e9)}});
    server.putRecord("_alice", "TallioSync", "ProviderQuota", "quota.x", Json{{"payload", cloudBytesField("x")}});
    // A record this program cannot read (bytes that are not base64) is left out.
    server.putRecord("_alice", "TallioSync", "DailyUsage", "daily.bad",
                     Json{{"payload", Json{{"value", "%%%"}, {"type", "BYTES"}}}});
    auto sync = engine();
    awaitTask(sync->fetchChanges());
    EXPECT_EQ(delegate->names, (std::vector<std::string>{"accountChange", "willFetch", "fetchedDatabaseChanges",
                                                         "fetchedRecordZoneChanges", "stateUpdate", "didFetch"}));
    const auto fetched = delegate->all<CloudFetchedRecordZoneChangesEvent>().at(0);
    ASSERT_EQ(fetched.modifications.size(), 2u);
    EXPECT_EQ(fetched.modifications[0].recordID(), recordID("daily.a"));
    EXPECT_EQ(fetched.modifications[0].bytesField("payload"), "a");
    EXPECT_EQ(fetched.modifications[0].dateField("updatedAt"), Date::fromUnixSeconds(1.7e9));
    EXPECT_EQ(delegate->all<CloudFetchedDatabaseChangesEvent>().at(0).modifications, std::vector{kZone});

    // Next time only what changed since: a deleted record, then the deleted zone.
    delegate->events.clear();
    delegate->names.clear();
    server.deleteRecord("_alice", "TallioSync", "quota.x");
    awaitTask(sync->fetchChanges());
    const auto deletions = delegate->all<CloudFetchedRecordZoneChangesEvent>().at(0);
    EXPECT_TRUE(deletions.modifications.empty());
    ASSERT_EQ(deletions.deletions.size(), 1u);
    EXPECT_EQ(deletions.deletions[0].recordID, recordID("quota.x"));
    EXPECT_EQ(deletions.deletions[0].recordType, "ProviderQuota");

    delegate->events.clear();
    delegate->names.clear();
    awaitTask(sync->fetchChanges());
    EXPECT_EQ(delegate->names, (std::vector<std::string>{"willFetch", "stateUpdate", "didFetch"}));

    server.deleteZone("_alice", "TallioSync");
    awaitTask(sync->fetchChanges());
    EXPECT_EQ(delegate->all<CloudFetchedDatabaseChangesEvent>().at(0).deletions, std::vector{kZone});
}

TEST_F(CloudSyncEngineTest, FetchPagesUntilNothingIsLeft) {
    signIn();
    server.setPageSize(2);
    for (const char* zone : {"TallioSync", "Second", "Third"}) server.createZone("_alice", zone);
    for (int record = 0; record < 5; ++record) {
        server.putRecord("_alice", "TallioSync", "DailyUsage", "daily." + std::to_string(record),
                         Json{{"payload", cloudBytesField(std::to_string(record))}});
    }
    auto sync = engine();
    awaitTask(sync->fetchChanges());
    std::vector<std::string> names;
    for (const auto& fetched : delegate->all<CloudFetchedRecordZoneChangesEvent>()) {
        for (const auto& record : fetched.modifications) names.push_back(record.recordID().recordName);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"daily.0", "daily.1", "daily.2", "daily.3", "daily.4"}));
    EXPECT_EQ(delegate->all<CloudFetchedDatabaseChangesEvent>().at(0).modifications.size(), 3u);
    const auto operations = server.operations();
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "changes/database"), 2);
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "changes/zone"), 3 + 1 + 1);
}

TEST_F(CloudSyncEngineTest, AFetchThatNeverEndsEndsWithAFailure) {
    // A server gone wrong keeps saying "more" with a new token every time. One fetch is
    // bounded in pages per listing, records per zone and bytes held, and ends with a failure
    // the service reports ("retry") before the server would ever stop; it keeps what it took.
    struct Case {
        const char* name;
        const char* operation;
        int perPage;
        size_t payloadBytes;
        const char* says;
    };
    using Bounds = CloudSyncEngine::FetchBounds;
    static_assert(Bounds::pages < CloudTestServer::endlessPageLimit);
    for (const Case& c : {Case{"database changes, page after page", "changes/database", 5, 0, "pages"},
                          Case{"zone changes, page after page", "changes/zone", 5, 0, "pages"},
                          Case{"zone changes, record after record", "changes/zone", 600, 0, "records"},
                          Case{"zone changes, megabyte after megabyte", "changes/zone", 4, 256 * 1024, "MiB"}}) {
        signIn();
        server.createZone("_alice", "TallioSync");
        auto sync = engine();
        delegate->events.clear();
        server.pageWithoutEnd(c.operation, c.perPage, c.payloadBytes);
        std::string failure;
        try {
            awaitTask(sync->fetchChanges());
        } catch (const CloudError& error) {
            EXPECT_EQ(error.code(), CloudErrorCode::serverRejectedRequest) << c.name;
            failure = error.what();
        }
        EXPECT_NE(failure.find(c.says), std::string::npos) << c.name << ": " << failure;
        EXPECT_LE(server.pagesWithoutEnd(c.operation), Bounds::pages) << c.name;
        // What the whole pages before the bound brought was handed over, and their token kept
        // and saved, so the next fetch goes on after them. The database's token moves on only
        // when every zone it named was fetched whole.
        const CloudSyncEngineStateSerialization state = sync->stateSerialization();
        const auto updates = delegate->all<CloudStateUpdateEvent>();
        ASSERT_FALSE(updates.empty()) << c.name;
        EXPECT_EQ(updates.back().stateSerialization, state) << c.name;
        size_t records = 0;
        for (const auto& fetched : delegate->all<CloudFetchedRecordZoneChangesEvent>()) {
            records += fetched.modifications.size();
        }
        if (std::string(c.operation) == "changes/database") {
            EXPECT_EQ(state.databaseSyncToken, "endless-" + std::to_string(Bounds::pages)) << c.name;
            EXPECT_EQ(delegate->all<CloudFetchedDatabaseChangesEvent>().at(0).modifications.size(),
                      size_t(Bounds::pages * c.perPage))
                << c.name;
        } else {
            EXPECT_FALSE(state.databaseSyncToken) << c.name;
            ASSERT_TRUE(state.zoneSyncTokens.count("TallioSync")) << c.name;
            const std::string kept = state.zoneSyncTokens.at("TallioSync");
            EXPECT_GT(records, 0u) << c.name;
            EXPECT_EQ(kept, "endless-" + std::to_string(records / size_t(c.perPage))) << c.name;
            EXPECT_EQ(records % size_t(c.perPage), 0u) << c.name << ": a page was handed over in part";
        }
        server.pageWithoutEnd(c.operation, 0);
        server.deleteZone("_alice", "TallioSync");
    }
}

TEST_F(CloudSyncEngineTest, AFetchCutShortAtABoundGoesOnAtTheNextFetch) {
    // A zone of more pages than one fetch takes: each fetch hands over what it took and keeps
    // its token, so the next one goes on from there instead of failing the same way forever.
    using Bounds = CloudSyncEngine::FetchBounds;
    signIn();
    server.setPageSize(2);
    const int total = 2 * Bounds::pages + 50;
    for (int record = 0; record < total; ++record) {
        server.putRecord("_alice", "TallioSync", "DailyUsage", "daily." + std::to_string(record),
                         Json{{"payload", cloudBytesField(std::to_string(record))}});
    }
    auto sync = engine();
    EXPECT_EQ(thrownCloudCode([&] { awaitTask(sync->fetchChanges()); }), CloudErrorCode::serverRejectedRequest);
    auto names = [this] {
        std::vector<std::string> fetched;
        for (const auto& event : delegate->all<CloudFetchedRecordZoneChangesEvent>()) {
            for (const auto& record : event.modifications) fetched.push_back(record.recordID().recordName);
        }
        return fetched;
    };
    EXPECT_EQ(names().size(), size_t(2 * Bounds::pages));
    // A new engine from the saved state goes on where the cut fetch stopped.
    auto next = engine(delegate->all<CloudStateUpdateEvent>().back().stateSerialization);
    awaitTask(next->fetchChanges());
    std::vector<std::string> fetched = names();
    EXPECT_EQ(fetched.size(), size_t(total));
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(std::unique(fetched.begin(), fetched.end()), fetched.end()) << "a record was handed over twice";
    EXPECT_TRUE(next->stateSerialization().databaseSyncToken);
}

TEST_F(CloudSyncEngineTest, ASavedSyncTokenTheServerRefusesIsDroppedAndItsListingFetchedOnceFromTheStart) {
    // The reference has no error code of its own for a sync token the server no longer
    // accepts: it comes back as BAD_REQUEST, for the zone's request or the whole answer. The
    // fetch forgets that token and lists the zone (or the database) once more from its start,
    // instead of sending the same token, and failing the same way, on every fetch to come.
    struct Case {
        const char* name;
        const char* operation;
        bool wholeRequest;
        bool startRefusedToo;  // the server refuses the listing from the start as well
        std::vector<std::string> fetched;
    };
    const std::vector<Case> cases = {
        {"in the zone's result", "changes/zone", false, false, {"daily.a", "daily.b"}},
        {"as the zone's whole answer", "changes/zone", true, false, {"daily.a", "daily.b"}},
        // The database from its start names the zone again, which goes on from its own token.
        {"as the database's answer", "changes/database", true, false, {"daily.b"}},
        {"and the zone's start too", "changes/zone", false, true, {}},
    };
    int account = 0;
    for (const Case& c : cases) {
        // A database of its own for each case.
        const std::string user = "_user" + std::to_string(++account);
        signIn(user);
        server.putRecord(user, "TallioSync", "DailyUsage", "daily.a", Json{{"payload", cloudBytesField("a")}});
        auto sync = engine();
        awaitTask(sync->fetchChanges());
        server.putRecord(user, "TallioSync", "DailyUsage", "daily.b", Json{{"payload", cloudBytesField("b")}});
        const CloudSyncEngineStateSerialization saved = sync->stateSerialization();
        const bool zone = std::string(c.operation) == "changes/zone";
        const std::string refused = zone ? saved.zoneSyncTokens.at("TallioSync") : saved.databaseSyncToken.value();
        server.refuseSyncToken(c.operation, refused, c.wholeRequest);
        if (c.startRefusedToo) server.refuseSyncToken(c.operation, "", c.wholeRequest);
        delegate->events.clear();
        const size_t before = server.operations().size();

        const int64_t code = thrownCloudCode([&] { awaitTask(sync->fetchChanges()); });
        const auto operations = server.operations();
        EXPECT_EQ(std::count(operations.begin() + std::ptrdiff_t(before), operations.end(), c.operation), 2) << c.name;
        std::vector<std::string> names;
        for (const auto& fetched : delegate->all<CloudFetchedRecordZoneChangesEvent>()) {
            for (const auto& record : fetched.modifications) names.push_back(record.recordID().recordName);
        }
        EXPECT_EQ(names, c.fetched) << c.name;
        const CloudSyncEngineStateSerialization state = sync->stateSerialization();
        const std::optional<std::string> now =
            zone ? (state.zoneSyncTokens.count("TallioSync") ? std::optional(state.zoneSyncTokens.at("TallioSync"))
                                                             : std::nullopt)
                 : state.databaseSyncToken;
        EXPECT_NE(now, refused) << c.name << ": the refused token was kept";
        if (c.startRefusedToo) {
            // Once only: the refusal of the start is the fetch's failure.
            EXPECT_EQ(code, CloudErrorCode::invalidArguments) << c.name;
        } else {
            EXPECT_EQ(code, 0) << c.name;
            // The token the start handed out is the one the next fetch goes on from.
            delegate->events.clear();
            awaitTask(sync->fetchChanges());
            EXPECT_TRUE(delegate->all<CloudFetchedRecordZoneChangesEvent>().empty()) << c.name;
        }
        server.acceptEverySyncToken();
    }
}

TEST_F(CloudSyncEngineTest, AnAnswerLargerThanTheCapFailsWithoutBeingReadWhole) {
    signIn();
    auto sync = engine();
    Json answer{{"syncToken", "7"}, {"moreComing", false}, {"zones", Json::array()}};
    answer["padding"] = std::string(size_t(5) << 20, 'x');
    server.answerNext("changes/database", answer);
    EXPECT_EQ(thrownCloudCode([&] { awaitTask(sync->fetchChanges()); }), CloudErrorCode::serverRejectedRequest);
    EXPECT_FALSE(sync->stateSerialization().databaseSyncToken);
    awaitTask(sync->fetchChanges());
    EXPECT_TRUE(sync->stateSerialization().databaseSyncToken);
}

TEST_F(CloudSyncEngineTest, AccountChangesAreDetectedAgainstTheSavedAccount) {
    signIn("_alice");
    auto sync = engine();
    sync->state().add({save("daily.a")});
    awaitTask(sync->fetchChanges());
    sync->state().add({save("daily.a")});

    // Another account: switch, and nothing of the old account's pending work remains.
    server.switchAccount("_bob");
    delegate->names.clear();
    awaitTask(sync->fetchChanges());
    EXPECT_EQ(delegate->names.front(), "accountChange");
    EXPECT_EQ(std::get<CloudAccountChangeEvent>(delegate->events[delegate->events.size() - 4]).changeType,
              CloudAccountChangeType::switchAccounts);
    EXPECT_TRUE(sync->state().pendingRecordZoneChanges().empty());
    EXPECT_EQ(sync->stateSerialization().userRecordName, "_bob");

    // A session the server refuses is no sign-out: the operation fails as not authenticated,
    // the token goes, and the engine keeps what it knows for the user's next sign-in.
    server.signOut();
    delegate->names.clear();
    EXPECT_EQ(thrownCloudCode([&] { awaitTask(sync->sendChanges()); }), CloudErrorCode::notAuthenticated);
    EXPECT_TRUE(delegate->names.empty());
    EXPECT_FALSE(tokens->load());
    EXPECT_EQ(sync->stateSerialization().userRecordName, "_bob");

    // Signed out (no token): the change is reported, then the operation fails as not
    // authenticated.
    EXPECT_EQ(thrownCloudCode([&] { awaitTask(sync->sendChanges()); }), CloudErrorCode::notAuthenticated);
    EXPECT_EQ(delegate->names, std::vector<std::string>{"accountChange"});
    EXPECT_EQ(std::get<CloudAccountChangeEvent>(delegate->events.back()).changeType, CloudAccountChangeType::signOut);
    EXPECT_FALSE(sync->stateSerialization().userRecordName);
}

TEST_F(CloudSyncEngineTest, TheCallerIsReadInTheReferencesFormAndTheOlderOne) {
    // "Array containing one user identity dictionary representing the current user": the
    // record name in the identity, or only in its "lookupInfo" (a user who is not
    // discoverable); a dictionary naming the user itself is taken too.
    struct Case {
        const char* name;
        Json answer;
        std::optional<CloudUserIdentity> identity;  // none: the answer is refused
    };
    const std::vector<Case> cases = {
        {"identity with its record name",
         Json{{"users", Json::array({Json{{"userRecordName", "_a"},
                                          {"nameComponents", Json{{"givenName", "Ada"}, {"familyName", "L"}}}}})}},
         CloudUserIdentity{"_a", "Ada L"}},
        {"identity with lookup information only",
         Json{
             {"users", Json::array({Json{{"lookupInfo", Json{{"userRecordName", "_b"}, {"phoneNumber", "+1 555"}}}}})}},
         CloudUserIdentity{"_b", "+1 555"}},
        {"identity with a name part of another form",
         Json{{"users", Json::array({Json{{"userRecordName", "_c"}, {"nameComponents", Json{{"givenName", 7}}}}})}},
         CloudUserIdentity{"_c", std::nullopt}},
        {"the older form", Json{{"userRecordName", "_d"}}, CloudUserIdentity{"_d", std::nullopt}},
        {"an empty record name in the older form", Json{{"userRecordName", ""}}, std::nullopt},
        {"no users", Json{{"users", Json::array()}}, std::nullopt},
        {"users of another form", Json{{"users", Json{{"userRecordName", "_e"}}}}, std::nullopt},
        {"an identity without a record name", Json{{"users", Json::array({Json{{"lookupInfo", Json::object()}}})}},
         std::nullopt},
        {"an empty record name", Json{{"users", Json::array({Json{{"userRecordName", ""}}})}}, std::nullopt},
        {"neither", Json{{"user", "_f"}}, std::nullopt},
    };
    signIn();
    auto account = container();
    for (const Case& c : cases) {
        std::optional<CloudUserIdentity> identity;
        try {
            identity = cloudUserIdentityFromWeb(c.answer);
        } catch (const DecodingError&) {
        }
        EXPECT_EQ(identity, c.identity) << c.name;
        server.answerNext("users/caller", c.answer);
        if (c.identity) {
            EXPECT_EQ(awaitTask(account->privateCloudDatabase().callerUserRecordName(nullptr)),
                      c.identity->userRecordName)
                << c.name;
        } else {
            EXPECT_EQ(
                thrownCloudCode([&] { awaitTask(account->privateCloudDatabase().callerUserRecordName(nullptr)); }),
                CloudErrorCode::serverRejectedRequest)
                << c.name;
        }
    }
    // The server's own answers are of the reference's form: a pass finds the account.
    EXPECT_EQ(awaitTask(account->accountStatus()), CloudAccountStatus::available);
}

TEST_F(CloudSyncEngineTest, ATokenHandedOutWhileTheKeyringChangedElsewhereNeverUndoesTheChange) {
    // Another process signs out or in while a call is on the wire. The token its answer hands
    // out is kept only over the token that call sent; otherwise it is dropped, and the service
    // follows the keyring. A keyring that failed meanwhile gets the token at the next chain.
    struct Case {
        const char* name;
        std::function<std::optional<std::string>()> meanwhile;  // returns what the keyring holds then
        CloudAccountStatus after;
    };
    const std::vector<Case> cases = {
        {"signed out",
         [this]() -> std::optional<std::string> {
             tokens->remove();
             return std::nullopt;
         },
         CloudAccountStatus::noAccount},
        {"signed in to another account",
         [this]() -> std::optional<std::string> {
             const std::string bob = server.signIn("_bob");
             tokens->save(bob);
             return bob;
         },
         CloudAccountStatus::available},
    };
    for (const Case& c : cases) {
        signIn();
        server.setRotatesTokens(true);
        auto sync = engine();
        awaitTask(sync->fetchChanges());
        server.hold("changes/database");
        std::optional<int64_t> code;
        QCoro::Task<> fetch = fetchInto(sync, code);
        ASSERT_TRUE(waitUntil([&] { return server.heldCount("changes/database") == 1; })) << c.name;
        const std::optional<std::string> kept = c.meanwhile();
        server.release("changes/database");
        ASSERT_TRUE(waitUntil([&] { return code.has_value(); })) << c.name;
        EXPECT_EQ(tokens->load(), kept) << c.name;
        // The next chain goes on with what the keyring holds.
        EXPECT_EQ(awaitTask(holder->accountStatus()), c.after) << c.name;
        EXPECT_EQ(tokens->load().has_value(), kept.has_value()) << c.name;
        server.setRotatesTokens(false);
    }

    // The keyring fails while the call is on the wire: the token handed out lives on in
    // memory, and the next chain writes it over the retired one the keyring still holds.
    signIn();
    server.setRotatesTokens(true);
    auto sync = engine();
    awaitTask(sync->fetchChanges());
    const std::optional<std::string> retired = tokens->load();
    server.hold("users/caller");
    std::optional<int64_t> code;
    QCoro::Task<> fetch = fetchInto(sync, code);
    ASSERT_TRUE(waitUntil([&] { return server.heldCount("users/caller") == 1; }));
    tokens->fail("The keyring is locked.");
    server.release("users/caller");
    ASSERT_TRUE(waitUntil([&] { return code.has_value(); }));
    EXPECT_EQ(*code, 0);
    tokens->fail(std::nullopt);
    EXPECT_EQ(tokens->load(), retired);
    EXPECT_EQ(awaitTask(holder->accountStatus()), CloudAccountStatus::available);
    EXPECT_NE(tokens->load(), retired);
    awaitTask(sync->fetchChanges());
}

TEST_F(CloudSyncEngineTest, AWholeAnswerThatAsksToWaitHoldsBackEveryCallUntilThen) {
    // "retryAfter" of a THROTTLED or TRY_AGAIN_LATER answer: nothing goes to the server before
    // that time, whichever call it is.
    struct Case {
        int status;
        const char* code;
        int64_t expected;
    };
    for (const Case& c : {Case{429, "THROTTLED", CloudErrorCode::requestRateLimited},
                          Case{503, "TRY_AGAIN_LATER", CloudErrorCode::serviceUnavailable}}) {
        signIn();
        auto sync = engine();
        awaitTask(sync->fetchChanges());
        server.failCalls("changes/database", c.status, c.code, 1, 1);
        const auto failedAt = std::chrono::steady_clock::now();
        EXPECT_EQ(thrownCloudCode([&] { awaitTask(sync->fetchChanges()); }), c.expected) << c.code;
        const size_t calls = server.operations().size();
        EXPECT_EQ(thrownCloudCode([&] { awaitTask(sync->fetchChanges()); }), c.expected) << c.code;
        EXPECT_EQ(awaitTask(holder->accountStatus()), CloudAccountStatus::temporarilyUnavailable) << c.code;
        EXPECT_EQ(server.operations().size(), calls) << c.code << ": a call went out before its time";
        // Once the time has passed, calls go out again.
        ASSERT_TRUE(waitUntil([&] { return thrownCloudCode([&] { awaitTask(sync->fetchChanges()); }) == 0; }))
            << c.code;
        EXPECT_GE(std::chrono::steady_clock::now() - failedAt, std::chrono::seconds(1)) << c.code;
    }
}

TEST_F(CloudSyncEngineTest, CancelAndInjectedAccountChangesReachAHeldFetch) {
    signIn();
    server.createZone("_alice", "TallioSync");
    auto sync = engine();
    awaitTask(sync->fetchChanges());
    server.putRecord("_alice", "TallioSync", "DailyUsage", "daily.a", Json{{"payload", cloudBytesField("a")}});

    server.hold("changes/zone");
    std::optional<int64_t> code;
    QCoro::Task<> fetch = fetchInto(sync, code);
    ASSERT_TRUE(waitUntil([&] { return server.heldCount("changes/zone") == 1; }));
    delegate->names.clear();
    awaitTask(sync->injectAccountChange(CloudAccountChangeType::switchAccounts));
    EXPECT_EQ(delegate->names, std::vector<std::string>{"accountChange"});
    awaitTask(sync->cancelOperations());
    ASSERT_TRUE(waitUntil([&] { return code.has_value(); }));
    EXPECT_EQ(*code, CloudErrorCode::operationCancelled);
    server.release("changes/zone");
    // The cancelled fetch delivered nothing more.
    EXPECT_EQ(delegate->names, std::vector<std::string>{"accountChange"});
}

TEST_F(CloudSyncEngineTest, MalformedAnswersFailTheCallWithoutStoppingTheEngine) {
    signIn();
    server.createZone("_alice", "TallioSync");
    auto sync = engine();
    const std::vector<Json> answers = {
        Json{{"zones", Json::array()}},                                                      // no token
        Json{{"syncToken", 7}, {"zones", Json::array()}},                                    // a token of another type
        Json{{"syncToken", "9"}, {"zones", Json::array({Json{{"zoneID", "TallioSync"}}})}},  // a zone of another form
        Json::array(),
    };
    for (const Json& answer : answers) {
        server.answerNext("changes/database", answer);
        EXPECT_EQ(thrownCloudCode([&] { awaitTask(sync->fetchChanges()); }), CloudErrorCode::serverRejectedRequest)
            << answer.dump();
    }
    // A server that keeps saying "more" without moving on is not asked forever.
    server.answerNext("changes/database", Json{{"syncToken", "5"}, {"moreComing", true}, {"zones", Json::array()}});
    server.answerNext("changes/database", Json{{"syncToken", "5"}, {"moreComing", true}, {"zones", Json::array()}});
    EXPECT_EQ(thrownCloudCode([&] { awaitTask(sync->fetchChanges()); }), CloudErrorCode::serverRejectedRequest);
    // "moreComing" of another type reads as no more.
    server.answerNext("changes/database", Json{{"syncToken", "6"}, {"moreComing", "yes"}, {"zones", Json::array()}});
    awaitTask(sync->fetchChanges());
    EXPECT_EQ(sync->stateSerialization().databaseSyncToken, "6");
}

TEST_F(CloudSyncEngineTest, StateSerializationRoundTripsAndRefusesOtherData) {
    signIn();
    auto sync = engine();
    sync->state().add({CloudPendingDatabaseChange::saveZone(kZone)});
    sync->state().add({save("daily.a"), remove("daily.b")});
    awaitTask(sync->fetchChanges());
    const CloudSyncEngineStateSerialization saved = sync->stateSerialization();
    ASSERT_TRUE(saved.databaseSyncToken);
    const std::string json = encodeJson(saved);
    EXPECT_EQ(decodeJson<CloudSyncEngineStateSerialization>(json), saved);

    auto restored = engine(decodeJson<CloudSyncEngineStateSerialization>(json));
    EXPECT_EQ(restored->state().pendingRecordZoneChanges(), (std::vector{save("daily.a"), remove("daily.b")}));
    EXPECT_EQ(restored->stateSerialization(), saved);

    for (
        const char* bad :
        {"", "[]", R"({"zoneSyncTokens":{}})",
         R"({"zoneSyncTokens":{},"pendingDatabaseChanges":[],"pendingRecordZoneChanges":[{"kind":"move","recordName":"a","zone":{"zoneName":"z","ownerName":"o"}}]})"}) {
        EXPECT_THROW(decodeJson<CloudSyncEngineStateSerialization>(bad), DecodingError) << bad;
    }
}

TEST_F(CloudSyncEngineTest, SystemFieldsArchiveHoldsIdentityAndTagOnly) {
    CloudRecord record("DailyUsage", recordID("daily.a"));
    record.setChangeTag("tag-7");
    record.setField("payload", CloudRecord::Bytes{"x"});
    const auto restored = CloudRecord::fromSystemFields(record.encodeSystemFields());
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->recordID(), record.recordID());
    EXPECT_EQ(restored->recordType(), "DailyUsage");
    EXPECT_EQ(restored->changeTag(), "tag-7");
    EXPECT_TRUE(restored->fields().empty());
    for (const char* bad : {"", "bplist00", "{}", R"({"recordType":"A","recordName":"n"})"}) {
        EXPECT_FALSE(CloudRecord::fromSystemFields(bad)) << bad;
    }
}

TEST_F(CloudSyncEngineTest, WebAuthTokenRotatesWithEveryAnswer) {
    signIn();
    server.setRotatesTokens(true);
    const std::string first = *tokens->load();
    auto sync = engine();
    awaitTask(sync->fetchChanges());
    awaitTask(sync->fetchChanges());
    const auto presented = server.presentedTokens();
    ASSERT_GE(presented.size(), 3u);
    EXPECT_EQ(presented[0], first);
    for (size_t i = 1; i < presented.size(); ++i) EXPECT_NE(presented[i], presented[i - 1]);
    EXPECT_NE(*tokens->load(), first);
}

TEST_F(CloudSyncEngineTest, AWebAuthTokenReachesTheServerWhole) {
    // A server reads a "+" of a query as a space, so "+", "/" and "=" must go out escaped.
    signIn();
    const std::string token = *tokens->load();
    ASSERT_NE(token.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(awaitTask(container()->accountStatus()), CloudAccountStatus::available);
    EXPECT_EQ(server.presentedTokens(), std::vector<std::string>{token});
}

TEST_F(CloudSyncEngineTest, ACallGroupForgetsItsFinishedCalls) {
    signIn();
    CloudWebService service(server.configuration(), tokens);
    const auto group = std::make_shared<CloudCallGroup>();
    for (int call = 0; call < 5; ++call) awaitTask(service.post("public", "users/caller", Json(), group));
    server.failCalls("users/caller", 503, "TRY_AGAIN_LATER");
    EXPECT_EQ(thrownCloudCode([&] { awaitTask(service.post("public", "users/caller", Json(), group)); }),
              CloudErrorCode::serviceUnavailable);
    EXPECT_LE(group->trackedCalls(), 1u);
}

TEST_F(CloudSyncEngineTest, ATokenHandedOutWithACancelledAnswerIsKept) {
    signIn();
    server.setRotatesTokens(true);
    auto sync = engine();
    awaitTask(sync->fetchChanges());
    // The answer's head, with the new token, comes at once; its body takes seconds.
    server.trickleCalls("changes/database", std::chrono::milliseconds(50), 100);
    std::optional<int64_t> code;
    QCoro::Task<> fetch = fetchInto(sync, code);
    const auto answered = [&] {
        const auto operations = server.operations();
        return std::count(operations.begin(), operations.end(), "changes/database") == 2;
    };
    ASSERT_TRUE(waitUntil(answered));
    // Time for the head to reach the client; the body goes on for seconds more.
    waitUntil([] { return false; }, std::chrono::seconds(1));
    awaitTask(sync->cancelOperations());
    ASSERT_TRUE(waitUntil([&] { return code.has_value(); }));
    EXPECT_EQ(*code, CloudErrorCode::operationCancelled);
    // The server retired the token it replaced; the one it handed out still acts for the user.
    EXPECT_EQ(awaitTask(container()->accountStatus()), CloudAccountStatus::available);
}

TEST_F(CloudSyncEngineTest, AnAbandonedCallStillTakesTheTokenItsAnswerHandsOut) {
    // Each answer retires the token that was sent. A call that its caller gives up on after
    // the server took it (cancelled, or past the caller's deadline) runs on, and the next
    // call goes out only once it has ended, with the token it brought back.
    struct Case {
        const char* name;
        std::chrono::milliseconds timeout;
        bool hold;  // held by the server and cancelled; otherwise answered after the deadline
        int64_t code;
    };
    for (const Case& c :
         {Case{"cancelled", std::chrono::seconds(5), true, CloudErrorCode::operationCancelled},
          Case{"past its deadline", std::chrono::milliseconds(300), false, CloudErrorCode::networkFailure}}) {
        signIn();
        server.setRotatesTokens(true);
        server.createZone("_alice", "TallioSync");
        holder = container(c.timeout);
        auto sync = CloudSyncEngine::create({holder->privateCloudDatabase(), std::nullopt, delegate, false});
        awaitTask(sync->fetchChanges());
        server.putRecord("_alice", "TallioSync", "DailyUsage", "daily.a", Json{{"payload", cloudBytesField("a")}});
        const int answered = server.answered("changes/zone");
        if (c.hold) {
            server.hold("changes/zone");
        } else {
            server.delayCalls("changes/zone", std::chrono::milliseconds(900));
        }
        std::optional<int64_t> code;
        QCoro::Task<> fetch = fetchInto(sync, code);
        if (c.hold) {
            ASSERT_TRUE(waitUntil([&] { return server.heldCount("changes/zone") == 1; })) << c.name;
            awaitTask(sync->cancelOperations());
        }
        ASSERT_TRUE(waitUntil([&] { return code.has_value(); })) << c.name;
        EXPECT_EQ(*code, c.code) << c.name;
        if (c.hold) server.release("changes/zone");
        ASSERT_TRUE(waitUntil([&] { return server.answered("changes/zone") == answered + 1; })) << c.name;
        server.delayCalls("changes/zone", std::chrono::milliseconds(0));
        EXPECT_EQ(awaitTask(holder->accountStatus()), CloudAccountStatus::available) << c.name;
        awaitTask(sync->fetchChanges());
        EXPECT_EQ(delegate->all<CloudFetchedRecordZoneChangesEvent>().back().modifications.at(0).recordID(),
                  recordID("daily.a"))
            << c.name;
        server.deleteZone("_alice", "TallioSync");
    }
}

TEST_F(CloudSyncEngineTest, AccountStatusAndCallFailures) {
    // No API token: no account, no call goes out, and the keyring (whose reads block, and can
    // hang) is not read for it.
    CloudWebConfiguration noToken = server.configuration();
    noToken.apiToken = CloudWebConfiguration::builtInAPIToken();
    const auto counting = std::make_shared<InMemoryWebAuthTokenStore>("anything");
    EXPECT_EQ(awaitTask(CloudContainer(counting, noToken).accountStatus()), CloudAccountStatus::noAccount);
    EXPECT_EQ(counting->operations(), 0);
    EXPECT_TRUE(server.operations().empty());
    tokens->save("anything");

    tokens->remove();
    EXPECT_EQ(awaitTask(container()->accountStatus()), CloudAccountStatus::noAccount);
    // A token the server refuses asks for a sign-in, and is gone.
    tokens->save("not-a-session");
    EXPECT_EQ(thrownCloudCode([&] { awaitTask(container()->accountStatus()); }), CloudErrorCode::notAuthenticated);
    EXPECT_FALSE(tokens->load());
    signIn();
    EXPECT_EQ(awaitTask(container()->accountStatus()), CloudAccountStatus::available);
    server.failCalls("users/caller", 503, "TRY_AGAIN_LATER");
    EXPECT_EQ(awaitTask(container()->accountStatus()), CloudAccountStatus::temporarilyUnavailable);

    // Whole calls that fail put their changes back and throw the mapped code. Only the
    // service's own "authentication required" is about the session, and only it forgets the
    // token: a refused API token (401) or a 421 of some server on the way keeps it.
    struct Case {
        int status;
        const char* code;
        int64_t expected;
    };
    for (const Case& c : {Case{429, "THROTTLED", 7}, Case{503, "TRY_AGAIN_LATER", 6}, Case{413, "QUOTA_EXCEEDED", 25},
                          Case{502, "", 6}, Case{500, "INTERNAL_ERROR", 1}, Case{401, "AUTHENTICATION_FAILED", 5},
                          Case{401, "", 5}, Case{421, "", 6}, Case{421, "AUTHENTICATION_REQUIRED", 9}}) {
        signIn();
        auto sync = engine();
        awaitTask(sync->fetchChanges());
        sync->state().add({CloudPendingDatabaseChange::saveZone(kZone)});
        server.failCalls("zones/modify", c.status, c.code);
        EXPECT_EQ(thrownCloudCode([&] { awaitTask(sync->sendChanges()); }), c.expected) << c.status << c.code;
        EXPECT_EQ(sync->state().pendingDatabaseChanges().size(), 1u) << c.status << c.code;
        EXPECT_EQ(tokens->load().has_value(), c.expected != CloudErrorCode::notAuthenticated) << c.status << c.code;
    }
}

TEST_F(CloudSyncEngineTest, NetworkFailuresAndTimeOutsUseTheTemporaryCodes) {
    signIn();
    server.delayCalls("users/caller", std::chrono::milliseconds(800));
    auto slow = container(std::chrono::milliseconds(200));
    EXPECT_EQ(thrownCloudCode([&] { awaitTask(slow->accountStatus()); }), CloudErrorCode::networkFailure);

    // A server that never falls silent still meets the deadline of the whole call.
    server.delayCalls("users/caller", std::chrono::milliseconds(0));
    server.trickleCalls("users/caller", std::chrono::milliseconds(50), 20);
    EXPECT_EQ(thrownCloudCode([&] { awaitTask(slow->accountStatus()); }), CloudErrorCode::networkFailure);

    CloudWebConfiguration closed = server.configuration();
    closed.origin = QUrl(QStringLiteral("http://127.0.0.1:1"));
    EXPECT_EQ(thrownCloudCode([&] { awaitTask(CloudContainer(tokens, closed).accountStatus()); }),
              CloudErrorCode::networkUnavailable);
}

TEST(CloudWebConfiguration, ProductionUsesTheFixedOriginAndTheSettings) {
    InMemoryUserDefaults defaults;
    const auto builtIn = CloudWebConfiguration::production("iCloud.com.fernwick.Tallio", defaults);
    EXPECT_EQ(builtIn.origin, QUrl(QStringLiteral("https://api.apple-cloudkit.com")));
    EXPECT_EQ(builtIn.environment, "production");
    EXPECT_EQ(builtIn.apiToken, "");
    EXPECT_EQ(builtIn.signInCallback, QUrl(QStringLiteral("http://127.0.0.1:28417/icloud-sign-in")));
    defaults.setString(CloudWebConfiguration::apiTokenKey, "container-token");
    defaults.setString(CloudWebConfiguration::signInCallbackKey, "http://127.0.0.1:9/back");
    const auto set = CloudWebConfiguration::production("iCloud.com.fernwick.Tallio", defaults);
    EXPECT_EQ(set.apiToken, "container-token");
    EXPECT_EQ(set.signInCallback, QUrl(QStringLiteral("http://127.0.0.1:9/back")));
}

TEST(CloudWebServiceCodes, ServerCodesMapOntoCloudCodes) {
    const std::vector<std::tuple<std::string, int, int64_t>> cases = {{"CONFLICT", 409, 14},
                                                                      {"EXISTS", 409, 14},
                                                                      {"NOT_FOUND", 404, 11},
                                                                      {"ZONE_NOT_FOUND", 404, 26},
                                                                      {"ATOMIC_ERROR", 400, 22},
                                                                      {"QUOTA_EXCEEDED", 413, 25},
                                                                      {"AUTHENTICATION_FAILED", 401, 5},
                                                                      {"AUTHENTICATION_REQUIRED", 421, 9},
                                                                      {"THROTTLED", 429, 7},
                                                                      {"TRY_AGAIN_LATER", 503, 6},
                                                                      {"ACCESS_DENIED", 403, 10},
                                                                      {"BAD_REQUEST", 400, 12},
                                                                      {"INTERNAL_ERROR", 500, 1},
                                                                      {"", 401, 5},
                                                                      {"", 421, 6},
                                                                      {"", 429, 7},
                                                                      {"", 504, 6},
                                                                      {"", 418, 15}};
    for (const auto& [code, status, expected] : cases) {
        EXPECT_EQ(CloudWebService::errorCode(code, status), expected) << code << " " << status;
    }
}

}  // namespace
