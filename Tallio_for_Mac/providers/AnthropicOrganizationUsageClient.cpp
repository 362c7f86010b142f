#include "providers/AnthropicOrganizationUsageClient.h"

#include "providers/AnthropicUsageResponse.h"
#include "providers/OrganizationReports.h"
#include "providers/ProviderTextValues.h"

#include <string>
#include <utility>
#include <vector>

namespace tallio {

namespace {

// Each request reads the clock for itself: 30 calendar days back, in UTC whole seconds.
std::string startText(const Calendar& calendar) {
    return internetDateTimeText(reportWindowStart(Date::now(), calendar));
}

ProviderRequest reportRequest(const ProviderHTTPClient& client, const char* path, const ProviderCredential& credential,
                              std::vector<std::pair<std::string, std::string>> query) {
    ProviderRequest request;
    request.url = reportURL(client.endpoints().anthropicAPI, path, query);
    request.setHeader("x-api-key", QByteArray::fromStdString(credential.accessToken))
        .setHeader("anthropic-version", "2023-06-01")
        .setHeader("Content-Type", "application/json");
    return request;
}

}  // namespace

QCoro::Task<ProviderUsageResult> fetchAnthropicOrganizationUsage(const ProviderHTTPClient& client,
                                                                 ProviderCredential credential, UsageProviderKind) {
    const Calendar calendar = Calendar::current();
    ProviderRequest usageRequest = reportRequest(
        client, kAnthropicUsageReportPath, credential,
        {{"starting_at", startText(calendar)}, {"bucket_width", "1d"}, {"limit", "31"}, {"group_by[]", "model"}});
    ProviderRequest costRequest =
        reportRequest(client, kAnthropicCostReportPath, credential,
                      {{"starting_at", startText(calendar)}, {"bucket_width", "1d"}, {"limit", "31"}});

    auto [usage, costs] = co_await client.fetchProviderJSONWithOptional<AnthropicUsageResponse, AnthropicCostResponse>(
        std::move(usageRequest), std::move(costRequest));

    std::vector<DailyUsageSummary> daily = usage.dailyUsage(costs, calendar);
    // The account shows the last day the report lists.
    const AdminTokenTotals last = usage.data.empty() ? AdminTokenTotals{} : usage.data.back().totals();
    ProviderUsageResult result;
    result.account = adminUsageAccount(UsageProviderKind::anthropic, "Anthropic API", "Organization usage", last);
    result.dailyUsage = std::move(daily);
    co_return result;
}

}  // namespace tallio
