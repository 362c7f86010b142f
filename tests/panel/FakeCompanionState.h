#pragma once

// A companion state for view tests: plain values set by the test, a change signal only when
// a value differs, and a record of the operations the views called.

#include "panel/CompanionStateSource.h"

#include <utility>

namespace tallio::test {

class FakeCompanionState final : public CompanionStateSource {
public:
    struct Values {
        CompanionLogFolders logFolders;
        ClaudeSignIn claudeSignIn = ClaudeSignIn::unknown;
        bool codexSignInFound = false;
        CompanionAccounts localAccounts;
        CompanionAccounts phoneAccounts;
        CompanionProviderIssues providerIssues;
        std::vector<DailyUsageSummary> dailyUsage;
        std::optional<Date> lastAccountsRefresh;
        bool isRefreshing = false;
        bool isScanning = false;
        std::optional<std::string> lastImportSummary;
        bool isSyncEnabled = false;
        CloudSyncStatus cloudStatus;
        bool launchAtLogin = false;
        std::optional<std::string> errorMessage;
    };

    struct Calls {
        std::vector<std::tuple<bool, bool, bool>> refresh;
        int refreshIfStale = 0;
        int allowKeychainAccess = 0;
        std::vector<bool> setSyncEnabled;
        std::vector<bool> setLaunchAtLogin;
    };

    CompanionLogFolders logFolders() const override { return values_.logFolders; }
    ClaudeSignIn claudeSignIn() const override { return values_.claudeSignIn; }
    bool codexSignInFound() const override { return values_.codexSignInFound; }
    CompanionAccounts localAccounts() const override { return values_.localAccounts; }
    CompanionAccounts phoneAccounts() const override { return values_.phoneAccounts; }
    CompanionProviderIssues providerIssues() const override { return values_.providerIssues; }
    std::vector<DailyUsageSummary> dailyUsage() const override { return values_.dailyUsage; }
    std::optional<Date> lastAccountsRefresh() const override { return values_.lastAccountsRefresh; }
    bool isRefreshing() const override { return values_.isRefreshing; }
    bool isScanning() const override { return values_.isScanning; }
    std::optional<std::string> lastImportSummary() const override { return values_.lastImportSummary; }
    bool isSyncEnabled() const override { return values_.isSyncEnabled; }
    CloudSyncStatus cloudStatus() const override { return values_.cloudStatus; }
    bool launchAtLogin() const override { return values_.launchAtLogin; }
    std::optional<std::string> errorMessage() const override { return values_.errorMessage; }

    void refresh(RefreshOptions options) override {
        calls.refresh.emplace_back(options.force, options.scanLogs, options.publish);
    }
    void refreshIfStale() override { ++calls.refreshIfStale; }
    void allowKeychainAccess() override { ++calls.allowKeychainAccess; }
    void setSyncEnabled(bool enabled) override { calls.setSyncEnabled.push_back(enabled); }
    void setLaunchAtLogin(bool enabled) override { calls.setLaunchAtLogin.push_back(enabled); }

    // Replaces every value, telling only the properties that changed.
    void setValues(Values values) {
        std::swap(values_, values);
        notifyIfChanged(&Values::logFolders, values, &FakeCompanionState::logFoldersChanged);
        notifyIfChanged(&Values::claudeSignIn, values, &FakeCompanionState::claudeSignInChanged);
        notifyIfChanged(&Values::codexSignInFound, values, &FakeCompanionState::codexSignInFoundChanged);
        notifyIfChanged(&Values::localAccounts, values, &FakeCompanionState::localAccountsChanged);
        notifyIfChanged(&Values::phoneAccounts, values, &FakeCompanionState::phoneAccountsChanged);
        notifyIfChanged(&Values::providerIssues, values, &FakeCompanionState::providerIssuesChanged);
        notifyIfChanged(&Values::dailyUsage, values, &FakeCompanionState::dailyUsageChanged);
        notifyIfChanged(&Values::lastAccountsRefresh, values, &FakeCompanionState::lastAccountsRefreshChanged);
        notifyIfChanged(&Values::isRefreshing, values, &FakeCompanionState::isRefreshingChanged);
        notifyIfChanged(&Values::isScanning, values, &FakeCompanionState::isScanningChanged);
        notifyIfChanged(&Values::lastImportSummary, values, &FakeCompanionState::lastImportSummaryChanged);
        notifyIfChanged(&Values::isSyncEnabled, values, &FakeCompanionState::isSyncEnabledChanged);
        notifyIfChanged(&Values::cloudStatus, values, &FakeCompanionState::cloudStatusChanged);
        notifyIfChanged(&Values::launchAtLogin, values, &FakeCompanionState::launchAtLoginChanged);
        notifyIfChanged(&Values::errorMessage, values, &FakeCompanionState::errorMessageChanged);
    }

    // Changes some values: `change` edits a copy of the current ones.
    template <typename Change>
    void update(Change change) {
        Values next = values_;
        change(next);
        setValues(std::move(next));
    }

    const Values& values() const { return values_; }

    Calls calls;

private:
    template <typename Field>
    void notifyIfChanged(Field Values::*field, const Values& previous, void (CompanionStateSource::*signal)()) {
        if (!(values_.*field == previous.*field)) emit(this->*signal)();
    }

    Values values_;
};

}  // namespace tallio::test
