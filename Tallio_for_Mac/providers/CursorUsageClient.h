#pragma once

// The two Cursor fetches: the team usage of the last 24 hours read with a team admin key, and
// the current billing period of a Cursor sign-in from the dashboard service.

#include "providers/ProviderFetch.h"

namespace tallio {

inline constexpr const char* kCursorTeamUsagePath = "/teams/filtered-usage-events";
inline constexpr const char* kCursorCurrentPeriodUsagePath = "/aiserver.v1.DashboardService/GetCurrentPeriodUsage";

// One page (the first 500 events) of the team's usage events of the last 24 hours, summed
// into the "Cursor" account with plan "Admin API"; the admin key is the user name of HTTP
// Basic authentication. `provider` is not read: the account is cursor's.
ProviderFetch fetchCursorTeamUsage;

// The plan and its limits for the current billing period. `provider` is not read: the
// account is cursor's. The credential gives the bearer token and the e-mail text.
ProviderFetch fetchCursorDashboardUsage;

}  // namespace tallio
