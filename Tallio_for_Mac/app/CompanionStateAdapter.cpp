#include "app/CompanionStateAdapter.h"

namespace tallio {

CompanionStateAdapter::CompanionStateAdapter(CompanionAppState& state, QObject* parent)
    : CompanionStateSource(parent), state_(state) {
    using Source = CompanionStateSource;
    using State = CompanionAppState;
    connect(&state, &State::logFoldersChanged, this, &Source::logFoldersChanged);
    connect(&state, &State::claudeSignInChanged, this, &Source::claudeSignInChanged);
    connect(&state, &State::codexSignInFoundChanged, this, &Source::codexSignInFoundChanged);
    connect(&state, &State::localAccountsChanged, this, &Source::localAccountsChanged);
    connect(&state, &State::phoneAccountsChanged, this, &Source::phoneAccountsChanged);
    connect(&state, &State::providerIssuesChanged, this, &Source::providerIssuesChanged);
    connect(&state, &State::dailyUsageChanged, this, &Source::dailyUsageChanged);
    connect(&state, &State::lastAccountsRefreshChanged, this, &Source::lastAccountsRefreshChanged);
    connect(&state, &State::isRefreshingChanged, this, &Source::isRefreshingChanged);
    connect(&state, &State::isScanningChanged, this, &Source::isScanningChanged);
    connect(&state, &State::lastImportSummaryChanged, this, &Source::lastImportSummaryChanged);
    connect(&state, &State::isSyncEnabledChanged, this, &Source::isSyncEnabledChanged);
    connect(&state, &State::cloudStatusChanged, this, &Source::cloudStatusChanged);
    connect(&state, &State::launchAtLoginChanged, this, &Source::launchAtLoginChanged);
    connect(&state, &State::errorMessageChanged, this, &Source::errorMessageChanged);
}

// The state's tasks run to their end on their own once started; the panel learns their
// outcome from the properties.
void CompanionStateAdapter::refresh(RefreshOptions options) {
    [[maybe_unused]] QCoro::Task<> task = state_.refresh(options);
}

void CompanionStateAdapter::refreshIfStale() { state_.refreshIfStale(); }

void CompanionStateAdapter::allowKeychainAccess() {
    [[maybe_unused]] QCoro::Task<> task = state_.allowKeychainAccess();
}

void CompanionStateAdapter::setSyncEnabled(bool enabled) {
    [[maybe_unused]] QCoro::Task<> task = state_.setSyncEnabled(enabled);
}

void CompanionStateAdapter::setLaunchAtLogin(bool enabled) { state_.setLaunchAtLogin(enabled); }

}  // namespace tallio
