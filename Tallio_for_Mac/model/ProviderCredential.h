#pragma once

#include "model/Coding.h"
#include "model/Date.h"
#include "model/RecordFields.h"
#include "model/TextEnum.h"

#include <optional>
#include <string>
#include <tuple>

namespace tallio {

// How a credential's token was obtained.
enum class ProviderAuthenticationMethod {
    oauth,        // a sign-in token of the provider's subscription service
    adminAPIKey,  // an API key (for OpenAI, Anthropic and Cursor an organization administrator's key)
};

template <>
struct TextEnumTraits<ProviderAuthenticationMethod> {
    using Method = ProviderAuthenticationMethod;
    static constexpr std::string_view typeName = "ProviderAuthenticationMethod";
    static constexpr std::array cases{TextCase<Method>{Method::oauth, "oauth"},
                                      TextCase<Method>{Method::adminAPIKey, "adminAPIKey"}};
};

// What a provider fetch needs to speak to a provider on the user's behalf. Credentials
// live in memory only; the record deliberately has no equality and no hashing.
struct ProviderCredential final {
    ProviderAuthenticationMethod method = ProviderAuthenticationMethod::oauth;
    std::string accessToken{};  // the bearer token or API key the fetch sends
    std::optional<std::string> refreshToken{};
    std::optional<Date> expiresAt{};  // when accessToken expires
    std::optional<std::string> accountID{};
    std::optional<std::string> email{};

    static ProviderCredential decode(const JsonDecoder& decoder);
    Json encode(const CodingPath& path = {}) const;
    static constexpr auto fields() {
        return std::tuple{field("method", &ProviderCredential::method),
                          field("accessToken", &ProviderCredential::accessToken),
                          field("refreshToken", &ProviderCredential::refreshToken),
                          field("expiresAt", &ProviderCredential::expiresAt),
                          field("accountID", &ProviderCredential::accountID),
                          field("email", &ProviderCredential::email)};
    }
};

}  // namespace tallio

template <>
struct std::hash<tallio::ProviderAuthenticationMethod> : tallio::TextEnumHash<tallio::ProviderAuthenticationMethod> {};
