#pragma once

#include "panel/CompanionStateSource.h"
#include "panel/PanelStyle.h"

#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QScreen;
class QWidget;

namespace tallio {

// What the status item asks of the desktop's tray. It looks for a tray that was not there at
// start (a desktop's panel may start after the applications of the login) every `interval`,
// at most `attempts` times; the popup is placed by the icon's `iconGeometry`.
struct TrayProbe final {
    std::function<bool()> isAvailable = &QSystemTrayIcon::isSystemTrayAvailable;
    std::chrono::milliseconds interval{1000};
    int attempts = 120;
    std::function<QRect(const QSystemTrayIcon&)> iconGeometry = &QSystemTrayIcon::geometry;
};

// The application's presence on the desktop: a tray icon showing the menu-bar picture of the
// state's accounts, whose click toggles a frameless popup holding the panel under the icon.
// Without a system tray the panel opens as an ordinary window instead, so that the
// application stays usable; closing that window ends the application.
class CompanionStatusItem final : public QObject {
    Q_OBJECT

public:
    // `panel` becomes the only content of the popup (or of the window).
    CompanionStatusItem(CompanionStateSource& state, std::unique_ptr<QWidget> panel, TrayProbe probe = {},
                        QObject* parent = nullptr);
    ~CompanionStatusItem() override;

    // Shows the tray icon when `trayAvailable`, else the panel's window, and then moves into
    // the tray once one appears within the probe's looks.
    void show(bool trayAvailable);
    void show() { show(probe_.isAvailable()); }

    bool usesTray() const { return usesTray_; }
    // Whether the window still looks for a tray to move into; false once one was found or
    // the probe's looks are used up.
    bool looksForTray() const { return trayWatch_.isActive(); }
    QSystemTrayIcon& trayIcon() { return tray_; }
    // The popup (or the window) that holds the panel.
    QWidget& panelWindow() { return *window_; }
    // How often the tray picture was drawn; it is drawn only when the accounts or the
    // desktop's theme change.
    int imageUpdates() const { return imageUpdates_; }

    // Opens the popup under the icon, or closes it when it is open.
    void togglePanel();

    // The usable height of the screen the panel opens on, which sets how tall its scrolling
    // middle may grow: the room beside the tray icon (so that a tray reserving no band of the
    // screen is not covered), or the screen's available height without a tray; none without
    // a screen.
    std::optional<double> visibleScreenHeight() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateImage();
    void makeWindow(bool popup);
    void lookForTray();
    // Moves the popup to its place by the icon for its current size.
    void placePopup();
    // The icon's geometry (empty when the tray does not tell it, or without a tray) and the
    // screen it lies on.
    QRect iconGeometry() const;
    static QScreen* screenOf(const QRect& icon);

    CompanionStateSource& state_;
    TrayProbe probe_;
    QSystemTrayIcon tray_;
    std::unique_ptr<QWidget> panel_;  // handed to the window once it exists
    QWidget* panelContent_;
    std::unique_ptr<QWidget> window_;
    QTimer trayWatch_;
    int trayLooks_ = 0;
    bool usesTray_ = false;
    int imageUpdates_ = 0;
    PanelAppearance inkedFor_ = PanelAppearance::light;  // the theme the picture is inked for
};

}  // namespace tallio
