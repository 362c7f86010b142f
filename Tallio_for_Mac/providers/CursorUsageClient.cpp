#include "providers/CursorUsageClient.h"

#include "providers/CursorCurrentPeriodUsageResponse.h"
#include "providers/CursorUsageReport.h"
#include "providers/OrganizationReports.h"
#include "providers/ProviderTextValues.h"

#include <QByteArray>
#include <QString>

#include <utility>

namespace tallio {

namespace {

// Milliseconds since 1970, the fraction cut off.
int64_t unixMilliseconds(Date date) { return truncatedWholeNumber(date.unixSeconds() * 1000).value_or(0); }

}  // namespace

QCoro::Task<ProviderUsageResult> fetchCursorTeamUsage(const ProviderHTTPClient& client, ProviderCredential credential,
                                                      UsageProviderKind) {
    CursorUsageRequest window;
    window.startDate = unixMilliseconds(Date::now().addingSeconds(-86400));
    window.endDate = unixMilliseconds(Date::now());

    ProviderRequest request;
    request.url = providerURL(client.endpoints().cursorAPI, QString::fromLatin1(kCursorTeamUsagePath));
    request.method = "POST";
    request.setHeader("Content-Type", "application/json")
        .setHeader("Authorization", "Basic " + QByteArray::fromStdString(credential.accessToken + ":").toBase64());
    request.body = QByteArray::fromStdString(window.json());

    const CursorUsageResponse page = co_await client.fetchProviderJSON<CursorUsageResponse>(std::move(request));
    ProviderUsageResult result;
    result.account = adminUsageAccount(UsageProviderKind::cursor, "Cursor", page.email(), page.totals());
    co_return result;
}

QCoro::Task<ProviderUsageResult> fetchCursorDashboardUsage(const ProviderHTTPClient& client,
                                                           ProviderCredential credential, UsageProviderKind) {
    ProviderRequest request;
    request.url = providerURL(client.endpoints().cursorDashboard, QString::fromLatin1(kCursorCurrentPeriodUsagePath));
    request.method = "POST";
    request.setHeader("Authorization", "Bearer " + QByteArray::fromStdString(credential.accessToken))
        .setHeader("Content-Type", "application/json")
        .setHeader("Accept", "application/json");
    request.body = "{}";

    const auto usage = co_await client.fetchProviderJSON<CursorCurrentPeriodUsageResponse>(std::move(request));
    co_return quotaAccountResult(UsageProviderKind::cursor, "Cursor", credential.email.value_or("Cursor account"),
                                 usage.planName(), usage.usageLimits());
}

}  // namespace tallio
