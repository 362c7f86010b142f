#pragma once

#include "app/CompanionAppState.h"
#include "platform/UserDefaults.h"
#include "sync/CloudSyncPersistence.h"

#include <filesystem>
#include <memory>

namespace tallio {

// Builds the application's long-lived objects and starts the state once launching has
// finished. Everything it builds lives as long as the delegate, which main() keeps for the
// life of the process.
class CompanionAppDelegate final {
public:
    // The standard settings store of the user, "TallioCompanion/settings.ini" in the user's
    // configuration folder ($XDG_CONFIG_HOME, normally ~/.config).
    static std::filesystem::path standardDefaultsLocation();

    // Builds, in order: the standard settings store (a damaged file set aside, now or later,
    // is said at error level in the environment's log), the sync persistence over it, the
    // history pipeline with its import checkpoints in the same store (absent when the history
    // cannot be opened), and the state. `environment` is what the state takes from the
    // system (CompanionAppEnvironment::production in the application).
    explicit CompanionAppDelegate(CompanionAppEnvironment environment,
                                  std::filesystem::path defaultsFile = standardDefaultsLocation(),
                                  std::optional<std::filesystem::path> database = std::nullopt);
    ~CompanionAppDelegate();
    CompanionAppDelegate(const CompanionAppDelegate&) = delete;
    CompanionAppDelegate& operator=(const CompanionAppDelegate&) = delete;

    CompanionAppState& state() { return *state_; }

    // Starts the state's start-up in a task of its own and returns at once; nothing is
    // started when the environment holds "XCTestConfigurationFilePath" (whatever its value).
    void applicationDidFinishLaunching();

private:
    std::unique_ptr<UserDefaults> defaults_;
    std::unique_ptr<CloudSyncPersistence> persistence_;
    std::unique_ptr<CompanionAppState> state_;
};

}  // namespace tallio
