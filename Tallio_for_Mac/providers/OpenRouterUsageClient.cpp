#include "providers/OpenRouterUsageClient.h"

#include "providers/OpenRouterKeyResponse.h"

#include <QString>

#include <utility>

namespace tallio {

QCoro::Task<ProviderUsageResult> fetchOpenRouterUsage(const ProviderHTTPClient& client, ProviderCredential credential,
                                                      UsageProviderKind) {
    const QUrl& host = client.endpoints().openRouterAPI;
    auto [key, credits] =
        co_await client.fetchProviderJSONWithOptional<OpenRouterKeyResponse, OpenRouterCreditsResponse>(
            bearerJSONRequest(providerURL(host, QStringLiteral("/api/v1/key")), credential.accessToken),
            bearerJSONRequest(providerURL(host, QStringLiteral("/api/v1/credits")), credential.accessToken));

    std::vector<UsageLimit> limits = openRouterLimits(key.data, credits);
    if (limits.empty()) throw UsageProviderError::decodingFailed("No OpenRouter figures were returned.");
    std::string email = key.data.label ? *key.data.label : credential.email.value_or("OpenRouter key");
    co_return quotaAccountResult(UsageProviderKind::openRouter, "OpenRouter", std::move(email),
                                 key.data.is_free_tier == true ? "Free tier" : "Pay as you go", std::move(limits));
}

}  // namespace tallio
