#pragma once

// What the panel reads of the companion state and the operations it calls on it. The
// application adapts its one state object to this interface; tests drive the views with a
// fake. Every getter returns the current value; each property has its own change signal,
// emitted only when the value differs (an in-place change of a map entry always emits), so
// a view that connects only to the signals of the properties it reads is redrawn exactly
// when one of them changes. Everything runs on the GUI thread.

#include "history/CompanionLogSource.h"
#include "model/ClaudeSignIn.h"
#include "model/DailyUsageSummary.h"
#include "model/Date.h"
#include "model/RefreshOptions.h"
#include "model/UsageAccount.h"
#include "model/UsageProviderKind.h"
#include "panel/CompanionDashboard.h"
#include "sync/CloudSyncStatus.h"

#include <QObject>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tallio {

using CompanionProviderIssues = std::map<UsageProviderKind, std::string>;

class CompanionStateSource : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~CompanionStateSource() override;

    // Observed properties.
    virtual CompanionLogFolders logFolders() const = 0;
    virtual ClaudeSignIn claudeSignIn() const = 0;
    virtual bool codexSignInFound() const = 0;
    virtual CompanionAccounts localAccounts() const = 0;
    virtual CompanionAccounts phoneAccounts() const = 0;
    virtual CompanionProviderIssues providerIssues() const = 0;
    virtual std::vector<DailyUsageSummary> dailyUsage() const = 0;
    virtual std::optional<Date> lastAccountsRefresh() const = 0;
    virtual bool isRefreshing() const = 0;
    virtual bool isScanning() const = 0;
    virtual std::optional<std::string> lastImportSummary() const = 0;
    virtual bool isSyncEnabled() const = 0;
    virtual CloudSyncStatus cloudStatus() const = 0;
    virtual bool launchAtLogin() const = 0;
    virtual std::optional<std::string> errorMessage() const = 0;

    // Operations. The asynchronous ones start their work and return at once; the panel
    // never waits for them and sees their outcome only through the properties.
    virtual void refresh(RefreshOptions options) = 0;
    virtual void refreshIfStale() = 0;
    virtual void allowKeychainAccess() = 0;
    virtual void setSyncEnabled(bool enabled) = 0;
    // Synchronous: launchAtLogin (and errorMessage on failure) are set when it returns.
    virtual void setLaunchAtLogin(bool enabled) = 0;

signals:
    void logFoldersChanged();
    void claudeSignInChanged();
    void codexSignInFoundChanged();
    void localAccountsChanged();
    void phoneAccountsChanged();
    void providerIssuesChanged();
    void dailyUsageChanged();
    void lastAccountsRefreshChanged();
    void isRefreshingChanged();
    void isScanningChanged();
    void lastImportSummaryChanged();
    void isSyncEnabledChanged();
    void cloudStatusChanged();
    void launchAtLoginChanged();
    void errorMessageChanged();
};

}  // namespace tallio
