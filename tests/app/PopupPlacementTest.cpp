// Where the panel's popup opens for trays at each edge of the screen.

#include "app/PopupPlacement.h"

#include <QDebug>

#include <gtest/gtest.h>

namespace tallio {
namespace {

struct Case {
    const char* name;
    QRect icon;
    QRect screen;
    QSize popup;
    QRect expected;
};

TEST(PopupPlacementTest, PopupStaysOnScreenBesideTheIcon) {
    const QRect screen(0, 0, 1024, 768);
    const QSize panel(364, 500);
    const Case cases[] = {
        {"icon at the top right: under it, pushed left inside the screen", QRect(1001, 1, 22, 22), screen, panel,
         QRect(1024 - 364, 27, 364, 500)},
        {"icon in the middle of a top bar: centred under it", QRect(500, 0, 24, 24), screen, panel,
         QRect(511 - 182, 28, 364, 500)},
        {"icon at the top left", QRect(2, 2, 20, 20), screen, panel, QRect(0, 26, 364, 500)},
        {"icon at the bottom right: above it", QRect(1000, 744, 24, 24), screen, panel,
         QRect(1024 - 364, 744 - 4 - 500, 364, 500)},
        {"no icon geometry: top right of the screen", QRect(), screen, panel, QRect(1024 - 4 - 364, 4, 364, 500)},
        {"second screen to the right", QRect(), QRect(1024, 0, 800, 600), panel, QRect(1824 - 4 - 364, 4, 364, 500)},
        {"panel taller than the screen starts at its top", QRect(1001, 1, 22, 22), QRect(0, 0, 640, 480), panel,
         QRect(640 - 364, 0, 364, 500)},
        {"panel wider than the screen starts at its left", QRect(100, 1, 22, 22), QRect(0, 0, 300, 480),
         QSize(364, 200), QRect(0, 27, 364, 200)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QRect actual = popupGeometry(c.icon, c.screen, c.popup);
        EXPECT_EQ(actual, c.expected) << qPrintable(QDebug::toString(actual));
    }
}

// A tray that reserves no band of the screen (its icon inside the available area) leaves the
// popup only the part beyond the icon; otherwise the whole available height is the popup's.
TEST(PopupPlacementTest, RoomBesideTheIcon) {
    const QRect screen(0, 0, 1024, 768);
    const struct {
        const char* name;
        QRect icon;
        QRect screen;
        int room;
    } cases[] = {
        {"tray at the top reserving nothing", QRect(1001, 1, 22, 22), screen, 768 - 23 - 4},
        {"tray at the bottom reserving nothing", QRect(1000, 744, 24, 24), screen, 744 - 4},
        {"tray at the top reserving its band", QRect(1001, 1, 22, 22), QRect(0, 24, 1024, 744), 744},
        {"tray at the bottom reserving its band", QRect(1000, 744, 24, 24), QRect(0, 0, 1024, 744), 744},
        {"no icon geometry", QRect(), screen, 768},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(popupRoom(c.icon, c.screen), c.room);
        // A popup of that height placed by the icon stays clear of it.
        if (c.icon.isEmpty()) continue;
        const QRect popup = popupGeometry(c.icon, c.screen, QSize(364, c.room));
        EXPECT_FALSE(popup.intersects(c.icon)) << qPrintable(QDebug::toString(popup));
        EXPECT_TRUE(c.screen.contains(popup)) << qPrintable(QDebug::toString(popup));
    }
}

}  // namespace
}  // namespace tallio
