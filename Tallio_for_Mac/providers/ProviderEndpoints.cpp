#include "providers/ProviderEndpoints.h"

namespace tallio {

ProviderEndpoints ProviderEndpoints::production() {
    return ProviderEndpoints{
        .chatGPTBackend = QUrl(QStringLiteral("https://chatgpt.com")),
        .openAIAPI = QUrl(QStringLiteral("https://api.openai.com")),
        .anthropicAPI = QUrl(QStringLiteral("https://api.anthropic.com")),
        .claudeSubscriptionAPI = QUrl(QStringLiteral("https://api.anthropic.com")),
        .cursorAPI = QUrl(QStringLiteral("https://api.cursor.com")),
        .cursorDashboard = QUrl(QStringLiteral("https://api2.cursor.sh")),
        .zaiAPI = QUrl(QStringLiteral("https://api.z.ai")),
        .moonshotAPI = QUrl(QStringLiteral("https://api.moonshot.ai")),
        .grokCLIProxy = QUrl(QStringLiteral("https://cli-chat-proxy.grok.com")),
        .openRouterAPI = QUrl(QStringLiteral("https://openrouter.ai")),
        .gitHubAPI = QUrl(QStringLiteral("https://api.github.com")),
    };
}

ProviderEndpoints ProviderEndpoints::allAt(const QUrl& origin) {
    return ProviderEndpoints{origin, origin, origin, origin, origin, origin, origin, origin, origin, origin, origin};
}

QUrl providerURL(const QUrl& origin, const QString& pathAndQuery) { return origin.resolved(QUrl(pathAndQuery)); }

}  // namespace tallio
