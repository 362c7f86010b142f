#pragma once

#include <QRect>
#include <QSize>

namespace tallio {

// Where the panel's popup goes: centred under the tray icon (or over it when the tray sits at
// the bottom of the screen), kept inside the screen's available area. Trays that do not tell
// where their icon is (an empty geometry) get the popup at the top right of the screen.
QRect popupGeometry(const QRect& iconGeometry, const QRect& availableScreen, const QSize& popupSize);

}  // namespace tallio
