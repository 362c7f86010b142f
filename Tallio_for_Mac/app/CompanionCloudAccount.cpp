#include "app/CompanionCloudAccount.h"

#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"
#include "sync/CloudSyncPersistence.h"
#include "sync/CloudSyncService.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QTimer>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace tallio {

namespace {

constexpr std::string_view signInArgument = "--sign-in-icloud";
constexpr std::string_view signOutArgument = "--sign-out-icloud";

// Qt's own options, which the application object takes from the command line (with one
// dash or two): those followed by a value, those standing alone, and those written with
// "=value".
constexpr std::string_view qtOptionsWithValue[] = {
    "platform",     "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowicon",
    "qwindowtitle", "geometry",           "title",         "icon",   "display",         "session",
    "style",        "stylesheet"};
constexpr std::string_view qtFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};
constexpr std::string_view qtOptionsWithEquals[] = {"style=", "stylesheet=", "qmljsdebugger="};

bool isOneOf(std::string_view name, const auto& names) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// A text of the server's, fit for a terminal: no control characters (which could move the
// cursor or recolour the screen), at most 200 characters.
std::string printable(const std::string& text) { return sanitizedLogText(text, 200); }

// "Ada Lovelace (_4f2...)" or, when the server gives no words for the user, the record name.
std::string accountWords(const CloudUserIdentity& user) {
    if (!user.description) return printable(user.userRecordName);
    return printable(*user.description) + " (" + printable(user.userRecordName) + ")";
}

}  // namespace

CompanionCommandLine companionCommandLine(int argc, const char* const* argv) {
    using Action = CompanionCommandLine::Action;
    const auto misuse = [](std::string problem) {
        return CompanionCommandLine{Action::misuse, CloudAccountCommand::signIn, std::move(problem)};
    };
    std::optional<CloudAccountCommand> command;
    bool help = false;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        std::optional<CloudAccountCommand> asked;
        if (argument == signInArgument) asked = CloudAccountCommand::signIn;
        if (argument == signOutArgument) asked = CloudAccountCommand::signOut;
        if (asked) {
            if (command && command != asked) {
                return misuse("--sign-in-icloud and --sign-out-icloud cannot be given together.");
            }
            command = asked;
            continue;
        }
        if (argument == "--help" || argument == "-h") {
            help = true;
            continue;
        }
        if (argument.size() < 2 || argument[0] != '-') {
            return misuse("unexpected argument \"" + std::string(argument) + "\".");
        }
        const std::string_view name = argument.substr(argument.starts_with("--") ? 2 : 1);
        if (isOneOf(name, qtFlags)) continue;
        if (std::any_of(std::begin(qtOptionsWithEquals), std::end(qtOptionsWithEquals),
                        [name](std::string_view option) { return name.starts_with(option); })) {
            continue;
        }
        if (isOneOf(name, qtOptionsWithValue)) {
            if (++index >= argc) return misuse("the option " + std::string(argument) + " needs a value.");
            continue;
        }
        return misuse("unknown option \"" + std::string(argument) + "\".");
    }
    if (help) return {Action::help, CloudAccountCommand::signIn, {}};
    if (command) return {Action::cloudAccount, *command, {}};
    return {};
}

std::string companionUsage(const std::filesystem::path& settingsFile) {
    return "Usage: tallio-companion [--sign-in-icloud | --sign-out-icloud | --help]\n"
           "\n"
           "Without an option, starts Tallio Companion in the tray (one copy per user).\n"
           "\n"
           "  --sign-in-icloud    sign in to iCloud, so that Tallio Companion shares with the phone: opens\n"
           "                      the service's sign-in page in the browser (or prints its address) and\n"
           "                      waits for the browser to come back. The container's API token must be\n"
           "                      set first, as cloudKit.apiToken in\n"
           "                      " +
           settingsFile.string() +
           "\n"
           "  --sign-out-icloud   forget the iCloud sign-in on this computer\n"
           "  -h, --help          show this text\n"
           "\n"
           "Qt's own options (-platform, -display, -style, ...) are taken too.\n";
}

// --- the desktop's browser ------------------------------------------------------------------

struct DesktopBrowser::Opening final {
    pid_t pid = -1;
    QTimer poll;
};

DesktopBrowser::DesktopBrowser(std::string opener) : opener_(std::move(opener)) {}

DesktopBrowser::~DesktopBrowser() = default;

bool DesktopBrowser::opening() const { return opening_ && opening_->poll.isActive(); }

void DesktopBrowser::open(const QUrl& page, std::function<void(const QUrl&)> unopened) {
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        unopened(page);
        return;
    }
    std::string address = page.toString(QUrl::FullyEncoded).toStdString();
    char* const arguments[] = {opener_.data(), address.data(), nullptr};
    // The opener's own complaints would only repeat what `unopened` says.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int failure = posix_spawnp(&pid, opener_.c_str(), &files, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&files);
    if (failure != 0) {
        unopened(page);
        return;
    }
    // Watched without a signal handler of our own, which the process's other parts might
    // not expect.
    opening_ = std::make_unique<Opening>();
    opening_->pid = pid;
    QObject::connect(&opening_->poll, &QTimer::timeout, [opening = opening_.get(), page, unopened] {
        int status = 0;
        if (waitpid(opening->pid, &status, WNOHANG) != opening->pid) return;
        opening->poll.stop();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) unopened(page);
    });
    opening_->poll.start(std::chrono::milliseconds(100));
}

std::optional<std::string> syncedCloudAccount(UserDefaults& defaults) {
    const auto state = CloudSyncPersistence(defaults).loadEngineState<CloudSyncEngineStateSerialization>();
    return state ? state->userRecordName : std::nullopt;
}

QCoro::Task<int> runCloudAccountCommand(CloudAccountCommand command, CloudAccountCommandEnvironment environment) {
    if (command == CloudAccountCommand::signOut) {
        const std::optional<std::string> problem = co_await environment.container->signOut();
        if (problem) {
            environment.complain("Not signed out of iCloud: the keyring could not remove the sign-in. " + *problem);
            co_return 1;
        }
        environment.say("Signed out of iCloud on this computer; Tallio Companion no longer syncs with the phone.");
        co_return 0;
    }
    const QUrl callback = environment.container->configuration().signInCallback;
    CloudUserIdentity user;
    try {
        user = co_await environment.container->signIn(
            [&environment, &callback](const QUrl& page) {
                environment.say(
                    "Opening the iCloud sign-in page in your browser. After you sign in, the browser "
                    "comes back to " +
                    callback.toString().toStdString() + ".");
                environment.openBrowser(page);
            },
            environment.signInLimit);
    } catch (const CloudSignInError& error) {
        environment.complain(std::string("Not signed in: ") + error.what() + " Nothing was changed.");
        co_return 1;
    } catch (const CloudError& error) {
        environment.complain(std::string("Not signed in: iCloud could not be asked for its sign-in page (") +
                             error.what() + ").");
        co_return 1;
    }
    environment.say("Signed in to iCloud as " + accountWords(user) +
                    ". Tallio Companion syncs with this account from its next refresh.");
    if (environment.syncedAccount && *environment.syncedAccount != user.userRecordName) {
        environment.complain("Warning: Tallio Companion synced with another iCloud account until now (" +
                             printable(*environment.syncedAccount) +
                             "). From its next refresh it syncs with this one: the other account's phone data is "
                             "no longer shown, and this computer's usage goes to this account.");
    }
    co_return 0;
}

int runCloudAccountCommand(CloudAccountCommand command, int argc, char** argv,
                           const std::filesystem::path& settingsFile) {
    // No application object of the GUI: it needs a display, and a stale one stops it.
    const QCoreApplication application(argc, argv);
    // A settings file set aside is said first: a value on a line that could not be read (the
    // API token) is missing from what follows.
    SettingsFileUserDefaults defaults(settingsFile, [](const std::string& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    });
    DesktopBrowser browser;

    // Each line goes out at once: a sign-in then waits minutes, maybe behind a pipe.
    const auto print = [](std::FILE* stream, const std::string& line) {
        std::fprintf(stream, "%s\n", line.c_str());
        std::fflush(stream);
    };
    CloudAccountCommandEnvironment environment;
    environment.container = CloudContainer::production(std::string(CloudSyncService::containerIdentifier), defaults);
    environment.syncedAccount = syncedCloudAccount(defaults);
    environment.say = [print](const std::string& line) { print(stdout, line); };
    environment.complain = [print](const std::string& line) { print(stderr, line); };
    environment.openBrowser = [&browser, print](const QUrl& page) {
        browser.open(page, [print](const QUrl& unopened) {
            print(stdout, "Open this address in a browser to sign in:\n  " +
                              unopened.toString(QUrl::FullyEncoded).toStdString());
        });
    };
    return QCoro::waitFor(runCloudAccountCommand(command, std::move(environment)));
}

}  // namespace tallio
