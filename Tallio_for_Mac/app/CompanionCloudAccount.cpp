#include "app/CompanionCloudAccount.h"

#include "platform/UserDefaults.h"
#include "sync/CloudSyncService.h"

#include <QCoroTask>
#include <QDesktopServices>
#include <QGuiApplication>

#include <cstdio>
#include <cstring>

namespace tallio {

namespace {

constexpr char signInArgument[] = "--sign-in-icloud";
constexpr char signOutArgument[] = "--sign-out-icloud";

}  // namespace

std::optional<CloudAccountCommand> cloudAccountCommand(int argc, const char* const* argv) {
    for (int index = 1; index < argc; ++index) {
        if (std::strcmp(argv[index], signInArgument) == 0) return CloudAccountCommand::signIn;
        if (std::strcmp(argv[index], signOutArgument) == 0) return CloudAccountCommand::signOut;
    }
    return std::nullopt;
}

QCoro::Task<int> runCloudAccountCommand(CloudAccountCommand command, CloudAccountCommandEnvironment environment) {
    if (command == CloudAccountCommand::signOut) {
        environment.container->signOut();
        environment.say("Signed out of iCloud on this computer; Tallio Companion no longer syncs with the phone.");
        co_return 0;
    }
    const QUrl callback = environment.container->configuration().signInCallback;
    try {
        co_await environment.container->signIn(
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
    environment.say("Signed in to iCloud. Tallio Companion syncs with this account from its next refresh.");
    co_return 0;
}

int runCloudAccountCommand(CloudAccountCommand command, int argc, char** argv,
                           const std::filesystem::path& settingsFile) {
    const bool desktop = !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
                         !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
    const std::unique_ptr<QCoreApplication> application =
        desktop ? std::make_unique<QGuiApplication>(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);
    const SettingsFileUserDefaults defaults(settingsFile);

    CloudAccountCommandEnvironment environment;
    environment.container = CloudContainer::production(std::string(CloudSyncService::containerIdentifier), defaults);
    environment.say = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
    environment.complain = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    environment.openBrowser = [desktop](const QUrl& page) {
        if (desktop && QDesktopServices::openUrl(page)) return;
        std::printf("Open this address in a browser to sign in:\n  %s\n",
                    page.toString(QUrl::FullyEncoded).toStdString().c_str());
    };
    return QCoro::waitFor(runCloudAccountCommand(command, std::move(environment)));
}

}  // namespace tallio
