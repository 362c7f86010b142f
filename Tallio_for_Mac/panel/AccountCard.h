#pragma once

// One provider account's card: the provider's sticker, name and plan badge on its hue, where
// the snapshot came from, every limit grouped by kind with a row each, and the provider's
// issue text in an amber strip. The card reads nothing from the state: the page gives it the
// entry and the issue. A provider with an issue but no account gets a card of its own.

#include "panel/CompanionDashboard.h"
#include "panel/PanelEnvironment.h"
#include "panel/PanelLayout.h"
#include "panel/PixelPrimitives.h"

#include <QWidget>

#include <optional>
#include <string>

namespace tallio {

class LimitRow final : public QWidget {
    Q_OBJECT

public:
    LimitRow(const UsageLimit& limit, const PanelEnvironment& environment, QWidget* parent = nullptr);

    // The whole percent left: 0 at or below nothing left (and for a share that is not a
    // number), at most 100.
    static int64_t remainingPercent(const UsageLimit& limit);
    static std::string resetText(const UsageLimit& limit, Date now);
    // "1.2k of 5.0k tokens" when both amounts are known and the total is positive.
    static std::optional<std::string> amountText(const UsageLimit& limit);

private:
    void updateAccessibleName();

    UsageLimit limit_;
    PanelLabel* title_;
    PanelLabel* value_ = nullptr;
    PanelLabel* left_ = nullptr;
    PanelLabel* reset_;
    PanelLabel* amount_ = nullptr;
};

class AccountCard final : public QWidget {
    Q_OBJECT

public:
    AccountCard(const CompanionAccountEntry& entry, const std::optional<std::string>& issue,
                const PanelEnvironment& environment, QWidget* parent = nullptr);

    static std::string providerName(UsageProviderKind provider);
    static std::string groupTitle(UsageLimit::Kind kind);
    static std::string planBadge(const UsageAccount& account);
    static std::string originLine(const CompanionAccountEntry& entry, Date now);

    const CompanionAccountEntry& entry() const { return entry_; }

private:
    CompanionAccountEntry entry_;
    PanelLabel* origin_;
};

// The issue of a provider that has no account to show it on: its sign-in was found but no
// fetch has succeeded yet, and the text tells the user what to do. An amber card, in the style
// of the account card's issue strip, with the provider's sticker and name.
class ProviderIssueCard final : public QWidget {
    Q_OBJECT

public:
    ProviderIssueCard(UsageProviderKind provider, const std::string& issue, QWidget* parent = nullptr);
};

}  // namespace tallio
