/*
 * Tests the XDG autostart login item against a private home and a temporary folder named in
 * XDG_CONFIG_DIRS. The status comes from the user's entry or, without one, the system entry, and
 * Hidden or the GNOME switch in the entry's own group turns it off. Registering writes the user
 * entry, and unregistering removes it or hides a system one. Further tests cover the entry's mode
 * under the umask, the quoting of Exec values, and the errors raised when the folder or the entry
 * cannot be used. The fixture's folders are shared by every case of a test, so each loop clears
 * them before it writes.
 */
#include "platform/LoginItem.h"

#include "support/NonRegularFiles.h"
#include "support/TestSupport.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tallio {
namespace {

namespace fs = std::filesystem;

class LoginItemTest : public ::testing::Test {
protected:
    fs::path userEntry() const { return home_.path() / ".config/autostart/org.example.App.desktop"; }
    fs::path systemEntry() const { return system_.path() / "autostart/org.example.App.desktop"; }

    test::ScopedHome home_;
    test::TempDir system_;
    // Members are built in declaration order, and this one reads the path of system_, so it must
    // stay below system_.
    test::ScopedEnv configDirs_{"XDG_CONFIG_DIRS", system_.path().string()};
    XdgAutostartLoginItem item_{"org.example.App", "Example", "/usr/bin/example"};
};

TEST_F(LoginItemTest, StatusFollowsTheEntryInEffect) {
    struct Case {
        const char* name;
        std::optional<std::string> user;
        std::optional<std::string> system;
        LoginItemStatus status;
    };
    const std::string plain = "[Desktop Entry]\nType=Application\nExec=/x\n";
    const Case cases[] = {
        {"none", std::nullopt, std::nullopt, LoginItemStatus::notRegistered},
        {"user entry", plain, std::nullopt, LoginItemStatus::enabled},
        {"hidden", plain + "Hidden = true\n", std::nullopt, LoginItemStatus::notRegistered},
        {"GNOME switch off", plain + "X-GNOME-Autostart-enabled=false\n", std::nullopt, LoginItemStatus::notRegistered},
        {"keys of another group do not count", plain + "[Desktop Action x]\nHidden=true\n", std::nullopt,
         LoginItemStatus::enabled},
        {"system entry alone", std::nullopt, plain, LoginItemStatus::enabled},
        {"user entry hides the system one", plain + "Hidden=true\n", plain, LoginItemStatus::notRegistered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole folders are removed, not just the files, so no entry or folder left by the
        // previous case can change this one's result.
        fs::remove_all(userEntry().parent_path());
        fs::remove_all(systemEntry().parent_path());
        if (c.user) test::writeFile(userEntry(), *c.user);
        if (c.system) test::writeFile(systemEntry(), *c.system);
        EXPECT_EQ(item_.status(), c.status);
    }
}

TEST_F(LoginItemTest, RegisterWritesTheEntryAndUnregisterRemovesOrHidesIt) {
    item_.registerItem();
    EXPECT_EQ(test::readFile(userEntry()), "[Desktop Entry]\nType=Application\nName=Example\nExec=/usr/bin/example\n");
    EXPECT_EQ(item_.status(), LoginItemStatus::enabled);
    item_.unregisterItem();
    EXPECT_FALSE(fs::exists(userEntry()));
    item_.unregisterItem();  // nothing left to remove is fine
    EXPECT_EQ(item_.status(), LoginItemStatus::notRegistered);

    // A system entry can only be overridden, not removed.
    test::writeFile(systemEntry(), "[Desktop Entry]\nType=Application\nExec=/x\n");
    EXPECT_EQ(item_.status(), LoginItemStatus::enabled);
    // With only a system entry present, unregistering writes a user entry holding Hidden=true
    // rather than deleting anything, and registering again turns the status back to enabled.
    item_.unregisterItem();
    EXPECT_EQ(item_.status(), LoginItemStatus::notRegistered);
    EXPECT_NE(test::readFile(userEntry()).find("\nHidden=true\n"), std::string::npos);
    item_.registerItem();
    EXPECT_EQ(item_.status(), LoginItemStatus::enabled);
}

// The entry is as private as the user asks new files to be: the umask takes from 0666, as it
// does for the files of any other program.
TEST_F(LoginItemTest, TheEntryFollowsTheUmask) {
    const struct Case {
        mode_t umask;
        mode_t mode;
    } cases[] = {{077, 0600}, {027, 0640}, {002, 0664}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.umask);
        fs::remove_all(userEntry().parent_path());
        {
            // The umask is put back when this block ends, before the stat, so only the
            // registration runs under it. For example, 027 clears group write and every bit for
            // others from 0666, which gives 0640.
            const test::ScopedUmask umask(c.umask);
            item_.registerItem();
        }
        struct stat attributes {};
        ASSERT_EQ(stat(userEntry().c_str(), &attributes), 0);
        // The mask drops the file-type bits of st_mode, so the permission bits and the setuid,
        // setgid and sticky bits are what is compared.
        EXPECT_EQ(attributes.st_mode & 07777, c.mode);
    }
}

TEST_F(LoginItemTest, ExecValuesAreQuotedAndEscaped) {
    struct Case {
        const char* path;
        const char* value;
    };
    // The cases show the rules: a space makes the value quoted, '%' is doubled, and inside quotes
    // '$', '`' and '"' each take a backslash. Every backslash is then doubled once more, so a
    // backslash in the path becomes four in the value.
    const Case cases[] = {
        {"/usr/bin/tallio", "/usr/bin/tallio"},
        {"/opt/My App/tallio", "\"/opt/My App/tallio\""},
        {"/opt/50%/tallio", "/opt/50%%/tallio"},
        {"/opt/a$b`c\"d/t", "\"/opt/a\\\\$b\\\\`c\\\\\"d/t\""},
        {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
    };
    for (const Case& c : cases) EXPECT_EQ(XdgAutostartLoginItem::execValue(c.path), c.value) << c.path;
}

TEST_F(LoginItemTest, AFolderThatCannotBeMadeIsAnError) {
    // A regular file stands where the .config folder would have to be made, so the autostart
    // folder cannot be created.
    test::writeFile(home_.path() / ".config", "a file");
    EXPECT_THROW(item_.registerItem(), LoginItemError);
    EXPECT_EQ(item_.status(), LoginItemStatus::notRegistered);
}

// The state reads the user's entry at start: what stands there when it is not a regular file
// is never waited on (nor read without end, as /dev/zero would be) and never replaced. It
// reads as no entry, and registering over it is an error.
TEST_F(LoginItemTest, AnEntryThatIsNotARegularFileIsNeverWaitedOnNorReplaced) {
    for (const test::NonRegularFile& special : test::nonRegularFiles()) {
        SCOPED_TRACE(special.name);
        fs::remove_all(userEntry().parent_path());
        fs::create_directories(userEntry().parent_path());
        const int keep = special.make(userEntry().parent_path(), userEntry());
        // This description, taken before the failed registration, is compared afterwards, so any
        // change to or replacement of the item makes the test fail.
        const std::string before = test::describeItem(userEntry());

        std::optional<LoginItemStatus> status;
        test::runWithoutWaitingOn(userEntry(), [&] { status = item_.status(); });
        EXPECT_EQ(status, LoginItemStatus::notRegistered);
        EXPECT_THROW(item_.registerItem(), LoginItemError);
        EXPECT_EQ(test::describeItem(userEntry()), before) << "the item is untouched";
        // A non-negative value is a descriptor the maker left open. It is closed only after all
        // the checks on the item have run.
        if (keep >= 0) close(keep);
    }
}

}  // namespace
}  // namespace tallio
