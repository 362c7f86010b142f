#include "providers/ProviderFetchDispatch.h"

#include "ProviderTestSupport.h"
#include <gtest/gtest.h>

#include <algorithm>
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
        {UsageProviderKind::cursor, Method::oauth, "Cursor subscription usage is not available yet.", ""},
        {UsageProviderKind::cursor, Method::adminAPIKey, "Cursor team usage is not available yet.", ""},
        {UsageProviderKind::zai, Method::oauth, "", "/api/monitor/usage/quota/limit"},
        {UsageProviderKind::zai, Method::adminAPIKey, "", "/api/monitor/usage/quota/limit"},
        {UsageProviderKind::kimi, Method::oauth, "", "/v1/users/me/balance"},
        {UsageProviderKind::kimi, Method::adminAPIKey, "", "/v1/users/me/balance"},
        {UsageProviderKind::grok, Method::oauth, "Grok billing is not available yet.", ""},
        {UsageProviderKind::openRouter, Method::adminAPIKey, "OpenRouter usage is not available yet.", ""},
        {UsageProviderKind::copilot, Method::oauth, "GitHub Copilot usage is not available yet.", ""},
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

// A header value that ends in a blank and the order of header lines are lost by a parsing
// server, so these are checked on the raw request heads; the token is empty on purpose.
TEST(ProviderDispatchTest, RequestsCarryTheirHeaderLinesInOrderEvenWithAnEmptyToken) {
    struct Case {
        UsageProviderKind kind;
        std::vector<QByteArray> requestLines;
        QByteArray headerLines;
    };
    const QByteArray bearer = "\r\nAuthorization: Bearer \r\nAccept: application/json\r\n";
    const Case cases[] = {
        {UsageProviderKind::zai,
         {"GET /api/monitor/usage/quota/limit HTTP/1.1", "GET /api/biz/subscription/list HTTP/1.1"},
         bearer},
        {UsageProviderKind::kimi, {"GET /v1/users/me/balance HTTP/1.1"}, bearer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.kind)));
        test::RawRequestRecorder server([](const QByteArray&) { return QByteArray("{}"); });
        ProviderHTTPClient client(ProviderEndpoints::allAt(server.origin()));
        ProviderCredential credential;
        credential.accessToken = "";
        (void)test::awaitTask(fetchProviderUsage(client, credential, c.kind));

        std::vector<QByteArray> requestLines;
        for (const QByteArray& head : server.heads()) {
            requestLines.push_back(head.left(head.indexOf("\r\n")));
            EXPECT_TRUE(head.contains(c.headerLines)) << head.toStdString();
        }
        std::sort(requestLines.begin(), requestLines.end());
        std::vector<QByteArray> expected = c.requestLines;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(requestLines, expected);
    }
}

}  // namespace
}  // namespace tallio
