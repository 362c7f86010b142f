#include "platform/UserDefaults.h"

#include <QLockFile>
#include <QRect>
#include <QSettings>
#include <QStringList>

#include "support/NonRegularFiles.h"
#include "support/TestSupport.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tallio {
namespace {

namespace fs = std::filesystem;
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
    // Bytes made ready on another thread, as an import's positions are, store as setData would.
    std::unique_ptr<UserDefaults::PreparedData> prepared;
    std::thread([&] { prepared = defaults->prepareData(bytes); }).join();
    EXPECT_EQ(prepared->bytes(), bytes);
    defaults->setPreparedData("preparedBlob", std::move(prepared));

    for (const auto& store : {defaults, reopen(defaults)}) {
        EXPECT_EQ(store->data("blob"), bytes);
        EXPECT_EQ(store->data("preparedBlob"), bytes);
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

// A new settings file is as private as the user asks new files to be: the umask takes from
// 0666, as it does for the files of QSettings and of any other program. A file that exists
// keeps its mode through every write.
TEST(SettingsFileUserDefaultsTest, ANewFileFollowsTheUmaskAndAnOldOneKeepsItsMode) {
    const struct Case {
        const char* name;
        mode_t umask;
        std::optional<fs::perms> existing;
        mode_t mode;
    } cases[] = {
        {"a private umask", 077, std::nullopt, 0600},
        {"the usual umask", 022, std::nullopt, 0644},
        {"a group's umask", 002, std::nullopt, 0664},
        {"an existing file under a private umask", 077, fs::perms(0644), 0644},
        {"an existing private file under the usual umask", 022, fs::perms(0600), 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto file = dir / "settings.ini";
        if (c.existing) {
            test::writeFile(file, "[General]\nold=1\n");
            fs::permissions(file, *c.existing, fs::perm_options::replace);
        }
        {
            const test::ScopedUmask umask(c.umask);
            SettingsFileUserDefaults defaults(file);
            defaults.setString("new", "1");
            ASSERT_TRUE(defaults.lastWriteSucceeded()) << defaults.lastWriteFailure();
        }
        struct stat attributes {};
        ASSERT_EQ(stat(file.c_str(), &attributes), 0);
        EXPECT_EQ(attributes.st_mode & 07777, c.mode);
    }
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

// A file set aside is said, once, when it is read at the start and when a hand edit spoils it
// later: the user learns which line was not read (a value the settings now go on without) and
// where the original is kept. The line's text is made fit for a log line.
TEST(SettingsFileUserDefaultsTest, AFileSetAsideIsSaidWithItsFirstUnreadLine) {
    test::TempDir dir;
    const auto file = dir / "settings.ini";
    const std::string kept = file.string() + ".damaged";
    const auto said = [&](int number, const std::string& text) {
        return "The settings file " + file.string() + " could not be read at line " + std::to_string(number) + " (\"" +
               text + "\"); it was kept aside as " + kept +
               ", and the settings go on with the values of the other lines.";
    };
    std::vector<std::string> lines;
    const auto report = [&lines](const std::string& line) { lines.push_back(line); };

    test::writeFile(file, "[General]\nkept=yes\n");
    {
        SettingsFileUserDefaults defaults(file, report);
        defaults.setString("more", "1");
        EXPECT_TRUE(lines.empty()) << "a file read whole is said nothing of";
    }

    test::writeFile(file, "[General]\nkept=yes\ncloudKit.apiToken abc\x1b[31m\nnot this one\n");
    SettingsFileUserDefaults defaults(file, report);
    EXPECT_EQ(lines, std::vector<std::string>{said(3, "cloudKit.apiToken abc [31m")});
    EXPECT_EQ(defaults.string("kept"), "yes");
    defaults.setString("saved", "1");
    EXPECT_EQ(lines.size(), 1u) << "said once";

    // Spoilt by hand while the defaults are open: the next write reads it again and says so.
    const std::string spoilt = test::readFile(file) + "[half a section\n";
    test::writeFile(file, spoilt);
    defaults.setString("later", "1");
    ASSERT_TRUE(defaults.lastWriteSucceeded()) << defaults.lastWriteFailure();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], said(4, "[half a section"));
    EXPECT_EQ(test::readFile(kept), spoilt);
    EXPECT_EQ(SettingsFileUserDefaults(file).string("saved"), "1");
}

// While alive, no file this process writes may grow past `bytes`: a write across the limit
// stores what fits and the next one fails (the signal that would end the process ignored),
// which is how a disk that fills up meets a writer. Works without any privilege.
class ScopedFileSizeLimit final {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0) << std::strerror(errno);
    }
    ~ScopedFileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = SIG_DFL;
};

// Storage that runs out while a save is under way and has room again later: the save that
// does not fit fails, is reported, and leaves the file as it was; the values stay readable
// from memory, and the next save once there is room brings everything that was pending.
TEST(SettingsFileUserDefaultsTest, ASaveThatDoesNotFitFailsAndLeavesTheFileWhole) {
    struct Room {
        const char* name;
        bool onTinyFileSystem;
        // Makes the room tight for a file of about `fileSize` bytes in `folder`; returns a
        // function that gives room again.
        std::function<std::function<void()>(const fs::path& folder, size_t fileSize)> tighten;
    };
    std::unique_ptr<ScopedFileSizeLimit> limit;
    std::unique_ptr<test::ScopedTinyFileSystem> tiny;
    const Room rooms[] = {
        {"a file-size limit", false,
         [&](const fs::path&, size_t fileSize) -> std::function<void()> {
             limit = std::make_unique<ScopedFileSizeLimit>(fileSize + 4096);
             return [&] { limit.reset(); };
         }},
        {"a full file system", true,
         [&](const fs::path& folder, size_t) -> std::function<void()> {
             // Everything but 16 KiB is taken by a filler file.
             const fs::space_info space = fs::space(folder);
             test::writeFile(folder / "filler", std::string(space.available - 16 * 1024, 'f'));
             return [folder] { fs::remove(folder / "filler"); };
         }},
    };
    for (const Room& room : rooms) {
        SCOPED_TRACE(room.name);
        test::TempDir dir;
        fs::path folder = dir.path();
        if (room.onTinyFileSystem) {
            tiny = std::make_unique<test::ScopedTinyFileSystem>("256k");
            if (!tiny->mounted()) {
                std::cerr << "skipped: a small tmpfs cannot be mounted here\n";
                continue;
            }
            folder = tiny->path();
        }
        const fs::path file = folder / "settings.ini";
        const std::string blob(64 * 1024, 'x');
        {
            SettingsFileUserDefaults defaults(file);
            defaults.setString("kept", "old");
            ASSERT_TRUE(defaults.lastWriteSucceeded());
            const std::string before = test::readFile(file);
            const auto giveRoom = room.tighten(folder, before.size());
            ASSERT_TRUE(giveRoom);

            defaults.setData("blob", blob);
            EXPECT_FALSE(defaults.lastWriteSucceeded());
            EXPECT_THAT(defaults.lastWriteFailure(), ::testing::StartsWith(file.string() + " could not be written: "));
            EXPECT_TRUE(defaults.data("blob") == blob) << "the value stays readable from memory";
            defaults.setBoolean("later", true);
            EXPECT_FALSE(defaults.lastWriteSucceeded()) << "the pending value still does not fit";
            EXPECT_TRUE(test::readFile(file) == before) << "the file on disk is the old one, whole";
            EXPECT_FALSE(SettingsFileUserDefaults(file).contains("blob"));

            giveRoom();
            defaults.setInteger("after", 1);
            EXPECT_TRUE(defaults.lastWriteSucceeded());
            EXPECT_EQ(defaults.lastWriteFailure(), "");
        }
        SettingsFileUserDefaults reopened(file);
        EXPECT_EQ(reopened.string("kept"), "old");
        EXPECT_TRUE(reopened.data("blob") == blob);
        EXPECT_EQ(reopened.boolean("later"), true);
        EXPECT_EQ(reopened.integer("after"), 1);
        EXPECT_EQ(test::folderNames(folder), std::vector<std::string>{"settings.ini"}) << "no partial file is left";
        tiny.reset();
    }
}

// Another writer that keeps the settings file's lock (QSettings in another program, say) makes
// a save fail after a while; the failure says so, so that a log line can tell the user why.
TEST(SettingsFileUserDefaultsTest, ALockHeldElsewhereFailsTheSaveAndSaysWhy) {
    test::TempDir dir;
    const fs::path file = dir / "settings.ini";
    SettingsFileUserDefaults defaults(file);
    {
        QLockFile held(QString::fromStdString(file.string() + ".lock"));
        ASSERT_TRUE(held.tryLock(0));
        defaults.setString("key", "value");
        EXPECT_FALSE(defaults.lastWriteSucceeded());
        EXPECT_EQ(defaults.lastWriteFailure(),
                  "another program held the settings file's lock " + file.string() + ".lock for 10 s");
    }
    defaults.setString("other", "value");
    EXPECT_TRUE(defaults.lastWriteSucceeded());
    EXPECT_EQ(defaults.lastWriteFailure(), "");
    EXPECT_EQ(SettingsFileUserDefaults(file).string("key"), "value") << "the earlier change went with the later save";
}

// What stands at the settings path when it is not a regular file. Reading it must never block
// (a FIFO without a writer would) and reads as no values; a save must not replace it (nor what
// a link points at) and is reported as failed.
TEST(SettingsFileUserDefaultsTest, APathThatIsNotARegularFileIsNeverReplaced) {
    for (const test::NonRegularFile& special : test::nonRegularFiles()) {
        SCOPED_TRACE(special.name);
        test::TempDir dir;
        const fs::path file = dir / "settings.ini";
        const int keep = special.make(dir.path(), file);
        const std::string before = test::describeItem(file);
        const std::vector<std::string> namesBefore = test::folderNames(dir.path());

        std::unique_ptr<SettingsFileUserDefaults> defaults;
        test::runWithoutWaitingOn(file, [&] { defaults = std::make_unique<SettingsFileUserDefaults>(file); });
        EXPECT_FALSE(defaults->contains("key"));
        defaults->setString("key", "value");
        EXPECT_FALSE(defaults->lastWriteSucceeded());
        EXPECT_THAT(defaults->lastWriteFailure(), ::testing::HasSubstr("not a regular file"));
        EXPECT_EQ(defaults->string("key"), "value") << "the value stays readable from memory";
        EXPECT_EQ(test::describeItem(file), before) << "the item is untouched";
        EXPECT_EQ(test::folderNames(dir.path()), namesBefore) << "no partial file is left";
        if (keep >= 0) close(keep);
    }
}

// A link to a regular file is followed: the values are read from its target, and a save
// replaces the target, in the target's folder, while the link stays as it is.
TEST(SettingsFileUserDefaultsTest, ALinkToARegularFileIsFollowed) {
    test::TempDir dir;
    const fs::path target = dir / "elsewhere/real.ini";
    test::writeFile(target, "[General]\nkept=yes\n");
    fs::create_directories(dir / "config");
    const fs::path link = dir / "config/settings.ini";
    fs::create_symlink("../elsewhere/real.ini", link);
    {
        SettingsFileUserDefaults defaults(link);
        EXPECT_EQ(defaults.string("kept"), "yes");
        defaults.setString("added", "too");
        EXPECT_TRUE(defaults.lastWriteSucceeded());
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "../elsewhere/real.ini");
    EXPECT_NE(test::readFile(target).find("added"), std::string::npos);
    EXPECT_EQ(test::folderNames(dir / "config"), std::vector<std::string>{"settings.ini"});
    EXPECT_EQ(test::folderNames(dir / "elsewhere"), std::vector<std::string>{"real.ini"});
    SettingsFileUserDefaults reopened(link);
    EXPECT_EQ(reopened.string("kept"), "yes");
    EXPECT_EQ(reopened.string("added"), "too");
}

// Files written by QSettings (earlier versions) read the same here, and files written here read
// the same in QSettings, for every kind of value and awkward text.
TEST(SettingsFileUserDefaultsTest, ReadsAndWritesTheFilesOfQSettings) {
    struct Value {
        std::string key;
        QVariant value;
    };
    const auto bytes = [](std::string_view text) {
        return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
    };
    const std::vector<Value> values = {
        {"blob", bytes("\x00\xff\x01{\"a\":1}\n@ByteArray(x)\x7f\x80 )"s)},
        {"nulThenDigits", bytes("\x00"
                                "12\x01"
                                "ab\x00"s)},
        {"noBytes", QByteArray("")},
        {"text", QString::fromUtf8("caf\xc3\xa9 \xe2\x80\xa6 a, b = c; \"q\"")},
        {"empty", QString("")},
        {"looksLikeBytes", QString("@ByteArray(nope)")},
        {"at", QString("@@x")},
        {"padded", QString("  padded\t ")},
        {"controls", QString::fromUtf8("tab\there\x01\x7f back\\slash ends with \\")},
        {"astral", QString::fromUtf8("\xf0\x9f\x98\x80 and \xe4\xb8\xad")},
        {"Mixed Case Key", QString("v")},
        {"k\xc3\xa9y.with-dots_1", QString("w")},
        {"on", true},
        {"off", false},
        {"min", qlonglong(INT64_MIN)},
        {"max", qlonglong(INT64_MAX)},
    };
    const auto key = [](const Value& value) { return QString::fromStdString(value.key); };
    const auto expectRead = [](const UserDefaults& defaults, const Value& value) {
        SCOPED_TRACE(value.key);
        switch (value.value.typeId()) {
            case QMetaType::QByteArray: {
                const QByteArray expected = value.value.toByteArray();
                EXPECT_EQ(defaults.data(value.key),
                          std::string(expected.constData(), static_cast<size_t>(expected.size())));
                break;
            }
            case QMetaType::Bool:
                EXPECT_EQ(defaults.boolean(value.key), value.value.toBool());
                break;
            case QMetaType::LongLong:
                EXPECT_EQ(defaults.integer(value.key), value.value.toLongLong());
                break;
            default:
                EXPECT_EQ(defaults.string(value.key), value.value.toString().toStdString());
        }
    };

    test::TempDir dir;
    const fs::path byQt = dir / "by-qt.ini";
    {
        QSettings settings(QString::fromStdString(byQt.string()), QSettings::IniFormat);
        for (const Value& value : values) settings.setValue(key(value), value.value);
        settings.sync();
        ASSERT_EQ(settings.status(), QSettings::NoError);
    }
    {
        SettingsFileUserDefaults defaults(byQt);
        for (const Value& value : values) expectRead(defaults, value);
    }

    const fs::path here = dir / "here.ini";
    {
        SettingsFileUserDefaults defaults(here);
        for (const Value& value : values) {
            switch (value.value.typeId()) {
                case QMetaType::QByteArray:
                    defaults.setData(value.key, value.value.toByteArray().toStdString());
                    break;
                case QMetaType::Bool:
                    defaults.setBoolean(value.key, value.value.toBool());
                    break;
                case QMetaType::LongLong:
                    defaults.setInteger(value.key, value.value.toLongLong());
                    break;
                default:
                    defaults.setString(value.key, value.value.toString().toStdString());
            }
        }
    }
    QSettings settings(QString::fromStdString(here.string()), QSettings::IniFormat);
    EXPECT_EQ(settings.status(), QSettings::NoError);
    for (const Value& value : values) {
        SCOPED_TRACE(value.key);
        if (value.value.typeId() == QMetaType::QByteArray) {
            EXPECT_EQ(settings.value(key(value)).toByteArray(), value.value.toByteArray());
        } else {
            EXPECT_EQ(settings.value(key(value)).toString(), value.value.toString());
        }
    }
    EXPECT_EQ(test::readFile(here), test::readFile(byQt)) << "the same text as QSettings writes";
}

// A file edited by hand keeps what these settings do not use (comments aside): other sections,
// lists and typed values of other programs come back as they were after a write.
TEST(SettingsFileUserDefaultsTest, WhatTheSettingsDoNotUseIsKept) {
    test::TempDir dir;
    const fs::path file = dir / "settings.ini";
    test::writeFile(file,
                    "\xEF\xBB\xBF; written by hand\n"
                    "[General]\n"
                    "kept = yes ; a comment\n"
                    "list=a, \"b, c\" , d\n"
                    "continued=first \\\n  second\n"
                    "typed=@Rect(1 2 3 4)\n"
                    "quoted=\"  spaced ; \"\n"
                    "\n"
                    "[Other]\n"
                    "inner=1\n");
    {
        SettingsFileUserDefaults defaults(file);
        EXPECT_EQ(defaults.string("kept"), "yes");
        EXPECT_EQ(defaults.string("quoted"), "  spaced ; ");
        EXPECT_EQ(defaults.string("continued"), "first   second");
        for (const char* unusable : {"list", "typed"}) {
            EXPECT_TRUE(defaults.contains(unusable));
            EXPECT_EQ(defaults.string(unusable), std::nullopt) << unusable;
        }
        defaults.setString("added", "new");
        ASSERT_TRUE(defaults.lastWriteSucceeded());
    }
    QSettings settings(QString::fromStdString(file.string()), QSettings::IniFormat);
    EXPECT_EQ(settings.status(), QSettings::NoError);
    EXPECT_EQ(settings.value("kept").toString(), "yes");
    EXPECT_EQ(settings.value("list").toStringList(), QStringList({"a", "b, c", "d"}));
    EXPECT_EQ(settings.value("continued").toString(), "first   second");
    EXPECT_EQ(settings.value("typed").toRect(), QRect(1, 2, 3, 4));
    EXPECT_EQ(settings.value("quoted").toString(), "  spaced ; ");
    EXPECT_EQ(settings.value("Other/inner").toString(), "1");
    EXPECT_EQ(settings.value("added").toString(), "new");
}

}  // namespace
}  // namespace tallio
