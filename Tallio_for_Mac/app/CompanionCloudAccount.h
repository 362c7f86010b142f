#pragma once

// The executable's command line, and its two commands for the cloud account whose private
// zone the phone shares, this platform's counterpart of signing in to iCloud in the system's
// settings:
//
//     tallio-companion --sign-in-icloud    opens the sign-in page in the browser, waits (5
//                                          minutes at most) for the browser to come back to
//                                          the loopback callback with a web-auth token, checks
//                                          it with iCloud and keeps it; says which account
//                                          signed in, and warns when it is not the account the
//                                          sync state belongs to
//     tallio-companion --sign-out-icloud   forgets the web-auth token
//     tallio-companion --help              says so
//
// Each says it succeeded only when the keyring confirmed the change, and fails (exit status
// 1) with the reason otherwise. The commands run beside a running copy of the application,
// which reads the token from the Secret Service again at its next sync pass, and need no
// display. The token itself is never
// printed.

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

class UserDefaults;

enum class CloudAccountCommand { signIn, signOut };

// What the process's arguments ask for. Qt's own options (-platform, -display, -style, ...)
// may stand among them; any other option is a misuse, as are two different commands and
// arguments that are not options.
struct CompanionCommandLine final {
    enum class Action { startApplication, cloudAccount, help, misuse };
    Action action = Action::startApplication;
    CloudAccountCommand command = CloudAccountCommand::signIn;  // for cloudAccount
    std::string problem;                                        // for misuse, in words for the user
};
CompanionCommandLine companionCommandLine(int argc, const char* const* argv);

// The text --help prints (and a misuse, after its problem): the options, and where the
// container's API token goes.
std::string companionUsage(const std::filesystem::path& settingsFile);

// Opens a page in the desktop's browser through its opener (xdg-open), without an
// application object of the GUI; `unopened` gets the page when that cannot be done: outside
// a desktop session (neither DISPLAY nor WAYLAND_DISPLAY), when the opener cannot be run, or
// when it ends reporting a failure. An opener still running when this goes away is left to
// run: it may be the browser itself.
class DesktopBrowser final {
public:
    explicit DesktopBrowser(std::string opener = "xdg-open");
    ~DesktopBrowser();
    DesktopBrowser(const DesktopBrowser&) = delete;
    DesktopBrowser& operator=(const DesktopBrowser&) = delete;

    void open(const QUrl& page, std::function<void(const QUrl&)> unopened);
    // Whether an opener started here has not ended yet.
    bool opening() const;

private:
    struct Opening;
    std::string opener_;
    std::unique_ptr<Opening> opening_;
};

struct CloudAccountCommandEnvironment final {
    std::shared_ptr<CloudContainer> container;
    // The user record name of the account the sync state belongs to; none before any sync.
    std::optional<std::string> syncedAccount;
    std::function<void(const QUrl&)> openBrowser;
    std::function<void(const std::string&)> say;       // progress and success, for the user
    std::function<void(const std::string&)> complain;  // why it did not happen
    std::chrono::milliseconds signInLimit = std::chrono::minutes(5);
};

// The account the saved sync state belongs to (the user record name in the engine state under
// "cloudSync.engineState"); none when there is none.
std::optional<std::string> syncedCloudAccount(UserDefaults& defaults);

// Runs the command; returns the exit status (0 done, 1 not done).
QCoro::Task<int> runCloudAccountCommand(CloudAccountCommand command, CloudAccountCommandEnvironment environment);

// The command as this process runs it: an application object without the GUI (so a stale
// display cannot stop it), the settings file, the production container and the desktop's
// browser (the page's address is printed when it cannot be opened).
int runCloudAccountCommand(CloudAccountCommand command, int argc, char** argv,
                           const std::filesystem::path& settingsFile);

}  // namespace tallio
