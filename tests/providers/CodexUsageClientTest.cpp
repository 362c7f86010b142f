/*
 * Checks the Codex usage fetch: the requests it sends, how it merges the usage, reset-credits and
 * plan-history answers into one OpenAI account, and how a failure in each answer is handled. Most
 * tests point every provider endpoint at a LocalHTTPServer fixture and register a canned reply per
 * path. They then await fetchCodexUsage and inspect either the outcome or the requests the fixture
 * recorded. Loops reuse one server, so a reply registered before a loop serves every case, and
 * only the replies re-registered inside it change. One test swaps the fixture for a raw
 * QTcpServer, because the fixture's parser drops header lines with empty values.
 */
#include "providers/CodexUsageClient.h"
#include "providers/ProviderHTTPClient.h"
#include "providers/ProviderTextValues.h"
#include "providers/UsageProviderError.h"

#include <QTcpServer>
#include <QTcpSocket>

#include "ProviderTestSupport.h"
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tallio {
namespace {

using test::awaitTask;
using test::FixtureReply;
using test::LocalHTTPServer;
using test::RecordedRequest;

// Paths the fixture matches replies and recorded requests against; the plan-history query "days=7"
// is not part of the path and is checked separately as a parsed query.
const std::string kUsagePath = "/backend-api/wham/usage";
const std::string kResetCreditsPath = "/backend-api/wham/rate-limit-reset-credits";
const std::string kPlanHistoryPath = "/backend-api/wham/usage/plan_limit_history";

// Smallest usage body the fetch accepts: one primary window and nothing else, so the reset-credits
// and plan-history answers alone decide the optional parts of the account.
constexpr const char* kWindowsOnly =
    R"({"plan_type": "plus", "rate_limit": {"primary_window": {"used_percent": 42.5, "limit_window_seconds": 18000}}})";

// An empty accountID and std::nullopt differ on the wire: the first sends a ChatGPT-Account-Id
// header with an empty value, the second sends no such header. The refresh token must never appear
// among the sent headers.
ProviderCredential credential(std::optional<std::string> accountID, std::optional<std::string> email = {}) {
    ProviderCredential result;
    result.method = ProviderAuthenticationMethod::oauth;
    result.accessToken = "codex-token";
    result.refreshToken = "never-sent";
    result.accountID = std::move(accountID);
    result.email = std::move(email);
    return result;
}

// With hang set, the fixture keeps the request open and never answers it. With afterRequestTo set,
// it holds the reply until a request to that path has arrived.
FixtureReply answer(int status, std::string body, bool hang = false, std::string afterRequestTo = {}) {
    FixtureReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.hang = hang;
    reply.afterRequestTo = std::move(afterRequestTo);
    return reply;
}

class CodexUsageClientTest : public ::testing::Test {
protected:
    // Passes anthropic as the kind, yet the full-account test still expects provider openAI, so
    // the passed kind does not decide the account's provider.
    test::TaskOutcome<ProviderUsageResult> fetch(ProviderCredential signIn = credential(std::nullopt)) {
        return awaitTask(fetchCodexUsage(client, std::move(signIn), UsageProviderKind::anthropic));
    }

    // Requests go out concurrently and may arrive in any order, so lookup is by path rather than
    // by position; callers assert the request count before using this.
    const RecordedRequest& requestTo(const std::vector<RecordedRequest>& requests, const std::string& path) {
        for (const RecordedRequest& request : requests) {
            if (request.path == path) return request;
        }
        ADD_FAILURE() << "no request to " << path;
        return requests.front();
    }

    // Declared before client on purpose: members are initialised in declaration order, and
    // client's endpoints need server.origin().
    LocalHTTPServer server;
    ProviderHTTPClient client{ProviderEndpoints::allAt(server.origin())};
};

// Headers are compared as an ordered vector, so both their order and their exact set are checked;
// no Accept or other header may be added.
TEST(CodexRequestTest, PreparedRequestsCarryTheCodexHeadersInOrder) {
    using Headers = std::vector<std::pair<QByteArray, QByteArray>>;
    const QUrl backend(QStringLiteral("https://backend.example"));
    struct Case {
        std::optional<std::string> accountID;
        Headers headers;
    };
    // Three account-identifier states: a value, an empty string that still yields the header with
    // an empty value, and nullopt that omits the header.
    const Case cases[] = {
        {"acct-42",
         {{"Authorization", "Bearer codex-token"}, {"ChatGPT-Account-Id", "acct-42"}, {"User-Agent", "codex-cli"}}},
        {"", {{"Authorization", "Bearer codex-token"}, {"ChatGPT-Account-Id", ""}, {"User-Agent", "codex-cli"}}},
        {std::nullopt, {{"Authorization", "Bearer codex-token"}, {"User-Agent", "codex-cli"}}},
    };
    for (const Case& c : cases) {
        const ProviderRequest request = makeCodexRequest(backend, kCodexPlanHistoryPath, credential(c.accountID));
        EXPECT_EQ(request.headers, c.headers);
        EXPECT_EQ(request.url.toString(), "https://backend.example/backend-api/wham/usage/plan_limit_history?days=7");
        EXPECT_EQ(request.method, "GET");
        EXPECT_TRUE(request.body.isEmpty());
        EXPECT_EQ(request.timeout, std::chrono::seconds(60));
    }
}

// Only the usage reply is registered, yet three requests are expected, so the reset-credits and
// plan-history requests are sent whatever replies exist for them.
TEST_F(CodexUsageClientTest, SendsThreeRequestsToTheBackend) {
    server.reply(kUsagePath, 200, kWindowsOnly);
    ASSERT_TRUE(fetch(credential("acct-42")).value);

    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const std::string& path : {kUsagePath, kResetCreditsPath, kPlanHistoryPath}) {
        SCOPED_TRACE(path);
        const RecordedRequest& request = requestTo(requests, path);
        EXPECT_EQ(request.method, "GET");
        EXPECT_TRUE(request.body.empty());
        EXPECT_EQ(request.header("Authorization"), "Bearer codex-token");
        EXPECT_EQ(request.header("ChatGPT-Account-Id"), "acct-42");
        EXPECT_EQ(request.header("User-Agent"), "codex-cli");
        EXPECT_FALSE(request.header("Accept"));
        // "days=7" arrives as a real query, not as an escaped part of the path.
        const auto expectedQuery = path == kPlanHistoryPath ? std::multimap<std::string, std::string>{{"days", "7"}}
                                                            : std::multimap<std::string, std::string>{};
        // Only the plan-history request carries a query; the other two must arrive with none.
        EXPECT_EQ(request.query, expectedQuery);
    }
}

// The test server's parser drops header lines with an empty value, so this one reads the raw
// requests itself.
TEST(CodexRequestTest, AnEmptyAccountIdentifierIsStillSent) {
    // Bound to localhost on a free port; the client's endpoints are built from serverPort() below.
    QTcpServer raw;
    ASSERT_TRUE(raw.listen(QHostAddress::LocalHost));
    std::vector<QByteArray> received;
    QObject::connect(&raw, &QTcpServer::newConnection, [&] {
        QTcpSocket* socket = raw.nextPendingConnection();
        // Shared so the buffer outlives this handler and accumulates data across several readyRead
        // signals on the same socket.
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, [socket, buffer, &received] {
            *buffer += socket->readAll();
            // A GET has no body, so the blank line ending the headers marks a complete request;
            // partial reads wait for more data.
            if (!buffer->contains("\r\n\r\n")) return;
            received.push_back(*buffer);
            // The usage request gets a body the fetch accepts, and the other two get "null", which
            // the fetch tolerates as an optional document it leaves out.
            const QByteArray body = buffer->startsWith("GET /backend-api/wham/usage ") ? kWindowsOnly : "null";
            // Content-Length plus Connection: close lets the client find the end of the reply
            // before the socket is closed.
            socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\n\r\n" + body);
            socket->disconnectFromHost();
        });
    });
    ProviderHTTPClient client{
        ProviderEndpoints::allAt(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(raw.serverPort())))};
    // credential("") is the case under test: an empty but present account identifier.
    ASSERT_TRUE(awaitTask(fetchCodexUsage(client, credential(""), UsageProviderKind::openAI)).value);
    ASSERT_EQ(received.size(), 3u);
    for (const QByteArray& request : received)
        EXPECT_TRUE(request.contains("\r\nChatGPT-Account-Id: \r\n")) << request.toStdString();
}

// Every part of the account is fed here: usage windows, credits, reset counts and model usage; two
// grants, one expired; and two history periods, one finished and one still running. The unknown
// member checks that extra JSON does not fail decoding.
TEST_F(CodexUsageClientTest, BuildsTheOpenAIAccountFromAllThreeDocuments) {
    server.reply(kUsagePath, 200, R"({"plan_type": "team_plan_x", "account_id": "acct", "email": "me@example.com",
        "rate_limit": {"allowed": true, "limit_reached": false,
            "primary_window": {"used_percent": 42.5, "limit_window_seconds": 18000, "reset_at": 1900000000},
            "secondary_window": {"used_percent": 10, "limit_window_seconds": 604800}},
        "credits": {"has_credits": true, "balance": "7.5"},
        "rate_limit_reset_credits": {"available_count": 3, "applicable_available_count": 0},
        "model_usage": {"b-model": {"available": false}, "a-model": {}},
        "unknown_member": [1, 2, 3]})");
    server.reply(kResetCreditsPath, 200, R"({"credits": [{"id": "g1"}, {"id": "g2", "status": "expired"}]})");
    // One 5-hour period long over, one that runs until far in the future.
    server.reply(kPlanHistoryPath, 200, R"({"periods": [
        {"starts_at": "2020-01-01T00:00:00Z", "ends_at": "2020-01-01T05:00:00Z", "window_minutes": 300,
         "used_basis_points": 1234},
        {"starts_at": "2020-01-01T00:00:00Z", "ends_at": "2999-01-01T00:00:00Z", "window_minutes": 300,
         "used_basis_points": 99,
         "breakdowns": [{"dimension": "model", "rows": [{"key": "gpt-5", "basis_points": 1},
                                                       {"key": "gpt-5-codex", "basis_points": 3}]}]}]})");

    // The two timestamps bracket the fetch, so updatedAt must be taken during it.
    const Date before = Date::now();
    const auto outcome = fetch(credential("other", "credential@example.com"));
    const Date after = Date::now();
    ASSERT_TRUE(outcome.value) << (outcome.error ? "failed" : "");
    const UsageAccount& account = outcome.value->account;
    EXPECT_EQ(account.id.uuidString(), "B889187F-509A-48DE-9AAC-0B35D0EE3868");
    EXPECT_EQ(account.provider, UsageProviderKind::openAI);
    EXPECT_EQ(account.displayName, "OpenAI Codex");
    // The email in the usage document wins over the sign-in credential's email.
    EXPECT_EQ(account.email, "me@example.com");
    // "team_plan_x" becomes "Team Plan X": underscores turn into spaces and each word is
    // capitalised; the raw text is kept in details->rawPlan.
    EXPECT_EQ(account.plan, "Team Plan X");
    EXPECT_EQ(account.burnRatePerHour, 0);
    EXPECT_GE(account.updatedAt, before);
    EXPECT_LE(account.updatedAt, after);
    EXPECT_FALSE(account.inputTokens || account.cachedInputTokens || account.outputTokens || account.requestCount);

    // Order is primary window, secondary window, then credits. 604800 seconds is 7 days, which
    // gives the title "7-day window".
    ASSERT_EQ(account.limits.size(), 3u);
    EXPECT_EQ(account.limits[0].id, "codex-primary");
    EXPECT_EQ(account.limits[0].resetDate, Date::fromUnixSeconds(1900000000));
    EXPECT_EQ(account.limits[1].title, "7-day window");
    EXPECT_EQ(account.limits[2].id, "credits");
    // The balance text "7.5" yields 750, i.e. the balance is scaled by 100.
    EXPECT_EQ(account.limits[2].usedTokens, 750);

    ASSERT_TRUE(account.details);
    EXPECT_EQ(account.details->accountID, "acct");
    EXPECT_EQ(account.details->rawPlan, "team_plan_x");
    // The details keep the usage document's available_count and applicable_available_count as
    // given, here 3 and 0.
    EXPECT_EQ(account.details->resetCredits, (UsageAccountDetails::ResetCredits{3, 0}));

    // No grant can be applied now, although three are held.
    ASSERT_TRUE(account.resetCredits);
    // Only g1 survives because g2 is marked expired; usableNow is false because
    // applicable_available_count is 0.
    ASSERT_EQ(account.resetCredits->size(), 1u);
    EXPECT_EQ((*account.resetCredits)[0].id, "g1");
    EXPECT_EQ((*account.resetCredits)[0].usableNow, false);

    // Shares come from the breakdown of the period that is still running. gpt-5 has 1 and
    // gpt-5-codex has 3 basis points, so gpt-5-codex gets 3/(1+3) = 75% and is listed first.
    ASSERT_TRUE(account.weeklyShares);
    ASSERT_EQ(account.weeklyShares->size(), 2u);
    EXPECT_EQ((*account.weeklyShares)[0].key, "gpt-5-codex");
    EXPECT_DOUBLE_EQ((*account.weeklyShares)[0].percent, 75);

    // Entries are ordered by key, so "a-model" comes first even though it is listed second. An
    // empty object means available, while "available": false is kept as false.
    ASSERT_TRUE(account.modelAvailability);
    ASSERT_EQ(account.modelAvailability->size(), 2u);
    EXPECT_EQ((*account.modelAvailability)[0], (ModelAvailability{"a-model", true, std::nullopt, std::nullopt}));
    EXPECT_EQ((*account.modelAvailability)[1].available, false);

    EXPECT_TRUE(outcome.value->dailyUsage.empty());
    // Only the finished period becomes a backfill point. It is dated at its ends_at, and 1234
    // basis points become the fraction 0.1234. A 300-minute window maps to codex-primary and
    // "5-hour session".
    ASSERT_EQ(outcome.value->quotaBackfill.size(), 1u);
    EXPECT_EQ(outcome.value->quotaBackfill[0],
              (QuotaHistoryPoint{UsageProviderKind::openAI, "codex-primary", "5-hour session",
                                 *dateFromInternetDateTime("2020-01-01T05:00:00Z"), 0.1234}));
}

// An empty email in the document is kept as "" rather than replaced. An absent email falls back to
// the sign-in email. A null email with no sign-in email yields the fixed text. A credits object
// with has_credits true is enough of a limit for these bodies to succeed.
TEST_F(CodexUsageClientTest, EmailFallsBackToTheSignInThenToAFixedText) {
    struct Case {
        const char* emailMember;
        std::optional<std::string> signInEmail;
        const char* expected;
    };
    const Case cases[] = {{R"(, "email": "")", "signin@example.com", ""},
                          {"", "signin@example.com", "signin@example.com"},
                          {R"(, "email": null)", std::nullopt, "ChatGPT account"}};
    for (const Case& c : cases) {
        server.reply(kUsagePath, 200,
                     std::string(R"({"plan_type": "pro", "credits": {"has_credits": true})") + c.emailMember + "}");
        const auto outcome = fetch(credential(std::nullopt, c.signInEmail));
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(outcome.value->account.email, c.expected);
    }
}

// Without reset counts in the usage document, usableNow stays unknown. An applicable count of 0
// makes every grant false, and a count of 1 makes every grant true, whatever each grant's own
// status says.
TEST_F(CodexUsageClientTest, GrantsAreUsableNowOnlyWhenTheUsageDocumentSaysSo) {
    struct Case {
        const char* resetCounts;
        std::optional<bool> usableNow;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {R"(, "rate_limit_reset_credits": {"available_count": 2, "applicable_available_count": 0})", false},
        {R"(, "rate_limit_reset_credits": {"available_count": 2, "applicable_available_count": 1})", true}};
    // Registered once and reused by every case; both grants, with and without a status, are kept
    // each time.
    server.reply(kResetCreditsPath, 200, R"({"credits": [{"id": "g1"}, {"id": "g2", "status": "available"}]})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resetCounts);
        server.reply(kUsagePath, 200,
                     std::string(R"({"plan_type": "pro", "credits": {"has_credits": true})") + c.resetCounts + "}");
        const auto outcome = fetch();
        ASSERT_TRUE(outcome.value);
        ASSERT_TRUE(outcome.value->account.resetCredits);
        ASSERT_EQ(outcome.value->account.resetCredits->size(), 2u);
        for (const UsageResetCredit& grant : *outcome.value->account.resetCredits) {
            EXPECT_EQ(grant.usableNow, c.usableNow);
        }
    }
}

// Each case breaks both optional documents in a different way: error statuses, a null body,
// members missing (a grant without id, a period with only starts_at), invalid JSON, and an empty
// 429. In every case the fetch still succeeds with just the primary window, and the reset credits,
// weekly shares and backfill are left out.
TEST_F(CodexUsageClientTest, OptionalDocumentsThatFailAreLeftOut) {
    struct Case {
        FixtureReply resetCredits;
        FixtureReply planHistory;
    };
    const Case cases[] = {
        {answer(404, R"({"error": {"message": "gone"}})"), answer(500, "oops")},
        {answer(200, "null"), answer(200, "null")},
        {answer(200, R"({"credits": [{"status": "available"}]})"), answer(200, R"({"periods": [{"starts_at": "x"}]})")},
        {answer(200, "not json"), answer(429, "")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resetCredits.body);
        server.reply(kUsagePath, 200, kWindowsOnly);
        server.reply(kResetCreditsPath, c.resetCredits);
        server.reply(kPlanHistoryPath, c.planHistory);
        const auto outcome = fetch();
        ASSERT_TRUE(outcome.value);
        EXPECT_FALSE(outcome.value->account.resetCredits);
        EXPECT_FALSE(outcome.value->account.weeklyShares);
        EXPECT_TRUE(outcome.value->quotaBackfill.empty());
        EXPECT_EQ(outcome.value->account.limits.size(), 1u);
    }
}

TEST_F(CodexUsageClientTest, AFailedUsageRequestCancelsTheOthers) {
    // The usage answer waits until the other two requests are under way; they never answer.
    server.reply(kResetCreditsPath, answer(200, R"({"credits": []})", true));
    server.reply(kPlanHistoryPath, answer(200, R"({"periods": []})", true));
    // The 401 is held back until the plan-history request has arrived, so at least that request is
    // in flight when the usage request fails.
    server.reply(kUsagePath, answer(401, R"({"error": {"message": "Token expired"}})", false, kPlanHistoryPath));
    const auto outcome = fetch();
    const auto* error = outcome.errorAs<UsageProviderError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->errorCase(), UsageProviderError::Case::requestFailed);
    EXPECT_EQ(error->statusCode(), 401);
    EXPECT_EQ(error->message(), "Token expired");
    // A 401 from the usage request is classified as unauthorised, and the server's error message
    // is carried through as the error message.
    EXPECT_TRUE(isUnauthorizedProviderError(outcome.error));
    // The fetch ended while the plan-history request (and, once it has arrived, the
    // reset-credits request) was still waiting for its answer: it was cancelled, not awaited
    // to its end.
    EXPECT_GE(server.hangingCount(), 1);
}

// Details give a dotted path to the first member that failed. Array elements appear as "Index N":
// element 0 is an empty object and passes, element 1 fails. In the second case the wrong "credits"
// value is not reported, because used_percent fails first.
TEST_F(CodexUsageClientTest, UsageDecodingErrorsNameTheFirstFaultyMember) {
    struct Case {
        const char* body;
        const char* detail;
    };
    const Case cases[] = {
        {R"({"email": "a@b"})", "Missing field plan_type."},
        {R"({"plan_type": "pro", "rate_limit": {"primary_window": {"used_percent": "1"}}, "credits": 5})",
         "Unexpected value at rate_limit.primary_window.used_percent: Expected to decode Double but found string "
         "instead."},
        {R"({"plan_type": "pro", "additional_rate_limits": [{}, {"rate_limit": {"primary_window": {}}}]})",
         "Missing field additional_rate_limits.Index 1.rate_limit.primary_window.used_percent."},
        {R"({"plan_type": "pro", "spend_control": 1, "rate_limit_reset_credits": {"available_count": 1}})",
         "Missing field rate_limit_reset_credits.applicable_available_count."},
        {"[]", "Unexpected value at response: Expected to decode Dictionary<String, Any> but found array instead."},
        {"", "Invalid value at response: The given data was not valid JSON."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        server.reply(kUsagePath, 200, c.body);
        const auto outcome = fetch();
        const auto* error = outcome.errorAs<UsageProviderError>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->errorCase(), UsageProviderError::Case::decodingFailed);
        EXPECT_EQ(error->detail(), c.detail);
    }
}

// Neither body yields a limit: the first has no rate_limit, and the second has a rate_limit
// without windows plus credits with has_credits false. A held reset-credit grant does not count as
// a limit either.
TEST_F(CodexUsageClientTest, NoLimitAtAllFailsTheFetch) {
    for (const char* body : {R"({"plan_type": "pro"})", R"({"plan_type": "pro", "rate_limit": {"allowed": true},
                               "credits": {"has_credits": false, "balance": 5}})"}) {
        server.reply(kUsagePath, 200, body);
        server.reply(kResetCreditsPath, 200, R"({"credits": [{"id": "g"}]})");
        const auto outcome = fetch();
        const auto* error = outcome.errorAs<UsageProviderError>();
        ASSERT_NE(error, nullptr) << body;
        // errorDescription joins a fixed prefix with the decoding detail.
        EXPECT_EQ(error->errorDescription(),
                  "The usage response could not be read: No Codex rate-limit windows were returned.");
    }
}

}  // namespace
}  // namespace tallio
