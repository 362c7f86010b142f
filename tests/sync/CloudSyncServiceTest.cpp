#include "platform/UserDefaults.h"
#include "sync/CloudSyncService.h"

#include "CloudTestServer.h"
#include "SimulatedPhone.h"
#include "support/TestSupport.h"
#include <gtest/gtest.h>

#include <algorithm>

namespace tallio {
namespace {

using test::awaitTask;
using test::CloudTestServer;
using test::SimulatedPhone;
using test::waitUntil;
using Kind = CloudSyncStatus::Kind;

constexpr const char* retryText = "iCloud sync will retry while local data remains available.";

// The settings file, counting how often each key is read as data and written.
class CountingUserDefaults final : public UserDefaults {
public:
    explicit CountingUserDefaults(const std::filesystem::path& file) : file_(file) {}

    int writes(std::string_view key) const {
        const auto found = writes_.find(std::string(key));
        return found == writes_.end() ? 0 : found->second;
    }
    int reads(std::string_view key) const {
        const auto found = reads_.find(std::string(key));
        return found == reads_.end() ? 0 : found->second;
    }

    std::optional<std::string> data(std::string_view key) const override {
        ++reads_[std::string(key)];
        return file_.data(key);
    }
    std::optional<bool> boolean(std::string_view key) const override { return file_.boolean(key); }
    std::optional<int64_t> integer(std::string_view key) const override { return file_.integer(key); }
    std::optional<std::string> string(std::string_view key) const override { return file_.string(key); }
    void setData(std::string_view key, std::string_view bytes) override {
        ++writes_[std::string(key)];
        file_.setData(key, bytes);
    }
    void setBoolean(std::string_view key, bool value) override {
        ++writes_[std::string(key)];
        file_.setBoolean(key, value);
    }
    void setInteger(std::string_view key, int64_t value) override {
        ++writes_[std::string(key)];
        file_.setInteger(key, value);
    }
    void setString(std::string_view key, std::string_view value) override {
        ++writes_[std::string(key)];
        file_.setString(key, value);
    }
    bool contains(std::string_view key) const override { return file_.contains(key); }
    void remove(std::string_view key) override {
        ++writes_[std::string(key)];
        file_.remove(key);
    }

private:
    SettingsFileUserDefaults file_;
    std::map<std::string, int> writes_;
    mutable std::map<std::string, int> reads_;
};

// The service against the loopback server, with a real settings file, the phone on the same
// account, and the handlers recording what reaches the companion state.
class CloudSyncServiceTest : public ::testing::Test {
public:
    CloudSyncServiceTest() {
        tokens->save(server.signIn("_alice"));
        mac = persistence.nextSourceMetadata(CloudSyncSourceKind::macCompanion);
        service = makeService(server.configuration());
    }

    // A pass left running by a failed expectation must not report into the next test.
    ~CloudSyncServiceTest() override {
        waitUntil([this] { return !service->isDraining(); });
    }

    std::shared_ptr<CloudSyncService> makeService(CloudWebConfiguration configuration) {
        container = std::make_shared<CloudContainer>(tokens, std::move(configuration));
        auto made = CloudSyncService::create(
            container, persistence,
            [this](CloudSyncPayload payload) -> QCoro::Task<> {
                payloads.push_back(std::move(payload));
                if (onPayload) onPayload();
                co_return;
            },
            [this](CloudSyncStatus status, uint64_t generation) -> QCoro::Task<> {
                statuses.emplace_back(status, generation);
                if (onStatus) onStatus(status);
                co_return;
            },
            [this](const std::string& line) { lines.push_back(line); });
        made->setClock([this] { return now(); });
        return made;
    }

    // Noon today, moving on with the real clock: values made a moment apart differ in time,
    // and no test crosses midnight between making a day and the service's window check.
    Date now() const { return noon.addingSeconds(Date::now().timeIntervalSince(startedAt) + skippedSeconds); }
    CloudSyncLogicalDay dayAgo(int64_t days) const {
        const Calendar calendar = Calendar::current();
        return CloudSyncLogicalDay::fromDate(*calendar.dateByAddingDays(-days, now()), calendar);
    }
    static std::string key(const CloudSyncLogicalDay& day, UsageProviderKind provider = UsageProviderKind::anthropic) {
        return std::string(rawValue(provider)) + "-" + day.formatted();
    }
    static std::string dailyName(const CloudSyncLogicalDay& day) { return "daily." + key(day); }

    CloudSyncDailyValue day(int64_t daysAgo, int64_t input, std::optional<CloudSyncSourceMetadata> source) const {
        CloudSyncDailyValue value;
        value.summary.provider = UsageProviderKind::anthropic;
        value.summary.inputTokens = input;
        value.summary.outputTokens = input / 2;
        value.logicalDay = dayAgo(daysAgo);
        value.summary.day = value.logicalDay.startDate(Calendar::current());
        value.updatedAt = now();
        value.source = std::move(source);
        return value;
    }
    CloudSyncDailyValue macDay(int64_t daysAgo, int64_t input) const {
        return day(daysAgo, input, mac.metadata(UsageProviderKind::anthropic));
    }
    CloudSyncDailyValue phoneOfficialDay(int64_t daysAgo, int64_t input) const {
        CloudSyncDailyValue value = day(daysAgo, input, phone.source(UsageProviderKind::anthropic));
        value.summary.costUSD = 1.25;
        value.summary.costSource = UsageCostSource::official;
        return value;
    }
    CloudSyncAccountValue account(UsageProviderKind provider, std::optional<CloudSyncSourceMetadata> source) const {
        CloudSyncAccountValue value;
        value.account.provider = provider;
        value.account.plan = "pro";
        value.account.updatedAt = now();
        value.updatedAt = now();
        value.source = std::move(source);
        return value;
    }
    CloudSyncPayload payloadOf(std::vector<CloudSyncDailyValue> days,
                               std::vector<CloudSyncAccountValue> accounts = {}) const {
        CloudSyncPayload payload;
        for (auto& value : days) payload.dailyValues.insert_or_assign(value.dayKey(), value);
        for (auto& value : accounts) {
            payload.accountValues.insert_or_assign(std::string(rawValue(value.account.provider)), value);
        }
        return payload;
    }

    // Sharing switched off while the server holds the fetch of a publish, the server then
    // answering; returns when the publish's passes have ended.
    void switchOffDuringAHeldFetch(const CloudSyncPayload& payload) {
        server.hold("changes/zone");
        QCoro::Task<> running = startPublish(payload);
        ASSERT_TRUE(waitUntil([&] { return server.heldCount("changes/zone") == 1; }));
        awaitTask(service->disable(++revision));
        server.release("changes/zone");
        ASSERT_TRUE(waitUntil([&] { return !service->isDraining(); }));
    }

    // The state hands out a new source revision with every publish.
    void nextRevision() { mac = persistence.nextSourceMetadata(CloudSyncSourceKind::macCompanion); }
    void publish(const CloudSyncPayload& payload) { awaitTask(service->sync(CloudSyncEnvelope{++revision, payload})); }
    // Starts a publish that the test lets run while it does other things.
    QCoro::Task<> startPublish(const CloudSyncPayload& payload) {
        return service->sync(CloudSyncEnvelope{++revision, payload});
    }

    std::string trail() const {
        std::string text;
        for (const auto& [status, generation] : statuses) {
            text += std::to_string(int(status.kind())) + "/" + std::to_string(generation) +
                    status.failureMessage().value_or("") + " ";
        }
        for (const auto& line : lines) text += "\n  " + line;
        return text;
    }
    std::vector<Kind> kinds() const {
        std::vector<Kind> result;
        for (const auto& [status, generation] : statuses) result.push_back(status.kind());
        return result;
    }
    int count(Kind kind) const {
        const std::vector<Kind> all = kinds();
        return int(std::count(all.begin(), all.end(), kind));
    }
    std::optional<std::string> lastFailure() const {
        for (auto it = statuses.rbegin(); it != statuses.rend(); ++it) {
            if (auto message = it->first.failureMessage()) return message;
        }
        return std::nullopt;
    }
    bool logged(const std::string& start) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.rfind(start, 0) == 0; });
    }
    std::vector<std::string> archivedNames() const {
        std::vector<std::string> names;
        for (const auto& [name, fields] : persistence.loadSystemFields()) names.push_back(name);
        return names;
    }

    test::ScopedTimeZone timeZone{"Europe/Berlin"};
    const Date startedAt = Date::now();
    double skippedSeconds = 0;  // moves the service's clock on
    const Date noon = [this] {
        const Calendar calendar = Calendar::current();
        const DateComponents today = calendar.components(startedAt);
        return *calendar.date(today.year, today.month, today.day, 12);
    }();
    test::TempDir dir;
    CountingUserDefaults defaults{dir / "settings.ini"};
    CloudSyncPersistence persistence{defaults};
    CloudTestServer server;
    std::shared_ptr<InMemoryWebAuthTokenStore> tokens = std::make_shared<InMemoryWebAuthTokenStore>();
    SimulatedPhone phone{server, "_alice"};
    CloudSyncPublishSource mac;
    uint64_t revision = 0;
    std::vector<std::pair<CloudSyncStatus, uint64_t>> statuses;
    std::vector<CloudSyncPayload> payloads;
    std::vector<std::string> lines;
    std::function<void(const CloudSyncStatus&)> onStatus;
    std::function<void()> onPayload;
    std::shared_ptr<CloudContainer> container;
    std::shared_ptr<CloudSyncService> service;
};

TEST_F(CloudSyncServiceTest, FirstSyncCreatesTheZoneUploadsEveryValueAndArchivesItsRecords) {
    const CloudSyncPayload payload =
        payloadOf({macDay(0, 100), macDay(3, 40)},
                  {account(UsageProviderKind::anthropic, mac.metadata(UsageProviderKind::anthropic))});
    // A saved engine state that does not decode is read as none.
    defaults.setData(CloudSyncPersistence::engineStateKey, "not an engine state");
    publish(payload);
    // The engine's first sign-in says "syncing" once more.
    EXPECT_EQ(kinds(), (std::vector{Kind::syncing, Kind::syncing, Kind::synced})) << trail();
    EXPECT_EQ(statuses[2].second, 1u);
    for (const auto& [dayKey, value] : payload.dailyValues) {
        EXPECT_EQ(phone.read<CloudSyncDailyValue>("daily." + dayKey), value);
    }
    EXPECT_EQ(phone.read<CloudSyncAccountValue>("quota.anthropic"), payload.accountValues.at("anthropic"));
    EXPECT_FALSE(server.record("_alice", "TallioSync", "preferences"));
    EXPECT_TRUE(persistence.zoneCreated());
    EXPECT_EQ(archivedNames(),
              (std::vector<std::string>{dailyName(dayAgo(3)), dailyName(dayAgo(0)), "quota.anthropic"}));
    EXPECT_TRUE(persistence.loadEngineState<CloudSyncEngineStateSerialization>());
    EXPECT_TRUE(payloads.empty());

    // The next publish (a new revision) updates the same records: no conflict, one generation.
    nextRevision();
    const CloudSyncPayload next = payloadOf({macDay(0, 500), macDay(3, 40)});
    publish(next);
    EXPECT_EQ(kinds(), (std::vector{Kind::syncing, Kind::syncing, Kind::synced, Kind::syncing, Kind::synced}));
    EXPECT_EQ(statuses.back().second, 1u);
    EXPECT_EQ(phone.read<CloudSyncDailyValue>(dailyName(dayAgo(0)))->summary.inputTokens, 500);
    const auto operations = server.operations();
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "records/lookup"), 0);
}

TEST_F(CloudSyncServiceTest, PhoneQuotaAndAuthoritativeDayAreMergedAndHandedOver) {
    publish(payloadOf({macDay(0, 100)}));
    const CloudSyncAccountValue phoneAccount =
        account(UsageProviderKind::openAI, phone.source(UsageProviderKind::openAI));
    const CloudSyncDailyValue official = phoneOfficialDay(0, 50);
    phone.writeAccount(phoneAccount);
    phone.writeDaily(official);
    // Records that fail a test are skipped: an account under another provider's name, a day
    // under another day's name, a payload that does not decode, preferences while none are
    // held, a type of its own.
    phone.writeRaw("ProviderQuota", "quota.cursor", encodeJson(phoneAccount));
    phone.writeRaw("DailyUsage", dailyName(dayAgo(5)), encodeJson(phoneOfficialDay(6, 1)));
    phone.writeRaw("DailyUsage", dailyName(dayAgo(7)), "not json");
    phone.writeRaw("DashboardPreferences", "preferences", "{}");
    phone.writeRaw("Unknown", "unknown.thing", "{}");
    nextRevision();
    publish(payloadOf({macDay(0, 120)}));

    ASSERT_FALSE(payloads.empty());
    EXPECT_EQ(payloads.back().accountValues.at("openAI"), phoneAccount);
    EXPECT_EQ(payloads.back().dailyValues.at(official.dayKey()), official);
    EXPECT_EQ(payloads.back().dailyValues.size(), 1u);
    EXPECT_EQ(payloads.back().accountValues.size(), 1u);
    EXPECT_FALSE(payloads.back().preferencesValue);
    EXPECT_EQ(phone.read<CloudSyncDailyValue>("daily." + official.dayKey()), official);
    EXPECT_EQ(kinds().back(), Kind::synced);
    // Every fetched record's system fields are kept, whatever its type.
    EXPECT_TRUE(persistence.loadSystemFields().count("unknown.thing"));

    // The phone deletes a day the Mac holds: only its archived fields go, and the next
    // publish writes it again.
    phone.deleteRecord("daily." + official.dayKey());
    publish(payloadOf({macDay(0, 120)}));
    EXPECT_TRUE(server.record("_alice", "TallioSync", "daily." + official.dayKey()));
}

TEST_F(CloudSyncServiceTest, PhoneRewritingADayBetweenFetchAndSendIsMergedFromTheServerCopy) {
    publish(payloadOf({macDay(0, 100)}));
    const CloudSyncDailyValue official = phoneOfficialDay(0, 30);
    server.beforeNext("records/modify", [&] { phone.writeDaily(official); });
    nextRevision();
    statuses.clear();
    publish(payloadOf({macDay(0, 150)}));

    // The conflict queues the merged value again; the second pass sends it.
    EXPECT_EQ(kinds(), (std::vector{Kind::syncing, Kind::syncing, Kind::synced})) << trail();
    ASSERT_FALSE(payloads.empty());
    EXPECT_EQ(payloads.back().dailyValues.at(official.dayKey()), official);
    EXPECT_EQ(service->localPayload()->dailyValues.at(official.dayKey()), official);
    EXPECT_EQ(phone.read<CloudSyncDailyValue>("daily." + official.dayKey()), official);
}

TEST_F(CloudSyncServiceTest, ConflictOnAnAccountKeepsTheNewerValueAndHandsThePayloadOver) {
    const CloudSyncAccountValue mine =
        account(UsageProviderKind::anthropic, mac.metadata(UsageProviderKind::anthropic));
    publish(payloadOf({}, {mine}));
    CloudSyncAccountValue older = account(UsageProviderKind::anthropic, phone.source(UsageProviderKind::anthropic));
    older.updatedAt = mine.updatedAt.addingSeconds(-3600);
    server.beforeNext("records/modify", [&] { phone.writeAccount(older); });
    publish(payloadOf({}, {mine}));
    ASSERT_EQ(payloads.size(), 1u);  // even though the held value survives
    EXPECT_EQ(payloads.back().accountValues.at("anthropic"), mine);
    EXPECT_EQ(phone.read<CloudSyncAccountValue>("quota.anthropic"), mine);
    EXPECT_EQ(kinds().back(), Kind::synced);
}

TEST_F(CloudSyncServiceTest, SwitchOffWhileAServerCopyIsMergedLeavesTheFailureUnhandled) {
    publish(payloadOf({macDay(0, 100), macDay(1, 100)}));
    const CloudSyncDailyValue today = phoneOfficialDay(0, 30);
    const CloudSyncDailyValue yesterday = phoneOfficialDay(1, 30);
    server.beforeNext("records/modify", [&] {
        phone.writeDaily(today);
        phone.writeDaily(yesterday);
    });
    std::vector<QCoro::Task<>> switchOffs;
    onPayload = [&] {
        if (switchOffs.empty()) switchOffs.push_back(service->disable(++revision));
    };
    nextRevision();
    publish(payloadOf({macDay(0, 150), macDay(1, 150)}));
    ASSERT_TRUE(waitUntil([&] { return !service->isDraining(); }));
    // The first merge completed and its payload stays held; nothing was queued again and the
    // second conflict was left alone.
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(service->localPayload()->dailyValues.at(yesterday.dayKey()), yesterday);
    EXPECT_EQ(service->localPayload()->dailyValues.at(today.dayKey()).summary.inputTokens, 150);
    EXPECT_EQ(kinds().back(), Kind::disabled);
    EXPECT_FALSE(service->engine());
    EXPECT_EQ(phone.read<CloudSyncDailyValue>("daily." + today.dayKey()), today);
}

TEST_F(CloudSyncServiceTest, FailedSavesAreHandledByCode) {
    struct Case {
        const char* name;
        std::function<void(CloudSyncServiceTest&, const std::string& record)> inject;
        Kind last;
        const char* failure;   // text of the last failed status, if any
        bool recordOnServer;   // the day's record exists on the server at the end
        const char* logStart;  // an error line that must have been written
    };
    const std::vector<Case> cases = {
        {"conflict without a copy", [](auto& t, auto& name) { t.server.conflictWithoutCopy(name); }, Kind::failed,
         retryText, true, nullptr},
        {"record gone before the save",
         [](auto& t, auto& name) { t.server.beforeNext("records/modify", [&t, name] { t.phone.deleteRecord(name); }); },
         Kind::synced, nullptr, true, nullptr},
        {"atomic batch failure on every pass",
         [](auto& t, auto& name) { t.server.failRecordSave(name, "ATOMIC_ERROR"); }, Kind::failed, retryText, true,
         nullptr},
        {"zone gone before the save",
         [](auto& t, auto&) { t.server.beforeNext("records/modify", [&t] { t.phone.deleteZone(); }); }, Kind::synced,
         nullptr, true, nullptr},
        {"not authenticated", [](auto& t, auto& name) { t.server.failRecordSave(name, "AUTHENTICATION_REQUIRED"); },
         Kind::failed, "Sign in to iCloud to resume sync.", true, "Save failed for daily."},
        {"storage full", [](auto& t, auto& name) { t.server.failRecordSave(name, "QUOTA_EXCEEDED"); }, Kind::failed,
         "Your iCloud storage is full. Local data is still saved.", true, "Save failed for daily."},
    };
    int64_t daysAgo = 0;
    for (const Case& c : cases) {
        CloudSyncServiceTest& t = *this;
        t.statuses.clear();
        t.lines.clear();
        // Each case has a day of its own, so what one case leaves on the server cannot reach
        // the next.
        const CloudSyncPayload payload = payloadOf({macDay(++daysAgo, 100)});
        const std::string name = "daily." + payload.dailyValues.begin()->first;
        publish(payload);
        ASSERT_EQ(t.kinds().back(), Kind::synced) << c.name << t.trail();
        c.inject(t, name);
        publish(payload);
        EXPECT_EQ(t.kinds().back(), c.last) << c.name << t.trail();
        EXPECT_LE(t.count(Kind::syncing), 1 + 3) << c.name;
        if (c.failure) {
            EXPECT_EQ(t.lastFailure(), c.failure) << c.name;
        }
        EXPECT_EQ(t.server.record("_alice", "TallioSync", name).has_value(), c.recordOnServer) << c.name;
        if (c.logStart) {
            EXPECT_TRUE(t.logged(std::string(c.logStart) + payload.dailyValues.begin()->first)) << c.name;
        }
        t.server.failRecordSave(name, "");
        // Every case leaves the service able to sync again.
        if (std::string(c.name) != "conflict without a copy") {
            publish(payload);
            EXPECT_EQ(t.kinds().back(), Kind::synced) << c.name;
        }
    }
}

TEST_F(CloudSyncServiceTest, AccountChangeDropsWhatDidNotComeFromThisMac) {
    publish(payloadOf({macDay(0, 100)}));
    phone.writeAccount(account(UsageProviderKind::openAI, phone.source(UsageProviderKind::openAI)));
    phone.writeDaily(phoneOfficialDay(2, 30));
    publish(payloadOf({macDay(0, 100)}));
    ASSERT_TRUE(payloads.back().accountValues.count("openAI"));

    // The phone's session moves to another account while the Mac's fetch is held open.
    server.hold("changes/zone");
    server.putRecord("_alice", "TallioSync", "DailyUsage", "daily.unrelated", Json::object());
    QCoro::Task<> running = startPublish(payloadOf({macDay(0, 100)}));
    payloads.back().accountValues.clear();
    ASSERT_TRUE(waitUntil([&] { return server.heldCount("changes/zone") == 1; }));
    phone.switchMacTo("_bob");
    const uint64_t before = service->operationGate().generation;
    awaitTask(service->engine()->injectAccountChange(CloudAccountChangeType::switchAccounts));
    EXPECT_EQ(statuses.back().first, CloudSyncStatus::unavailable());
    EXPECT_EQ(statuses.back().second, before + 1);
    EXPECT_FALSE(service->engine());
    // Only this Mac's values stay; the handed-over payload empties the phone's accounts.
    ASSERT_FALSE(payloads.empty());
    EXPECT_TRUE(payloads.back().accountValues.empty());
    EXPECT_EQ(payloads.back().dailyValues.size(), 1u);
    EXPECT_TRUE(archivedNames().empty());

    server.release("changes/zone");
    ASSERT_TRUE(waitUntil([&] { return !service->isDraining(); }));
    EXPECT_TRUE(logged("Sync pass failed: 20"));
    EXPECT_EQ(statuses.back().first.kind(), Kind::synced);
    EXPECT_EQ(statuses.back().second, before + 1);
    EXPECT_EQ(server.recordNames("_bob", "TallioSync"), std::vector<std::string>{dailyName(dayAgo(0))});
}

TEST_F(CloudSyncServiceTest, ASwitchFoundAfterTheFetchTakesNoneOfTheOldAccountsValuesAlong) {
    publish(payloadOf({macDay(0, 100)}));
    phone.writeAccount(account(UsageProviderKind::openAI, phone.source(UsageProviderKind::openAI)));
    phone.writeDaily(phoneOfficialDay(2, 30));
    // The Mac's session moves to another account once the fetch has merged the phone's
    // values, so the send is the call that finds the switch.
    onPayload = [this] {
        if (server.currentUser() == "_alice") phone.switchMacTo("_bob");
    };
    payloads.clear();
    publish(payloadOf({macDay(0, 100)}));

    ASSERT_EQ(payloads.size(), 2u) << trail();
    EXPECT_EQ(payloads[0].accountValues.size(), 1u);
    EXPECT_TRUE(payloads[1].accountValues.empty());
    EXPECT_EQ(payloads[1].dailyValues.size(), 1u);
    EXPECT_TRUE(payloads[1].dailyValues.count(key(dayAgo(0))));
    EXPECT_EQ(kinds().back(), Kind::synced) << trail();
    EXPECT_EQ(server.recordNames("_bob", "TallioSync"), std::vector<std::string>{dailyName(dayAgo(0))});
}

TEST_F(CloudSyncServiceTest, SignedOutAccountReportsUnavailableAndQueuesNothing) {
    // Signed out on this computer: no web-auth token is kept.
    tokens->remove();
    publish(payloadOf({macDay(0, 100)}));
    EXPECT_EQ(kinds(), std::vector{Kind::unavailable}) << trail();
    EXPECT_FALSE(service->needsFetch());
    EXPECT_FALSE(service->needsSend());
    EXPECT_FALSE(service->engine());
    EXPECT_FALSE(service->isDraining());
}

TEST_F(CloudSyncServiceTest, TheAccountCheckAsksForASignInOnlyWhenNoOneIsSignedIn) {
    // What the account check meets decides a pass before anything is fetched or sent. Only no
    // sign-in at all reads as an account to sign in to, and a session the server refused asks
    // for a sign-in in its own words. A server that is busy, fails or cannot make sense of the
    // check says nothing about the account: the pass fails saying so, the sign-in and the sync
    // state stay, and the next pass asks again.
    const std::string temporary = "iCloud is temporarily unavailable. Local data is still saved.";
    const std::string unchecked = "The iCloud account could not be checked. Local data is still saved.";
    auto failing = [](int status, const char* code) {
        return [status, code](CloudSyncServiceTest& t) { t.server.failCalls("users/caller", status, code); };
    };
    struct Case {
        const char* name;
        std::function<void(CloudSyncServiceTest&)> answer;
        std::optional<std::string> failure;  // none: unavailable
        bool signInStays;
    };
    const std::vector<Case> cases = {
        {"502 from a server on the way", failing(502, ""), temporary, true},
        {"504 from a server on the way", failing(504, ""), temporary, true},
        {"500 INTERNAL_ERROR", failing(500, "INTERNAL_ERROR"), unchecked, true},
        {"500 with an empty body", failing(500, CloudTestServer::emptyBody), unchecked, true},
        {"400 BAD_REQUEST", failing(400, "BAD_REQUEST"), unchecked, true},
        {"an answer naming no user",
         [](CloudSyncServiceTest& t) {
             t.server.answerNext("users/caller", Json{{"users", Json::array()}});
         },
         unchecked, true},
        {"the session refused", failing(421, "AUTHENTICATION_REQUIRED"), "Sign in to iCloud to resume sync.", false},
        {"no one signed in", [](CloudSyncServiceTest& t) { t.tokens->remove(); }, std::nullopt, false},
    };
    int64_t input = 100;
    publish(payloadOf({macDay(0, input)}));
    ASSERT_EQ(kinds().back(), Kind::synced) << trail();
    const auto archived = archivedNames();
    for (const Case& c : cases) {
        statuses.clear();
        c.answer(*this);
        nextRevision();
        publish(payloadOf({macDay(0, input + 1)}));
        if (c.failure) {
            EXPECT_EQ(kinds().back(), Kind::failed) << c.name << trail();
            EXPECT_EQ(lastFailure(), c.failure) << c.name;
            EXPECT_EQ(count(Kind::unavailable), 0) << c.name << trail();
        } else {
            EXPECT_EQ(kinds(), std::vector{Kind::unavailable}) << c.name << trail();
        }
        EXPECT_EQ(count(Kind::syncing), 0) << c.name << trail();
        EXPECT_EQ(tokens->load().has_value(), c.signInStays) << c.name;
        EXPECT_EQ(phone.read<CloudSyncDailyValue>(dailyName(dayAgo(0)))->summary.inputTokens, input) << c.name;
        const auto state = persistence.loadEngineState<CloudSyncEngineStateSerialization>();
        ASSERT_TRUE(state) << c.name;
        EXPECT_EQ(state->userRecordName, "_alice") << c.name;
        EXPECT_EQ(archivedNames(), archived) << c.name;

        // The next pass asks again, after a new sign-in where the old one went.
        if (!c.signInStays) tokens->save(server.signIn("_alice"));
        statuses.clear();
        nextRevision();
        publish(payloadOf({macDay(0, input += 10)}));
        EXPECT_EQ(kinds().back(), Kind::synced) << c.name << trail();
        EXPECT_EQ(phone.read<CloudSyncDailyValue>(dailyName(dayAgo(0)))->summary.inputTokens, input) << c.name;
    }
}

TEST_F(CloudSyncServiceTest, AKeyringThatFailsIsNoSignOut) {
    // The keyring still holds the sign-in but cannot be read: it fails, or never answers. The
    // service says iCloud is temporarily unavailable and tries again with the next pass; the
    // sync state and the phone's values stay.
    const std::string temporary = "iCloud is temporarily unavailable. Local data is still saved.";
    struct Case {
        const char* name;
        std::function<void(InMemoryWebAuthTokenStore&, bool)> obstruct;  // on or off
    };
    const std::vector<Case> cases = {
        {"fails",
         [](InMemoryWebAuthTokenStore& store, bool on) {
             store.fail(on ? std::optional<std::string>("The keyring is locked.") : std::nullopt);
         }},
        {"never answers", [](InMemoryWebAuthTokenStore& store, bool on) { store.hang(on); }},
    };
    CloudWebConfiguration quick = server.configuration();
    quick.keyringTimeout = std::chrono::milliseconds(300);
    service = makeService(quick);
    phone.writeAccount(account(UsageProviderKind::openAI, phone.source(UsageProviderKind::openAI)));
    publish(payloadOf({macDay(0, 100)}));
    ASSERT_EQ(kinds().back(), Kind::synced) << trail();
    ASSERT_TRUE(payloads.back().accountValues.count("openAI"));
    const auto archived = archivedNames();
    for (const Case& c : cases) {
        statuses.clear();
        payloads.clear();
        // Failing from the first call of a pass on.
        c.obstruct(*tokens, true);
        nextRevision();
        publish(payloadOf({macDay(0, 120)}));
        EXPECT_EQ(lastFailure(), temporary) << c.name << trail();
        EXPECT_EQ(count(Kind::unavailable), 0) << c.name << trail();
        // Failing in the middle of a pass, after the account check.
        c.obstruct(*tokens, false);
        server.beforeNext("users/caller", [&c, this] { c.obstruct(*tokens, true); });
        nextRevision();
        publish(payloadOf({macDay(0, 140)}));
        EXPECT_EQ(count(Kind::unavailable), 0) << c.name << trail();
        c.obstruct(*tokens, false);
        // Nothing was taken for a sign-out.
        EXPECT_TRUE(payloads.empty() || payloads.back().accountValues.count("openAI")) << c.name;
        const auto state = persistence.loadEngineState<CloudSyncEngineStateSerialization>();
        ASSERT_TRUE(state) << c.name;
        EXPECT_EQ(state->userRecordName, "_alice") << c.name;
        EXPECT_EQ(archivedNames(), archived) << c.name;
        EXPECT_TRUE(tokens->load()) << c.name;

        nextRevision();
        publish(payloadOf({macDay(0, 160)}));
        EXPECT_EQ(kinds().back(), Kind::synced) << c.name << trail();
        EXPECT_EQ(phone.read<CloudSyncDailyValue>(dailyName(dayAgo(0)))->summary.inputTokens, 160) << c.name;
    }
}

TEST_F(CloudSyncServiceTest, ARefusedAPITokenSaysSoAndKeepsTheSignIn) {
    // A wrong "cloudKit.apiToken" is refused with 401: the status says so, and the user's
    // sign-in stays for when the setting is put right.
    CloudWebConfiguration wrong = server.configuration();
    wrong.apiToken = "mistyped-api-token";
    service = makeService(wrong);
    publish(payloadOf({macDay(0, 100)}));
    EXPECT_EQ(lastFailure(), "iCloud refused the API token (setting cloudKit.apiToken). The sign-in is kept.")
        << trail();
    EXPECT_TRUE(tokens->load());

    service = makeService(server.configuration());
    publish(payloadOf({macDay(0, 100)}));
    EXPECT_EQ(kinds().back(), Kind::synced) << trail();
}

TEST_F(CloudSyncServiceTest, DisableDuringAPassStopsItWithoutAStatusOrPayload) {
    struct Case {
        const char* heldCall;
        bool cancelledCallLogged;  // the engine's call fails with 20 and its line is written
        bool fetchedBefore;        // the phone's value was merged and handed over before the switch-off
    };
    publish(payloadOf({macDay(0, 100)}));
    for (const Case& c :
         {Case{"users/caller", false, false}, Case{"changes/zone", true, false}, Case{"records/modify", true, true}}) {
        // The account check is the first call of a pass; the fetch and the send are the engine's.
        phone.writeAccount(account(UsageProviderKind::openAI, phone.source(UsageProviderKind::openAI)));
        statuses.clear();
        lines.clear();
        payloads.clear();
        server.hold(c.heldCall);
        QCoro::Task<> running = startPublish(payloadOf({macDay(0, 100)}));
        ASSERT_TRUE(waitUntil([&] { return server.heldCount(c.heldCall) == 1; })) << c.heldCall;
        awaitTask(service->disable(++revision));
        const auto disabled = std::make_pair(CloudSyncStatus::disabled(), service->operationGate().generation);
        server.release(c.heldCall);
        ASSERT_TRUE(waitUntil([&] { return !service->isDraining(); })) << c.heldCall;
        EXPECT_EQ(statuses.back(), disabled) << c.heldCall << trail();
        EXPECT_TRUE(std::none_of(statuses.begin(), statuses.end(),
                                 [](const auto& entry) { return entry.first.kind() == Kind::unavailable; }));
        EXPECT_EQ(payloads.size(), c.fetchedBefore ? 1u : 0u) << c.heldCall;
        EXPECT_EQ(logged("Sync pass failed: 20"), c.cancelledCallLogged) << c.heldCall;
        // A switch-off keeps the saved engine state for the next pass.
        EXPECT_TRUE(defaults.contains(CloudSyncPersistence::engineStateKey));
        publish(payloadOf({macDay(0, 100)}));
        EXPECT_EQ(kinds().back(), Kind::synced) << c.heldCall;
    }
}

TEST_F(CloudSyncServiceTest, ACallGivenUpAfterTheServerTookItLeavesSyncWorking) {
    // The server retires the token of every call it answers and hands out a new one with the
    // answer; a call the service stops waiting for must still bring that one home.
    server.setRotatesTokens(true);
    publish(payloadOf({macDay(0, 100)}));
    ASSERT_EQ(kinds().back(), Kind::synced) << trail();

    switchOffDuringAHeldFetch(payloadOf({macDay(0, 100)}));
    publish(payloadOf({macDay(0, 150)}));
    EXPECT_EQ(kinds().back(), Kind::synced) << trail();
    EXPECT_EQ(phone.read<CloudSyncDailyValue>(dailyName(dayAgo(0)))->summary.inputTokens, 150);

    // A send answered after the service's deadline.
    CloudWebConfiguration quick = server.configuration(std::chrono::milliseconds(400));
    service = makeService(quick);
    server.delayCalls("records/modify", std::chrono::milliseconds(900));
    const int sends = server.answered("records/modify");
    nextRevision();
    publish(payloadOf({macDay(0, 200)}));
    EXPECT_EQ(lastFailure(), "iCloud is temporarily unavailable. Local data is still saved.") << trail();
    // The next publish comes once the server has answered (a refresh cycle is minutes away).
    ASSERT_TRUE(waitUntil([&] { return server.answered("records/modify") == sends + 1; }));
    server.delayCalls("records/modify", std::chrono::milliseconds(0));
    nextRevision();
    publish(payloadOf({macDay(0, 250)}));
    EXPECT_EQ(kinds().back(), Kind::synced) << trail();
    EXPECT_EQ(phone.read<CloudSyncDailyValue>(dailyName(dayAgo(0)))->summary.inputTokens, 250);
}

TEST_F(CloudSyncServiceTest, AUserSignsInSyncsKeepsTheSessionThroughAnAbandonedCallAndSignsOut) {
    // This computer has never signed in; the server hands out a new token with every answer.
    tokens->remove();
    server.setRotatesTokens(true);
    const QUrl callback(QStringLiteral("http://127.0.0.1:%1/icloud-sign-in").arg(test::freeLoopbackPort()));
    CloudWebConfiguration configuration = server.configuration();
    configuration.signInCallback = callback;
    service = makeService(configuration);
    server.setSignInPage({"_alice", callback});
    test::TestBrowser browser;
    auto signIn = [&] {
        awaitTask(container->signIn([&browser](const QUrl& page) { browser.open(page); }, std::chrono::seconds(10)));
        EXPECT_EQ(browser.finish(), 200);
    };
    publish(payloadOf({macDay(0, 100)}));
    EXPECT_EQ(kinds(), std::vector{Kind::unavailable}) << trail();

    // Signed in through the callback: the phone's account arrives and this computer's day
    // reaches the phone.
    signIn();
    phone.writeAccount(account(UsageProviderKind::openAI, phone.source(UsageProviderKind::openAI)));
    publish(payloadOf({macDay(0, 100)}));
    EXPECT_EQ(kinds().back(), Kind::synced) << trail();
    ASSERT_FALSE(payloads.empty());
    EXPECT_TRUE(payloads.back().accountValues.count("openAI"));
    EXPECT_EQ(phone.read<CloudSyncDailyValue>(dailyName(dayAgo(0)))->summary.inputTokens, 100);

    switchOffDuringAHeldFetch(payloadOf({macDay(0, 100)}));
    nextRevision();
    publish(payloadOf({macDay(0, 150)}));
    EXPECT_EQ(kinds().back(), Kind::synced) << trail();
    EXPECT_EQ(phone.read<CloudSyncDailyValue>(dailyName(dayAgo(0)))->summary.inputTokens, 150);

    // The session ends on the server's side: its token goes, the user is asked to sign in,
    // and until then the account reads as signed out.
    phone.signOutMac();
    publish(payloadOf({macDay(0, 150)}));
    EXPECT_EQ(lastFailure(), "Sign in to iCloud to resume sync.") << trail();
    EXPECT_FALSE(tokens->load());
    publish(payloadOf({macDay(0, 150)}));
    EXPECT_EQ(kinds().back(), Kind::unavailable) << trail();

    // Signing in to the same account again goes on where sync stood.
    signIn();
    nextRevision();
    publish(payloadOf({macDay(0, 175)}));
    EXPECT_EQ(kinds().back(), Kind::synced) << trail();
    EXPECT_TRUE(service->localPayload()->accountValues.count("openAI"));
    EXPECT_EQ(phone.read<CloudSyncDailyValue>(dailyName(dayAgo(0)))->summary.inputTokens, 175);

    // Signed out on this computer.
    EXPECT_EQ(awaitTask(container->signOut()), std::nullopt);
    publish(payloadOf({macDay(0, 175)}));
    EXPECT_EQ(kinds().back(), Kind::unavailable) << trail();
    EXPECT_FALSE(tokens->load());
}

TEST_F(CloudSyncServiceTest, SwitchOffAndOnDuringAPassGoesOnWithANewEngine) {
    publish(payloadOf({macDay(0, 100)}));
    const auto first = service->engine();
    server.hold("changes/zone");
    QCoro::Task<> running = startPublish(payloadOf({macDay(0, 100)}));
    ASSERT_TRUE(waitUntil([&] { return server.heldCount("changes/zone") == 1; }));
    awaitTask(service->disable(++revision));
    awaitTask(service->sync(CloudSyncEnvelope{++revision, payloadOf({macDay(0, 200)})}));  // returns at once
    EXPECT_EQ(service->operationGate().generation, 3u);
    server.release("changes/zone");
    ASSERT_TRUE(waitUntil([&] { return !service->isDraining(); }));
    EXPECT_TRUE(logged("Sync pass failed: 20"));
    EXPECT_EQ(statuses.back(), std::make_pair(statuses.back().first, uint64_t(3)));
    EXPECT_EQ(kinds().back(), Kind::synced) << trail();
    EXPECT_NE(service->engine(), first);
    EXPECT_EQ(phone.read<CloudSyncDailyValue>(dailyName(dayAgo(0)))->summary.inputTokens, 200);
}

TEST_F(CloudSyncServiceTest, PublishesDuringAPassAreMergedIntoAtMostThreePasses) {
    std::vector<QCoro::Task<>> publishes;
    onStatus = [&](const CloudSyncStatus& status) {
        if (status.kind() == Kind::syncing)
            publishes.push_back(startPublish(payloadOf({macDay(0, 100 + int64_t(revision))})));
    };
    publish(payloadOf({macDay(0, 100)}));
    // Three passes, and the engine's first sign-in.
    EXPECT_EQ(count(Kind::syncing), 3 + 1) << trail();
    EXPECT_EQ(kinds().back(), Kind::synced);
    // The last publish's flags wait for the next one; its payload is the one held.
    EXPECT_TRUE(service->needsFetch());
    EXPECT_EQ(service->localPayload()->dailyValues.begin()->second.summary.inputTokens, 100 + int64_t(revision) - 1);
    for (const auto& [status, generation] : statuses) EXPECT_EQ(generation, 1u);
}

TEST_F(CloudSyncServiceTest, StaleRevisionsAreIgnoredWithoutAStatus) {
    tokens->remove();
    revision = 4;
    publish(payloadOf({macDay(0, 1)}));  // revision 5
    awaitTask(service->sync(CloudSyncEnvelope{3, payloadOf({macDay(0, 2)})}));
    awaitTask(service->disable(4));
    EXPECT_EQ(statuses, (std::vector{std::make_pair(CloudSyncStatus::unavailable(), uint64_t(1))}));
    EXPECT_EQ(service->localPayload()->dailyValues.begin()->second.summary.inputTokens, 1);

    awaitTask(service->sync(CloudSyncEnvelope{5, payloadOf({macDay(0, 3)})}));  // equal: accepted
    EXPECT_EQ(service->operationGate().generation, 1u);                         // the gate was already on
    awaitTask(service->disable(5));
    awaitTask(service->disable(6));  // already off: the generation still rises
    EXPECT_EQ(statuses.back(), std::make_pair(CloudSyncStatus::disabled(), uint64_t(3)));
    EXPECT_EQ(service->localPayload()->dailyValues.begin()->second.summary.inputTokens, 3);
}

TEST_F(CloudSyncServiceTest, DaysOutsideTheWindowAreDeletedOrIgnored) {
    publish(payloadOf({macDay(0, 100)}));
    phone.writeDaily(day(400, 10, phone.source(UsageProviderKind::anthropic)));
    phone.writeDaily(day(-1, 10, phone.source(UsageProviderKind::anthropic)));  // tomorrow
    phone.writeDaily(day(364, 10, phone.source(UsageProviderKind::anthropic)));
    phone.writeRaw("DailyUsage", dailyName(dayAgo(500)), "not json");  // its key still expires
    publish(payloadOf({macDay(0, 100)}));
    EXPECT_FALSE(server.record("_alice", "TallioSync", dailyName(dayAgo(500))));

    EXPECT_FALSE(server.record("_alice", "TallioSync", dailyName(dayAgo(400))));
    EXPECT_TRUE(server.record("_alice", "TallioSync", dailyName(dayAgo(-1))));
    EXPECT_TRUE(server.record("_alice", "TallioSync", dailyName(dayAgo(364))));
    ASSERT_FALSE(payloads.empty());
    EXPECT_EQ(payloads.back().dailyValues.size(), 2u);
    EXPECT_TRUE(payloads.back().dailyValues.count(key(dayAgo(364))));

    // An archived day 365 days back is deleted, 364 days back stays; a name that is no day
    // key is never deleted.
    auto engine = service->engine();
    auto fields = persistence.loadSystemFields();
    for (const std::string& name : {dailyName(dayAgo(365)), dailyName(dayAgo(364)), std::string("daily.not-a-key")}) {
        fields[name] = CloudRecord("DailyUsage", CloudRecordID{name, CloudSyncService::zoneID()}).encodeSystemFields();
    }
    persistence.saveSystemFields(fields);
    service->reconcilePendingChanges(*engine);
    std::vector<std::string> deletes;
    for (const auto& change : engine->state().pendingRecordZoneChanges()) {
        if (change.kind == CloudPendingRecordZoneChange::Kind::deleteRecord)
            deletes.push_back(change.recordID.recordName);
    }
    EXPECT_EQ(deletes, std::vector<std::string>{dailyName(dayAgo(365))});
}

TEST_F(CloudSyncServiceTest, AnExpiredDayHeldInThePayloadIsDeletedAndNotSavedAgain) {
    const CloudSyncDailyValue expired = macDay(365, 10);
    const std::string name = dailyName(dayAgo(365));
    phone.writeDaily(expired);
    // The Mac knows the record (archived) and has nothing left to fetch.
    CloudRecord known("DailyUsage", CloudRecordID{name, CloudSyncService::zoneID()});
    known.setChangeTag(server.record("_alice", "TallioSync", name)->value("recordChangeTag", ""));
    persistence.saveSystemFields({{name, known.encodeSystemFields()}});
    persistence.setZoneCreated(true);
    CloudSyncEngineStateSerialization state;
    state.databaseSyncToken = "1000000";
    state.userRecordName = "_alice";
    persistence.saveEngineState(state);

    publish(payloadOf({expired, macDay(0, 100)}));
    EXPECT_FALSE(server.record("_alice", "TallioSync", name));
    EXPECT_TRUE(server.record("_alice", "TallioSync", dailyName(dayAgo(0))));
    EXPECT_EQ(kinds().back(), Kind::synced);
}

TEST_F(CloudSyncServiceTest, TheZoneDeletedByThePhoneIsRecreatedWithEveryRecord) {
    const CloudSyncPayload payload = payloadOf({macDay(0, 100), macDay(1, 50)});
    publish(payload);
    phone.deleteZone();
    publish(payload);
    EXPECT_EQ(kinds().back(), Kind::synced);
    EXPECT_EQ(server.recordNames("_alice", "TallioSync"),
              (std::vector<std::string>{dailyName(dayAgo(1)), dailyName(dayAgo(0))}));
    EXPECT_TRUE(persistence.zoneCreated());
}

TEST_F(CloudSyncServiceTest, SameNamedRecordsOfOtherZonesDoNotReplaceArchivedFields) {
    const CloudSyncPayload payload = payloadOf({macDay(0, 100)});
    const std::string name = dailyName(dayAgo(0));
    publish(payload);
    // A zone that the server lists after the sync zone, so its record comes last.
    phone.writeRaw("DailyUsage", name, "{}", "Workshop");
    statuses.clear();
    publish(payload);
    // The save went out on the sync zone's own change tag: no conflict, one pass.
    const auto operations = server.operations();
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "records/lookup"), 0);
    EXPECT_EQ(kinds(), (std::vector{Kind::syncing, Kind::synced})) << trail();
    const auto archived = CloudRecord::fromSystemFields(persistence.loadSystemFields().at(name));
    ASSERT_TRUE(archived);
    EXPECT_EQ(archived->recordID().zoneID, CloudSyncService::zoneID());
    EXPECT_EQ(archived->changeTag(), server.record("_alice", "TallioSync", name)->value("recordChangeTag", ""));
}

TEST_F(CloudSyncServiceTest, ArchivedFieldsAreReadAndWrittenOncePerEventNotOncePerRecord) {
    // Every pass saves every record and fetches its own saves back; the settings file is
    // rewritten whole with each write, so writing the archived map per record would make a
    // year of days cost hundreds of megabytes and seconds on the GUI thread per publish.
    std::vector<CloudSyncDailyValue> days;
    for (int64_t daysAgo = 0; daysAgo < 40; ++daysAgo) days.push_back(macDay(daysAgo, 100));
    const CloudSyncPayload payload = payloadOf(days);
    publish(payload);
    ASSERT_EQ(persistence.loadSystemFields().size(), days.size());
    const int before = defaults.writes(CloudSyncPersistence::systemFieldsKey);
    const int readBefore = defaults.reads(CloudSyncPersistence::systemFieldsKey);
    nextRevision();
    publish(payload);
    EXPECT_EQ(kinds().back(), Kind::synced) << trail();
    // One write for the fetched records (its own saves, coming back) and one for the sent ones.
    EXPECT_EQ(defaults.writes(CloudSyncPersistence::systemFieldsKey) - before, 2);
    // Reads: those two events, the reconciliations after the fetch and before the send, and the
    // batch of records to send.
    EXPECT_LE(defaults.reads(CloudSyncPersistence::systemFieldsKey) - readBefore, 5);
    EXPECT_EQ(persistence.loadSystemFields().size(), days.size());
}

TEST_F(CloudSyncServiceTest, FailedDeletesByCode) {
    publish(payloadOf({macDay(0, 100)}));
    const std::string present = dailyName(dayAgo(370));
    const std::string absent = dailyName(dayAgo(380));
    const std::string batched = dailyName(dayAgo(390));
    server.putRecord("_alice", "TallioSync", "DailyUsage", present, Json::object());
    server.putRecord("_alice", "TallioSync", "DailyUsage", batched, Json::object());
    auto fields = persistence.loadSystemFields();
    for (const std::string& name : {present, absent, batched}) {
        fields[name] = CloudRecord("DailyUsage", CloudRecordID{name, CloudSyncService::zoneID()}).encodeSystemFields();
    }
    persistence.saveSystemFields(fields);
    server.failRecordDelete(present, "THROTTLED");
    server.failRecordDelete(batched, "ATOMIC_ERROR");
    statuses.clear();
    publish(payloadOf({macDay(0, 100)}));
    // Gone already: only its archived fields go. Throttled: queued again on every pass. Failed
    // only because another change of its request did: queued again without a word.
    EXPECT_FALSE(persistence.loadSystemFields().count(absent));
    EXPECT_TRUE(persistence.loadSystemFields().count(present));
    EXPECT_EQ(lastFailure(), "iCloud is temporarily unavailable. Local data is still saved.");
    EXPECT_EQ(count(Kind::syncing), 3);
    EXPECT_TRUE(logged("Delete failed for " + present + ": CKError 7"));
    EXPECT_FALSE(logged("Delete failed for " + batched));
    EXPECT_EQ(server.recordOperations(batched), 3);

    server.failRecordDelete(present, "");
    server.failRecordDelete(batched, "");
    publish(payloadOf({macDay(0, 100)}));
    EXPECT_EQ(kinds().back(), Kind::synced);
    EXPECT_FALSE(server.record("_alice", "TallioSync", present));
    EXPECT_FALSE(server.record("_alice", "TallioSync", batched));
}

TEST_F(CloudSyncServiceTest, AChangeTheServerAsksToWaitForIsNotSentBeforeItsTime) {
    // A failed record's "retryAfter" is "the suggested time to wait before trying this
    // operation again": the change stays pending, and no pass sends it before then.
    struct Case {
        const char* name;
        bool deletion;
    };
    int64_t daysAgo = 0;
    for (const Case& c : {Case{"a save", false}, Case{"a delete", true}}) {
        const CloudSyncPayload payload = payloadOf({macDay(++daysAgo, 100)});
        publish(payload);
        std::string name = "daily." + payload.dailyValues.begin()->first;
        if (c.deletion) {
            name = dailyName(dayAgo(370 + daysAgo));
            server.putRecord("_alice", "TallioSync", "DailyUsage", name, Json::object());
            auto fields = persistence.loadSystemFields();
            fields[name] =
                CloudRecord("DailyUsage", CloudRecordID{name, CloudSyncService::zoneID()}).encodeSystemFields();
            persistence.saveSystemFields(fields);
            server.failRecordDelete(name, "THROTTLED", 60);
        } else {
            server.failRecordSave(name, "THROTTLED", 60);
        }
        statuses.clear();
        const int before = server.recordOperations(name);
        publish(payload);
        EXPECT_EQ(lastFailure(), "iCloud is temporarily unavailable. Local data is still saved.") << c.name;
        EXPECT_EQ(server.recordOperations(name), before + 1) << c.name;
        publish(payload);
        EXPECT_EQ(server.recordOperations(name), before + 1) << c.name;

        skippedSeconds += 61;
        server.failRecordSave(name, "");
        server.failRecordDelete(name, "");
        publish(payload);
        EXPECT_EQ(server.recordOperations(name), before + 2) << c.name;
        EXPECT_EQ(kinds().back(), Kind::synced) << c.name << trail();
        EXPECT_EQ(server.record("_alice", "TallioSync", name).has_value(), !c.deletion) << c.name;
    }
}

TEST_F(CloudSyncServiceTest, ServerAnswersThatHoldSyncBackNeitherStopItForGoodNorEndInAFalseStatus) {
    // After a good sync the server answers two publishes as the reference allows: it refuses
    // the saved sync token (BAD_REQUEST, having no code of its own for it), asks to wait for
    // one record, or holds back every call with a whole answer's wait. A refused token costs
    // one fetch from the start; a change held back is never reported as synced; a wait is
    // never taken for a missing account; and sync goes on once the answer has ended.
    const std::string temporary = "iCloud is temporarily unavailable. Local data is still saved.";
    using Step = std::function<void(CloudSyncServiceTest&, const std::string& record)>;
    struct Case {
        const char* name;
        Step answer;
        std::optional<std::string> failure;  // each held publish's last failure; none: synced
        Step end;
    };
    auto savedToken = [](CloudSyncServiceTest& t, bool zone) {
        const auto state = t.persistence.loadEngineState<CloudSyncEngineStateSerialization>();
        return zone ? state->zoneSyncTokens.at("TallioSync") : state->databaseSyncToken.value();
    };
    const Step acceptTokens = [](CloudSyncServiceTest& t, const std::string&) { t.server.acceptEverySyncToken(); };
    auto recordWaits = [](double seconds) {
        return [seconds](CloudSyncServiceTest& t, const std::string& record) {
            t.skippedSeconds += seconds;
            t.server.failRecordSave(record, "");
        };
    };
    // The web service's own wait runs in real time: a new service, as after a restart.
    const Step restart = [](CloudSyncServiceTest& t, const std::string&) {
        t.service = t.makeService(t.server.configuration());
    };
    const std::vector<Case> cases = {
        {"the zone's token refused in its result",
         [&](CloudSyncServiceTest& t, auto&) { t.server.refuseSyncToken("changes/zone", savedToken(t, true)); },
         std::nullopt, acceptTokens},
        {"the zone's token refused as the whole answer",
         [&](CloudSyncServiceTest& t, auto&) { t.server.refuseSyncToken("changes/zone", savedToken(t, true), true); },
         std::nullopt, acceptTokens},
        {"the database's token refused",
         [&](CloudSyncServiceTest& t, auto&) { t.server.refuseSyncToken("changes/database", savedToken(t, false)); },
         std::nullopt, acceptTokens},
        {"every call waits after the account check's answer",
         [](CloudSyncServiceTest& t, auto&) { t.server.failCalls("users/caller", 503, "TRY_AGAIN_LATER", 1, 60); },
         temporary, restart},
        {"every call waits after the send's answer",
         [](CloudSyncServiceTest& t, auto&) { t.server.failCalls("records/modify", 503, "TRY_AGAIN_LATER", 1, 60); },
         temporary, restart},
        {"every call waits after the fetch's answer",
         [](CloudSyncServiceTest& t, auto&) { t.server.failCalls("changes/zone", 429, "THROTTLED", 1, 60); }, temporary,
         restart},
        {"the record waits a minute",
         [](CloudSyncServiceTest& t, auto& record) { t.server.failRecordSave(record, "THROTTLED", 60); }, temporary,
         recordWaits(61)},
        // A day at the most, as for a whole answer; last, since it moves the days on.
        {"the record waits for ever",
         [](CloudSyncServiceTest& t, auto& record) { t.server.failRecordSave(record, "THROTTLED", 2'000'000'000); },
         temporary, recordWaits(86400 + 1)},
    };
    // The zone exists before the first case, so each case's first sync saves the zone's token.
    publish(payloadOf({}));
    int64_t daysAgo = 0;
    for (const Case& c : cases) {
        // A day of its own for each case, written with the Mac's current revision.
        const CloudSyncDailyValue first = macDay(++daysAgo, 100);
        const std::string name = "daily." + first.dayKey();
        auto publishInput = [&](int64_t input) {
            nextRevision();
            CloudSyncDailyValue value = first;
            value.summary.inputTokens = input;
            value.updatedAt = now();
            value.source = mac.metadata(UsageProviderKind::anthropic);
            statuses.clear();
            publish(payloadOf({value}));
        };
        publishInput(100);
        ASSERT_EQ(kinds().back(), Kind::synced) << c.name << trail();
        c.answer(*this, name);
        for (const int64_t input : {200, 300}) {
            publishInput(input);
            if (c.failure) {
                EXPECT_EQ(kinds().back(), Kind::failed) << c.name << " " << input << trail();
                EXPECT_EQ(lastFailure(), c.failure) << c.name << " " << input;
            } else {
                EXPECT_EQ(kinds().back(), Kind::synced) << c.name << " " << input << trail();
            }
            EXPECT_EQ(count(Kind::unavailable), 0) << c.name << " " << input << trail();
            EXPECT_EQ(phone.read<CloudSyncDailyValue>(name)->summary.inputTokens, c.failure ? 100 : input)
                << c.name << " " << input;
        }
        c.end(*this, name);
        publishInput(400);
        EXPECT_EQ(kinds().back(), Kind::synced) << c.name << trail();
        EXPECT_EQ(phone.read<CloudSyncDailyValue>(name)->summary.inputTokens, 400) << c.name;
    }
}

TEST_F(CloudSyncServiceTest, AFetchedDayWithImpossibleFiguresIsSkippedAndTheMacsFiguresReplaceIt) {
    // Counts below zero and a cost below zero cannot be real: a record holding one is skipped
    // like one that does not decode, so it neither wins the merge nor stays in the zone once
    // this Mac saves its own figures for the day. (A cost that is not finite never decodes.)
    // Figures that can be real still go by the merge rule: the phone's official ones win.
    struct Case {
        const char* name;
        std::function<void(DailyUsageSummary&)> figures;
        bool possible;
    };
    const std::vector<Case> cases = {
        {"input tokens below zero", [](auto& s) { s.inputTokens = -1'000'000; }, false},
        {"cached input tokens below zero", [](auto& s) { s.cachedInputTokens = -1; }, false},
        {"output tokens below zero", [](auto& s) { s.outputTokens = -1; }, false},
        {"unpriced tokens below zero", [](auto& s) { s.unpricedTokens = -1; }, false},
        {"a model's tokens below zero",
         [](auto& s) {
             s.modelTokens = std::map<std::string, int64_t>{{"m", -1}};
         },
         false},
        {"requests below zero", [](auto& s) { s.requestCount = -1; }, false},
        {"a cost far below zero", [](auto& s) { s.costUSD = -5e300; }, false},
        {"a cost a cent below zero", [](auto& s) { s.costUSD = -0.01; }, false},
        {"nothing used at no cost",
         [](auto& s) {
             s.inputTokens = s.cachedInputTokens = s.outputTokens = 0;
             s.unpricedTokens = s.requestCount = 0;
             s.modelTokens = std::map<std::string, int64_t>{{"m", 0}};
             s.costUSD = 0.0;
         },
         true},
        {"the phone's usual figures", [](auto&) {}, true},
    };
    int64_t daysAgo = 0;
    for (const Case& c : cases) {
        const CloudSyncDailyValue first = macDay(++daysAgo, 100);
        const std::string name = "daily." + first.dayKey();
        publish(payloadOf({first}));
        CloudSyncDailyValue phoneValue = phoneOfficialDay(daysAgo, 50);
        c.figures(phoneValue.summary);
        phone.writeDaily(phoneValue);
        payloads.clear();
        nextRevision();
        CloudSyncDailyValue mine = macDay(daysAgo, 200);
        publish(payloadOf({mine}));
        const CloudSyncDailyValue& expected = c.possible ? phoneValue : mine;
        EXPECT_EQ(kinds().back(), Kind::synced) << c.name << trail();
        const CloudSyncDailyValue held = service->localPayload()->dailyValues.at(first.dayKey());
        EXPECT_TRUE(held == expected) << c.name << ": holds " << held.summary.inputTokens << " input tokens";
        const auto zone = phone.read<CloudSyncDailyValue>(name);
        ASSERT_TRUE(zone) << c.name;
        EXPECT_TRUE(*zone == expected) << c.name << ": the zone holds " << zone->summary.inputTokens << " input tokens";
        const bool handedOver = std::any_of(payloads.begin(), payloads.end(), [&](const CloudSyncPayload& payload) {
            const auto found = payload.dailyValues.find(first.dayKey());
            return found != payload.dailyValues.end() && found->second == phoneValue;
        });
        EXPECT_EQ(handedOver, c.possible) << c.name;
    }
}

TEST_F(CloudSyncServiceTest, FailedZoneSaveEndsThePassWithoutSuccess) {
    server.failZoneSaves("QUOTA_EXCEEDED");
    publish(payloadOf({macDay(0, 100)}));
    EXPECT_EQ(lastFailure(), "iCloud could not update the private sync zone.");
    EXPECT_EQ(count(Kind::synced), 0);
    EXPECT_FALSE(persistence.zoneCreated());
}

TEST_F(CloudSyncServiceTest, RecordsAreBuiltOnlyForHeldValuesAndTheCurrentGeneration) {
    CloudSyncPayload payload = payloadOf({macDay(0, 100)}, {account(UsageProviderKind::anthropic, std::nullopt)});
    publish(payload);
    const uint64_t generation = service->operationGate().generation;
    auto id = [](std::string name) { return CloudRecordID{std::move(name), CloudSyncService::zoneID()}; };
    const auto quota = service->record(id("quota.anthropic"), generation);
    ASSERT_TRUE(quota);
    EXPECT_EQ(quota->recordType(), "ProviderQuota");
    EXPECT_TRUE(quota->changeTag());  // built on the archived system fields
    EXPECT_EQ(decodeJson<CloudSyncAccountValue>(*quota->bytesField("payload")), payload.accountValues.at("anthropic"));
    EXPECT_EQ(quota->dateField("updatedAt"), payload.accountValues.at("anthropic").updatedAt);
    for (const CloudRecordID& none : {id("quota.openAI"), id(dailyName(dayAgo(5))), id("preferences"), id("other"),
                                      CloudRecordID{"quota.anthropic", CloudRecordZoneID{"Elsewhere"}}}) {
        EXPECT_FALSE(service->record(none, generation)) << none.recordName;
    }
    EXPECT_FALSE(service->record(id("quota.anthropic"), generation + 1));
}

TEST(CloudSyncServiceProduction, WithoutAnAPITokenReportsUnavailableAndUploadsNothing) {
    test::ScopedHome home;
    InMemoryUserDefaults defaults;
    CloudSyncPersistence persistence(defaults);
    auto container = CloudContainer::production(std::string(CloudSyncService::containerIdentifier), defaults);
    EXPECT_EQ(container->identifier(), "iCloud.com.fernwick.Tallio");
    std::vector<std::pair<CloudSyncStatus, uint64_t>> statuses;
    auto service = CloudSyncService::create(
        container, persistence, [](CloudSyncPayload) -> QCoro::Task<> { co_return; },
        [&statuses](CloudSyncStatus status, uint64_t generation) -> QCoro::Task<> {
            statuses.emplace_back(status, generation);
            co_return;
        });
    CloudSyncPayload payload;
    payload.accountValues["anthropic"] = CloudSyncAccountValue{};
    awaitTask(service->sync(CloudSyncEnvelope{1, payload}));
    EXPECT_EQ(statuses, (std::vector{std::make_pair(CloudSyncStatus::unavailable(), uint64_t(1))}));
    EXPECT_FALSE(service->engine());
}

TEST(CloudSyncStatusMessage, EveryErrorHasItsText) {
    const std::string temporary = "iCloud is temporarily unavailable. Local data is still saved.";
    const std::vector<std::pair<std::exception_ptr, std::string>> cases = {
        {std::make_exception_ptr(std::runtime_error("x")), retryText},
        {std::make_exception_ptr(CloudError(3, "")), temporary},
        {std::make_exception_ptr(CloudError(4, "")), temporary},
        {std::make_exception_ptr(CloudError(6, "")), temporary},
        {std::make_exception_ptr(CloudError(7, "")), temporary},
        {std::make_exception_ptr(CloudError(9, "")), "Sign in to iCloud to resume sync."},
        {std::make_exception_ptr(CloudError(36, "")), temporary},
        {std::make_exception_ptr(CloudError(5, "")),
         "iCloud refused the API token (setting cloudKit.apiToken). The sign-in is kept."},
        {std::make_exception_ptr(CloudError(25, "")), "Your iCloud storage is full. Local data is still saved."},
        {std::make_exception_ptr(CloudError(20, "")), retryText},
        {std::make_exception_ptr(CloudError(14, "")), retryText},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(CloudSyncService::statusMessage(error), text);
}

}  // namespace
}  // namespace tallio
