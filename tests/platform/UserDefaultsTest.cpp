#include "platform/UserDefaults.h"

#include "support/TestSupport.h"
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tallio {
namespace {

using namespace std::string_literals;

// Each case runs against a fresh store; `reopen` gives a second store on the same
// backing (a new instance on the same file, or the same object in memory), so the file
// implementation is checked after a round trip through the disk as well.
struct Backend {
    std::string name;
    std::function<std::shared_ptr<UserDefaults>(const test::TempDir&)> make;
    std::function<std::shared_ptr<UserDefaults>(const test::TempDir&, std::shared_ptr<UserDefaults>)> reopen;
};

std::string PrintToString(const Backend& backend) { return backend.name; }

class UserDefaultsTest : public ::testing::TestWithParam<Backend> {
protected:
    std::shared_ptr<UserDefaults> make() { return GetParam().make(dir_); }
    std::shared_ptr<UserDefaults> reopen(std::shared_ptr<UserDefaults> old) { return GetParam().reopen(dir_, old); }

    test::TempDir dir_;
};

TEST_P(UserDefaultsTest, ValuesKeepTheirTypeAcrossReopening) {
    const std::string bytes = "\x00\xff\x01{\"a\":1}\n@ByteArray(x)"s;
    auto defaults = make();
    defaults->setData("blob", bytes);
    defaults->setBoolean("flagOn", true);
    defaults->setBoolean("flagOff", false);
    defaults->setInteger("big", INT64_MIN);
    defaults->setInteger("zero", 0);
    defaults->setString("text", "caf\xc3\xa9 \xe2\x80\xa6 a, b = c; \"q\"");
    defaults->setString("empty", "");
    defaults->setString("looksLikeBytes", "@ByteArray(nope)");

    for (const auto& store : {defaults, reopen(defaults)}) {
        EXPECT_EQ(store->data("blob"), bytes);
        EXPECT_EQ(store->boolean("flagOn"), true);
        EXPECT_EQ(store->boolean("flagOff"), false);
        EXPECT_EQ(store->integer("big"), INT64_MIN);
        EXPECT_EQ(store->integer("zero"), 0);
        EXPECT_EQ(store->string("text"), "caf\xc3\xa9 \xe2\x80\xa6 a, b = c; \"q\"");
        EXPECT_EQ(store->string("empty"), "");
        EXPECT_EQ(store->string("looksLikeBytes"), "@ByteArray(nope)");
        EXPECT_EQ(store->data("looksLikeBytes"), std::nullopt);
    }
}

TEST_P(UserDefaultsTest, AbsentAndUnreadableValuesGiveNone) {
    auto defaults = make();
    defaults->setData("blob", "xyz");
    defaults->setString("word", "maybe");
    defaults->setInteger("count", 7);

    for (const auto& store : {defaults, reopen(defaults)}) {
        EXPECT_FALSE(store->contains("missing"));
        EXPECT_EQ(store->data("missing"), std::nullopt);
        EXPECT_EQ(store->boolean("missing"), std::nullopt);
        EXPECT_EQ(store->integer("missing"), std::nullopt);
        EXPECT_EQ(store->string("missing"), std::nullopt);

        EXPECT_TRUE(store->contains("blob"));
        EXPECT_EQ(store->string("blob"), std::nullopt);
        EXPECT_EQ(store->integer("blob"), std::nullopt);
        EXPECT_EQ(store->boolean("word"), std::nullopt);
        EXPECT_EQ(store->integer("word"), std::nullopt);
        EXPECT_EQ(store->data("count"), std::nullopt);
        EXPECT_EQ(store->string("count"), "7");
    }
}

TEST_P(UserDefaultsTest, RemoveAndOverwrite) {
    auto defaults = make();
    defaults->setString("key", "first");
    defaults->setInteger("key", 42);
    defaults->setBoolean("gone", true);
    defaults->remove("gone");
    defaults->remove("neverThere");

    auto store = reopen(defaults);
    EXPECT_EQ(store->integer("key"), 42);
    EXPECT_FALSE(store->contains("gone"));
    EXPECT_EQ(store->boolean("gone"), std::nullopt);
}

// Every key names exactly one value: separators, escapes and the empty key included.
// Removing one key never touches another.
TEST_P(UserDefaultsTest, KeysAreOpaque) {
    const std::vector<std::string> keys = {"", "x", "x/y", "/x", "x/", "x//y", "p\\q", "p/q", "100%", "100%25", "%"};
    auto defaults = make();
    for (size_t i = 0; i < keys.size(); ++i) defaults->setInteger(keys[i], static_cast<int64_t>(i));
    defaults->remove("");
    defaults->remove("x");
    for (const auto& store : {defaults, reopen(defaults)}) {
        for (size_t i = 0; i < keys.size(); ++i) {
            const bool removed = keys[i].empty() || keys[i] == "x";
            EXPECT_EQ(store->contains(keys[i]), !removed) << "key " << keys[i];
            EXPECT_EQ(store->integer(keys[i]), removed ? std::nullopt : std::optional<int64_t>(i)) << "key " << keys[i];
        }
    }
}

TEST_P(UserDefaultsTest, ConcurrentWritersAndReaders) {
    auto defaults = make();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                defaults->setInteger("k" + std::to_string(t), i);
                (void)defaults->integer("k" + std::to_string((t + 1) % 4));
                defaults->setData("shared", std::string(static_cast<size_t>(i), 'x'));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    auto store = reopen(defaults);
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(store->integer("k" + std::to_string(t)), 19);
    }
    EXPECT_EQ(store->data("shared")->size(), 19u);
}

INSTANTIATE_TEST_SUITE_P(
    Backends, UserDefaultsTest,
    ::testing::Values(Backend{"SettingsFile",
                              [](const test::TempDir& dir) {
                                  return std::make_shared<SettingsFileUserDefaults>(dir / "config/nested/settings.ini");
                              },
                              [](const test::TempDir& dir,
                                 std::shared_ptr<UserDefaults> old) -> std::shared_ptr<UserDefaults> {
                                  old.reset();
                                  return std::make_shared<SettingsFileUserDefaults>(dir / "config/nested/settings.ini");
                              }},
                      Backend{"InMemory", [](const test::TempDir&) { return std::make_shared<InMemoryUserDefaults>(); },
                              [](const test::TempDir&, std::shared_ptr<UserDefaults> old) { return old; }}),
    [](const auto& param) { return param.param.name; });

TEST(SettingsFileUserDefaultsTest, WritesReachTheFileAtOnce) {
    test::TempDir dir;
    const auto file = dir / "settings.ini";
    SettingsFileUserDefaults writer(file);
    writer.setString("greeting", "hello");
    SettingsFileUserDefaults reader(file);
    EXPECT_EQ(reader.string("greeting"), "hello");
    EXPECT_NE(test::readFile(file).find("greeting"), std::string::npos);
}

// A settings file damaged on disk (a crash half-way, a stray editor) must not leave the
// program unable to save anything from then on: the damaged file is kept aside, the values
// that could still be read carry over, and writes reach a fresh file again.
TEST(SettingsFileUserDefaultsTest, DamagedFileIsSetAsideAndWritesWorkAgain) {
    struct Case {
        const char* name;
        std::string contents;
        std::optional<std::string> carried;  // the value of "kept" read from the damaged file
    } cases[] = {
        {"binary garbage", "\x01\x7f[\xff\xfe\x00\x02\n\x03]=\n[\n"s, std::nullopt},
        {"a broken section after good values", "[General]\nkept=yes\n[half a section\n\x01\x02\n", "yes"},
        {"stray bytes before good values", "\xff\xfe\x01 \x02[\x03\n[General]\nkept=yes\n", "yes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto file = dir / "settings.ini";
        test::writeFile(file, c.contents);
        {
            SettingsFileUserDefaults defaults(file);
            EXPECT_EQ(defaults.string("kept"), c.carried);
            defaults.setBoolean("saved", true);
            EXPECT_TRUE(defaults.lastWriteSucceeded());
        }
        EXPECT_NE(test::readFile(file).find("saved"), std::string::npos) << "the write reached the file";
        SettingsFileUserDefaults reopened(file);
        EXPECT_EQ(reopened.boolean("saved"), true);
        EXPECT_EQ(reopened.string("kept"), c.carried);
        EXPECT_EQ(test::readFile(dir / "settings.ini.damaged"), c.contents) << "the damaged file is kept as it was";
    }
}

}  // namespace
}  // namespace tallio
