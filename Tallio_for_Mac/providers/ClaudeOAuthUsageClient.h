#pragma once

// The Claude subscription client: turns the Claude Code sign-in (an oauth credential) into the
// anthropic account, from the usage document and, when it answers, the account profile.

#include "providers/ProviderFetch.h"

namespace tallio {

// Asks for the usage document, maps it (throws decodingFailed "No Claude usage windows were
// returned." when it yields no limit), then asks for the profile, whose every failure only
// means no profile. `provider` is not consulted: the account is always anthropic's. The
// credential gives the bearer token and the e-mail fallback; its token is never refreshed.
ProviderFetch fetchClaudeOAuthUsage;

}  // namespace tallio
