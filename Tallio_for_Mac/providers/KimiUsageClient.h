#pragma once

// The balances of a Moonshot (Kimi) platform account, for a kimi credential.

#include "providers/ProviderFetch.h"

namespace tallio {

// Asks for the balance document; its request's failure fails the fetch, and a document
// without any balance fails with decodingFailed "No Kimi balance was returned.". Neither
// the credential's method nor `provider` is read: the account is always kimi's.
ProviderFetch fetchKimiUsage;

}  // namespace tallio
