#include "panel/SettingsContent.h"

#include "panel/DashboardCards.h"

namespace tallio {

std::optional<std::string> SettingsContent::claudeSignInDetail(ClaudeSignIn signIn) {
    switch (signIn) {
        case ClaudeSignIn::notFound:
            return "Not signed in";
        case ClaudeSignIn::needsApproval:
            return "Needs keyring access";
        case ClaudeSignIn::denied:
            return "Keyring access declined";
        case ClaudeSignIn::expired:
            return "Expired: run claude once";
        case ClaudeSignIn::unknown:
        case ClaudeSignIn::ready:
            break;
    }
    return std::nullopt;
}

PanelToggle* SettingsContent::settingsToggleRow(const QString& title, const QString& subtitle, const char* objectName) {
    auto* label = new QWidget;
    auto* stack = verticalStack(label, 2);
    auto* titleText = panelText(title, groteskFont(14, QFont::Bold), PanelColor::panelInk);
    auto* subtitleText = wrappingText(subtitle, groteskFont(11, QFont::Normal), PanelColor::panelInkSecondary);
    stack->addWidget(titleText);
    stack->addWidget(subtitleText);
    auto* toggle = new PanelToggle(label);
    toggle->setObjectName(QString::fromLatin1(objectName));
    toggle->setAccessibleName(joinedTexts({titleText, subtitleText}));
    toggle->setContentsMargins(0, 12, 0, 12);
    return toggle;
}

SettingsContent::StatusRow SettingsContent::settingsStatusRow(UsageProviderKind provider, const QString& title,
                                                              const char* objectName) {
    StatusRow status{};
    status.row = new QWidget;
    status.row->setObjectName(QString::fromLatin1(objectName));
    auto* row = horizontalStack(status.row, 10, QMargins(0, 8, 0, 8));
    row->addWidget(new ProviderSticker(provider, 24), 0, Qt::AlignVCenter);
    auto* texts = new QWidget;
    auto* stack = verticalStack(texts, 1);
    status.title = panelText(title, groteskFont(13, QFont::Bold), PanelColor::panelInk, "status.title");
    status.detail = panelText({}, groteskFont(10.5, QFont::Normal), PanelColor::panelInkSecondary, "status.detail");
    stack->addWidget(status.title);
    stack->addWidget(status.detail);
    row->addWidget(texts, 1, Qt::AlignVCenter);
    status.mark = new PixelGlyph(QStringLiteral("xmark"), 14, PanelColor::panelInkTertiary);
    status.mark->setObjectName(QStringLiteral("status.mark"));
    row->addWidget(status.mark, 0, Qt::AlignVCenter);
    return status;
}

void SettingsContent::showStatus(const StatusRow& row, const std::optional<std::string>& detail, bool found) {
    row.detail->setText(detail ? QString::fromStdString(*detail) : QString());
    row.detail->setVisible(detail.has_value());
    row.mark->setName(found ? QStringLiteral("check") : QStringLiteral("xmark"));
    row.mark->setColor(found ? PanelColor::panelPositive : PanelColor::panelInkTertiary);
    row.row->setAccessibleName(joinedTexts({row.title, row.detail}) +
                               (found ? QStringLiteral(", found") : QStringLiteral(", not found")));
}

SettingsContent::SettingsContent(CompanionStateSource& state, QWidget* parent) : QWidget(parent), state_(state) {
    setObjectName(QStringLiteral("settingsContent"));
    auto* page = verticalStack(this, 16);

    auto* switches = new QWidget;
    auto* switchStack = verticalStack(switches, 0, QMargins(14, 0, 14, 0));
    share_ = settingsToggleRow(QStringLiteral("Share with iPhone"),
                               QStringLiteral("Daily history and this computer's limits, through your private iCloud."),
                               "settings.share");
    login_ = settingsToggleRow(QStringLiteral("Open at login"),
                               QStringLiteral("Keeps the iPhone current in the background."), "settings.login");
    switchStack->addWidget(share_);
    switchStack->addWidget(panelRule(PanelColor::panelHairline, 1));
    switchStack->addWidget(login_);
    page->addWidget(cardSurface(switches));
    signIn_ = wrappingText(QString::fromUtf8(cloudSignInHow), groteskFont(11, QFont::Normal),
                           PanelColor::panelInkSecondary, "settings.signIn");
    page->addWidget(signIn_);

    auto* foundCard = new QWidget;
    auto* foundStack = verticalStack(foundCard, 0, QMargins(14, 0, 14, 6));
    auto* eyebrow = new Eyebrow(QStringLiteral("Found on this computer"), PanelColor::panelInkSecondary);
    eyebrow->setContentsMargins(0, 12, 0, 4);
    foundStack->addWidget(eyebrow);
    found_ = {
        settingsStatusRow(UsageProviderKind::anthropic, QStringLiteral("Claude Code logs"), "found.claudeLogs"),
        settingsStatusRow(UsageProviderKind::openAI, QStringLiteral("Codex logs"), "found.codexLogs"),
        settingsStatusRow(UsageProviderKind::anthropic, QStringLiteral("Claude Code sign-in"), "found.claudeSignIn"),
        settingsStatusRow(UsageProviderKind::openAI, QStringLiteral("Codex sign-in"), "found.codexSignIn")};
    for (const StatusRow& row : found_) foundStack->addWidget(row.row);
    page->addWidget(cardSurface(foundCard));

    lastScan_ = new QWidget;
    lastScan_->setObjectName(QStringLiteral("settings.lastScan"));
    auto* scanStack = verticalStack(lastScan_, 4);
    scanStack->addWidget(new Eyebrow(QStringLiteral("Last scan"), PanelColor::panelInkSecondary));
    summary_ =
        wrappingText({}, panelFont("SpaceMono-Regular", 10.5), PanelColor::panelInkSecondary, "settings.summary");
    scanStack->addWidget(summary_);
    page->addWidget(lastScan_);
    error_ = wrappingText({}, groteskFont(11.5, QFont::Medium), PanelColor::panelNegative, "settings.error");
    page->addWidget(error_);
    page->addWidget(
        wrappingText(QStringLiteral("Prompts, responses, folder paths and sign-ins never leave this computer."),
                     groteskFont(11, QFont::Normal), PanelColor::panelInkTertiary, "settings.privacy"));

    connect(share_, &PanelToggle::switchRequested, &state_, [this](bool on) { state_.setSyncEnabled(on); });
    connect(login_, &PanelToggle::switchRequested, &state_, [this](bool on) { state_.setLaunchAtLogin(on); });
    connect(&state_, &CompanionStateSource::isSyncEnabledChanged, this, [this] {
        share_->setOn(state_.isSyncEnabled());
        reloadSignIn();
    });
    connect(&state_, &CompanionStateSource::cloudStatusChanged, this, &SettingsContent::reloadSignIn);
    connect(&state_, &CompanionStateSource::launchAtLoginChanged, this,
            [this] { login_->setOn(state_.launchAtLogin()); });
    for (const auto signal : {&CompanionStateSource::logFoldersChanged, &CompanionStateSource::claudeSignInChanged,
                              &CompanionStateSource::codexSignInFoundChanged}) {
        connect(&state_, signal, this, &SettingsContent::reloadFound);
    }
    for (const auto signal :
         {&CompanionStateSource::lastImportSummaryChanged, &CompanionStateSource::errorMessageChanged}) {
        connect(&state_, signal, this, &SettingsContent::reloadNotes);
    }
    share_->setOn(state_.isSyncEnabled());
    login_->setOn(state_.launchAtLogin());
    reloadFound();
    reloadNotes();
    reloadSignIn();
}

void SettingsContent::reloadFound() {
    const CompanionLogFolders folders = state_.logFolders();
    const ClaudeSignIn signIn = state_.claudeSignIn();
    showStatus(found_[0], std::nullopt, folders.contains(CompanionLogSource::claude));
    showStatus(found_[1], std::nullopt, folders.contains(CompanionLogSource::codex));
    showStatus(found_[2], claudeSignInDetail(signIn), signIn == ClaudeSignIn::ready);
    showStatus(found_[3], std::nullopt, state_.codexSignInFound());
}

void SettingsContent::reloadNotes() {
    const auto summary = state_.lastImportSummary();
    summary_->setText(summary ? QString::fromStdString(*summary) : QString());
    lastScan_->setVisible(summary.has_value());
    const auto error = state_.errorMessage();
    error_->setText(error ? QString::fromStdString(*error) : QString());
    error_->setVisible(error.has_value());
}

// Sharing is on and waits for an iCloud sign-in, which this page cannot give: it says how.
void SettingsContent::reloadSignIn() {
    signIn_->setVisible(state_.isSyncEnabled() && state_.cloudStatus().kind() == CloudSyncStatus::Kind::unavailable);
}

}  // namespace tallio
