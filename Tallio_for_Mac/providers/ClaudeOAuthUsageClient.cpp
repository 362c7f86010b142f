#include "providers/ClaudeOAuthUsageClient.h"

#include "providers/ClaudeOAuthProfileResponse.h"
#include "providers/ClaudeOAuthUsageResponse.h"

#include <QString>

#include <utility>

namespace tallio {

namespace {

constexpr const char* kNoWindows = "No Claude usage windows were returned.";
constexpr const char* kDefaultEmail = "Claude account";

// The two requests differ only in their path and in the usage request's Content-Type, which
// comes between Accept and User-Agent.
ProviderRequest claudeRequest(const ProviderHTTPClient& client, const ProviderCredential& credential,
                              const QString& pathAndQuery, bool withContentType) {
    ProviderRequest request;
    request.url = providerURL(client.endpoints().claudeSubscriptionAPI, pathAndQuery);
    request.setHeader("Authorization", QByteArray("Bearer ") + QByteArray::fromStdString(credential.accessToken))
        .setHeader("anthropic-beta", "oauth-2025-04-20")
        .setHeader("Accept", "application/json");
    if (withContentType) request.setHeader("Content-Type", "application/json");
    request.setHeader("User-Agent", "claude-cli/2.1.283 (external, cli)");
    return request;
}

}  // namespace

QCoro::Task<ProviderUsageResult> fetchClaudeOAuthUsage(const ProviderHTTPClient& client, ProviderCredential credential,
                                                       UsageProviderKind) {
    const ClaudeOAuthUsageResponse usage = co_await client.fetchProviderJSON<ClaudeOAuthUsageResponse>(
        claudeRequest(client, credential, QStringLiteral("/api/oauth/usage?cedar_ember=1&skip_spend=1"), true));
    std::vector<UsageLimit> limits = usage.usageLimits();
    if (limits.empty()) throw UsageProviderError::decodingFailed(kNoWindows);

    std::optional<ClaudeOAuthProfileResponse> profile;
    try {
        profile = co_await client.fetchOptionalProviderJSON<ClaudeOAuthProfileResponse>(
            claudeRequest(client, credential, QStringLiteral("/api/oauth/profile"), false));
    } catch (...) {
        // The profile only refines the e-mail and the plan; without it the account still stands.
        profile.reset();
    }

    std::string email = credential.email.value_or(kDefaultEmail);
    std::string plan = "Subscription";
    if (profile) {
        if (profile->account.email) email = *profile->account.email;
        plan = profile->organization.planName();
    }

    UsageAccount account{.id = providerAccountID(UsageProviderKind::anthropic),
                         .provider = UsageProviderKind::anthropic,
                         .displayName = "Claude Code",
                         .email = std::move(email),
                         .plan = std::move(plan),
                         .limits = std::move(limits),
                         .burnRatePerHour = 0,
                         .updatedAt = Date::now(),
                         .resetCredits = usage.resetCredits(),
                         .weeklyShares = usage.weeklyShares()};
    co_return ProviderUsageResult{.account = std::move(account), .dailyUsage = {}, .quotaBackfill = {}};
}

}  // namespace tallio
