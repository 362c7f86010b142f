#pragma once

// The fetch of an Anthropic organization read with an admin key: its messages usage and costs
// of the last 30 days, in daily buckets, as the "Anthropic API" account (figures of the last
// day's bucket) and one daily summary per day with its official cost.

#include "providers/ProviderFetch.h"

namespace tallio {

inline constexpr const char* kAnthropicUsageReportPath = "/v1/organizations/usage_report/messages";
inline constexpr const char* kAnthropicCostReportPath = "/v1/organizations/cost_report";

// Both reports are asked for at once; the usage report's failure fails the fetch, the cost
// report's only leaves the days without cost. `provider` is not read: the account is
// anthropic's. The admin key travels unchanged in "x-api-key".
ProviderFetch fetchAnthropicOrganizationUsage;

}  // namespace tallio
