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

}  // namespace
}  // namespace tallio
