// The Claude Code keyring item, read over the Secret Service with libsecret, on a thread of
// its own and within a bound.

#include "app/CompanionCLICredentials.h"
#include "platform/SecretServiceCalls.h"

#include <memory>
#include <string>

namespace tallio {

namespace {

// Items are matched by their service attribute alone: Claude Code stores it under no schema
// name of ours, and matching the name would make every item look absent.
const SecretSchema& claudeItemSchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.fernwick.Tallio.ClaudeCodeCredentials";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return schema;
}

// Errors that mean nobody answers for the Secret Service: no session bus, no owner of the
// service name and none that can be started, or a connection that went away.
bool isServiceUnreachable(const GError* error) {
    if (error->domain == G_IO_ERROR) return true;
    if (error->domain != G_DBUS_ERROR) return false;
    switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_FILE_NOT_FOUND:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
        case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY:
            return true;
        default:
            return false;
    }
}

// The read itself, blocking; every call gives up at once when `cancellable` is cancelled,
// which reads as an unreachable service.
ClaudeKeychainResult readItem(bool allowPrompt, GCancellable* cancellable) {
    // Any failure other than an unreachable service: the item exists but could not be read,
    // which without a prompt means the user's approval is needed, and with one that it was refused.
    const auto refused = [allowPrompt] {
        return allowPrompt ? ClaudeKeychainResult::denied() : ClaudeKeychainResult::needsApproval();
    };
    const auto failure = [&](GErrorPtr error) {
        return error && isServiceUnreachable(error.get()) ? ClaudeKeychainResult::notFound() : refused();
    };

    GError* raw = nullptr;
    // A private connection to the service each time, so that nothing is kept between reads.
    SecretServicePtr service(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, cancellable, &raw));
    GErrorPtr error(raw);
    if (!service) return ClaudeKeychainResult::notFound();

    const SecretSchema& schema = claudeItemSchema();
    std::unique_ptr<GHashTable, HashTableUnref> attributes(secret_attributes_build(
        &schema, "service", std::string(CompanionCLICredentials::claudeKeychainService).c_str(), nullptr));
    if (!attributes) return ClaudeKeychainResult::notFound();

    // Neither unlocking nor loading secrets here: the search itself must never prompt. Without
    // SECRET_SEARCH_ALL the service returns one match, an unlocked one when there is one.
    raw = nullptr;
    SecretItemList items(
        secret_service_search_sync(service.get(), &schema, attributes.get(), SECRET_SEARCH_NONE, cancellable, &raw));
    error.reset(raw);
    if (error) return failure(std::move(error));
    if (!items) return ClaudeKeychainResult::notFound();
    auto* item = SECRET_ITEM(items->data);

    if (secret_item_get_locked(item)) {
        if (!allowPrompt) return ClaudeKeychainResult::needsApproval();
        GList one{item, nullptr, nullptr};
        raw = nullptr;
        const gint unlocked = secret_service_unlock_sync(service.get(), &one, cancellable, nullptr, &raw);
        error.reset(raw);
        if (error) return failure(std::move(error));
        if (unlocked <= 0) return ClaudeKeychainResult::denied();
    }

    raw = nullptr;
    const gboolean loaded = secret_item_load_secret_sync(item, cancellable, &raw);
    error.reset(raw);
    if (!loaded || error) return failure(std::move(error));
    std::unique_ptr<SecretValue, SecretValueUnref> value(secret_item_get_secret(item));
    if (!value) return ClaudeKeychainResult::notFound();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (bytes == nullptr) return ClaudeKeychainResult::notFound();
    return ClaudeKeychainResult::found(std::string(bytes, length));
}

}  // namespace

QCoro::Task<ClaudeKeychainResult> CompanionCLICredentials::readClaudeKeychain(bool allowPrompt,
                                                                              std::chrono::milliseconds bound) {
    // Past the bound, or failing to run, the read counts as no item; past the bound its
    // cancelled calls end it soon after.
    return awaitSecretServiceCall<ClaudeKeychainResult>(
        [allowPrompt](std::stop_token stop) {
            const SecretCancellation cancellation(std::move(stop));
            return readItem(allowPrompt, cancellation.get());
        },
        ClaudeKeychainResult::notFound(), [](const std::string&) { return ClaudeKeychainResult::notFound(); }, bound);
}

}  // namespace tallio
