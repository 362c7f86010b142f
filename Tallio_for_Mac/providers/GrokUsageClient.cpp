#include "providers/GrokUsageClient.h"

#include "providers/GrokBillingResponse.h"

#include <QString>

#include <utility>

namespace tallio {

QCoro::Task<ProviderUsageResult> fetchGrokUsage(const ProviderHTTPClient& client, ProviderCredential credential,
                                                UsageProviderKind) {
    const QUrl& host = client.endpoints().grokCLIProxy;
    auto [billing, settings] = co_await client.fetchProviderJSONWithOptional<GrokBillingResponse, GrokSettingsResponse>(
        bearerJSONRequest(providerURL(host, QStringLiteral("/v1/billing")), credential.accessToken),
        bearerJSONRequest(providerURL(host, QStringLiteral("/v1/settings")), credential.accessToken));

    std::vector<UsageLimit> limits = billing.usageLimits();
    if (limits.empty()) throw UsageProviderError::decodingFailed("No Grok billing figures were returned.");
    std::optional<std::string> tier = settings ? settings->subscriptionTierDisplay : std::nullopt;
    co_return quotaAccountResult(UsageProviderKind::grok, "Grok", credential.email.value_or("xAI account"),
                                 tier.value_or("Subscription"), std::move(limits));
}

}  // namespace tallio
