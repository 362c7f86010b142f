// The Tallio Companion executable: one copy per user, a tray icon whose panel shows the
// companion state, the state started once the event loop runs; or, with --sign-in-icloud or
// --sign-out-icloud, one of the cloud account commands; or, with --help, what it takes.

#include "app/CompanionAppDelegate.h"
#include "app/CompanionCloudAccount.h"
#include "app/CompanionStateAdapter.h"
#include "app/CompanionStatusItem.h"
#include "history/ProcessMemory.h"
#include "panel/CompanionPanel.h"
#include "panel/PanelStyle.h"
#include "platform/SingleInstanceLock.h"

#include <QApplication>
#include <QFile>
#include <QIcon>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Whether libwayland finds a compositor without WAYLAND_DISPLAY: it then connects to the
// socket "wayland-0" in XDG_RUNTIME_DIR.
bool defaultWaylandSocketExists() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty()) return false;
    struct stat status {};
    const QByteArray socket = QFile::encodeName(runtime + QStringLiteral("/wayland-0"));
    return ::stat(socket.constData(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// Why the application cannot start here, when the Qt platforms it would try all need a display
// server that nothing names: xcb needs DISPLAY or a -display argument, wayland (and its kinds,
// "wayland-egl") needs WAYLAND_DISPLAY or the default socket "wayland-0" in XDG_RUNTIME_DIR; the
// others (offscreen, minimal, vnc, linuxfb, eglfs) need none. As Qt takes them: the -platform
// argument, else QT_QPA_PLATFORM, a list tried in turn ("wayland;xcb"), each name maybe with
// options after a ':'; with neither Qt picks xcb or wayland by the session, so one of the two
// must be named. Without it Qt would abort. A display that is named but cannot be reached is
// left to Qt, which says so itself.
std::optional<std::string> missingDesktopSession(int argc, char** argv) {
    bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
    const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") || defaultWaylandSocketExists();
    std::string platforms = qEnvironmentVariable("QT_QPA_PLATFORM").toStdString();
    // Qt reads both options with one dash or two, the last one given counting.
    for (int index = 1; index + 1 < argc; ++index) {
        const char* argument = argv[index];
        if (std::strcmp(argument, "--") != 0 && std::strncmp(argument, "--", 2) == 0) ++argument;
        if (std::strcmp(argument, "-platform") == 0) {
            platforms = argv[++index];
        } else if (std::strcmp(argument, "-display") == 0) {
            x11 = x11 || *argv[++index] != '\0';
        }
    }
    if (platforms.empty()) {
        if (x11 || wayland) return std::nullopt;
        return "neither DISPLAY nor WAYLAND_DISPLAY is set.";
    }
    std::vector<std::string> missing;
    for (size_t start = 0; start <= platforms.size();) {
        const size_t end = std::min(platforms.find(';', start), platforms.size());
        std::string name = platforms.substr(start, std::min(platforms.find(':', start), end) - start);
        start = end + 1;
        if (name.empty()) continue;
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const char* needed = nullptr;
        if (name == "xcb" && !x11) needed = "DISPLAY";
        if (std::string_view(name).starts_with("wayland") && !wayland) needed = "WAYLAND_DISPLAY";
        if (needed == nullptr) return std::nullopt;
        if (std::find(missing.begin(), missing.end(), needed) == missing.end()) missing.emplace_back(needed);
    }
    if (missing.empty()) return std::nullopt;  // no platform named: Qt says so itself
    if (missing.size() == 1) return "the Qt platform \"" + platforms + "\" needs " + missing[0] + ", which is not set.";
    return "the Qt platform \"" + platforms + "\" needs " + missing[0] + " or " + missing[1] + ", and neither is set.";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tallio;

    // The process's memory settings, before anything uses SQLite or starts a thread.
    configureProcessMemory();

    // What the command line asks for other than the application runs beside a running copy,
    // without its lock, and shows no window.
    const CompanionCommandLine commandLine = companionCommandLine(argc, argv);
    switch (commandLine.action) {
        case CompanionCommandLine::Action::help:
            std::fputs(companionUsage(CompanionAppDelegate::standardDefaultsLocation()).c_str(), stdout);
            return 0;
        case CompanionCommandLine::Action::misuse:
            std::fprintf(stderr, "tallio-companion: %s\n\n%s", commandLine.problem.c_str(),
                         companionUsage(CompanionAppDelegate::standardDefaultsLocation()).c_str());
            return 2;
        case CompanionCommandLine::Action::cloudAccount:
            return runCloudAccountCommand(commandLine.command, argc, argv,
                                          CompanionAppDelegate::standardDefaultsLocation());
        case CompanionCommandLine::Action::startApplication:
            break;
    }

    // Before anything opens the history or the display: a second copy leaves at once.
    const SingleInstanceLock instance(SingleInstanceLock::defaultLocation());
    if (instance.outcome() == SingleInstanceLock::Outcome::heldElsewhere) {
        std::fprintf(stderr, "Tallio Companion is already running.\n");
        return 0;
    }

    // Without a desktop session Qt would abort; say what is missing instead.
    if (const std::optional<std::string> missing = missingDesktopSession(argc, argv)) {
        std::fprintf(stderr, "Tallio Companion needs a desktop session: %s\n", missing->c_str());
        return 1;
    }

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tallio Companion"));
    QApplication::setDesktopFileName(QStringLiteral("com.fernwick.Tallio.Companion"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/com.fernwick.Tallio.Companion.png")));
    loadPanelFonts();

    CompanionAppDelegate delegate(
        CompanionAppEnvironment::production(QApplication::applicationFilePath().toStdString()));
    CompanionStateAdapter state(delegate.state());
    // The panel's scrolling middle grows as far as the screen beside the tray icon allows,
    // which only the status item knows once it has placed the icon.
    const CompanionStatusItem* placed = nullptr;
    PanelEnvironment environment;
    environment.visibleScreenHeight = [&placed] {
        return placed ? placed->visibleScreenHeight() : PanelEnvironment::defaultVisibleScreenHeight();
    };
    CompanionStatusItem item(
        state, std::make_unique<CompanionPanel>(state, std::nullopt, CompanionPanel::Page::dashboard, environment));
    placed = &item;
    item.show();

    delegate.applicationDidFinishLaunching();
    return QApplication::exec();
}
