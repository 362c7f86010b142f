#pragma once

#include <QString>
#include <QUrl>

namespace tallio {

// The origins (scheme, host, port) of the providers' web services, one per role. Production
// uses the fixed HTTPS constants of production(); only tests replace them, by handing other
// endpoints to the ProviderHTTPClient constructor. They are never read from the environment,
// a setting or a file.
struct ProviderEndpoints final {
    QUrl chatGPTBackend;         // Codex subscription usage (paths under "/backend-api/wham/")
    QUrl openAIAPI;              // OpenAI organization usage and cost reports
    QUrl anthropicAPI;           // Anthropic organization usage and cost reports
    QUrl claudeSubscriptionAPI;  // Claude subscription usage and profile
    QUrl cursorAPI;              // Cursor team usage events (admin key)
    QUrl cursorDashboard;        // Cursor dashboard service (subscription sign-in)
    QUrl zaiAPI;                 // Z.ai quota and subscription
    QUrl moonshotAPI;            // Kimi (Moonshot) balance
    QUrl grokCLIProxy;           // Grok command-line proxy: billing and settings
    QUrl openRouterAPI;          // OpenRouter key and credits
    QUrl gitHubAPI;              // GitHub Copilot user

    static ProviderEndpoints production();
    // Every role at one origin, e.g. a local test server "http://127.0.0.1:port".
    static ProviderEndpoints allAt(const QUrl& origin);
};

// `pathAndQuery` (starting with "/", may carry "?query") on `origin`.
QUrl providerURL(const QUrl& origin, const QString& pathAndQuery);

}  // namespace tallio
