#include "providers/ZaiUsageClient.h"

#include "providers/ZaiQuotaResponse.h"

#include <QString>

#include <utility>

namespace tallio {

QCoro::Task<ProviderUsageResult> fetchZaiUsage(const ProviderHTTPClient& client, ProviderCredential credential,
                                               UsageProviderKind) {
    const QUrl& host = client.endpoints().zaiAPI;
    auto [quota, subscriptions] =
        co_await client.fetchProviderJSONWithOptional<ZaiQuotaResponse, ZaiSubscriptionResponse>(
            bearerJSONRequest(providerURL(host, QStringLiteral("/api/monitor/usage/quota/limit")),
                              credential.accessToken),
            bearerJSONRequest(providerURL(host, QStringLiteral("/api/biz/subscription/list")), credential.accessToken));

    std::vector<UsageLimit> limits = quota.usageLimits();
    if (limits.empty()) throw UsageProviderError::decodingFailed("No Z.ai quota windows were returned.");
    std::optional<std::string> plan = subscriptions ? subscriptions->planName() : std::nullopt;
    co_return quotaAccountResult(UsageProviderKind::zai, "Z.ai GLM", credential.email.value_or("Z.ai account"),
                                 plan.value_or("Coding Plan"), std::move(limits));
}

}  // namespace tallio
