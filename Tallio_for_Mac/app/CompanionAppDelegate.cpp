#include "app/CompanionAppDelegate.h"

#include <QMetaObject>
#include <QStandardPaths>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <string>

namespace tallio {

namespace {

// What the settings store says (a damaged file set aside), as an error line of `log`.
std::function<void(const std::string&)> errorLines(std::shared_ptr<SystemLog> log) {
    return [log = std::move(log)](const std::string& line) {
        if (log && log->isEnabled(LogLevel::error)) log->write(LogLevel::error, line);
    };
}

}  // namespace

std::filesystem::path CompanionAppDelegate::standardDefaultsLocation() {
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return std::filesystem::path(config.toStdString()) / "TallioCompanion" / "settings.ini";
}

CompanionAppDelegate::CompanionAppDelegate(CompanionAppEnvironment environment, std::filesystem::path defaultsFile,
                                           std::optional<std::filesystem::path> database)
    : defaults_(std::make_unique<SettingsFileUserDefaults>(std::move(defaultsFile), errorLines(environment.log))),
      persistence_(std::make_unique<CloudSyncPersistence>(*defaults_)) {
    // A history that cannot be opened leaves the state without a pipeline; the state then
    // shows its banner when started.
    auto pipeline = CompanionAppState::openPipeline(*defaults_, std::move(database), environment.log);
    state_ =
        std::make_unique<CompanionAppState>(*persistence_, *defaults_, std::move(pipeline), std::move(environment));
}

CompanionAppDelegate::~CompanionAppDelegate() = default;

void CompanionAppDelegate::applicationDidFinishLaunching() {
    if (qEnvironmentVariableIsSet("XCTestConfigurationFilePath")) return;
    // A task of its own on the GUI thread's event loop, begun once the loop runs; nothing
    // waits for it.
    QMetaObject::invokeMethod(
        state_.get(), [state = state_.get()] { [[maybe_unused]] QCoro::Task<> start = state->start(); },
        Qt::QueuedConnection);
}

}  // namespace tallio
