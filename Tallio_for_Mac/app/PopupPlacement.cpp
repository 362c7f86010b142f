#include "app/PopupPlacement.h"

#include <algorithm>

namespace tallio {

namespace {

// Gap between the tray icon (or the screen's edge) and the popup.
constexpr int kGap = 4;

int clampInto(int position, int length, int first, int last) {
    // A popup larger than the screen starts at the screen's start.
    return std::max(first, std::min(position, last - length + 1));
}

bool trayAtBottom(const QRect& iconGeometry, const QRect& availableScreen) {
    return iconGeometry.center().y() > availableScreen.center().y();
}

}  // namespace

QRect popupGeometry(const QRect& iconGeometry, const QRect& availableScreen, const QSize& popupSize) {
    const int width = popupSize.width();
    const int height = popupSize.height();
    int x;
    int y;
    if (iconGeometry.isEmpty()) {
        x = availableScreen.right() - kGap - width + 1;
        y = availableScreen.top() + kGap;
    } else {
        x = iconGeometry.center().x() - width / 2;
        y = trayAtBottom(iconGeometry, availableScreen) ? iconGeometry.top() - kGap - height
                                                        : iconGeometry.bottom() + 1 + kGap;
    }
    x = clampInto(x, width, availableScreen.left(), availableScreen.right());
    y = clampInto(y, height, availableScreen.top(), availableScreen.bottom());
    return QRect(x, y, width, height);
}

int popupRoom(const QRect& iconGeometry, const QRect& availableScreen) {
    if (iconGeometry.isEmpty() || !availableScreen.intersects(iconGeometry)) return availableScreen.height();
    const int room = trayAtBottom(iconGeometry, availableScreen)
                         ? iconGeometry.top() - kGap - availableScreen.top()
                         : availableScreen.bottom() - iconGeometry.bottom() - kGap;
    return std::max(0, room);
}

}  // namespace tallio
