#pragma once

// The spending cap and usage of an OpenRouter API key and the account's prepaid credits, for
// an openRouter credential.

#include "providers/ProviderFetch.h"

namespace tallio {

// Asks for the key document and, at the same time, the credits document. A failure of the
// key request fails the fetch (after the credits request has ended); a failed credits request
// only leaves the prepaid balance out. Amounts so large that not even the key's usage has a
// whole number of cents fail with decodingFailed "No OpenRouter figures were returned.".
// Neither the credential's method nor `provider` is read.
ProviderFetch fetchOpenRouterUsage;

}  // namespace tallio
