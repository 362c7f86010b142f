#pragma once

#include <QRect>
#include <QSize>

namespace tallio {

// Where the panel's popup goes: centred under the tray icon (or over it when the tray sits at
// the bottom of the screen), kept inside the screen's available area. Trays that do not tell
// where their icon is (an empty geometry) get the popup at the top right of the screen.
QRect popupGeometry(const QRect& iconGeometry, const QRect& availableScreen, const QSize& popupSize);

// The height of the screen's usable area that the popup may fill. A tray that reserves its
// band of the screen leaves its icon outside the available area, which is then usable whole;
// a tray that reserves nothing leaves the icon inside it, and only the part beyond the icon
// and the gap is the popup's, as if the tray had reserved its band.
int popupRoom(const QRect& iconGeometry, const QRect& availableScreen);

}  // namespace tallio
