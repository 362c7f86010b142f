#include "providers/CopilotUsageClient.h"

#include "providers/CopilotUserResponse.h"

#include <QString>

#include <utility>

namespace tallio {

QCoro::Task<ProviderUsageResult> fetchCopilotUsage(const ProviderHTTPClient& client, ProviderCredential credential,
                                                   UsageProviderKind) {
    ProviderRequest request;
    request.url = providerURL(client.endpoints().gitHubAPI, QStringLiteral("/copilot_internal/user"));
    request.setHeader("Authorization", "token " + QByteArray::fromStdString(credential.accessToken))
        .setHeader("Accept", "application/json")
        .setHeader("X-Github-Api-Version", "2025-04-01")
        .setHeader("Editor-Version", "vscode/1.96.2")
        .setHeader("Editor-Plugin-Version", "copilot-chat/0.26.7")
        .setHeader("User-Agent", "GitHubCopilotChat/0.26.7");
    const CopilotUserResponse user = co_await client.fetchProviderJSON<CopilotUserResponse>(std::move(request));

    std::vector<UsageLimit> limits = user.usageLimits();
    if (limits.empty()) throw UsageProviderError::decodingFailed("No Copilot quota windows were returned.");
    std::string email = credential.email     ? *credential.email
                        : user.assigned_date ? "Since " + *user.assigned_date
                                             : "GitHub account";
    co_return quotaAccountResult(UsageProviderKind::copilot, "GitHub Copilot", std::move(email), user.planName(),
                                 std::move(limits));
}

}  // namespace tallio
