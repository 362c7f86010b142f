#include "providers/ClaudeOAuthProfileResponse.h"

#include <QString>

namespace tallio {

using Profile = ClaudeOAuthProfileResponse;

Profile::Account Profile::Account::decode(const JsonDecoder& d) { return decodeFields<Account>(d); }
Profile::Organization Profile::Organization::decode(const JsonDecoder& d) { return decodeFields<Organization>(d); }
Profile Profile::decode(const JsonDecoder& d) { return decodeFields<Profile>(d); }

std::string ClaudeOAuthProfileResponse::Organization::planName() const {
    const auto lowered = [](const std::optional<std::string>& text) {
        return text ? QString::fromStdString(*text).toLower().toStdString() : std::string();
    };
    const std::string tier = lowered(rateLimitTier);
    const std::string type = lowered(organizationType);
    // A tier that names neither Max size falls through to the organization type.
    if (tier == "default_claude_max_20x") return "Max 20x";
    if (tier == "default_claude_max_5x") return "Max 5x";
    if (type == "claude_max") return "Max";
    if (type == "claude_pro") return "Pro";
    if (type == "claude_team") return "Team";
    return "Subscription";
}

}  // namespace tallio
