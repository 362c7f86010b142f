#pragma once

// Real Secret Services for keyring tests, which tests/app/with-secret-service starts around a
// test executable on a private session bus: its mode, the keyring's default collection
// (locked and unlocked again), a second keyring beside it (locked), its daemon started again
// locked, and a Secret Service that never answers.

#include <gtest/gtest.h>

// Qt's "signals" keyword would rewrite a member name in the GLib headers.
#undef signals
#include <libsecret/secret.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace tallio::test {

// The wrapper's mode: "keyring", "bare-bus", "no-bus", or "" outside the wrapper.
inline std::string serviceMode() {
    const char* mode = std::getenv("TALLIO_TEST_SECRET_SERVICE");
    return mode != nullptr ? mode : "";
}

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using ServicePtr = std::unique_ptr<SecretService, Unref>;
using CollectionPtr = std::unique_ptr<SecretCollection, Unref>;

// Fails the running test with the message of an error the fixture did not expect.
inline void reportError(GError* error, const char* what) {
    if (error == nullptr) return;
    ADD_FAILURE() << what << ": " << error->message;
    g_error_free(error);
}

// A fresh connection to the keyring with a session open, so that a daemon replaced by an
// earlier unlock is met afresh.
inline ServicePtr openService() {
    GError* error = nullptr;
    ServicePtr service(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (error != nullptr) {
        ADD_FAILURE() << "Secret Service: " << error->message;
        g_error_free(error);
    }
    return service;
}

inline CollectionPtr defaultCollection(SecretService* service) {
    GError* error = nullptr;
    CollectionPtr collection(
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
    reportError(error, "default collection");
    return collection;
}

inline bool defaultCollectionLocked() {
    auto service = openService();
    auto collection = defaultCollection(service.get());
    return collection && secret_collection_get_locked(collection.get());
}

inline void lockDefaultCollection() {
    auto service = openService();
    auto collection = defaultCollection(service.get());
    ASSERT_TRUE(collection);
    GList one{collection.get(), nullptr, nullptr};
    GError* error = nullptr;
    secret_service_lock_sync(service.get(), &one, nullptr, nullptr, &error);
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_TRUE(defaultCollectionLocked());
}

// Unlocking needs the keyring's password; gnome-keyring takes it only when (re)started.
inline void unlockDefaultCollection() {
    if (!defaultCollectionLocked()) return;
    const std::string command =
        "printf '%s' \"$TALLIO_TEST_KEYRING_PASSWORD\" | gnome-keyring-daemon --replace "
        "--daemonize --unlock --components=secrets >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    for (int attempt = 0; attempt < 100 && defaultCollectionLocked(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(defaultCollectionLocked());
}

// The keyring daemon started again without the keyring's password, as by a login that did not
// unlock it: the login keyring is locked.
inline void restartKeyringLocked() {
    ASSERT_EQ(std::system("gnome-keyring-daemon --replace --daemonize --components=secrets >/dev/null"), 0);
    for (int attempt = 0; attempt < 100 && !defaultCollectionLocked(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(defaultCollectionLocked());
}

// The keyring daemon ends at once, as in a crash; the next call to the Secret Service starts
// it again through the bus (D-Bus activation), with the login keyring locked.
inline void crashKeyring() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    reportError(error, "session bus");
    ASSERT_NE(bus, nullptr);
    const auto ask = [bus](const char* method, const char* reply) {
        GError* failure = nullptr;
        GVariant* answer =
            g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        method, g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE(reply),
                                        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &failure);
        reportError(failure, method);
        return answer;
    };
    GVariant* owner = ask("GetConnectionUnixProcessID", "(u)");
    ASSERT_NE(owner, nullptr);
    guint32 pid = 0;
    g_variant_get(owner, "(u)", &pid);
    g_variant_unref(owner);
    ASSERT_EQ(kill(pid_t(pid), SIGKILL), 0);
    bool owned = true;
    for (int attempt = 0; attempt < 100 && owned; ++attempt) {
        gboolean has = FALSE;
        if (GVariant* answer = ask("NameHasOwner", "(b)")) {
            g_variant_get(answer, "(b)", &has);
            g_variant_unref(answer);
        }
        owned = has;
        if (owned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    g_object_unref(bus);
    ASSERT_FALSE(owned) << "the keyring daemon did not end";
    ASSERT_TRUE(defaultCollectionLocked()) << "the keyring daemon the bus started is not locked";
}

// A second keyring beside the login one, with a password of its own, locked, as a user's other
// keyring (or another provider's database) that stays locked while the login keyring is open.
// It is made through gnome-keyring's own interface for a keyring with a given password, which
// asks no one, and its secret goes over a session of the same connection. Gives its object path.
inline std::string addLockedKeyring(const char* label) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    reportError(error, "session bus");
    if (bus == nullptr) return {};
    const auto call = [bus](const char* interface, const char* method, GVariant* arguments, const char* reply) {
        GError* failure = nullptr;
        GVariant* answer = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                       interface, method, arguments, G_VARIANT_TYPE(reply),
                                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &failure);
        reportError(failure, method);
        return answer;
    };
    std::string path;
    GVariant* opened = call("org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    if (opened != nullptr) {
        const gchar* session = nullptr;
        g_variant_get_child(opened, 1, "&o", &session);
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                              g_variant_new_string(label));
        static constexpr char password[] = "another-keyring";
        GVariant* master = g_variant_new(
            "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, sizeof password - 1, 1), "text/plain");
        GVariant* created =
            call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "CreateWithMasterPassword",
                 g_variant_new("(@a{sv}@(oayays))", g_variant_builder_end(&properties), master), "(o)");
        if (created != nullptr) {
            const gchar* collection = nullptr;
            g_variant_get(created, "(&o)", &collection);
            path = collection;
            g_variant_unref(created);
        }
        g_variant_unref(opened);
    }
    if (!path.empty()) {
        const gchar* objects[] = {path.c_str(), nullptr};
        if (GVariant* locked = call("org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", objects), "(aoo)"))
            g_variant_unref(locked);
    }
    g_object_unref(bus);
    return path;
}

// The keyring's collection at `path`, as its proxy on `service`.
inline CollectionPtr collectionAt(SecretService* service, const std::string& path) {
    GError* error = nullptr;
    secret_service_load_collections_sync(service, nullptr, &error);
    reportError(error, "collections");
    GList* collections = secret_service_get_collections(service);
    CollectionPtr found;
    for (GList* entry = collections; entry != nullptr; entry = entry->next) {
        if (path == g_dbus_proxy_get_object_path(G_DBUS_PROXY(entry->data)))
            found.reset(SECRET_COLLECTION(g_object_ref(entry->data)));
    }
    g_list_free_full(collections, g_object_unref);
    return found;
}

// Whether the collection at `path` is locked.
inline bool collectionLocked(const std::string& path) {
    auto service = openService();
    auto collection = collectionAt(service.get(), path);
    return collection && secret_collection_get_locked(collection.get());
}

// Removes a keyring, locked or not.
inline void removeKeyring(const std::string& path) {
    auto service = openService();
    auto collection = collectionAt(service.get(), path);
    ASSERT_TRUE(collection) << path;
    GError* error = nullptr;
    secret_collection_delete_sync(collection.get(), nullptr, &error);
    reportError(error, "removing a keyring");
}

// A hung keyring daemon: a connection of its own to the session bus that owns the Secret
// Service name and drops every call it is sent, so no caller ever gets an answer. Its filter
// runs on GDBus's own thread, so nothing here needs a main loop.
class SilentSecretService final {
public:
    SilentSecretService() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address != nullptr) {
            connection_ = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            g_free(address);
        }
        reportError(error, "session bus");
        if (connection_ == nullptr) return;
        g_dbus_connection_add_filter(connection_, &SilentSecretService::dropCalls, &calls_, nullptr);
        constexpr guint32 doNotQueue = 4;
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.secrets", doNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            -1, nullptr, &error);
        reportError(error, "owning the Secret Service name");
        if (reply == nullptr) return;
        guint32 outcome = 0;
        g_variant_get(reply, "(u)", &outcome);
        g_variant_unref(reply);
        constexpr guint32 primaryOwner = 1;
        owned_ = outcome == primaryOwner;
    }
    ~SilentSecretService() {
        if (connection_ == nullptr) return;
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    SilentSecretService(const SilentSecretService&) = delete;
    SilentSecretService& operator=(const SilentSecretService&) = delete;

    bool owned() const { return owned_; }
    int callsDropped() const { return calls_.load(); }

private:
    static GDBusMessage* dropCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer calls) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        ++*static_cast<std::atomic<int>*>(calls);
        g_object_unref(message);
        return nullptr;
    }

    GDBusConnection* connection_ = nullptr;
    std::atomic<int> calls_ = 0;
    bool owned_ = false;
};

}  // namespace tallio::test
