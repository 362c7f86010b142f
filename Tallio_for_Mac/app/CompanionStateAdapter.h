#pragma once

#include "app/CompanionAppState.h"
#include "panel/CompanionStateSource.h"

namespace tallio {

// Shows the application's one state object to the panel through the panel's read
// interface: every getter and change signal passes straight through, and the panel's
// asynchronous requests start the state's tasks without waiting for them.
class CompanionStateAdapter final : public CompanionStateSource {
    Q_OBJECT

public:
    explicit CompanionStateAdapter(CompanionAppState& state, QObject* parent = nullptr);

    CompanionLogFolders logFolders() const override { return state_.logFolders(); }
    ClaudeSignIn claudeSignIn() const override { return state_.claudeSignIn(); }
    bool codexSignInFound() const override { return state_.codexSignInFound(); }
    CompanionAccounts localAccounts() const override { return state_.localAccounts(); }
    CompanionAccounts phoneAccounts() const override { return state_.phoneAccounts(); }
    CompanionProviderIssues providerIssues() const override { return state_.providerIssues(); }
    std::vector<DailyUsageSummary> dailyUsage() const override { return state_.dailyUsage(); }
    std::optional<Date> lastAccountsRefresh() const override { return state_.lastAccountsRefresh(); }
    bool isRefreshing() const override { return state_.isRefreshing(); }
    bool isScanning() const override { return state_.isScanning(); }
    std::optional<std::string> lastImportSummary() const override { return state_.lastImportSummary(); }
    bool isSyncEnabled() const override { return state_.isSyncEnabled(); }
    CloudSyncStatus cloudStatus() const override { return state_.cloudStatus(); }
    bool launchAtLogin() const override { return state_.launchAtLogin(); }
    std::optional<std::string> errorMessage() const override { return state_.errorMessage(); }

    void refresh(RefreshOptions options) override;
    void refreshIfStale() override;
    void allowKeychainAccess() override;
    void setSyncEnabled(bool enabled) override;
    void setLaunchAtLogin(bool enabled) override;

private:
    CompanionAppState& state_;
};

}  // namespace tallio
