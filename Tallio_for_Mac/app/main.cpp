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
#include <QIcon>

#include <cstdio>
#include <memory>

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
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        std::fprintf(stderr, "Tallio Companion needs a desktop session: neither DISPLAY nor WAYLAND_DISPLAY is set.\n");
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
