#pragma once

// The billing figures and subscription tier of an xAI account signed in through the Grok
// command-line tool, for a grok credential.

#include "providers/ProviderFetch.h"

namespace tallio {

// Asks the command-line proxy for the billing figures and, at the same time, the account
// settings. A failure of the billing request fails the fetch (after the settings request has
// ended); billing figures that give no limit fail with decodingFailed "No Grok billing
// figures were returned."; a failed settings request only leaves the plan at
// "Subscription". Neither the credential's method nor `provider` is read.
ProviderFetch fetchGrokUsage;

}  // namespace tallio
