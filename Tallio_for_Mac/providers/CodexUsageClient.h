#pragma once

// The fetch of an OpenAI account signed in through the Codex command-line tool (a ChatGPT
// subscription): the usage document, the rate-limit reset grants and the plan-limit history
// of the last seven days, mapped into the openAI account with its limits, details, reset
// grants, weekly shares per model, model availability and past quota samples.

#include "model/ProviderCredential.h"
#include "providers/ProviderFetch.h"
#include "providers/ProviderRequest.h"

#include <QUrl>

#include <string>
#include <string_view>

namespace tallio {

// Paths under the backend's "/backend-api/wham/".
inline constexpr std::string_view kCodexUsagePath = "usage";
inline constexpr std::string_view kCodexResetCreditsPath = "rate-limit-reset-credits";
inline constexpr std::string_view kCodexPlanHistoryPath = "usage/plan_limit_history?days=7";

// A GET of `path` (appended unchanged, query included) under "/backend-api/wham/" on
// `chatGPTBackend`, with "Authorization: Bearer <token>", "ChatGPT-Account-Id" whenever the
// credential has an account identifier (also an empty one) and "User-Agent: codex-cli".
ProviderRequest makeCodexRequest(const QUrl& chatGPTBackend, std::string_view path,
                                 const ProviderCredential& credential);

// The account's plan text: "Pro 5x", "Pro 20x", "Business", or the plan code with "_" as
// blanks, capitalized word by word.
std::string codexPlanName(std::string_view planType);

// Fails with the usage request's error, or with decodingFailed "No Codex rate-limit windows
// were returned." when the usage document has no limit; the other two documents are
// optional and their failures are dropped. `provider` is not read: the account is openAI's.
ProviderFetch fetchCodexUsage;

}  // namespace tallio
