#include "providers/CodexPlanDocuments.h"

#include "model/CompanionFormatting.h"
#include "providers/ProviderTextValues.h"

#include <algorithm>
#include <utility>

namespace tallio {

CodexResetCreditsResponse::Credit CodexResetCreditsResponse::Credit::decode(const JsonDecoder& d) {
    Credit credit;
    credit.id = d.decode<std::string>("id");
    credit.status = d.decodeIfPresent<std::string>("status");
    credit.title = d.decodeIfPresent<std::string>("title");
    credit.description = d.decodeIfPresent<std::string>("description");
    credit.grantedAt = d.decodeIfPresent<std::string>("granted_at");
    credit.expiresAt = d.decodeIfPresent<std::string>("expires_at");
    return credit;
}

CodexResetCreditsResponse CodexResetCreditsResponse::decode(const JsonDecoder& d) {
    d.requireObject();
    return CodexResetCreditsResponse{d.decodeIfPresent<std::vector<Credit>>("credits").value_or(std::vector<Credit>{})};
}

std::vector<UsageResetCredit> CodexResetCreditsResponse::resetCredits(std::optional<bool> usableNow) const {
    const auto date = [](const std::optional<std::string>& text) -> std::optional<Date> {
        return text ? dateFromInternetDateTime(*text) : std::nullopt;
    };
    std::vector<UsageResetCredit> grants;
    for (const Credit& credit : credits) {
        if (credit.status && *credit.status != "available") continue;
        UsageResetCredit grant;
        grant.id = credit.id;
        grant.title = credit.title.value_or("Rate limit reset");
        grant.detail = credit.description;
        grant.grantedAt = date(credit.grantedAt);
        grant.expiresAt = date(credit.expiresAt);
        grant.remaining = 1;
        grant.usableNow = usableNow;
        grants.push_back(std::move(grant));
    }
    return grants;
}

CodexPlanHistoryResponse::Breakdown::Row CodexPlanHistoryResponse::Breakdown::Row::decode(const JsonDecoder& d) {
    return Row{d.decode<std::string>("key"), d.decode<double>("basis_points")};
}

CodexPlanHistoryResponse::Breakdown CodexPlanHistoryResponse::Breakdown::decode(const JsonDecoder& d) {
    Breakdown breakdown;
    breakdown.dimension = d.decode<std::string>("dimension");
    breakdown.rows = d.decode<std::vector<Row>>("rows");
    return breakdown;
}

CodexPlanHistoryResponse::Period CodexPlanHistoryResponse::Period::decode(const JsonDecoder& d) {
    Period period;
    period.startsAt = d.decode<std::string>("starts_at");
    period.endsAt = d.decode<std::string>("ends_at");
    period.windowMinutes = d.decodeIfPresent<int64_t>("window_minutes");
    period.usedBasisPoints = d.decode<double>("used_basis_points");
    period.breakdowns = d.decodeIfPresent<std::vector<Breakdown>>("breakdowns");
    return period;
}

CodexPlanHistoryResponse CodexPlanHistoryResponse::decode(const JsonDecoder& d) {
    return CodexPlanHistoryResponse{d.decode<std::vector<Period>>("periods")};
}

std::optional<std::vector<UsageShare>> CodexPlanHistoryResponse::weeklyShares(Date now) const {
    const auto current = std::find_if(periods.begin(), periods.end(), [now](const Period& period) {
        const std::optional<Date> start = dateFromInternetDateTime(period.startsAt);
        const std::optional<Date> end = dateFromInternetDateTime(period.endsAt);
        return start && end && *start <= now && *end > now;
    });
    if (current == periods.end() || !current->breakdowns) return std::nullopt;
    const auto byModel = std::find_if(current->breakdowns->begin(), current->breakdowns->end(),
                                      [](const Breakdown& breakdown) { return breakdown.dimension == "model"; });
    if (byModel == current->breakdowns->end()) return std::nullopt;

    std::vector<Breakdown::Row> rows;
    double total = 0;
    for (const Breakdown::Row& row : byModel->rows) {
        if (row.basisPoints <= 0) continue;
        rows.push_back(row);
        total += row.basisPoints;
    }
    if (rows.empty() || !(total > 0)) return std::nullopt;
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Breakdown::Row& a, const Breakdown::Row& b) { return a.basisPoints > b.basisPoints; });

    std::vector<UsageShare> shares;
    shares.reserve(rows.size());
    for (const Breakdown::Row& row : rows) {
        shares.push_back(UsageShare{row.key, formattedModelName(row.key), row.basisPoints / total * 100});
    }
    return shares;
}

std::vector<QuotaHistoryPoint> CodexPlanHistoryResponse::quotaBackfill(
    const std::map<int64_t, CodexUsageResponse::WindowQuota>& windows, Date now) const {
    std::vector<QuotaHistoryPoint> samples;
    for (const Period& period : periods) {
        if (!period.windowMinutes) continue;
        const auto window = windows.find(*period.windowMinutes);
        if (window == windows.end()) continue;
        const std::optional<Date> end = dateFromInternetDateTime(period.endsAt);
        if (!end || *end > now) continue;
        samples.push_back(QuotaHistoryPoint{UsageProviderKind::openAI, window->second.id, window->second.title, *end,
                                            period.usedBasisPoints / 10000});
    }
    return samples;
}

}  // namespace tallio
