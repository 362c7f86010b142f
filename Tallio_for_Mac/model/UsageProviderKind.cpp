#include "model/UsageProviderKind.h"

namespace tallio {

std::string_view rawValue(UsageProviderKind kind) {
    switch (kind) {
        case UsageProviderKind::openAI:
            return "openAI";
        case UsageProviderKind::anthropic:
            return "anthropic";
        case UsageProviderKind::cursor:
            return "cursor";
        case UsageProviderKind::zai:
            return "zai";
        case UsageProviderKind::kimi:
            return "kimi";
        case UsageProviderKind::grok:
            return "grok";
        case UsageProviderKind::openRouter:
            return "openRouter";
        case UsageProviderKind::copilot:
            return "copilot";
    }
    return "";
}

std::optional<UsageProviderKind> usageProviderKindFromRawValue(std::string_view text) {
    for (UsageProviderKind kind : allUsageProviderKinds) {
        if (rawValue(kind) == text) return kind;
    }
    return std::nullopt;
}

UsageProviderKind JsonCoding<UsageProviderKind>::decode(const JsonDecoder& d) {
    const std::string text = d.decode<std::string>();
    const auto kind = usageProviderKindFromRawValue(text);
    if (!kind) d.dataCorrupted("Cannot initialize UsageProviderKind from invalid String value " + text);
    return *kind;
}

}  // namespace tallio
