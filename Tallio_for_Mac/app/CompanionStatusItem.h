#pragma once

#include "panel/CompanionStateSource.h"

#include <QObject>
#include <QSystemTrayIcon>

#include <memory>

class QWidget;

namespace tallio {

// The application's presence on the desktop: a tray icon showing the menu-bar picture of the
// state's accounts, whose click toggles a frameless popup holding the panel under the icon.
// Without a system tray the panel opens as an ordinary window instead, so that the
// application stays usable.
class CompanionStatusItem final : public QObject {
    Q_OBJECT

public:
    // `panel` becomes the only content of the popup (or of the window).
    CompanionStatusItem(CompanionStateSource& state, std::unique_ptr<QWidget> panel, QObject* parent = nullptr);
    ~CompanionStatusItem() override;

    // Shows the tray icon when `trayAvailable`, else the panel's window.
    void show(bool trayAvailable = QSystemTrayIcon::isSystemTrayAvailable());

    bool usesTray() const { return usesTray_; }
    QSystemTrayIcon& trayIcon() { return tray_; }
    // The popup (or the window) that holds the panel.
    QWidget& panelWindow() { return *window_; }
    // How often the tray picture was drawn; it is drawn only when the accounts change.
    int imageUpdates() const { return imageUpdates_; }

    // Opens the popup under the icon, or closes it when it is open.
    void togglePanel();

private:
    void updateImage();
    void makeWindow(bool popup);

    CompanionStateSource& state_;
    QSystemTrayIcon tray_;
    std::unique_ptr<QWidget> panel_;  // handed to the window once it exists
    std::unique_ptr<QWidget> window_;
    bool usesTray_ = false;
    int imageUpdates_ = 0;
};

}  // namespace tallio
