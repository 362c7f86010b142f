// The tray icon and the panel's popup or window, offscreen against a fake state.

#include "app/CompanionStatusItem.h"
#include "app/PopupPlacement.h"
#include "history/ProcessMemory.h"
#include "panel/FakeCompanionState.h"

#include <QApplication>
#include <QLabel>
#include <QScreen>

#include "support/TestSupport.h"
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>

namespace tallio {
namespace {

using test::FakeCompanionState;

UsageAccount accountWithWindow(UsageProviderKind provider, double usedFraction, double updatedAt) {
    UsageLimit limit;
    limit.id = "window";
    limit.title = "Window";
    limit.usedFraction = usedFraction;
    limit.kind = UsageLimit::Kind::window;
    UsageAccount account;
    account.provider = provider;
    account.updatedAt = Date{updatedAt};
    account.limits = {limit};
    return account;
}

// The tray picture and its text follow the accounts on either side, and nothing else.
TEST(StatusItemTest, TrayPictureFollowsOnlyTheAccounts) {
    FakeCompanionState state;
    CompanionStatusItem item(state, std::make_unique<QLabel>("panel"));
    EXPECT_EQ(item.imageUpdates(), 1);
    EXPECT_EQ(item.trayIcon().toolTip(), "Tallio");
    EXPECT_FALSE(item.trayIcon().icon().isNull());

    struct Step {
        const char* name;
        void (*change)(FakeCompanionState::Values&);
        int updates;
        const char* toolTip;
    };
    const Step steps[] = {
        {"refreshing", [](auto& v) { v.isRefreshing = true; }, 1, "Tallio"},
        {"an issue and a banner",
         [](auto& v) {
             v.providerIssues[UsageProviderKind::openAI] = "Sign-in expired.";
             v.errorMessage = "Local logs could not be read: x";
         },
         1, "Tallio"},
        {"an account of this machine",
         [](auto& v) {
             v.localAccounts[UsageProviderKind::openAI] = accountWithWindow(UsageProviderKind::openAI, 0.6, 10);
         },
         2, "Tallio: 40% left"},
        {"a newer account from the phone",
         [](auto& v) {
             v.phoneAccounts[UsageProviderKind::openAI] = accountWithWindow(UsageProviderKind::openAI, 0.9, 20);
         },
         3, "Tallio: 10% left"},
        {"the daily history", [](auto& v) { v.dailyUsage.resize(3); }, 3, "Tallio: 10% left"},
    };
    FakeCompanionState::Values values;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(values);
        state.setValues(values);
        EXPECT_EQ(item.imageUpdates(), step.updates);
        EXPECT_EQ(item.trayIcon().toolTip(), step.toolTip);
    }
}

// Trays do not tint their icons: when the desktop turns dark (or light again) the picture is
// drawn anew in the ink that shows on it, or it would vanish into the tray.
TEST(StatusItemTest, TrayPictureFollowsTheDesktopsTheme) {
    FakeCompanionState state;
    CompanionStatusItem item(state, std::make_unique<QLabel>("panel"));
    item.show(/*trayAvailable=*/true);
    const QPalette light = QApplication::palette();
    // The empty picture's glyph, centred in a 22-pixel slot, has its base line lit at x 5 to 16, y 16.
    const auto ink = [&item] { return item.trayIcon().icon().pixmap(QSize(22, 22)).toImage().pixelColor(10, 16); };
    ASSERT_EQ(ink().alpha(), 255);
    ASSERT_LT(ink().lightness(), 60) << "dark ink on a light tray";

    QPalette dark = light;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    QApplication::setPalette(dark);
    QCoreApplication::processEvents();
    EXPECT_GT(ink().lightness(), 200) << "light ink on a dark tray";
    const int updates = item.imageUpdates();

    QApplication::setPalette(dark);  // the same theme again draws nothing
    QCoreApplication::processEvents();
    EXPECT_EQ(item.imageUpdates(), updates);

    QApplication::setPalette(light);
    QCoreApplication::processEvents();
    EXPECT_LT(ink().lightness(), 60);
}

TEST(StatusItemTest, WithoutATrayThePanelIsAWindow) {
    FakeCompanionState state;
    auto panel = std::make_unique<QLabel>("panel");
    QLabel* content = panel.get();
    CompanionStatusItem item(state, std::move(panel));
    item.show(/*trayAvailable=*/false);
    EXPECT_FALSE(item.usesTray());
    EXPECT_FALSE(item.trayIcon().isVisible());
    EXPECT_TRUE(item.panelWindow().isVisible());
    EXPECT_FALSE(item.panelWindow().windowFlags().testFlag(Qt::Popup));
    EXPECT_EQ(content->window(), &item.panelWindow());
}

// Started at login, the application may come up before the desktop's tray does: it shows the
// panel as a window meanwhile and moves into the tray as soon as one appears, but looks for
// one only for a while.
TEST(StatusItemTest, MovesIntoATrayThatAppearsLater) {
    struct Case {
        const char* name;
        int trayAfterProbes;  // the probe that first finds a tray; 0: none ever does
        bool endsInTray;
    } cases[] = {{"a tray on the third look", 3, true}, {"no tray within the looks", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCompanionState state;
        auto panel = std::make_unique<QLabel>("panel");
        QLabel* content = panel.get();
        int probes = 0;
        TrayProbe probe{[&] { return ++probes == c.trayAfterProbes; }, std::chrono::milliseconds(5), 4};
        CompanionStatusItem item(state, std::move(panel), probe);
        item.show(/*trayAvailable=*/false);
        ASSERT_TRUE(item.panelWindow().isVisible());
        EXPECT_TRUE(QApplication::quitOnLastWindowClosed()) << "closing the window ends the application";

        ASSERT_TRUE(test::waitUntil([&] { return !item.looksForTray(); }));
        EXPECT_EQ(probes, c.endsInTray ? c.trayAfterProbes : 4) << "it stops looking";
        EXPECT_EQ(item.usesTray(), c.endsInTray);
        EXPECT_EQ(item.trayIcon().isVisible(), c.endsInTray);
        EXPECT_EQ(item.panelWindow().windowFlags().testFlag(Qt::Popup), c.endsInTray);
        EXPECT_EQ(item.panelWindow().isVisible(), !c.endsInTray) << "the popup waits for a click";
        EXPECT_EQ(content->window(), &item.panelWindow());
        EXPECT_EQ(QApplication::quitOnLastWindowClosed(), !c.endsInTray);
        if (c.endsInTray) {
            emit item.trayIcon().activated(QSystemTrayIcon::Trigger);
            EXPECT_TRUE(item.panelWindow().isVisible());
        }
    }
}

// The popup stays against its icon when the panel's height changes while it is open (a page
// measured anew, the other page shown): under a tray at the top its top edge stays, over a
// tray at the bottom its bottom edge does.
TEST(StatusItemTest, PopupKeepsItsPlaceByTheIconWhenItsHeightChanges) {
    const QRect screen = QApplication::primaryScreen()->availableGeometry();
    struct Case {
        const char* name;
        QRect icon;
    } cases[] = {{"tray at the top", QRect(screen.right() - 30, screen.top(), 22, 22)},
                 {"tray at the bottom", QRect(screen.left() + 10, screen.bottom() - 21, 22, 22)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCompanionState state;
        auto panel = std::make_unique<QLabel>("panel");
        QLabel* content = panel.get();
        content->setFixedSize(364, 300);
        TrayProbe probe;
        probe.iconGeometry = [&c](const QSystemTrayIcon&) { return c.icon; };
        CompanionStatusItem item(state, std::move(panel), probe);
        EXPECT_EQ(item.visibleScreenHeight(), screen.height()) << "before the icon is placed";
        item.show(/*trayAvailable=*/true);
        // The offscreen tray reserves no band of the screen: the panel may grow only as far as
        // the room beside the icon.
        EXPECT_EQ(item.visibleScreenHeight(), popupRoom(c.icon, screen));
        EXPECT_LT(item.visibleScreenHeight(), screen.height() - 22);
        emit item.trayIcon().activated(QSystemTrayIcon::Trigger);
        const QRect opened = item.panelWindow().geometry();
        for (const int height : {200, 420}) {
            content->setFixedSize(364, height);
            QCoreApplication::processEvents();
            const QRect now = item.panelWindow().geometry();
            ASSERT_EQ(now.height(), height);
            if (c.icon.top() == screen.top()) {
                EXPECT_EQ(now.top(), opened.top());
            } else {
                EXPECT_EQ(now.bottom(), opened.bottom());
            }
        }
    }
}

TEST(StatusItemTest, TrayClickTogglesThePopup) {
    FakeCompanionState state;
    auto panel = std::make_unique<QLabel>("panel");
    panel->setFixedSize(364, 300);
    CompanionStatusItem item(state, std::move(panel));
    item.show(/*trayAvailable=*/true);
    EXPECT_TRUE(item.usesTray());
    EXPECT_FALSE(item.panelWindow().isVisible()) << "the popup waits for a click";
    EXPECT_TRUE(item.panelWindow().windowFlags().testFlag(Qt::Popup));

    emit item.trayIcon().activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(item.panelWindow().isVisible());
    // The offscreen tray tells no icon geometry: the popup opens at the top right.
    const QRect screen = QApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(item.panelWindow().geometry().right(), screen.right() - 4);
    EXPECT_EQ(item.panelWindow().geometry().top(), screen.top() + 4);
    EXPECT_EQ(item.panelWindow().size(), QSize(364, 300));

    emit item.trayIcon().activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(item.panelWindow().isVisible()) << "the second half of a double click changes nothing";
    emit item.trayIcon().activated(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(item.panelWindow().isVisible());
}

}  // namespace
}  // namespace tallio

int main(int argc, char** argv) {
    tallio::configureProcessMemory();  // as the application's main sets it
    ::testing::InitGoogleTest(&argc, argv);
    // Offscreen also where ctest lists the cases, outside the tests' own environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
