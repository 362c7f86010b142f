#pragma once

// The Z.ai coding plan: its quota windows and the plan's product name, for a zai credential.

#include "providers/ProviderFetch.h"

namespace tallio {

// Asks for the quota limits and, at the same time, the subscription list. A failure of the
// quota request fails the fetch (after the subscription request has ended); a quota document
// without limits fails with decodingFailed "No Z.ai quota windows were returned."; a failed
// subscription request only leaves the plan at "Coding Plan". Neither the credential's
// method nor `provider` is read: the account is always zai's.
ProviderFetch fetchZaiUsage;

}  // namespace tallio
