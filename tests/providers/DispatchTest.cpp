#include "providers/ProviderFetchDispatch.h"

#include "ProviderTestSupport.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace tallio {
namespace {

// Each row is one entry of the dispatch. An entry whose client is not built yet throws
// ProviderFetchUnavailableError with `unavailable`; a plugged-in client instead requests
// `requestedPath` (among others) on the local server, which answers 404.
struct DispatchCase {
    UsageProviderKind kind;
    ProviderAuthenticationMethod method;
    std::string unavailable;
    std::string requestedPath;
};

TEST(ProviderDispatchTest, EachKindAndSignInReachesItsOwnFetch) {
    using Method = ProviderAuthenticationMethod;
    const DispatchCase cases[] = {
        {UsageProviderKind::openAI, Method::oauth, "", "/backend-api/wham/usage"},
        {UsageProviderKind::openAI, Method::adminAPIKey, "", "/v1/organization/usage/completions"},
        {UsageProviderKind::anthropic, Method::oauth, "", "/api/oauth/usage"},
        {UsageProviderKind::anthropic, Method::adminAPIKey, "", "/v1/organizations/usage_report/messages"},
        {UsageProviderKind::cursor, Method::oauth, "", "/aiserver.v1.DashboardService/GetCurrentPeriodUsage"},
        {UsageProviderKind::cursor, Method::adminAPIKey, "", "/teams/filtered-usage-events"},
        {UsageProviderKind::zai, Method::oauth, "", "/api/monitor/usage/quota/limit"},
        {UsageProviderKind::zai, Method::adminAPIKey, "", "/api/monitor/usage/quota/limit"},
        {UsageProviderKind::kimi, Method::oauth, "", "/v1/users/me/balance"},
        {UsageProviderKind::kimi, Method::adminAPIKey, "", "/v1/users/me/balance"},
        {UsageProviderKind::grok, Method::oauth, "", "/v1/billing"},
        {UsageProviderKind::grok, Method::adminAPIKey, "", "/v1/billing"},
        {UsageProviderKind::openRouter, Method::oauth, "", "/api/v1/key"},
        {UsageProviderKind::openRouter, Method::adminAPIKey, "", "/api/v1/key"},
        {UsageProviderKind::copilot, Method::oauth, "", "/copilot_internal/user"},
        {UsageProviderKind::copilot, Method::adminAPIKey, "", "/copilot_internal/user"},
    };
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.kind)) + (c.method == Method::oauth ? " oauth" : " admin key"));
        test::LocalHTTPServer server;
        ProviderHTTPClient client(ProviderEndpoints::allAt(server.origin()));
        ProviderCredential credential;
        credential.method = c.method;
        credential.accessToken = "token";

        const auto outcome = test::awaitTask(fetchProviderUsage(client, credential, c.kind));
        ASSERT_FALSE(outcome.value) << "a fetch must never succeed silently";
        const auto* unavailable = outcome.errorAs<ProviderFetchUnavailableError>();
        if (c.requestedPath.empty()) {
            ASSERT_NE(unavailable, nullptr);
            EXPECT_EQ(std::string(unavailable->what()), c.unavailable);
            EXPECT_TRUE(server.requests().empty());
        } else {
            EXPECT_EQ(unavailable, nullptr);
            const auto requests = server.requests();
            EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                                    [&](const test::RecordedRequest& r) { return r.path == c.requestedPath; }));
        }
    }
}

// A fetch that needs one document and can use a second starts both at once; when the required
// one is refused, the other is cancelled (it is still waiting when the fetch ends) and the
// refusal reaches the caller unchanged.
TEST(ProviderDispatchTest, ARefusedRequiredDocumentCancelsTheOptionalOne) {
    struct Case {
        UsageProviderKind kind;
        std::string requiredPath;
        std::string optionalPath;
        int status;
    };
    const Case cases[] = {
        {UsageProviderKind::grok, "/v1/billing", "/v1/settings", 429},
        {UsageProviderKind::openRouter, "/api/v1/key", "/api/v1/credits", 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.kind)));
        test::LocalHTTPServer server;
        server.reply(c.optionalPath, test::FixtureReply::hanging());
        server.reply(c.requiredPath, test::FixtureReply::withBody(c.status, R"({"error": {"message": "refused"}})")
                                         .afterRequest(c.optionalPath));
        ProviderHTTPClient client(ProviderEndpoints::allAt(server.origin()));
        ProviderCredential credential;
        credential.accessToken = "token";
        const auto outcome = test::awaitTask(fetchProviderUsage(client, credential, c.kind));
        const auto* error = outcome.errorAs<UsageProviderError>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->statusCode(), c.status);
        EXPECT_EQ(error->message(), "refused");
        EXPECT_EQ(isRateLimitedProviderError(outcome.error), c.status == 429);
        EXPECT_EQ(isUnauthorizedProviderError(outcome.error), c.status == 401);
        EXPECT_EQ(server.hangingCount(), 1);
    }
}

// A header value that ends in a blank and the order of header lines are lost by a parsing
// server, so these are checked on the raw request heads; the token is empty on purpose.
TEST(ProviderDispatchTest, RequestsCarryTheirHeaderLinesInOrderEvenWithAnEmptyToken) {
    struct Case {
        UsageProviderKind kind;
        std::vector<QByteArray> requestLines;
        QByteArray headerLines;
        ProviderAuthenticationMethod method = ProviderAuthenticationMethod::oauth;
    };
    const QByteArray bearer = "\r\nAuthorization: Bearer \r\nAccept: application/json\r\n";
    const Case cases[] = {
        {UsageProviderKind::zai,
         {"GET /api/monitor/usage/quota/limit HTTP/1.1", "GET /api/biz/subscription/list HTTP/1.1"},
         bearer},
        {UsageProviderKind::kimi, {"GET /v1/users/me/balance HTTP/1.1"}, bearer},
        {UsageProviderKind::grok, {"GET /v1/billing HTTP/1.1", "GET /v1/settings HTTP/1.1"}, bearer},
        {UsageProviderKind::openRouter, {"GET /api/v1/key HTTP/1.1", "GET /api/v1/credits HTTP/1.1"}, bearer},
        {UsageProviderKind::copilot,
         {"GET /copilot_internal/user HTTP/1.1"},
         "\r\nAuthorization: token \r\nAccept: application/json\r\nX-Github-Api-Version: 2025-04-01\r\n"
         "Editor-Version: vscode/1.96.2\r\nEditor-Plugin-Version: copilot-chat/0.26.7\r\n"
         "User-Agent: GitHubCopilotChat/0.26.7\r\n"},
        {UsageProviderKind::openAI,
         {"GET /v1/organization/usage/completions", "GET /v1/organization/costs"},
         "\r\nAuthorization: Bearer \r\nContent-Type: application/json\r\n",
         ProviderAuthenticationMethod::adminAPIKey},
        {UsageProviderKind::anthropic,
         {"GET /v1/organizations/usage_report/messages", "GET /v1/organizations/cost_report"},
         "\r\nx-api-key: \r\nanthropic-version: 2023-06-01\r\nContent-Type: application/json\r\n",
         ProviderAuthenticationMethod::adminAPIKey},
        {UsageProviderKind::cursor,
         {"POST /teams/filtered-usage-events HTTP/1.1"},
         "\r\nContent-Type: application/json\r\nAuthorization: Basic Og==\r\n",
         ProviderAuthenticationMethod::adminAPIKey},
        {UsageProviderKind::cursor,
         {"POST /aiserver.v1.DashboardService/GetCurrentPeriodUsage HTTP/1.1"},
         "\r\nAuthorization: Bearer \r\nContent-Type: application/json\r\nAccept: application/json\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.kind)));
        test::RawRequestRecorder server([](const QByteArray&) { return QByteArray("{}"); });
        ProviderHTTPClient client(ProviderEndpoints::allAt(server.origin()));
        ProviderCredential credential;
        credential.method = c.method;
        credential.accessToken = "";
        (void)test::awaitTask(fetchProviderUsage(client, credential, c.kind));

        std::vector<QByteArray> requestLines;
        for (const QByteArray& head : server.heads()) {
            // The request line, without a query that holds the time of the request.
            const QByteArray line = head.left(head.indexOf("\r\n"));
            requestLines.push_back(line.contains('?') ? line.left(line.indexOf('?')) : line);
            EXPECT_TRUE(head.contains(c.headerLines)) << head.toStdString();
        }
        // The empty document fails the required request (listed first), and that failure
        // cancels the optional ones: each of those may or may not have reached the server.
        for (const QByteArray& line : requestLines)
            EXPECT_NE(std::find(c.requestLines.begin(), c.requestLines.end(), line), c.requestLines.end())
                << line.toStdString();
        EXPECT_NE(std::find(requestLines.begin(), requestLines.end(), c.requestLines.front()), requestLines.end());
        EXPECT_EQ(std::set<QByteArray>(requestLines.begin(), requestLines.end()).size(), requestLines.size());
    }
}

}  // namespace
}  // namespace tallio
