#include "providers/CursorUsageReport.h"

namespace tallio {

using Response = CursorUsageResponse;

std::string CursorUsageRequest::json() const {
    Json body = Json::object();
    body["startDate"] = startDate;
    body["endDate"] = endDate;
    body["page"] = page;
    body["pageSize"] = pageSize;
    return body.dump();
}

Response::UsageEvent::TokenUsage Response::UsageEvent::TokenUsage::decode(const JsonDecoder& d) {
    return decodeFields<TokenUsage>(d);
}
Response::UsageEvent Response::UsageEvent::decode(const JsonDecoder& d) { return decodeFields<UsageEvent>(d); }
Response Response::decode(const JsonDecoder& d) { return decodeFields<Response>(d); }

AdminTokenTotals CursorUsageResponse::totals() const {
    AdminTokenTotals totals{.requests = totalUsageEventsCount};
    for (const UsageEvent& event : usageEvents) {
        if (!event.tokenUsage) continue;
        const UsageEvent::TokenUsage& usage = *event.tokenUsage;
        const int64_t cached = addTokenCounts(usage.cacheWriteTokens, usage.cacheReadTokens);
        totals.cached = addTokenCounts(totals.cached, cached);
        totals.input = addTokenCounts(totals.input, addTokenCounts(usage.inputTokens, cached));
        totals.output = addTokenCounts(totals.output, usage.outputTokens);
    }
    return totals;
}

std::string CursorUsageResponse::email() const {
    if (!usageEvents.empty() && usageEvents.front().userEmail) return *usageEvents.front().userEmail;
    return "Team usage";
}

}  // namespace tallio
