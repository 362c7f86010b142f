#include "providers/ProviderFetchDispatch.h"

#include "ProviderTestSupport.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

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
        {UsageProviderKind::openAI, Method::adminAPIKey, "OpenAI organization usage is not available yet.", ""},
        {UsageProviderKind::anthropic, Method::oauth, "", "/api/oauth/usage"},
        {UsageProviderKind::anthropic, Method::adminAPIKey, "Anthropic organization usage is not available yet.", ""},
        {UsageProviderKind::cursor, Method::oauth, "Cursor subscription usage is not available yet.", ""},
        {UsageProviderKind::cursor, Method::adminAPIKey, "Cursor team usage is not available yet.", ""},
        {UsageProviderKind::zai, Method::oauth, "Z.ai usage is not available yet.", ""},
        {UsageProviderKind::kimi, Method::adminAPIKey, "Kimi balance is not available yet.", ""},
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

}  // namespace
}  // namespace tallio
