#pragma once

#include "model/Coding.h"
#include "model/RecordFields.h"
#include "providers/ProviderDocument.h"

#include <optional>
#include <string>
#include <tuple>

namespace tallio {

// The account profile of the Claude subscription API: whose sign-in it is and which plan
// their organization has.
struct ClaudeOAuthProfileResponse final {
    struct Account final {
        std::optional<std::string> email{};

        static Account decode(const JsonDecoder& decoder);
        static constexpr auto fields() { return std::tuple{field("email", &Account::email)}; }
    };

    struct Organization final {
        std::optional<std::string> organizationType{};  // "claude_max", "claude_pro", "claude_team", ...
        std::optional<std::string> rateLimitTier{};     // "default_claude_max_20x", ...

        // The plan shown on the account: "Max 20x", "Max 5x", "Max", "Pro", "Team", else
        // "Subscription". Both texts are compared without regard to letter case.
        std::string planName() const;

        static Organization decode(const JsonDecoder& decoder);
        static constexpr auto fields() {
            return std::tuple{field("organization_type", &Organization::organizationType),
                              field("rate_limit_tier", &Organization::rateLimitTier)};
        }
    };

    Account account{};
    Organization organization{};

    static ClaudeOAuthProfileResponse decode(const JsonDecoder& decoder);
    static constexpr auto fields() {
        return std::tuple{field("account", &ClaudeOAuthProfileResponse::account),
                          field("organization", &ClaudeOAuthProfileResponse::organization)};
    }
};

}  // namespace tallio
