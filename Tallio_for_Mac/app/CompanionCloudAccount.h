#pragma once

// The executable's two commands for the cloud account whose private zone the phone shares,
// this platform's counterpart of signing in to iCloud in the system's settings:
//
//     tallio-companion --sign-in-icloud    opens the sign-in page in the browser and waits
//                                          (5 minutes at most) for the browser to come back
//                                          to the loopback callback with a web-auth token
//     tallio-companion --sign-out-icloud   forgets the web-auth token
//
// Both run beside a running copy of the application, which reads the token from the Secret
// Service with its next cloud call. The token itself is never printed.

#include "platform/CloudSyncEngine.h"

#include <QCoroTask>
#include <QUrl>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tallio {

enum class CloudAccountCommand { signIn, signOut };

// The command the process's arguments ask for; none for an ordinary start.
std::optional<CloudAccountCommand> cloudAccountCommand(int argc, const char* const* argv);

struct CloudAccountCommandEnvironment final {
    std::shared_ptr<CloudContainer> container;
    std::function<void(const QUrl&)> openBrowser;
    std::function<void(const std::string&)> say;       // progress and success, for the user
    std::function<void(const std::string&)> complain;  // why it did not happen
    std::chrono::milliseconds signInLimit = std::chrono::minutes(5);
};

// Runs the command; returns the exit status (0 done, 1 not done).
QCoro::Task<int> runCloudAccountCommand(CloudAccountCommand command, CloudAccountCommandEnvironment environment);

// The command as this process runs it: an application object (a GUI one in a desktop
// session, so that the browser can be opened; otherwise the page's address is printed), the
// settings file and the production container.
int runCloudAccountCommand(CloudAccountCommand command, int argc, char** argv,
                           const std::filesystem::path& settingsFile);

}  // namespace tallio
