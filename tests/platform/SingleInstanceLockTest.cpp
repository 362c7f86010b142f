// One running copy per user: the lock file, its place and what a second start sees.

#include "platform/SingleInstanceLock.h"

#include "support/TestSupport.h"
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

namespace tallio {
namespace {

using Outcome = SingleInstanceLock::Outcome;
using test::ScopedEnv;
using test::ScopedHome;
using test::TempDir;

TEST(SingleInstanceLockTest, SecondHolderIsRefusedUntilTheFirstEnds) {
    TempDir dir;
    const auto path = dir / "nested/folder/app.lock";
    {
        std::optional<SingleInstanceLock> first;
        first.emplace(path);
        ASSERT_EQ(first->outcome(), Outcome::acquired);
        EXPECT_TRUE(std::filesystem::exists(path));
        // A second open of the same file is another holder, as a second process would be.
        SingleInstanceLock second(path);
        EXPECT_EQ(second.outcome(), Outcome::heldElsewhere);

        // A child process that was started while the lock is held does not inherit it.
        // posix_spawn returns as soon as the child has its own memory, a moment before the
        // kernel closes its close-on-exec descriptors, so the lock may be seen held for that
        // moment; an inherited lock would stay held for the child's whole 30 s.
        pid_t child = 0;
        char sleepName[] = "sleep";
        char seconds[] = "30";
        char* arguments[] = {sleepName, seconds, nullptr};
        ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, arguments, environ), 0);
        first.reset();
        std::optional<SingleInstanceLock> third;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        do {
            third.reset();
            third.emplace(path);
            if (third->outcome() == Outcome::acquired) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(third->outcome(), Outcome::acquired) << "the lock outlived its holder in a child";
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
    }
    // Released with its holder, and an existing file is taken over as it is.
    SingleInstanceLock again(path);
    EXPECT_EQ(again.outcome(), Outcome::acquired);
}

TEST(SingleInstanceLockTest, UnusablePlacesAreReportedNotFatal) {
    TempDir dir;
    test::writeFile(dir / "file", "x");
    EXPECT_EQ(SingleInstanceLock(dir / "file/app.lock").outcome(), Outcome::unavailable) << "folder is a file";
    std::filesystem::create_directories(dir / "folder.lock");
    EXPECT_EQ(SingleInstanceLock(dir / "folder.lock").outcome(), Outcome::unavailable) << "lock is a folder";
}

TEST(SingleInstanceLockTest, LivesInTheRuntimeFolderElseBesideTheHistory) {
    ScopedHome home;
    TempDir runtime;
    struct Case {
        const char* name;
        std::optional<std::string> runtimeDir;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {"runtime folder", runtime.path().string(), runtime / "TallioCompanion.lock"},
        {"no runtime folder", std::nullopt, home.path() / ".local/share/TallioCompanion/instance.lock"},
        {"relative runtime folder", "run/user", home.path() / ".local/share/TallioCompanion/instance.lock"},
        {"missing runtime folder", (runtime / "gone").string(),
         home.path() / ".local/share/TallioCompanion/instance.lock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env("XDG_RUNTIME_DIR", c.runtimeDir);
        EXPECT_EQ(SingleInstanceLock::defaultLocation(), c.expected);
    }
}

}  // namespace
}  // namespace tallio
