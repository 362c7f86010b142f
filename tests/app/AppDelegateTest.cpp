// The application delegate: the object graph over one settings file, and the start once
// launching has finished.

#include "app/AppTestSupport.h"
#include "app/CompanionAppDelegate.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tallio {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

class AppDelegateTest : public ::testing::Test, public test::StateFixture {};

TEST_F(AppDelegateTest, StandardSettingsLiveInTheConfigurationFolder) {
    EXPECT_EQ(CompanionAppDelegate::standardDefaultsLocation(), home() / ".config/TallioCompanion/settings.ini");
}

struct LaunchCase {
    const char* name;
    std::optional<std::string> testConfiguration;  // the XCTestConfigurationFilePath variable
    bool historyOpens;
    bool starts;
    std::optional<std::string> banner;
};

TEST_F(AppDelegateTest, LaunchStartsTheStateOnce) {
    const LaunchCase cases[] = {
        {"a plain launch", std::nullopt, true, true, std::nullopt},
        {"under a test configuration, even an empty one", "", true, false, std::nullopt},
        {"history that cannot be opened", std::nullopt, false, true, std::string(CompanionAppState::databaseErrorText)},
    };
    for (const LaunchCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::writeFile(home() / ".claude/projects/demo/session.jsonl", test::claudeLogLine(1) + "\n");
        test::writeFile(dir / "not-a-folder", "x");
        const fs::path settings = dir / "settings.ini";
        ScopedEnv testConfiguration("XCTestConfigurationFilePath", c.testConfiguration);
        const fs::path database = c.historyOpens ? dir / "history.sqlite" : dir / "not-a-folder/history.sqlite";

        CompanionAppDelegate delegate(environment(), settings, database);
        CompanionAppState& state = delegate.state();
        EXPECT_EQ(fs::exists(database), c.historyOpens);
        const int schedulersBefore = schedulersMade;
        // Start-up shows either the banner or the log folders, and starts the background activity.
        const auto started = [&] {
            return (state.errorMessage().has_value() || !state.logFolders().empty()) &&
                   (!c.historyOpens || schedulersMade > schedulersBefore);
        };
        delegate.applicationDidFinishLaunching();
        EXPECT_FALSE(started()) << "start-up waits for the event loop";

        if (c.starts) {
            // The first cycle has run once the logs were scanned (or at once without a history).
            ASSERT_TRUE(test::waitUntil([&] { return started() && (!c.historyOpens || state.lastScanAt()); }));
        } else {
            test::spinEvents();
            EXPECT_FALSE(started());
            EXPECT_TRUE(state.logFolders().empty());
            EXPECT_EQ(schedulersMade, schedulersBefore);
        }
        EXPECT_EQ(state.errorMessage(), c.banner);
        if (c.starts && c.historyOpens) {
            // The sync choice and the import checkpoints went to the one settings file.
            QSettings file(QString::fromStdString(settings.string()), QSettings::IniFormat);
            const QStringList keys = file.allKeys();
            EXPECT_TRUE(keys.filter("cloudSync.requestedEnabled").size() == 1) << keys.join(",").toStdString();
            EXPECT_TRUE(keys.filter("usageLogImport.checkpoints").size() == 1) << keys.join(",").toStdString();
        }
    }
}

// A settings file set aside as the application starts is said in its log, at error level.
TEST_F(AppDelegateTest, ASettingsFileSetAsideIsSaidInTheLog) {
    test::TempDir dir;
    const fs::path settings = dir / "settings.ini";
    test::writeFile(settings, "[General]\ncloudKit.apiToken abc\n");
    CompanionAppDelegate delegate(environment(), settings, dir / "history.sqlite");
    const std::vector<std::string> errors = log_->messages(LogLevel::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("The settings file " + settings.string() +
                                      " could not be read at line 2 (\"cloudKit.apiToken abc\")"))
        << errors[0];
}

}  // namespace
}  // namespace tallio
