#include "providers/ProviderFetchDispatch.h"

#include "providers/AnthropicOrganizationUsageClient.h"
#include "providers/ClaudeOAuthUsageClient.h"
#include "providers/CodexUsageClient.h"
#include "providers/CopilotUsageClient.h"
#include "providers/CursorUsageClient.h"
#include "providers/GrokUsageClient.h"
#include "providers/KimiUsageClient.h"
#include "providers/OpenAIOrganizationUsageClient.h"
#include "providers/OpenRouterUsageClient.h"
#include "providers/ZaiUsageClient.h"

// A provider client plugs in here: include its header, replace its `unavailable(...)` line by
// a call of its fetch, and add its component to dispatch.cmake (see README.md).

namespace tallio {

namespace {

QCoro::Task<ProviderUsageResult> unavailable(std::string fetchName) {
    throw ProviderFetchUnavailableError(fetchName);
    co_return ProviderUsageResult{};
}

bool signsInWithSubscription(const ProviderCredential& credential) {
    return credential.method == ProviderAuthenticationMethod::oauth;
}

}  // namespace

QCoro::Task<ProviderUsageResult> fetchProviderUsage(const ProviderHTTPClient& client, ProviderCredential credential,
                                                    UsageProviderKind provider) {
    switch (provider) {
        case UsageProviderKind::openAI:
            return fetchOpenAIUsage(client, std::move(credential), provider);
        case UsageProviderKind::anthropic:
            return fetchAnthropicUsage(client, std::move(credential), provider);
        case UsageProviderKind::cursor:
            return fetchCursorUsage(client, std::move(credential), provider);
        case UsageProviderKind::zai:
            return fetchZaiUsage(client, std::move(credential), provider);
        case UsageProviderKind::kimi:
            return fetchKimiUsage(client, std::move(credential), provider);
        case UsageProviderKind::grok:
            return fetchGrokUsage(client, std::move(credential), provider);
        case UsageProviderKind::openRouter:
            return fetchOpenRouterUsage(client, std::move(credential), provider);
        case UsageProviderKind::copilot:
            return fetchCopilotUsage(client, std::move(credential), provider);
    }
    return unavailable("This provider's usage");
}

QCoro::Task<ProviderUsageResult> fetchOpenAIUsage(const ProviderHTTPClient& client, ProviderCredential credential,
                                                  UsageProviderKind provider) {
    if (signsInWithSubscription(credential)) return fetchCodexUsage(client, std::move(credential), provider);
    return fetchOpenAIOrganizationUsage(client, std::move(credential), provider);
}

QCoro::Task<ProviderUsageResult> fetchAnthropicUsage(const ProviderHTTPClient& client, ProviderCredential credential,
                                                     UsageProviderKind provider) {
    if (signsInWithSubscription(credential)) return fetchClaudeOAuthUsage(client, std::move(credential), provider);
    return fetchAnthropicOrganizationUsage(client, std::move(credential), provider);
}

QCoro::Task<ProviderUsageResult> fetchCursorUsage(const ProviderHTTPClient& client, ProviderCredential credential,
                                                  UsageProviderKind provider) {
    if (signsInWithSubscription(credential)) return fetchCursorDashboardUsage(client, std::move(credential), provider);
    return fetchCursorTeamUsage(client, std::move(credential), provider);
}

}  // namespace tallio
