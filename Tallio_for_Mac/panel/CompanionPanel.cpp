#include "panel/CompanionPanel.h"

#include "model/CompanionFormatting.h"
#include "panel/AccountCard.h"
#include "panel/DashboardCards.h"
#include "panel/SettingsContent.h"

#include <QCoreApplication>
#include <QEvent>
#include <QKeySequence>
#include <QPainter>
#include <QScrollBar>
#include <QShowEvent>

#include <algorithm>
#include <cmath>

namespace tallio {
namespace {

// The footer's Quit: a plain text button without chrome.
class TextButton final : public QAbstractButton {
public:
    TextButton(const QString& text, const QFont& font, PanelColor color) : color_(color) {
        setText(text);
        setFont(font);
        setFocusPolicy(Qt::NoFocus);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return QFontMetrics(font()).size(Qt::TextSingleLine, text()); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(resolvedColor(color_, appearanceOf(this)));
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
    }

private:
    PanelColor color_;
};

PanelButton* headerButton(const QString& glyph, const QString& tooltip, const QString& accessibleName,
                          const char* objectName) {
    auto* button = new PanelButton({glyph, 14, QSizeF(30, 30), {}, {}}, PanelColor::panelCard, PanelColor::panelInk, 3);
    button->setToolTip(tooltip);
    button->setAccessibleName(accessibleName);
    button->setObjectName(QString::fromLatin1(objectName));
    return button;
}

}  // namespace

DashboardContent::DashboardContent(CompanionStateSource& state, PanelEnvironment environment, QWidget* parent)
    : QWidget(parent), state_(state), environment_(std::move(environment)) {
    setObjectName(QStringLiteral("dashboardContent"));
    auto* stack = verticalStack(this, 16);
    shareCard_ = new ShareCard(state_);
    stack->addWidget(shareCard_);
    stack->addWidget(new HeroCard(state_, environment_));
    stack->addWidget(new SummaryTiles(state_, environment_));
    stack->addWidget(new WeekCard(state_, environment_));
    accounts_ = new QWidget;
    accounts_->setObjectName(QStringLiteral("accountCards"));
    verticalStack(accounts_, 16);
    stack->addWidget(accounts_);
    connect(&state_, &CompanionStateSource::claudeSignInChanged, this, &DashboardContent::reloadCards);
    connect(&state_, &CompanionStateSource::isSyncEnabledChanged, this, &DashboardContent::reloadCards);
    for (const auto signal : {&CompanionStateSource::localAccountsChanged, &CompanionStateSource::phoneAccountsChanged,
                              &CompanionStateSource::providerIssuesChanged}) {
        connect(&state_, signal, this, &DashboardContent::reloadAccounts);
    }
    reloadCards();
    reloadAccounts();
}

void DashboardContent::reloadCards() {
    const ClaudeSignIn signIn = state_.claudeSignIn();
    const bool asks = signIn == ClaudeSignIn::needsApproval || signIn == ClaudeSignIn::denied;
    if (asks && !accessCard_) {
        accessCard_ = new ClaudeAccessCard(state_, signIn == ClaudeSignIn::denied);
        static_cast<QVBoxLayout*>(layout())->insertWidget(0, accessCard_);
    } else if (!asks && accessCard_) {
        delete accessCard_;
        accessCard_ = nullptr;
    } else if (accessCard_) {
        static_cast<ClaudeAccessCard*>(accessCard_)->setDenied(signIn == ClaudeSignIn::denied);
    }
    shareCard_->setVisible(!state_.isSyncEnabled());
}

void DashboardContent::reloadAccounts() {
    QLayout* stack = accounts_->layout();
    while (QLayoutItem* item = stack->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto entries = CompanionAccountEntry::entries(state_.localAccounts(), state_.phoneAccounts());
    const CompanionProviderIssues issues = state_.providerIssues();
    for (const CompanionAccountEntry& entry : entries) {
        const auto issue = issues.find(entry.account.provider);
        stack->addWidget(new AccountCard(
            entry, issue == issues.end() ? std::nullopt : std::optional<std::string>(issue->second), environment_));
    }
    // A sign-in whose fetch has never succeeded leaves its provider without an account; its
    // issue text is what tells the user what to do, so it gets a card of its own.
    for (const UsageProviderKind provider : CompanionAccountEntry::providerOrder) {
        const auto issue = issues.find(provider);
        if (issue == issues.end()) continue;
        const bool hasCard =
            std::any_of(entries.begin(), entries.end(),
                        [provider](const CompanionAccountEntry& entry) { return entry.account.provider == provider; });
        if (!hasCard) stack->addWidget(new ProviderIssueCard(provider, issue->second));
    }
    if (stack->count() == 0) stack->addWidget(new EmptyAccountsCard);
}

PanelHeader::PanelHeader(CompanionStateSource& state, PanelEnvironment environment, QWidget* parent)
    : QWidget(parent), state_(state), environment_(std::move(environment)) {
    setObjectName(QStringLiteral("panelHeader"));
    auto* row = horizontalStack(this, 10, QMargins(16, 16, 16, 14));
    auto* titles = new QWidget;
    auto* titleStack = verticalStack(titles, 4);
    title_ = panelText(QStringLiteral("Tallio"), groteskFont(24, QFont::Bold), PanelColor::panelInk, "header.title");
    auto* status = new QWidget;
    auto* statusRow = horizontalStack(status, 6);
    marker_ = new MarkerSquare(PanelColor::panelGreen, 7);
    marker_->setObjectName(QStringLiteral("header.marker"));
    subtitle_ = new Eyebrow({}, PanelColor::panelInkSecondary);
    subtitle_->setObjectName(QStringLiteral("header.subtitle"));
    statusRow->addWidget(marker_, 0, Qt::AlignVCenter);
    statusRow->addWidget(subtitle_, 1, Qt::AlignVCenter);
    titleStack->addWidget(title_);
    titleStack->addWidget(status);
    row->addWidget(titles, 1, Qt::AlignVCenter);
    refresh_ =
        headerButton(QStringLiteral("refresh"), QStringLiteral("Refresh"), QStringLiteral("Refresh"), "header.refresh");
    page_ = headerButton(QStringLiteral("gear"), QStringLiteral("Settings"), QStringLiteral("Settings"), "header.page");
    row->addWidget(refresh_, 0, Qt::AlignVCenter);
    row->addWidget(page_, 0, Qt::AlignVCenter);

    connect(refresh_, &QAbstractButton::clicked, &state_,
            [this] { state_.refresh({.force = true, .scanLogs = true, .publish = true}); });
    connect(page_, &QAbstractButton::clicked, this, &PanelHeader::pageButtonPressed);
    for (const auto signal :
         {&CompanionStateSource::isRefreshingChanged, &CompanionStateSource::isScanningChanged,
          &CompanionStateSource::providerIssuesChanged, &CompanionStateSource::lastAccountsRefreshChanged}) {
        connect(&state_, signal, this, &PanelHeader::reloadStatus);
    }
    // Only the subtitle follows the clock, once a second.
    new PanelTimeline(subtitle_, 1'000, environment_.now,
                      [this](Date now) { subtitle_->setText(qText(subtitle(now)).toUpper()); });
    reloadStatus();
}

void PanelHeader::setSettingsPage(bool settings) {
    title_->setText(settings ? QStringLiteral("Settings") : QStringLiteral("Tallio"));
    refresh_->setVisible(!settings);
    page_->setGlyph(settings ? QStringLiteral("xmark") : QStringLiteral("gear"));
    page_->setToolTip(settings ? QStringLiteral("Back") : QStringLiteral("Settings"));
    page_->setAccessibleName(settings ? QStringLiteral("Back to the dashboard") : QStringLiteral("Settings"));
}

PanelColor PanelHeader::statusColor() const {
    if (state_.isRefreshing() || state_.isScanning()) return PanelColor::panelAccent;
    if (!state_.providerIssues().empty()) return PanelColor::panelAmber;
    return PanelColor::panelGreen;
}

std::string PanelHeader::subtitle(Date now) const {
    if (state_.isScanning()) return "Reading local logs…";
    if (state_.isRefreshing()) return "Refreshing…";
    const auto last = state_.lastAccountsRefresh();
    if (!last) return "Your AI runway";
    return updatedAgoText(*last, now);
}

void PanelHeader::reloadStatus() {
    const bool refreshing = state_.isRefreshing();
    marker_->setColor(statusColor());
    subtitle_->setText(qText(subtitle(environment_.now())).toUpper());
    refresh_->setGlyph(refreshing ? QStringLiteral("hourglass") : QStringLiteral("refresh"));
    refresh_->setEnabled(!refreshing);
}

PanelFooter::PanelFooter(CompanionStateSource& state, PanelEnvironment environment, QWidget* parent)
    : QWidget(parent), state_(state), environment_(std::move(environment)) {
    setObjectName(QStringLiteral("panelFooter"));
    auto* box = new FilledBox(std::nullopt, FilledBox::Rule::top);
    verticalStack(this, 0)->addWidget(box);
    auto* row = horizontalStack(box, 8, QMargins(16, 11, 16, 11));
    cloud_ = new PixelGlyph(QStringLiteral("cloud"), 14, PanelColor::panelInk);
    cloud_->setObjectName(QStringLiteral("footer.cloud"));
    status_ = panelText({}, panelFont("SpaceMono-Regular", 10.5), PanelColor::panelInkSecondary, "footer.status");
    auto* quit = new TextButton(QStringLiteral("Quit"), groteskFont(12, QFont::Bold), PanelColor::panelInkSecondary);
    quit->setObjectName(QStringLiteral("footer.quit"));
    quit->setAccessibleName(QStringLiteral("Quit"));
    quit->setShortcut(QKeySequence::Quit);
    row->addWidget(cloud_, 0, Qt::AlignVCenter);
    row->addWidget(status_, 1, Qt::AlignVCenter);
    row->addWidget(quit, 0, Qt::AlignVCenter);
    connect(quit, &QAbstractButton::clicked, this, &PanelFooter::quitRequested);
    connect(&state_, &CompanionStateSource::isSyncEnabledChanged, this, &PanelFooter::reload);
    connect(&state_, &CompanionStateSource::cloudStatusChanged, this, &PanelFooter::reload);
    new PanelTimeline(status_, 30'000, environment_.now,
                      [this](Date now) { status_->setText(qText(statusText(now))); });
    reload();
}

std::string PanelFooter::statusText(Date now) const {
    if (!state_.isSyncEnabled()) return "iPhone sharing is off";
    const CloudSyncStatus status = state_.cloudStatus();
    switch (status.kind()) {
        case CloudSyncStatus::Kind::synced: {
            const double seconds = now.timeIntervalSince(status.syncedDate().value_or(now));
            // Whole minutes, cut toward zero; a date ahead of now reads "just now".
            const double minutes = std::isfinite(seconds) ? std::trunc(std::min(seconds, 9.0e18) / 60) : 0;
            if (minutes <= 0) return "Synced with iPhone just now";
            return "Synced with iPhone " + std::to_string(static_cast<int64_t>(minutes)) + "m ago";
        }
        case CloudSyncStatus::Kind::failed:
            return "iCloud sync is retrying";
        case CloudSyncStatus::Kind::disabled:
            return "Starting iCloud sync…";
        case CloudSyncStatus::Kind::checkingAccount:
        case CloudSyncStatus::Kind::syncing:
            return "Syncing with iPhone…";
        case CloudSyncStatus::Kind::unavailable:
            return "Sign in to iCloud to sync";
    }
    return "";
}

void PanelFooter::reload() {
    cloud_->setColor(state_.isSyncEnabled() ? PanelColor::panelInk : PanelColor::panelInkTertiary);
    status_->setText(qText(statusText(environment_.now())));
    // "Sign in to iCloud to sync" says what, the tip says how.
    const bool asksToSignIn =
        state_.isSyncEnabled() && state_.cloudStatus().kind() == CloudSyncStatus::Kind::unavailable;
    const QString how = asksToSignIn ? QString::fromUtf8(SettingsContent::cloudSignInHow) : QString();
    status_->setToolTip(how);
    status_->setAccessibleDescription(how);
}

CompanionPanel::CompanionPanel(CompanionStateSource& state, std::optional<double> scrollLimit, Page page,
                               PanelEnvironment environment, QWidget* parent)
    : QWidget(parent), state_(state), environment_(std::move(environment)), scrollLimit_(scrollLimit), page_(page) {
    setObjectName(QStringLiteral("companionPanel"));
    loadPanelFonts();
    setFixedWidth(width);
    auto* column = verticalStack(this, 0);
    header_ = new PanelHeader(state_, environment_);
    footer_ = new PanelFooter(state_, environment_);
    scroll_ = new QScrollArea;
    scroll_->setObjectName(QStringLiteral("panelScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(true);
    scroll_->viewport()->setAutoFillBackground(false);
    content_ = new QWidget;
    content_->setObjectName(QStringLiteral("panelContent"));
    verticalStack(content_, 0, QMargins(16, 2, 16, 20));
    scroll_->setWidget(content_);
    // The scroll area makes its page fill itself with the palette's window colour, which is
    // the desktop's grey rather than the panel's background: the page stays clear instead, so
    // the panel's own background shows around and between the cards.
    content_->setAutoFillBackground(false);
    column->addWidget(header_);
    column->addWidget(scroll_);
    column->addWidget(footer_);
    content_->installEventFilter(this);
    connect(header_, &PanelHeader::pageButtonPressed, this,
            [this] { setPage(page_ == Page::dashboard ? Page::settings : Page::dashboard); });
    connect(footer_, &PanelFooter::quitRequested, this, [this] {
        emit quitRequested();
        QCoreApplication::quit();
    });
    const Page first = page_;
    page_ = first == Page::dashboard ? Page::settings : Page::dashboard;
    setPage(first);
}

void CompanionPanel::setPage(Page page) {
    if (page == page_ && (dashboard_ || settings_)) return;
    page_ = page;
    QLayout* holder = content_->layout();
    if (page == Page::dashboard && !dashboard_) {
        dashboard_ = new DashboardContent(state_, environment_);
        holder->addWidget(dashboard_);
    }
    if (page == Page::settings && !settings_) {
        settings_ = new SettingsContent(state_);
        holder->addWidget(settings_);
    }
    if (dashboard_) dashboard_->setVisible(page == Page::dashboard);
    if (settings_) settings_->setVisible(page == Page::settings);
    header_->setSettingsPage(page == Page::settings);
    scroll_->verticalScrollBar()->setValue(0);
    measure();
}

double CompanionPanel::scrollLimit() const {
    if (scrollLimit_) return *scrollLimit_;
    const auto screen = environment_.visibleScreenHeight();
    if (!screen) return 640;
    const double available = *screen - 140;
    return available > 640 ? 640 : available;
}

int CompanionPanel::scrollHeight() const {
    const double limit = scrollLimit();
    const double height = limit < contentHeight_ ? limit : contentHeight_;
    return std::max(0, static_cast<int>(std::lround(height)));
}

int CompanionPanel::preferredHeight() const {
    return header_->sizeHint().height() + scrollHeight() + footer_->sizeHint().height();
}

QSize CompanionPanel::sizeHint() const { return QSize(width, preferredHeight()); }

void CompanionPanel::measure() {
    QLayout* layout = content_->layout();
    const double measured =
        layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
    contentHeight_ = measured;
    const int height = scrollHeight();
    scroll_->setFixedHeight(height);
    if (height == appliedHeight_) return;
    appliedHeight_ = height;
    if (isWindow()) resize(width, preferredHeight());
    emit preferredHeightChanged(preferredHeight());
}

bool CompanionPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == content_ && event->type() == QEvent::LayoutRequest) measure();
    return false;
}

void CompanionPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) return;
    // Each opening starts at the top of the page, wherever the last one left it.
    scroll_->verticalScrollBar()->setValue(0);
    measure();  // changes while hidden were not measured
    state_.refreshIfStale();
}

void CompanionPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), resolvedColor(PanelColor::panelBackground, appearanceOf(this)));
}

}  // namespace tallio
