#include "providers/ProviderUsageResult.h"

#include <string_view>
#include <utility>

namespace tallio {

UUID providerAccountID(UsageProviderKind kind) {
    std::string_view text;
    switch (kind) {
        case UsageProviderKind::openAI:
            text = "B889187F-509A-48DE-9AAC-0B35D0EE3868";
            break;
        case UsageProviderKind::anthropic:
            text = "51CDB1AF-51A4-4D2B-B09F-681AE59AF986";
            break;
        case UsageProviderKind::cursor:
            text = "A2A93045-C7C8-43A0-88F5-FD0D73DEB839";
            break;
        case UsageProviderKind::zai:
            text = "7F3C1D28-9A64-4B71-8E52-2C6D9B0A4E13";
            break;
        case UsageProviderKind::kimi:
            text = "2B8E5A17-4D93-4C60-9F18-7A3E62D5C084";
            break;
        case UsageProviderKind::grok:
            text = "5D9A46F2-8C31-4E75-B0A9-1F72E4C83B6D";
            break;
        case UsageProviderKind::openRouter:
            text = "3D6E1B04-5F92-4A88-9C31-0E7A5B2D8F64";
            break;
        case UsageProviderKind::copilot:
            text = "8B2F7C55-1E43-4D96-A07B-6C9E3A15D2F8";
            break;
    }
    return *UUID::fromString(text);
}

ProviderUsageResult quotaAccountResult(UsageProviderKind kind, std::string displayName, std::string email,
                                       std::string plan, std::vector<UsageLimit> limits) {
    ProviderUsageResult result;
    result.account.id = providerAccountID(kind);
    result.account.provider = kind;
    result.account.displayName = std::move(displayName);
    result.account.email = std::move(email);
    result.account.plan = std::move(plan);
    result.account.limits = std::move(limits);
    result.account.burnRatePerHour = 0;
    result.account.updatedAt = Date::now();
    return result;
}

}  // namespace tallio
