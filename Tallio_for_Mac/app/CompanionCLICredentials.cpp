#include "app/CompanionCLICredentials.h"

#include "model/Coding.h"
#include "platform/RegularFile.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

namespace tallio {

namespace {

using json = Json;

// Credential documents are a few kilobytes; anything far larger is not one, and reading it
// whole would only cost memory.
constexpr size_t maximumCredentialFileSize = 1 << 20;

// The document rule shared by every tool: JSON whose top level is an object with at least one
// key. Anything else (not JSON, a list, a text, a number, `{}`) yields none.
std::optional<json> parseDocument(std::string_view bytes) {
    json document;
    try {
        // Bounded: a file nested too deep to copy reads as no document.
        document = parseJson(bytes);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
    if (!document.is_object() || document.empty()) return std::nullopt;
    return document;
}

// The member `key` of `object` when it holds a JSON text; null and other types count as absent.
std::optional<std::string> textMember(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A Codex or Claude Code document: the sign-in object is the object under `wrapperKey` when
// there is one, else the top level itself; it must hold a non-empty text under `tokenKey`.
// An empty wrapper object does not fall back to the top level.
struct SignIn {
    json top;
    json object;
    std::string accessToken;
};

std::optional<SignIn> readSignIn(std::string_view bytes, const char* wrapperKey, const char* tokenKey) {
    auto document = parseDocument(bytes);
    if (!document) return std::nullopt;
    auto wrapper = document->find(wrapperKey);
    json object = wrapper != document->end() && wrapper->is_object() ? *wrapper : *document;
    if (object.empty()) return std::nullopt;
    auto accessToken = textMember(object, tokenKey);
    if (!accessToken || accessToken->empty()) return std::nullopt;
    return SignIn{std::move(*document), std::move(object), std::move(*accessToken)};
}

}  // namespace

CompanionCLICredentials::CompanionCLICredentials(std::filesystem::path homeDirectory)
    : homeDirectory_(std::move(homeDirectory)) {}

CompanionCLICredentials CompanionCLICredentials::forCurrentUser() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return CompanionCLICredentials(home);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr) {
        return CompanionCLICredentials(result->pw_dir);
    }
    return CompanionCLICredentials("/");
}

std::optional<std::string> CompanionCLICredentials::readFile(std::string_view relativePath) const {
    // A pipe or device placed where a credential file should be is never waited on or read.
    RegularFileRead read =
        readRegularFile(homeDirectory_ / std::filesystem::path(relativePath), maximumCredentialFileSize);
    if (read.outcome != RegularFileRead::Outcome::read) return std::nullopt;
    return std::move(read.contents);
}

std::optional<ProviderCredential> CompanionCLICredentials::codexCredential(std::string_view bytes) {
    auto signIn = readSignIn(bytes, "tokens", "access_token");
    if (!signIn) return std::nullopt;
    ProviderCredential credential;
    credential.method = ProviderAuthenticationMethod::oauth;
    credential.accessToken = std::move(signIn->accessToken);
    credential.refreshToken = textMember(signIn->object, "refresh_token");
    credential.accountID = textMember(signIn->object, "account_id");
    credential.email = textMember(signIn->top, "email");
    return credential;
}

std::optional<ProviderCredential> CompanionCLICredentials::claudeCredential(std::string_view bytes) {
    auto signIn = readSignIn(bytes, "claudeAiOauth", "accessToken");
    if (!signIn) return std::nullopt;
    ProviderCredential credential;
    credential.method = ProviderAuthenticationMethod::oauth;
    credential.accessToken = std::move(signIn->accessToken);
    credential.refreshToken = textMember(signIn->object, "refreshToken");
    // Milliseconds since 1970; a text of digits is not a number and gives no expiry.
    if (auto it = signIn->object.find("expiresAt"); it != signIn->object.end() && it->is_number()) {
        credential.expiresAt = Date::fromUnixSeconds(it->get<double>() / 1000.0);
    }
    return credential;
}

std::optional<CompanionCLICredentials::Discovered> CompanionCLICredentials::grokCredential() const {
    for (std::string_view file : grokCredentialFiles) {
        const auto bytes = readFile(file);
        if (!bytes) continue;
        const auto document = parseDocument(*bytes);
        if (!document) continue;
        // The first key that holds a text decides, even when that text is empty.
        std::optional<std::string> token;
        for (const char* key : {"access_token", "accessToken", "token"}) {
            token = textMember(*document, key);
            if (token) break;
        }
        if (!token || token->empty()) continue;
        ProviderCredential credential;
        credential.method = ProviderAuthenticationMethod::adminAPIKey;
        credential.accessToken = std::move(*token);
        return Discovered{UsageProviderKind::grok, std::move(credential)};
    }
    return std::nullopt;
}

}  // namespace tallio
