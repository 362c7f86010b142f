#include "app/CompanionStatusItem.h"

#include "app/PopupPlacement.h"
#include "panel/CompanionDashboard.h"
#include "panel/MenuBarImage.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

namespace tallio {

namespace {

// Trays are drawn in the desktop's colours; the picture's ink follows them.
PanelAppearance trayAppearance() {
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128 ? PanelAppearance::dark
                                                                                : PanelAppearance::light;
}

}  // namespace

CompanionStatusItem::CompanionStatusItem(CompanionStateSource& state, std::unique_ptr<QWidget> panel, TrayProbe probe,
                                         QObject* parent)
    : QObject(parent), state_(state), probe_(std::move(probe)), panel_(std::move(panel)), panelContent_(panel_.get()) {
    // The picture reads only the accounts, so only their changes redraw it.
    connect(&state_, &CompanionStateSource::localAccountsChanged, this, &CompanionStatusItem::updateImage);
    connect(&state_, &CompanionStateSource::phoneAccountsChanged, this, &CompanionStatusItem::updateImage);
    connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // No context menu exists: a click of either button opens the panel.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) togglePanel();
    });
    // Trays do not tint their icons: a change of the desktop's theme re-inks the picture. The
    // panel's palette follows every change of the application's.
    panelContent_->installEventFilter(this);
    trayWatch_.setInterval(probe_.interval);
    connect(&trayWatch_, &QTimer::timeout, this, &CompanionStatusItem::lookForTray);
    updateImage();
}

CompanionStatusItem::~CompanionStatusItem() = default;

void CompanionStatusItem::updateImage() {
    const auto entries = CompanionAccountEntry::entries(state_.localAccounts(), state_.phoneAccounts());
    const auto remaining = CompanionDashboard::menuBarRemaining(entries);
    inkedFor_ = trayAppearance();
    tray_.setIcon(menuBarImage(remaining, inkedFor_));
    tray_.setToolTip(QString::fromStdString(menuBarAccessibilityText(remaining)));
    ++imageUpdates_;
}

void CompanionStatusItem::makeWindow(bool popup) {
    // The panel moves from the window it may have been in; that window goes after it.
    std::unique_ptr<QWidget> previous = std::move(window_);
    window_ = std::make_unique<QWidget>(nullptr, popup ? Qt::Popup | Qt::FramelessWindowHint : Qt::Window);
    window_->setWindowTitle(QStringLiteral("Tallio Companion"));
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);  // the window follows the panel's size
    window_->installEventFilter(this);
    panel_.release();
    layout->addWidget(panelContent_);
}

void CompanionStatusItem::show(bool trayAvailable) {
    usesTray_ = trayAvailable;
    makeWindow(trayAvailable);
    // With a tray the popup closing is no reason to end; without one, closing the window is,
    // as closing any program would.
    QGuiApplication::setQuitOnLastWindowClosed(!usesTray_);
    if (usesTray_) {
        tray_.show();
        return;
    }
    window_->show();
    trayLooks_ = 0;
    trayWatch_.start();
}

void CompanionStatusItem::lookForTray() {
    if (probe_.isAvailable()) {
        trayWatch_.stop();
        window_->hide();
        show(true);
        return;
    }
    if (++trayLooks_ >= probe_.attempts) trayWatch_.stop();
}

void CompanionStatusItem::togglePanel() {
    if (!window_) return;
    if (window_->isVisible()) {
        window_->hide();
        return;
    }
    window_->adjustSize();
    placePopup();
    window_->show();
    window_->raise();
    window_->activateWindow();
}

QRect CompanionStatusItem::iconGeometry() const { return usesTray_ ? probe_.iconGeometry(tray_) : QRect(); }

QScreen* CompanionStatusItem::screenOf(const QRect& icon) {
    QScreen* screen = icon.isEmpty() ? nullptr : QGuiApplication::screenAt(icon.center());
    return screen != nullptr ? screen : QGuiApplication::primaryScreen();
}

void CompanionStatusItem::placePopup() {
    const QRect icon = iconGeometry();
    const QScreen* screen = screenOf(icon);
    if (screen == nullptr) return;
    window_->move(popupGeometry(icon, screen->availableGeometry(), window_->size()).topLeft());
}

std::optional<double> CompanionStatusItem::visibleScreenHeight() const {
    const QRect icon = iconGeometry();
    const QScreen* screen = screenOf(icon);
    if (screen == nullptr) return std::nullopt;
    return popupRoom(icon, screen->availableGeometry());
}

// The panel may change its height while the popup is open (it measures its page once shown,
// and pages differ): the popup then moves so that the edge by the icon stays where it was.
bool CompanionStatusItem::eventFilter(QObject* watched, QEvent* event) {
    const bool paletteChanged =
        event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange;
    if (watched == panelContent_ && paletteChanged && trayAppearance() != inkedFor_) {
        updateImage();
    }
    if (watched == window_.get() && event->type() == QEvent::Resize && usesTray_ && window_->isVisible()) {
        placePopup();
    }
    return false;
}

}  // namespace tallio
