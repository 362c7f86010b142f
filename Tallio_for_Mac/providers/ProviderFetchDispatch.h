#pragma once

// The fetch operation of each provider kind (shape: ProviderFetch), and the choice among
// them. An entry whose provider client is not built yet throws ProviderFetchUnavailableError.

#include "providers/ProviderFetch.h"

#include <stdexcept>
#include <string>

namespace tallio {

// Thrown by a dispatch entry whose provider client is not part of this build yet.
class ProviderFetchUnavailableError final : public std::runtime_error {
public:
    // `fetchName`: what cannot be fetched, e.g. "Codex subscription usage".
    explicit ProviderFetchUnavailableError(const std::string& fetchName)
        : std::runtime_error(fetchName + " is not available yet.") {}
};

// The fetch of `provider`'s kind, chosen by a switch over the kind; `provider` is handed on.
ProviderFetch fetchProviderUsage;

// By the credential's method: oauth goes to the Codex subscription, the Claude subscription
// or the Cursor dashboard; any other method to the organization (team) usage reports.
ProviderFetch fetchOpenAIUsage;
ProviderFetch fetchAnthropicUsage;
ProviderFetch fetchCursorUsage;

// The access token is sent whatever the method.
ProviderFetch fetchZaiUsage;
ProviderFetch fetchKimiUsage;
ProviderFetch fetchGrokUsage;
ProviderFetch fetchOpenRouterUsage;
ProviderFetch fetchCopilotUsage;

}  // namespace tallio
