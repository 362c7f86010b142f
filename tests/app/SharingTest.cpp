// The publish step, the sharing switch and what comes back from the cloud service, against a
// fake service; the history is a real pipeline on a temporary database.

#include "app/CompanionAppState.h"
#include "platform/CloudSyncEngine.h"
#include "providers/ProviderHTTPClient.h"

#include "../providers/ProviderTestSupport.h"
#include "AppTestSupport.h"
#include "CloudTestServer.h"
#include "support/TestSupport.h"
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tallio {
namespace {

namespace fs = std::filesystem;
using test::runTask;
using test::waitUntil;

UsageAccount accountOf(UsageProviderKind provider, double updatedAt, std::string plan = "plan") {
    UsageAccount account;
    account.provider = provider;
    account.updatedAt = Date{updatedAt};
    account.plan = std::move(plan);
    return account;
}

CloudSyncAccountValue accountValue(UsageAccount account, std::optional<CloudSyncSourceKind> source) {
    CloudSyncAccountValue value{account, account.updatedAt, std::nullopt};
    if (source) value.source = CloudSyncSourceMetadata{*source, "device", 1, "private.x"};
    return value;
}

// The value's own time, apart from its account's (which is what decides).
CloudSyncAccountValue stampedAt(CloudSyncAccountValue value, double updatedAt) {
    value.updatedAt = Date{updatedAt};
    return value;
}

CloudSyncDailyValue dailyValue(int64_t day, int64_t inputTokens, CloudSyncSourceMetadata source) {
    CloudSyncDailyValue value;
    value.summary.provider = UsageProviderKind::anthropic;
    value.summary.day = Calendar::utc().date(2025, 3, day).value();
    value.summary.inputTokens = inputTokens;
    value.summary.outputTokens = 1;
    value.logicalDay = CloudSyncLogicalDay{2025, 3, day};
    value.updatedAt = Date{100};
    value.source = std::move(source);
    return value;
}

class SharingTest : public ::testing::Test, public test::StateFixture {
protected:
    SharingTest() {
        providerClient_ = std::make_shared<ProviderHTTPClient>(ProviderEndpoints::allAt(server_.origin()));
        defaults_.setBoolean("cloudSync.requestedEnabled", true);
    }
    // A Codex sign-in whose account the accounts step fetches.
    void signInToCodex() {
        test::writeFile(home() / ".codex/auth.json", R"({"tokens": {"access_token": "codex-token"}})");
        server_.reply("/backend-api/wham/usage", 200,
                      R"({"plan_type": "plus", "rate_limit": {"primary_window": {"used_percent": 1}}})");
    }
    void makeClaudeLogs() {
        test::writeFile(home() / ".claude/projects/p/s.jsonl",
                        test::claudeLogLine(1) + "\n" + test::claudeLogLine(2) + "\n");
    }
    std::optional<int64_t> inputTokensOn(const CompanionAppState& state, int64_t day) const {
        const Date start = Calendar::utc().date(2025, 3, day).value();
        for (const auto& summary : state.dailyUsage()) {
            if (summary.day == start) return summary.inputTokens;
        }
        return std::nullopt;
    }

    test::LocalHTTPServer server_;
};

TEST_F(SharingTest, APublishHandsOverTheDaysAndTheAccountsWithTheirSource) {
    signInToCodex();
    makeClaudeLogs();
    CompanionAppState& state = makeState();
    ASSERT_TRUE(runTask(state.start()));
    ASSERT_NE(cloud(), nullptr);
    ASSERT_EQ(cloud()->envelopes.size(), 1u);
    const CloudSyncEnvelope& first = cloud()->envelopes[0];
    EXPECT_EQ(first.revision, 1u);
    EXPECT_FALSE(first.payload.preferencesValue.has_value());

    const std::string deviceID = defaults_.string("cloudSync.sourceDeviceID").value_or("");
    ASSERT_EQ(deviceID.size(), 36u);
    const CloudSyncSourceMetadata source{CloudSyncSourceKind::macCompanion, deviceID, 1, "private.anthropic"};
    ASSERT_EQ(first.payload.dailyValues.count("anthropic-2025-03-04"), 1u);
    const CloudSyncDailyValue& day = first.payload.dailyValues.at("anthropic-2025-03-04");
    EXPECT_EQ(day.source, source);
    EXPECT_EQ(day.summary.inputTokens, 26);

    ASSERT_EQ(first.payload.accountValues.count("openAI"), 1u);
    const CloudSyncAccountValue& codex = first.payload.accountValues.at("openAI");
    EXPECT_EQ(codex.account, state.localAccounts().at(UsageProviderKind::openAI));
    EXPECT_EQ(codex.updatedAt, codex.account.updatedAt);
    EXPECT_EQ(codex.source,
              (CloudSyncSourceMetadata{CloudSyncSourceKind::macCompanion, deviceID, 1, "private.openAI"}));
    EXPECT_EQ(day.updatedAt, clock_->now());  // published now

    // The next publish: revisions n+1 and r+1, and the account goes again as it was.
    server_.reply("/backend-api/wham/usage", 429, "");
    clock_->advance(300);
    ASSERT_TRUE(runTask(state.refresh()));
    ASSERT_EQ(cloud()->envelopes.size(), 2u);
    const CloudSyncEnvelope& second = cloud()->envelopes[1];
    EXPECT_EQ(second.revision, 2u);
    EXPECT_EQ(second.payload.accountValues.at("openAI").account, codex.account);
    EXPECT_EQ(second.payload.accountValues.at("openAI").source->revision, 2u);
    EXPECT_EQ(cloudServicesMade, 1);
}

TEST_F(SharingTest, WithNothingToShareAPublishStillGoesOut) {
    CompanionAppState& state = makeState(false);
    ASSERT_TRUE(runTask(state.setSyncEnabled(true)));
    ASSERT_NE(cloud(), nullptr);
    ASSERT_EQ(cloud()->envelopes.size(), 1u);
    EXPECT_TRUE(cloud()->envelopes[0].payload.dailyValues.empty());
    EXPECT_TRUE(cloud()->envelopes[0].payload.accountValues.empty());
    EXPECT_EQ(defaults_.integer("cloudSync.sourceRevision"), 1);
}

TEST_F(SharingTest, AHungCloudCallNeverHoldsUpTheRefreshCycle) {
    CompanionAppState& state = makeState();
    ASSERT_TRUE(runTask(state.setSyncEnabled(true)));
    cloud()->holdSyncs = true;
    ASSERT_TRUE(runTask(state.refresh({.publish = true})));  // ends while the sync hangs
    EXPECT_FALSE(state.isRefreshing());
    EXPECT_EQ(cloud()->envelopes.size(), 2u);
    EXPECT_EQ(cloud()->finishedSyncs, 1);
    // Accounts and scans go on meanwhile.
    makeClaudeLogs();
    clock_->advance(1);
    ASSERT_TRUE(runTask(state.refresh({.force = true, .scanLogs = true})));
    EXPECT_EQ(state.lastImportSummary(), "2 new events · 1 days updated");
    EXPECT_EQ(state.lastAccountsRefresh(), clock_->now());
    cloud()->release();
    EXPECT_EQ(cloud()->finishedSyncs, 2);
}

TEST_F(SharingTest, TheSwitchStoresTheChoiceAndPublishesOrSwitchesOff) {
    defaults_.remove("cloudSync.requestedEnabled");
    CompanionAppState& state = makeState(false);
    // Switching off first makes the service and reports disabled through it.
    ASSERT_TRUE(runTask(state.setSyncEnabled(false)));
    EXPECT_EQ(defaults_.boolean("cloudSync.requestedEnabled"), false);
    ASSERT_NE(cloud(), nullptr);
    EXPECT_EQ(cloud()->disabledRevisions, std::vector<uint64_t>{1});
    EXPECT_EQ(state.cloudStatus(), CloudSyncStatus::disabled());
    EXPECT_TRUE(cloud()->envelopes.empty());

    // On: the publish runs at once with the next revision, however recent the last one.
    ASSERT_TRUE(runTask(state.setSyncEnabled(true)));
    ASSERT_TRUE(runTask(state.setSyncEnabled(true)));
    EXPECT_EQ(defaults_.boolean("cloudSync.requestedEnabled"), true);
    ASSERT_EQ(cloud()->envelopes.size(), 2u);
    EXPECT_EQ(cloud()->envelopes[0].revision, 2u);
    EXPECT_EQ(cloud()->envelopes[1].revision, 3u);

    // Off again: the phone's accounts go at once.
    CloudSyncPayload payload;
    payload.accountValues.emplace("grok", accountValue(accountOf(UsageProviderKind::grok, 5), std::nullopt));
    ASSERT_TRUE(runTask(deliverPayload(payload)));
    ASSERT_EQ(state.phoneAccounts().size(), 1u);
    ASSERT_TRUE(runTask(state.setSyncEnabled(false)));
    EXPECT_TRUE(state.phoneAccounts().empty());
    EXPECT_EQ(cloud()->disabledRevisions, (std::vector<uint64_t>{1, 4}));
    EXPECT_EQ(cloudServicesMade, 1);
}

TEST_F(SharingTest, ThePhoneAccountIsTheLatestOfThoseNotFromThisMac) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, CloudSyncAccountValue>> values;
        std::map<UsageProviderKind, std::string> plans;
    };
    using Kind = CloudSyncSourceKind;
    const Case cases[] = {
        {"all from the Mac", {{"grok", accountValue(accountOf(UsageProviderKind::grok, 5), Kind::macCompanion)}}, {}},
        {"no source counts as the phone's",
         {{"grok", accountValue(accountOf(UsageProviderKind::grok, 5, "phone"), std::nullopt)}},
         {{UsageProviderKind::grok, "phone"}}},
        {"two keys for one provider: the later account wins",
         {{"a", accountValue(accountOf(UsageProviderKind::kimi, 9, "later"), Kind::phone)},
          {"b", accountValue(accountOf(UsageProviderKind::kimi, 3, "earlier"), Kind::phone)}},
         {{UsageProviderKind::kimi, "later"}}},
        {"equal times: the first visited stays",
         {{"a", accountValue(accountOf(UsageProviderKind::kimi, 9, "first"), Kind::phone)},
          {"b", accountValue(accountOf(UsageProviderKind::kimi, 9, "second"), Kind::phone)}},
         {{UsageProviderKind::kimi, "first"}}},
        {"the account's time decides, not its value's",
         {{"a", stampedAt(accountValue(accountOf(UsageProviderKind::kimi, 3, "value later"), Kind::phone), 9)},
          {"b", stampedAt(accountValue(accountOf(UsageProviderKind::kimi, 9, "account later"), Kind::phone), 3)}},
         {{UsageProviderKind::kimi, "account later"}}},
        {"the key is not the provider",
         {{"openAI", accountValue(accountOf(UsageProviderKind::zai, 1, "z"), Kind::phone)}},
         {{UsageProviderKind::zai, "z"}}},
    };
    CompanionAppState& state = makeState(false);
    ASSERT_TRUE(runTask(state.setSyncEnabled(true)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudSyncPayload payload;
        for (const auto& [key, value] : c.values) payload.accountValues.emplace(key, value);
        ASSERT_TRUE(runTask(deliverPayload(payload)));
        std::map<UsageProviderKind, std::string> plans;
        for (const auto& [provider, account] : state.phoneAccounts()) plans.emplace(provider, account.plan);
        EXPECT_EQ(plans, c.plans);
    }
    EXPECT_EQ(state.errorMessage(), std::nullopt);  // no pipeline: the days are dropped quietly
}

TEST_F(SharingTest, ReceivedDaysReachTheHistoryExceptThisMacsOwnEchoes) {
    makeClaudeLogs();
    CompanionAppState& state = makeState();
    ASSERT_TRUE(runTask(state.start()));
    ASSERT_EQ(inputTokensOn(state, 4), 26);
    const std::string deviceID = defaults_.string("cloudSync.sourceDeviceID").value();

    CloudSyncPayload payload;
    // An old copy of a day this Mac published, and a day from the phone.
    payload.dailyValues.emplace(
        "anthropic-2025-03-04",
        dailyValue(4, 999, {CloudSyncSourceKind::macCompanion, deviceID, 1, "private.anthropic"}));
    payload.dailyValues.emplace("anthropic-2025-03-05",
                                dailyValue(5, 7, {CloudSyncSourceKind::phone, "phone-1", 3, "private.anthropic"}));
    payload.preferencesValue = CloudSyncPreferencesValue{};
    ASSERT_TRUE(runTask(deliverPayload(payload)));
    EXPECT_EQ(inputTokensOn(state, 4), 26);
    EXPECT_EQ(inputTokensOn(state, 5), 7);
    EXPECT_EQ(state.errorMessage(), std::nullopt);

    // While sharing is off nothing comes in.
    ASSERT_TRUE(runTask(state.setSyncEnabled(false)));
    payload.dailyValues.clear();
    payload.dailyValues.emplace("anthropic-2025-03-06",
                                dailyValue(6, 11, {CloudSyncSourceKind::phone, "phone-1", 4, "private.anthropic"}));
    payload.accountValues.emplace("grok", accountValue(accountOf(UsageProviderKind::grok, 5), std::nullopt));
    ASSERT_TRUE(runTask(deliverPayload(payload)));
    EXPECT_EQ(inputTokensOn(state, 6), std::nullopt);
    EXPECT_TRUE(state.phoneAccounts().empty());
}

TEST_F(SharingTest, AHistoryThatCannotBeUpdatedGivesTheBannerAndKeepsThePhoneAccounts) {
    spoilHistory();
    CompanionAppState& state = makeState();
    ASSERT_TRUE(runTask(state.setSyncEnabled(true)));
    CloudSyncPayload payload;
    payload.accountValues.emplace("grok",
                                  accountValue(accountOf(UsageProviderKind::grok, 5), CloudSyncSourceKind::phone));
    payload.dailyValues.emplace("anthropic-2025-03-05",
                                dailyValue(5, 7, {CloudSyncSourceKind::phone, "phone-1", 3, "private.anthropic"}));
    ASSERT_TRUE(runTask(deliverPayload(payload)));
    EXPECT_EQ(state.errorMessage(), "iCloud data arrived, but local history could not be updated.");
    EXPECT_EQ(state.phoneAccounts().size(), 1u);
    EXPECT_TRUE(state.dailyUsage().empty());
}

TEST_F(SharingTest, StatusesAreTakenByGeneration) {
    CompanionAppState& state = makeState(false);
    ASSERT_TRUE(runTask(state.setSyncEnabled(true)));
    const Date synced{5000};
    reportStatus(CloudSyncStatus::synced(synced), 3);
    reportStatus(CloudSyncStatus::syncing(), 2);  // older: ignored
    EXPECT_EQ(state.cloudStatus(), CloudSyncStatus::synced(synced));
    reportStatus(CloudSyncStatus::failed("Network unavailable"), 3);  // same generation: taken
    EXPECT_EQ(state.cloudStatus(), CloudSyncStatus::failed("Network unavailable"));
    reportStatus(CloudSyncStatus::unavailable(), 4);
    EXPECT_EQ(state.cloudStatus(), CloudSyncStatus::unavailable());
    reportStatus(CloudSyncStatus::syncing(), 3);  // older than the last taken: ignored
    EXPECT_EQ(state.cloudStatus(), CloudSyncStatus::unavailable());
    EXPECT_EQ(state.lastSuccessfulSync(), synced);
}

TEST_F(SharingTest, TheHandlersHoldTheStateWeaklyAndReachItOnItsThread) {
    CompanionAppState& state = makeState(false);
    ASSERT_TRUE(runTask(state.setSyncEnabled(true)));
    const CompanionCloudService::StatusHandler statusHandler = cloud()->statusHandler;
    const CompanionCloudService::PayloadHandler payloadHandler = cloud()->payloadHandler;

    // From a thread of the service's own, without an event loop.
    std::thread caller([&] { [[maybe_unused]] QCoro::Task<> report = statusHandler(CloudSyncStatus::syncing(), 9); });
    caller.join();
    ASSERT_TRUE(waitUntil([&] { return state.cloudStatus() == CloudSyncStatus::syncing(); }));
    reportStatus(CloudSyncStatus::failed("x"), 8);  // older than the one taken: ignored
    EXPECT_EQ(state.cloudStatus(), CloudSyncStatus::syncing());

    // Once the state is gone, both return at once.
    dropState();
    EXPECT_TRUE(runTask(statusHandler(CloudSyncStatus::disabled(), 10)));
    EXPECT_TRUE(runTask(payloadHandler(CloudSyncPayload{})));
}

// The cloud layer's own service over a loopback server of the container's protocol.
TEST_F(SharingTest, TheRealServiceReportsThroughTheStateAndAHeldCallHoldsUpNoCycle) {
    test::CloudTestServer cloud;
    auto tokens = std::make_shared<InMemoryWebAuthTokenStore>(cloud.signIn("_alice"));
    cloudFactory_ = cloudSyncServiceFactory(
        [&](const UserDefaults&) { return std::make_shared<CloudContainer>(tokens, cloud.configuration()); }, log_);
    makeClaudeLogs();
    CompanionAppState& state = makeState();
    ASSERT_TRUE(runTask(state.start()));
    ASSERT_TRUE(waitUntil([&] { return state.cloudStatus().kind() == CloudSyncStatus::Kind::synced; }));
    EXPECT_TRUE(state.lastSuccessfulSync().has_value());
    EXPECT_TRUE(cloud.hasZone("_alice", "TallioSync"));

    // The next pass hangs on its first call; the cycle that started it ends all the same.
    cloud.hold("users/caller");
    clock_->advance(1);
    ASSERT_TRUE(runTask(state.refresh({.force = true, .scanLogs = true, .publish = true})));
    ASSERT_TRUE(waitUntil([&] { return cloud.heldCount("users/caller") == 1; }));
    EXPECT_FALSE(state.isRefreshing());
    EXPECT_EQ(cycleLines().size(), 2u);
    cloud.release("users/caller");
    ASSERT_TRUE(waitUntil([&] { return state.cloudStatus().kind() == CloudSyncStatus::Kind::synced; }));

    ASSERT_TRUE(runTask(state.setSyncEnabled(false)));
    EXPECT_EQ(state.cloudStatus(), CloudSyncStatus::disabled());
}

}  // namespace
}  // namespace tallio
