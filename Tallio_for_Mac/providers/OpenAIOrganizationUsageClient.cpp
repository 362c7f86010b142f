#include "providers/OpenAIOrganizationUsageClient.h"

#include "providers/OpenAIUsageResponse.h"
#include "providers/OrganizationReports.h"
#include "providers/ProviderTextValues.h"

#include <string>
#include <utility>
#include <vector>

namespace tallio {

namespace {

ProviderRequest reportRequest(const ProviderHTTPClient& client, const char* path, const ProviderCredential& credential,
                              std::vector<std::pair<std::string, std::string>> query) {
    ProviderRequest request;
    request.url = reportURL(client.endpoints().openAIAPI, path, query);
    request.setHeader("Authorization", "Bearer " + QByteArray::fromStdString(credential.accessToken))
        .setHeader("Content-Type", "application/json");
    return request;
}

}  // namespace

QCoro::Task<ProviderUsageResult> fetchOpenAIOrganizationUsage(const ProviderHTTPClient& client,
                                                              ProviderCredential credential, UsageProviderKind) {
    const Calendar calendar = Calendar::current();
    const Date start = reportWindowStart(Date::now(), calendar);
    const std::string startSeconds = std::to_string(truncatedWholeNumber(start.unixSeconds()).value_or(0));

    ProviderRequest usageRequest =
        reportRequest(client, kOpenAIUsageReportPath, credential,
                      {{"start_time", startSeconds}, {"bucket_width", "1d"}, {"limit", "31"}, {"group_by", "model"}});
    ProviderRequest costRequest =
        reportRequest(client, kOpenAICostReportPath, credential,
                      {{"start_time", startSeconds}, {"bucket_width", "1d"}, {"limit", "31"}});

    auto [usage, costs] = co_await client.fetchProviderJSONWithOptional<OpenAIUsageResponse, OpenAICostResponse>(
        std::move(usageRequest), std::move(costRequest));

    std::vector<DailyUsageSummary> daily = usage.dailyUsage(costs, calendar);
    // The account shows the last day the report lists.
    const AdminTokenTotals last = usage.data.empty() ? AdminTokenTotals{.requests = 0} : usage.data.back().totals();
    ProviderUsageResult result;
    result.account = adminUsageAccount(UsageProviderKind::openAI, "OpenAI API", "Organization usage", last);
    result.dailyUsage = std::move(daily);
    co_return result;
}

}  // namespace tallio
