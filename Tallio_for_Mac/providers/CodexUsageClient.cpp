#include "providers/CodexUsageClient.h"

#include "providers/CodexPlanDocuments.h"
#include "providers/CodexUsageResponse.h"
#include "providers/ProviderTextValues.h"
#include "providers/UsageProviderError.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <utility>

namespace tallio {

namespace {

QByteArray bytes(std::string_view text) { return QByteArray(text.data(), static_cast<qsizetype>(text.size())); }

std::string asciiLowercased(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return lowered;
}

}  // namespace

ProviderRequest makeCodexRequest(const QUrl& chatGPTBackend, std::string_view path,
                                 const ProviderCredential& credential) {
    ProviderRequest request;
    request.url = providerURL(chatGPTBackend, QStringLiteral("/backend-api/wham/") + QString::fromUtf8(bytes(path)));
    request.setHeader("Authorization", "Bearer " + bytes(credential.accessToken));
    if (credential.accountID) request.setHeader("ChatGPT-Account-Id", bytes(*credential.accountID));
    request.setHeader("User-Agent", "codex-cli");
    return request;
}

std::string codexPlanName(std::string_view planType) {
    // Lower-casing beyond ASCII cannot make any of these three codes, so ASCII is enough here.
    const std::string code = asciiLowercased(planType);
    if (code == "prolite") return "Pro 5x";
    if (code == "pro") return "Pro 20x";
    if (code == "self_serve_business_usage_based") return "Business";
    return capitalizedCode(planType);
}

QCoro::Task<ProviderUsageResult> fetchCodexUsage(const ProviderHTTPClient& client, ProviderCredential credential,
                                                 UsageProviderKind) {
    const QUrl& backend = client.endpoints().chatGPTBackend;
    auto [usage, resetCredits, planHistory] =
        co_await client
            .fetchProviderJSONWithOptional<CodexUsageResponse, CodexResetCreditsResponse, CodexPlanHistoryResponse>(
                makeCodexRequest(backend, kCodexUsagePath, credential),
                makeCodexRequest(backend, kCodexResetCreditsPath, credential),
                makeCodexRequest(backend, kCodexPlanHistoryPath, credential));

    std::vector<UsageLimit> limits = usage.usageLimits();
    if (limits.empty()) throw UsageProviderError::decodingFailed("No Codex rate-limit windows were returned.");

    UsageAccount account;
    account.id = providerAccountID(UsageProviderKind::openAI);
    account.provider = UsageProviderKind::openAI;
    account.displayName = "OpenAI Codex";
    account.email = usage.email ? *usage.email : credential.email.value_or("ChatGPT account");
    account.plan = codexPlanName(usage.planType);
    account.limits = std::move(limits);
    account.burnRatePerHour = 0;
    account.updatedAt = Date::now();
    account.details = usage.accountDetails();
    if (resetCredits) {
        std::optional<bool> usableNow;
        if (usage.rateLimitResetCredits) usableNow = usage.rateLimitResetCredits->applicableAvailableCount > 0;
        account.resetCredits = resetCredits->resetCredits(usableNow);
    }
    if (planHistory) account.weeklyShares = planHistory->weeklyShares(Date::now());
    account.modelAvailability = usage.modelAvailability();

    ProviderUsageResult result;
    result.account = std::move(account);
    if (planHistory) result.quotaBackfill = planHistory->quotaBackfill(usage.windowLimits(), Date::now());
    co_return result;
}

}  // namespace tallio
