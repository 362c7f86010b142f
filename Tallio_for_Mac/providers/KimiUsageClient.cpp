#include "providers/KimiUsageClient.h"

#include "providers/KimiBalanceResponse.h"

#include <QString>

#include <utility>

namespace tallio {

QCoro::Task<ProviderUsageResult> fetchKimiUsage(const ProviderHTTPClient& client, ProviderCredential credential,
                                                UsageProviderKind) {
    const KimiBalanceResponse balance = co_await client.fetchProviderJSON<KimiBalanceResponse>(bearerJSONRequest(
        providerURL(client.endpoints().moonshotAPI, QStringLiteral("/v1/users/me/balance")), credential.accessToken));
    std::vector<UsageLimit> limits = balance.usageLimits();
    if (limits.empty()) throw UsageProviderError::decodingFailed("No Kimi balance was returned.");
    co_return quotaAccountResult(UsageProviderKind::kimi, "Kimi", credential.email.value_or("Moonshot account"),
                                 "Platform balance", std::move(limits));
}

}  // namespace tallio
