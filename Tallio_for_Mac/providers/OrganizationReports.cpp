#include "providers/OrganizationReports.h"

#include "model/Date.h"
#include "providers/ProviderTextValues.h"
#include "providers/ProviderUsageResult.h"
#include "providers/UsageProviderError.h"

#include <QByteArray>

#include <cmath>

namespace tallio {

int64_t addTokenCounts(int64_t a, int64_t b) {
    const std::optional<int64_t> sum = checkedSum(a, b);
    if (!sum) throw UsageProviderError::decodingFailed(kTokenCountsOverflow);
    return *sum;
}

std::vector<UsageLimit> adminTokenLimits(int64_t total, int64_t input, int64_t output) {
    const auto limit = [](std::string id, std::string title, int64_t used) {
        return UsageLimit{.id = std::move(id),
                          .title = std::move(title),
                          .usedFraction = 0,
                          .usedTokens = used,
                          .valueUnit = UsageLimit::ValueUnit::tokens};
    };
    return {limit("24h", "Last 24 hours", total), limit("input", "Input tokens", input),
            limit("output", "Output tokens", output)};
}

UsageAccount adminUsageAccount(UsageProviderKind provider, std::string displayName, std::string email,
                               const AdminTokenTotals& totals) {
    const int64_t total = addTokenCounts(totals.input, totals.output);
    return UsageAccount{.id = providerAccountID(provider),
                        .provider = provider,
                        .displayName = std::move(displayName),
                        .email = std::move(email),
                        .plan = "Admin API",
                        .limits = adminTokenLimits(total, totals.input, totals.output),
                        .burnRatePerHour = total / 24,
                        .updatedAt = Date::now(),
                        .inputTokens = totals.input,
                        .cachedInputTokens = totals.cached,
                        .outputTokens = totals.output,
                        .requestCount = totals.requests};
}

void DailyCostMap::add(int64_t startSeconds, double amountUSD) { amounts_[startSeconds] += amountUSD; }

std::optional<double> DailyCostMap::cost(int64_t startSeconds) const {
    const auto found = amounts_.find(startSeconds);
    if (found == amounts_.end() || !std::isfinite(found->second)) return std::nullopt;
    return found->second;
}

void ModelTally::add(const std::optional<std::string>& model, int64_t ranked, int64_t tokens) {
    if (!counted_ || ranked > topRanked_) {
        counted_ = true;
        topRanked_ = ranked;
        topModel_ = model;
    }
    if (model) modelTokens_[*model] = addTokenCounts(modelTokens_[*model], tokens);
}

void ModelTally::fill(DailyUsageSummary& summary) const {
    summary.topModel = topModel_;
    if (modelTokens_.empty()) {
        summary.modelTokens.reset();
    } else {
        summary.modelTokens = modelTokens_;
    }
}

void setOfficialCost(DailyUsageSummary& summary, const DailyCostMap& costs, std::optional<int64_t> startSecond) {
    summary.costUSD = startSecond ? costs.cost(*startSecond) : std::nullopt;
    summary.costSource = summary.costUSD ? std::optional(UsageCostSource::official) : std::nullopt;
}

Date reportWindowStart(Date now, const Calendar& calendar) {
    return calendar.dateByAddingDays(-30, now).value_or(now.addingSeconds(-30 * 86400.0));
}

QUrl reportURL(const QUrl& origin, std::string_view path,
               const std::vector<std::pair<std::string, std::string>>& queryItems) {
    // Characters a query allows as they are, besides the unreserved ones; "&", "=" and "+" are
    // encoded too, since they would change how the items split.
    const QByteArray allowed = "!$'()*,;:@/?";
    const auto encoded = [&](const std::string& text) {
        return QByteArray::fromStdString(text).toPercentEncoding(allowed);
    };
    QByteArray query;
    for (const auto& [name, value] : queryItems) {
        if (!query.isEmpty()) query += '&';
        query += encoded(name) + '=' + encoded(value);
    }
    QUrl url = origin;
    url.setPath(QString::fromUtf8(path.data(), qsizetype(path.size())));
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}

}  // namespace tallio
