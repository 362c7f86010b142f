// The Claude Code keyring item, read from a real Secret Service (gnome-keyring) that
// tests/app/with-secret-service starts on a private session bus for this executable.

#include "app/CompanionCLICredentials.h"

#include <QCoroTask>
#include <QTimer>

#include <gtest/gtest.h>

// Qt's "signals" keyword would rewrite a member name in the GLib headers.
#undef signals
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tallio {
namespace {

using Result = ClaudeKeychainResult;

constexpr const char* claudeService = "Claude Code-credentials";

std::string serviceMode() {
    const char* mode = std::getenv("TALLIO_TEST_SECRET_SERVICE");
    return mode != nullptr ? mode : "";
}

std::string describe(const Result& result) {
    switch (result.kind) {
        case Result::Kind::found:
            return "found(" + result.data + ")";
        case Result::Kind::notFound:
            return "notFound";
        case Result::Kind::needsApproval:
            return "needsApproval";
        case Result::Kind::denied:
            return "denied";
    }
    return "?";
}

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using ServicePtr = std::unique_ptr<SecretService, Unref>;
using CollectionPtr = std::unique_ptr<SecretCollection, Unref>;

// Fails the running test with the message of an error the fixture did not expect.
void reportError(GError* error, const char* what) {
    if (error == nullptr) return;
    ADD_FAILURE() << what << ": " << error->message;
    g_error_free(error);
}

// A fresh connection to the keyring with a session open, so that a daemon replaced by an
// earlier unlock is met afresh.
ServicePtr openService() {
    GError* error = nullptr;
    ServicePtr service(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (error != nullptr) {
        ADD_FAILURE() << "Secret Service: " << error->message;
        g_error_free(error);
    }
    return service;
}

CollectionPtr defaultCollection(SecretService* service) {
    GError* error = nullptr;
    CollectionPtr collection(
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
    reportError(error, "default collection");
    return collection;
}

bool defaultCollectionLocked() {
    auto service = openService();
    auto collection = defaultCollection(service.get());
    return collection && secret_collection_get_locked(collection.get());
}

void lockDefaultCollection() {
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
void unlockDefaultCollection() {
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

struct StoredItem {
    const char* schemaName;  // the schema of the program that stored the item
    std::optional<const char*> service;
    std::optional<const char*> account;
    const char* secret;
};

void storeItem(SecretService* service, const StoredItem& item) {
    SecretSchema schema{};
    schema.name = item.schemaName;
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    if (item.service) g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(*item.service));
    if (item.account) g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(*item.account));
    SecretValue* value = secret_value_new(item.secret, -1, "text/plain");
    GError* error = nullptr;
    secret_service_store_sync(service, &schema, attributes, SECRET_COLLECTION_DEFAULT, "test item", value, nullptr,
                              &error);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    ASSERT_EQ(error, nullptr) << error->message;
}

// Removes every item the cases store, whatever schema stored it.
void clearItems(SecretService* service) {
    SecretSchema schema{};
    schema.name = "cleanup";
    schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    for (const char* name : {claudeService, "Claude Code", "other"}) {
        GHashTable* attributes = secret_attributes_build(&schema, "service", name, nullptr);
        while (secret_service_clear_sync(service, &schema, attributes, nullptr, nullptr)) {
        }
        g_hash_table_unref(attributes);
    }
}

const char* const document = R"({"claudeAiOauth":{"accessToken":"tok-\u00e9","expiresAt":1735689600000}})";

struct KeychainCase {
    const char* name;
    std::vector<StoredItem> items;
    bool locked;
    bool allowPrompt;
    Result expected;
};

const KeychainCase keyringCases[] = {
    {"no item", {}, false, false, Result::notFound()},
    {"no item, prompt allowed", {}, false, true, Result::notFound()},
    {"item of another program's schema",
     {{"com.example.claude", claudeService, std::nullopt, document}},
     false,
     false,
     Result::found(document)},
    {"item found with the prompt allowed",
     {{"org.freedesktop.Secret.Generic", claudeService, "me", document}},
     false,
     true,
     Result::found(document)},
    {"only items of other services",
     {{"com.example.claude", "Claude Code", std::nullopt, "x"}, {"com.example.claude", std::nullopt, "me", "y"}},
     false,
     false,
     Result::notFound()},
    {"non-JSON data is passed on as it is",
     {{"com.example.claude", claudeService, std::nullopt, "not json \xE2\x80\xA6"}},
     false,
     false,
     Result::found("not json \xE2\x80\xA6")},
    {"locked item without the prompt needs approval",
     {{"com.example.claude", claudeService, std::nullopt, document}},
     true,
     false,
     Result::needsApproval()},
    // No display reaches the private bus, so the unlock prompt cannot be answered: a refusal.
    {"locked item with a refused prompt",
     {{"com.example.claude", claudeService, std::nullopt, document}},
     true,
     true,
     Result::denied()},
};

TEST(ClaudeKeychainTest, ReadsTheItemFromTheKeyring) {
    if (serviceMode() != "keyring") GTEST_SKIP() << "run through tests/app/with-secret-service keyring";
    for (const KeychainCase& c : keyringCases) {
        SCOPED_TRACE(c.name);
        unlockDefaultCollection();
        {
            auto service = openService();
            ASSERT_TRUE(service);
            clearItems(service.get());
            for (const StoredItem& item : c.items) storeItem(service.get(), item);
        }
        if (c.locked) lockDefaultCollection();

        const Result result = QCoro::waitFor(CompanionCLICredentials::readClaudeKeychain(c.allowPrompt));
        EXPECT_EQ(describe(result), describe(c.expected));
        if (c.locked && !c.allowPrompt) {
            EXPECT_TRUE(defaultCollectionLocked()) << "a read without prompt unlocked";
        }
        if (result.kind == Result::Kind::found) {
            EXPECT_TRUE(CompanionCLICredentials::claudeCredential(result.data).has_value() ==
                        (c.expected.data == document));
        }
    }
}

TEST(ClaudeKeychainTest, NoSecretServiceMeansNoItem) {
    const std::string mode = serviceMode();
    if (mode != "no-bus" && mode != "bare-bus") {
        GTEST_SKIP() << "run through tests/app/with-secret-service no-bus or bare-bus";
    }
    for (bool allowPrompt : {false, true}) {
        SCOPED_TRACE(allowPrompt ? "prompt allowed" : "no prompt");
        EXPECT_EQ(describe(QCoro::waitFor(CompanionCLICredentials::readClaudeKeychain(allowPrompt))), "notFound");
    }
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

// A keyring daemon that never answers holds every bus call for the bus's 25 s time-out. The
// read gives up at its bound instead, as if no keyring were there, and the calling thread's
// event loop runs all the while.
TEST(ClaudeKeychainTest, ASecretServiceThatNeverAnswersMeansNoItemAndTheThreadRunsOn) {
    if (serviceMode() != "bare-bus") GTEST_SKIP() << "run through tests/app/with-secret-service bare-bus";
    SilentSecretService silent;
    ASSERT_TRUE(silent.owned());
    for (bool allowPrompt : {false, true}) {
        SCOPED_TRACE(allowPrompt ? "prompt allowed" : "no prompt");
        const int callsBefore = silent.callsDropped();
        int ticks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
        ticker.start(std::chrono::milliseconds(20));
        const auto started = std::chrono::steady_clock::now();
        const Result result =
            QCoro::waitFor(CompanionCLICredentials::readClaudeKeychain(allowPrompt, std::chrono::seconds(1)));
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(describe(result), "notFound");
        EXPECT_GT(silent.callsDropped(), callsBefore) << "the read never reached the silent service";
        EXPECT_GT(ticks, 0) << "the thread's event loop stood still during the read";
        EXPECT_LT(waited, std::chrono::seconds(20)) << "the read waited for the bus's own time-out";
    }
}

}  // namespace
}  // namespace tallio
