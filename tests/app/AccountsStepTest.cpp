// The accounts step and the Claude Code credential, against a loopback server through the real
// provider dispatch, with credential files in a temporary home.

#include "app/CompanionAppState.h"
#include "model/Coding.h"
#include "providers/ProviderHTTPClient.h"

#include "../providers/ProviderTestSupport.h"
#include "AppTestSupport.h"
#include "support/TestSupport.h"
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tallio {
namespace {

namespace fs = std::filesystem;
using test::FixtureReply;
using test::runTask;

const std::string kCodexUsage = "/backend-api/wham/usage";
const std::string kClaudeUsage = "/api/oauth/usage";
const std::string kGrokBilling = "/v1/billing";

constexpr const char* kCodexBody =
    R"({"plan_type": "plus", "rate_limit": {"primary_window": {"used_percent": 42.5, "limit_window_seconds": 18000}}})";
constexpr const char* kClaudeBody = R"({"five_hour": {"utilization": 40}})";
constexpr const char* kGrokBody = R"({"config": {"used": 25, "monthlyLimit": 100}})";

// A Claude Code credential document expiring `seconds` after the fixture's start (none: no expiry).
std::string claudeDocument(const std::string& token, std::optional<double> seconds) {
    std::string document = R"({"claudeAiOauth": {"accessToken": ")" + token + "\"";
    if (seconds) {
        const double milliseconds = (test::StateFixture::startSeconds + Date::unixOffset + *seconds) * 1000.0;
        document += ", \"expiresAt\": " + std::to_string(static_cast<int64_t>(milliseconds));
    }
    return document + "}}";
}

class AccountsStepTest : public ::testing::Test, public test::StateFixture {
protected:
    AccountsStepTest() {
        providerClient_ = std::make_shared<ProviderHTTPClient>(ProviderEndpoints::allAt(server_.origin()));
    }

    void signInEverywhere() {
        test::writeFile(home() / ".codex/auth.json", R"({"tokens": {"access_token": "codex-token"}})");
        test::writeFile(home() / ".claude/.credentials.json", claudeDocument("claude-token", 3600));
        test::writeFile(home() / ".grok/credentials.json", R"({"access_token": "grok-token"})");
    }
    void answerEverything() {
        server_.reply(kCodexUsage, 200, kCodexBody);
        server_.reply(kClaudeUsage, 200, kClaudeBody);
        server_.reply(kGrokBilling, 200, kGrokBody);
    }
    // The first request of each provider, in the order they reached the server.
    std::vector<std::string> fetchOrder() const {
        std::vector<std::string> order;
        for (const auto& request : server_.requests()) {
            if (request.path == kCodexUsage || request.path == kClaudeUsage || request.path == kGrokBilling) {
                order.push_back(request.path);
            }
        }
        return order;
    }
    // The bearer tokens of the Claude requests that reached the server.
    std::vector<std::string> claudeTokens() const {
        std::vector<std::string> tokens;
        for (const auto& request : server_.requests()) {
            if (request.path == kClaudeUsage) tokens.push_back(request.header("Authorization").value_or(""));
        }
        return tokens;
    }
    // A forced cycle: without a history or sharing, its accounts step is all it does.
    bool ranAccounts(CompanionAppState& state) { return runTask(state.refresh({.force = true})); }

    test::LocalHTTPServer server_;
};

TEST_F(AccountsStepTest, WithoutSignInsNothingIsFetched) {
    CompanionAppState& state = makeState(false);
    ASSERT_TRUE(ranAccounts(state));
    EXPECT_FALSE(state.codexSignInFound());
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(state.localAccounts().empty() && state.providerIssues().empty());
    EXPECT_EQ(state.lastAccountsRefresh(), clock_->now());
    EXPECT_EQ(state.claudeSignIn(), ClaudeSignIn::notFound);
    EXPECT_EQ(keychainReads_, std::vector<bool>{false});  // never a prompt from a refresh

    // An auth file whose token is empty is no sign-in either.
    test::writeFile(home() / ".codex/auth.json", R"({"tokens": {"access_token": ""}})");
    ASSERT_TRUE(ranAccounts(state));
    EXPECT_FALSE(state.codexSignInFound());
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AccountsStepTest, ProvidersAreFetchedInOrderAndOneFailureStopsNoOther) {
    signInEverywhere();
    answerEverything();
    server_.reply(kCodexUsage, 500, R"({"error": {"message": "upstream\nbroke; token codex-token leaked"}})");
    CompanionAppState& state = makeState(false);
    ASSERT_TRUE(ranAccounts(state));

    EXPECT_EQ(fetchOrder(), (std::vector<std::string>{kCodexUsage, kClaudeUsage, kGrokBilling}));
    EXPECT_TRUE(state.codexSignInFound());
    EXPECT_EQ(state.claudeSignIn(), ClaudeSignIn::ready);
    EXPECT_EQ(
        state.providerIssues(),
        (CompanionAppState::Issues{{UsageProviderKind::openAI, "Couldn’t refresh. Trying again in a few minutes."}}));
    EXPECT_EQ(state.localAccounts().count(UsageProviderKind::anthropic), 1u);
    EXPECT_EQ(state.localAccounts().count(UsageProviderKind::grok), 1u);
    EXPECT_EQ(state.localAccounts().count(UsageProviderKind::openAI), 0u);
    // One line, on one line, without the token the service echoed.
    const auto errors = log_->messages(LogLevel::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Fetch failed for openAI: ")) << errors[0];
    EXPECT_NE(errors[0].find("upstream broke"), std::string::npos) << errors[0];
    EXPECT_EQ(errors[0].find("codex-token"), std::string::npos) << errors[0];
    EXPECT_EQ(errors[0].find('\n'), std::string::npos);
    EXPECT_TRUE(keychainReads_.empty());  // the Claude file answered

    // A later success replaces the account and clears the issue.
    server_.reply(kCodexUsage, 200, kCodexBody);
    ASSERT_TRUE(ranAccounts(state));
    EXPECT_TRUE(state.providerIssues().empty());
    EXPECT_EQ(state.localAccounts().count(UsageProviderKind::openAI), 1u);
}

// A service that echoes the token in its message never brings any of it into the log, also
// when the message is so long that the error's own limit cuts the token in two (the blanks
// before it shrink to one in the log line, so the cut part would show).
TEST_F(AccountsStepTest, AnEchoedTokenNeverReachesTheLog) {
    const std::string token = "sk-live-0123456789abcdefghijklmnop";
    struct Case {
        const char* name;
        std::string message;
    };
    const Case cases[] = {
        {"whole", "bad token " + token + " given"},
        {"cut by the limit of an error's text", std::string(480, '\t') + token},
    };
    test::writeFile(home() / ".codex/auth.json", R"({"tokens": {"access_token": ")" + token + "\"}}");
    CompanionAppState& state = makeState(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        server_.reply(kCodexUsage, 500, Json{{"error", {{"message", c.message}}}}.dump());
        ASSERT_TRUE(ranAccounts(state));
        const auto errors = log_->messages(LogLevel::error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].find(token.substr(0, 8)), std::string::npos) << errors[0];
    }
}

TEST_F(AccountsStepTest, ASignInThatExpiredNamesTheToolThatRenewsIt) {
    struct Case {
        UsageProviderKind provider;
        std::string path;
        std::string text;
        ClaudeSignIn claudeAfter;
    };
    const Case cases[] = {
        {UsageProviderKind::anthropic, kClaudeUsage, "Sign-in expired. Run claude once to renew it.",
         ClaudeSignIn::expired},
        {UsageProviderKind::openAI, kCodexUsage, "Sign-in expired. Run codex once to renew it.", ClaudeSignIn::ready},
        {UsageProviderKind::grok, kGrokBilling, "Sign-in expired. Run grok once to renew it.", ClaudeSignIn::ready},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        signInEverywhere();
        answerEverything();
        CompanionAppState& state = makeState(false);
        ASSERT_TRUE(ranAccounts(state));
        const UsageAccount before = state.localAccounts().at(c.provider);
        server_.reply(c.path, 401, R"({"error": {"message": "expired"}})");
        clock_->advance(1);
        ASSERT_TRUE(ranAccounts(state));
        EXPECT_EQ(state.providerIssues().at(c.provider), c.text);
        EXPECT_EQ(state.providerIssues().size(), 1u);
        EXPECT_EQ(state.localAccounts().at(c.provider), before);  // the last account stays
        EXPECT_EQ(state.claudeSignIn(), c.claudeAfter);
        EXPECT_TRUE(log_->messages(LogLevel::error).empty());
        // Only the Claude 401 drops the kept credential: the next run reads the file again.
        test::writeFile(home() / ".claude/.credentials.json", claudeDocument("renewed-token", 3600));
        answerEverything();
        ASSERT_TRUE(ranAccounts(state));
        EXPECT_EQ(claudeTokens().back(),
                  c.provider == UsageProviderKind::anthropic ? "Bearer renewed-token" : "Bearer claude-token");
    }
}

TEST_F(AccountsStepTest, AfterAClaude401TheNextRunReadsTheFilesAgain) {
    signInEverywhere();
    answerEverything();
    server_.reply(kClaudeUsage, 401, "");
    CompanionAppState& state = makeState(false);
    ASSERT_TRUE(ranAccounts(state));
    ASSERT_EQ(state.claudeSignIn(), ClaudeSignIn::expired);
    test::writeFile(home() / ".claude/.credentials.json", claudeDocument("renewed-token", 7200));
    server_.reply(kClaudeUsage, 200, kClaudeBody);
    ASSERT_TRUE(ranAccounts(state));
    EXPECT_EQ(state.claudeSignIn(), ClaudeSignIn::ready);
    std::optional<std::string> lastClaudeAuthorization;
    for (const auto& request : server_.requests()) {
        if (request.path == kClaudeUsage) lastClaudeAuthorization = request.header("Authorization");
    }
    EXPECT_EQ(lastClaudeAuthorization, "Bearer renewed-token");
    EXPECT_EQ(state.providerIssues().count(UsageProviderKind::anthropic), 0u);
}

TEST_F(AccountsStepTest, RateLimitingLeavesAccountsAndIssuesExactlyAsTheyWere) {
    signInEverywhere();
    answerEverything();
    server_.reply(kGrokBilling, 500, "");
    CompanionAppState& state = makeState(false);
    ASSERT_TRUE(ranAccounts(state));
    const auto accounts = state.localAccounts();
    const auto issues = state.providerIssues();
    ASSERT_EQ(issues.size(), 1u);
    for (const std::string& path : {kCodexUsage, kClaudeUsage, kGrokBilling}) server_.reply(path, 429, "");
    clock_->advance(301);
    ASSERT_TRUE(ranAccounts(state));
    EXPECT_EQ(state.localAccounts(), accounts);
    EXPECT_EQ(state.providerIssues(), issues);
    EXPECT_EQ(state.lastAccountsRefresh(), clock_->now());
}

TEST_F(AccountsStepTest, ARemovedAuthFileKeepsTheLastAccount) {
    signInEverywhere();
    answerEverything();
    CompanionAppState& state = makeState(false);
    ASSERT_TRUE(ranAccounts(state));
    fs::remove(home() / ".codex/auth.json");
    ASSERT_TRUE(ranAccounts(state));
    EXPECT_FALSE(state.codexSignInFound());
    EXPECT_EQ(state.localAccounts().count(UsageProviderKind::openAI), 1u);
}

// The state, and with it the last hold on its HTTP client, can go while a fetch is out; the
// answer that comes later ends the step without touching either.
TEST_F(AccountsStepTest, AStateGoneWhileAFetchIsOutIsLeftAlone) {
    signInEverywhere();
    answerEverything();
    server_.reply(kCodexUsage, FixtureReply::hanging());
    QCoro::Task<> step = makeState(false).refresh({.force = true});
    ASSERT_TRUE(test::waitUntil([&] { return server_.hangingCount() == 1; }));
    providerClient_.reset();
    dropState();
    server_.releaseHanging();
    ASSERT_TRUE(test::waitUntil([&] { return step.isReady(); }));
    test::spinEvents();
    EXPECT_EQ(fetchOrder(), std::vector<std::string>{kCodexUsage});
    EXPECT_TRUE(log_->lines().empty());
}

// --- the Claude Code credential ----------------------------------------------------

TEST_F(AccountsStepTest, AKeptCredentialServesUntilSixtySecondsBeforeItsExpiry) {
    struct Case {
        std::optional<double> expiresIn;  // after adoption, when resolved again
        bool kept;
    };
    server_.reply(kClaudeUsage, 200, kClaudeBody);
    for (const Case& c : {Case{61, true}, Case{60, false}, Case{std::nullopt, true}}) {
        SCOPED_TRACE(c.expiresIn ? *c.expiresIn : -1);
        // Adopted from the file, which then goes: only the kept credential can serve.
        std::optional<double> expiry;
        if (c.expiresIn) expiry = clock_->now().timeIntervalSince(Date{startSeconds}) + 1000 + *c.expiresIn;
        test::writeFile(home() / ".claude/.credentials.json", claudeDocument("kept", expiry));
        CompanionAppState& state = makeState(false);
        ASSERT_TRUE(ranAccounts(state));
        ASSERT_EQ(state.claudeSignIn(), ClaudeSignIn::ready);
        fs::remove(home() / ".claude/.credentials.json");
        const size_t claudeFetches = claudeTokens().size();
        clock_->advance(1000);
        keychainReads_.clear();
        int changes = 0;
        QObject::connect(&state, &CompanionAppState::claudeSignInChanged, [&] { ++changes; });
        ASSERT_TRUE(ranAccounts(state));
        EXPECT_EQ(claudeTokens().size() > claudeFetches, c.kept);
        EXPECT_EQ(keychainReads_.size(), c.kept ? 0u : 1u);
        EXPECT_EQ(changes, c.kept ? 0 : 1);
        EXPECT_EQ(state.claudeSignIn(), c.kept ? ClaudeSignIn::ready : ClaudeSignIn::notFound);
    }
}

TEST_F(AccountsStepTest, TheFilesComeBeforeTheKeychainInTheirOrder) {
    struct Case {
        const char* name;
        std::optional<std::string> first;
        std::optional<std::string> second;
        ClaudeKeychainResult keychain;
        std::optional<std::string> token;
        ClaudeSignIn signIn;
        bool keychainRead;
    };
    const Case cases[] = {
        {"first file", claudeDocument("one", 3600), claudeDocument("two", 3600), ClaudeKeychainResult::notFound(),
         "one", ClaudeSignIn::ready, false},
        {"second file when the first has no sign-in", R"({"claudeAiOauth": {}})", claudeDocument("two", 3600),
         ClaudeKeychainResult::notFound(), "two", ClaudeSignIn::ready, false},
        {"expired yesterday: no keychain read", claudeDocument("old", -86400), std::nullopt,
         ClaudeKeychainResult::found(claudeDocument("keychain", 3600)), std::nullopt, ClaudeSignIn::expired, false},
        {"keychain item", std::nullopt, std::nullopt, ClaudeKeychainResult::found(claudeDocument("keychain", 3600)),
         "keychain", ClaudeSignIn::ready, true},
        {"keychain data that is not JSON", std::nullopt, std::nullopt, ClaudeKeychainResult::found("not json"),
         std::nullopt, ClaudeSignIn::notFound, true},
        {"keychain needs approval", std::nullopt, std::nullopt, ClaudeKeychainResult::needsApproval(), std::nullopt,
         ClaudeSignIn::needsApproval, true},
        {"keychain denied", std::nullopt, std::nullopt, ClaudeKeychainResult::denied(), std::nullopt,
         ClaudeSignIn::denied, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home() / ".claude");
        fs::remove_all(home() / ".config/claude");
        if (c.first) test::writeFile(home() / ".claude/.credentials.json", *c.first);
        if (c.second) test::writeFile(home() / ".config/claude/.credentials.json", *c.second);
        keychain_ = c.keychain;
        keychainReads_.clear();
        server_.reply(kClaudeUsage, 200, kClaudeBody);
        const size_t claudeFetches = claudeTokens().size();
        CompanionAppState& state = makeState(false);
        ASSERT_TRUE(ranAccounts(state));
        const std::vector<std::string> tokens = claudeTokens();
        EXPECT_EQ(tokens.size() > claudeFetches ? std::optional<std::string>(tokens.back()) : std::nullopt,
                  c.token ? std::optional<std::string>("Bearer " + *c.token) : std::nullopt);
        EXPECT_EQ(state.claudeSignIn(), c.signIn);
        EXPECT_EQ(keychainReads_.empty(), !c.keychainRead);
    }
}

TEST_F(AccountsStepTest, AllowingKeychainAccessPromptsOnceAndRefreshesWhenACredentialIsFound) {
    keychain_ = ClaudeKeychainResult::needsApproval();
    server_.reply(kClaudeUsage, 200, kClaudeBody);
    CompanionAppState& state = makeState(false);
    ASSERT_TRUE(runTask(state.refresh()));
    EXPECT_EQ(state.claudeSignIn(), ClaudeSignIn::needsApproval);
    EXPECT_EQ(keychainReads_, std::vector<bool>{false});

    // The user refuses: denied, and no cycle follows.
    keychain_ = ClaudeKeychainResult::denied();
    log_->clear();
    ASSERT_TRUE(runTask(state.allowKeychainAccess()));
    EXPECT_EQ(state.claudeSignIn(), ClaudeSignIn::denied);
    EXPECT_EQ(keychainReads_, (std::vector<bool>{false, true}));
    EXPECT_TRUE(cycleLines().empty());

    // The user allows: ready, and a forced cycle fetches the Claude account at once.
    keychain_ = ClaudeKeychainResult::found(claudeDocument("keychain-token", 3600));
    ASSERT_TRUE(runTask(state.allowKeychainAccess()));
    EXPECT_EQ(state.claudeSignIn(), ClaudeSignIn::ready);
    EXPECT_EQ(cycleLines().size(), 1u);
    EXPECT_EQ(state.localAccounts().count(UsageProviderKind::anthropic), 1u);
    EXPECT_EQ(keychainReads_, (std::vector<bool>{false, true, true}));  // the cycle used the kept one
}

TEST_F(AccountsStepTest, ARunThatFindsACycleGoingIsDroppedAndTheBackgroundRunStillFinishes) {
    signInEverywhere();
    answerEverything();
    server_.reply(kCodexUsage, FixtureReply::hanging());
    CompanionAppState& state = makeState();
    QCoro::Task<> starting = state.start();  // the first cycle hangs on the Codex fetch
    ASSERT_TRUE(test::waitUntil([&] { return server_.hangingCount() == 1; }));
    ASSERT_TRUE(state.isRefreshing());

    std::vector<BackgroundActivityResult> results;
    scheduler()->fire(results);
    ASSERT_TRUE(test::waitUntil([&] { return results.size() == 1; }));
    EXPECT_EQ(results[0], BackgroundActivityResult::finished);
    state.refreshIfStale();
    test::spinEvents();
    EXPECT_TRUE(cycleLines().empty());

    server_.releaseHanging();
    ASSERT_TRUE(runTask(std::move(starting)));
    EXPECT_EQ(cycleLines().size(), 1u);
}

// A fetch that never ends (a server that keeps the answer back, or drips it) must not hold the
// cycle, and with it every later refresh and the background activity, for ever: past its bound
// the step is left running, the cycle ends, and no cycle starts that step again until it has
// ended by itself.
TEST_F(AccountsStepTest, AStepPastItsBoundIsLeftRunningAndTheCyclesGoOn) {
    test::writeFile(home() / ".codex/auth.json", R"({"tokens": {"access_token": "codex-token"}})");
    server_.reply(kCodexUsage, 200, kCodexBody);
    refreshStepBound_ = std::chrono::milliseconds(300);
    CompanionAppState& state = makeState();
    ASSERT_TRUE(runTask(state.start()));
    ASSERT_EQ(fetchOrder().size(), 1u);

    std::string proBody = kCodexBody;
    proBody.replace(proBody.find("plus"), 4, "pro");
    FixtureReply held = FixtureReply::withBody(200, proBody);
    held.hang = true;
    server_.reply(kCodexUsage, held);
    clock_->advance(300);
    const Date stuckSince = clock_->now();
    std::vector<BackgroundActivityResult> results;
    scheduler()->fire(results);
    ASSERT_TRUE(test::waitUntil([&] { return results.size() == 1; }));
    EXPECT_EQ(server_.hangingCount(), 1);
    EXPECT_FALSE(state.isRefreshing());
    EXPECT_EQ(cycleLines().size(), 2u);
    const auto errors = log_->messages(LogLevel::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Refresh: the accounts step is still running after 0.3 s; the cycle goes on without it.");

    // Later cycles run, but not a second accounts step beside the one still out.
    ASSERT_TRUE(runTask(state.refresh({.force = true, .scanLogs = true, .publish = true})));
    scheduler()->fire(results);
    ASSERT_TRUE(test::waitUntil([&] { return results.size() == 2; }));
    EXPECT_EQ(cycleLines().size(), 4u);
    EXPECT_EQ(fetchOrder().size(), 2u);

    // The step ends when its answer comes, and takes it in; the next cycle fetches again.
    server_.releaseHanging();
    ASSERT_TRUE(test::waitUntil([&] { return state.lastAccountsRefresh() >= stuckSince; }));
    EXPECT_EQ(state.localAccounts().at(UsageProviderKind::openAI).plan, "Pro 20x");
    ASSERT_TRUE(runTask(state.refresh({.force = true})));
    EXPECT_EQ(fetchOrder().size(), 3u);
    EXPECT_EQ(log_->messages(LogLevel::error).size(), 1u);
}

// A step that ends with an exception (here the keyring read, whose thread could not start)
// is said at error level and is not given up: the cycle goes on at once, and the next cycle
// runs the step again.
TEST_F(AccountsStepTest, AStepThatThrowsIsLoggedAndRunsAgainAtTheNextCycle) {
    test::writeFile(home() / ".codex/auth.json", R"({"tokens": {"access_token": "codex-token"}})");
    server_.reply(kCodexUsage, 200, kCodexBody);
    keychainFailure_ = "Cannot start the keyring's thread";
    // Should the cycle wait for the failed step as for one still running, not for long.
    refreshStepBound_ = std::chrono::milliseconds(300);
    CompanionAppState& state = makeState(false);
    for (size_t cycle = 1; cycle <= 2; ++cycle) {
        SCOPED_TRACE(cycle);
        log_->clear();
        ASSERT_TRUE(ranAccounts(state));
        EXPECT_EQ(keychainReads_.size(), cycle);
        EXPECT_EQ(log_->messages(LogLevel::error),
                  std::vector<std::string>{"Refresh: the accounts step failed: Cannot start the keyring's thread"});
        EXPECT_EQ(cycleLines().size(), 1u);
        EXPECT_FALSE(state.isRefreshing());
    }
}

}  // namespace
}  // namespace tallio
