#pragma once

// The GitHub Copilot plan and its quota snapshots, for a copilot credential.

#include "providers/ProviderFetch.h"

namespace tallio {

// Asks for the user's Copilot record with the editor headers the Copilot service expects;
// its failure fails the fetch, and a record without a usable snapshot fails with
// decodingFailed "No Copilot quota windows were returned.". Neither the credential's method
// nor `provider` is read.
ProviderFetch fetchCopilotUsage;

}  // namespace tallio
