#include "platform/CloudWebService.h"

// Qt's "signals" keyword would rewrite a member name in the GLib headers.
#undef signals
#include <libsecret/secret.h>

namespace tallio {

namespace {

const SecretSchema* tokenSchema() {
    static const SecretSchema schema = {
        "com.fernwick.Tallio.CloudWebAuthToken",
        SECRET_SCHEMA_NONE,
        {{"container", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &schema;
}

}  // namespace

std::optional<std::string> SecretServiceWebAuthTokenStore::load() const {
    GError* error = nullptr;
    gchar* secret =
        secret_password_lookup_sync(tokenSchema(), nullptr, &error, "container", containerIdentifier_.c_str(), nullptr);
    if (error != nullptr) g_error_free(error);
    if (secret == nullptr) return std::nullopt;
    std::string token(secret);
    secret_password_free(secret);
    return token;
}

void SecretServiceWebAuthTokenStore::save(const std::string& token) {
    GError* error = nullptr;
    const std::string label = "Tallio cloud sign-in (" + containerIdentifier_ + ")";
    secret_password_store_sync(tokenSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), token.c_str(), nullptr, &error,
                               "container", containerIdentifier_.c_str(), nullptr);
    if (error != nullptr) g_error_free(error);
}

void SecretServiceWebAuthTokenStore::remove() {
    GError* error = nullptr;
    secret_password_clear_sync(tokenSchema(), nullptr, &error, "container", containerIdentifier_.c_str(), nullptr);
    if (error != nullptr) g_error_free(error);
}

}  // namespace tallio
