// The web-auth token in the Secret Service, with libsecret's blocking calls: they run only on
// the worker threads of CloudWebAuthTokenKeeper, and each gives up when its thread is told to
// stop (a cancellable that the stop request cancels).

#include "platform/CloudWebService.h"
#include "platform/SecretServiceCalls.h"

#include <memory>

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

constexpr char lockedText[] = "The keyring is locked; unlock it (for example in the desktop's password manager).";

std::string describe(const GError* error) {
    if (error == nullptr) return "The Secret Service failed without saying why.";
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return lockedText;
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
        return "The keyring did not answer in time.";
    return std::string("The Secret Service failed: ") + error->message;
}

// A connection to the Secret Service of its own for one operation, so that nothing is kept
// between operations (a daemon started again is met afresh).
SecretServicePtr openService(GCancellable* cancellable, std::string& problem) {
    GError* raw = nullptr;
    SecretServicePtr service(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, cancellable, &raw));
    const GErrorPtr error(raw);
    if (!service) problem = describe(error.get());
    return service;
}

// Whether the keyring's default collection, where the token is written, is locked; false with
// `problem` set when the keyring does not say. Other collections (a second keyring, another
// provider's database) may stay locked while it is open, and say nothing about the token.
bool defaultCollectionLocked(SecretService* service, GCancellable* cancellable, std::string& problem) {
    GError* raw = nullptr;
    const std::unique_ptr<SecretCollection, GObjectUnref> collection(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &raw));
    const GErrorPtr error(raw);
    if (error) {
        problem = describe(error.get());
        return false;
    }
    // No default collection yet: the first write makes one, so nothing was kept in it.
    return collection && secret_collection_get_locked(collection.get());
}

// The items of the container, locked ones included; none with `problem` set when the search
// failed. The search itself never unlocks or prompts. A locked collection may hide its items
// from the search altogether (gnome-keyring started again with the login keyring locked, after
// a crash or a login that did not unlock it, matches none of them), so finding none while the
// default collection is locked is the keyring being locked, not the absence of a token.
SecretItemList searchItems(SecretService* service, const std::string& container, GCancellable* cancellable,
                           std::string& problem) {
    const std::unique_ptr<GHashTable, HashTableUnref> attributes(
        secret_attributes_build(tokenSchema(), "container", container.c_str(), nullptr));
    GError* raw = nullptr;
    SecretItemList items(
        secret_service_search_sync(service, tokenSchema(), attributes.get(), SECRET_SEARCH_ALL, cancellable, &raw));
    const GErrorPtr error(raw);
    if (error) {
        problem = describe(error.get());
    } else if (!items && defaultCollectionLocked(service, cancellable, problem)) {
        problem = lockedText;
    }
    return items;
}

}  // namespace

CloudWebAuthTokenRead SecretServiceWebAuthTokenStore::read(std::stop_token stop) const {
    const SecretCancellation cancellation(std::move(stop));
    std::string problem;
    const SecretServicePtr service = openService(cancellation.get(), problem);
    if (!service) return CloudWebAuthTokenRead::failed(problem);
    const SecretItemList items = searchItems(service.get(), containerIdentifier_, cancellation.get(), problem);
    if (!problem.empty()) return CloudWebAuthTokenRead::failed(problem);
    if (!items) return CloudWebAuthTokenRead::missing();
    // An unlocked item if there is one; a locked one is not opened here.
    SecretItem* item = nullptr;
    for (GList* entry = items.get(); entry != nullptr; entry = entry->next) {
        auto* candidate = SECRET_ITEM(entry->data);
        if (!secret_item_get_locked(candidate)) {
            item = candidate;
            break;
        }
    }
    if (item == nullptr) return CloudWebAuthTokenRead::failed(lockedText);
    GError* raw = nullptr;
    const gboolean loaded = secret_item_load_secret_sync(item, cancellation.get(), &raw);
    const GErrorPtr error(raw);
    if (!loaded || error) return CloudWebAuthTokenRead::failed(describe(error.get()));
    const std::unique_ptr<SecretValue, SecretValueUnref> value(secret_item_get_secret(item));
    if (!value) return CloudWebAuthTokenRead::failed("The keyring gave the item without its secret.");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (bytes == nullptr || length == 0) return CloudWebAuthTokenRead::missing();
    return CloudWebAuthTokenRead::found(std::string(bytes, length));
}

std::optional<std::string> SecretServiceWebAuthTokenStore::write(const std::string& token, std::stop_token stop) {
    const SecretCancellation cancellation(std::move(stop));
    std::string problem;
    const SecretServicePtr service = openService(cancellation.get(), problem);
    if (!service) return problem;
    const std::unique_ptr<GHashTable, HashTableUnref> attributes(
        secret_attributes_build(tokenSchema(), "container", containerIdentifier_.c_str(), nullptr));
    const std::unique_ptr<SecretValue, SecretValueUnref> value(
        secret_value_new(token.data(), gssize(token.size()), "text/plain"));
    const std::string label = "Tallio cloud sign-in (" + containerIdentifier_ + ")";
    GError* raw = nullptr;
    // An item of the same attributes in the collection is replaced. A locked collection asks
    // to be unlocked, which only an account command (which waits for the user) lets happen:
    // the application's own writes follow a read that found the keyring open.
    const gboolean stored =
        secret_service_store_sync(service.get(), tokenSchema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value.get(), cancellation.get(), &raw);
    const GErrorPtr error(raw);
    if (!stored || error) return describe(error.get());
    return std::nullopt;
}

std::optional<std::string> SecretServiceWebAuthTokenStore::erase(std::stop_token stop) {
    const SecretCancellation cancellation(std::move(stop));
    std::string problem;
    const SecretServicePtr service = openService(cancellation.get(), problem);
    if (!service) return problem;
    const SecretItemList items = searchItems(service.get(), containerIdentifier_, cancellation.get(), problem);
    if (!problem.empty()) return problem;
    for (GList* entry = items.get(); entry != nullptr; entry = entry->next) {
        auto* item = SECRET_ITEM(entry->data);
        GError* raw = nullptr;
        const gboolean deleted = secret_item_delete_sync(item, cancellation.get(), &raw);
        const GErrorPtr error(raw);
        if (deleted && !error) continue;
        // A keyring that refuses to delete a locked item says so in its own words.
        if (secret_item_get_locked(item)) return lockedText;
        return describe(error.get());
    }
    return std::nullopt;
}

}  // namespace tallio
