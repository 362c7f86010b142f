#pragma once

// The fetch of an OpenAI organization read with an admin key: its completions usage and costs
// of the last 30 days, in daily buckets, as the "OpenAI API" account (figures of the last
// day's bucket) and one daily summary per day with its official cost.

#include "providers/ProviderFetch.h"

namespace tallio {

inline constexpr const char* kOpenAIUsageReportPath = "/v1/organization/usage/completions";
inline constexpr const char* kOpenAICostReportPath = "/v1/organization/costs";

// Both reports are asked for at once; the usage report's failure fails the fetch, the cost
// report's only leaves the days without cost. `provider` is not read: the account is openAI's.
ProviderFetch fetchOpenAIOrganizationUsage;

}  // namespace tallio
