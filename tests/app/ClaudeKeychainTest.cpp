// The Claude Code keyring item, read from a real Secret Service (gnome-keyring) that
// tests/app/with-secret-service starts on a private session bus for this executable.

#include "app/CompanionCLICredentials.h"

#include <QCoroTask>
#include <QTimer>

#include "support/SecretServiceFixture.h"
#include <gtest/gtest.h>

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
using namespace test;

constexpr const char* claudeService = "Claude Code-credentials";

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
