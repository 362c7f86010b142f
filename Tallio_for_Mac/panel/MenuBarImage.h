#pragma once

// The tray icon: one or two rows of six blocks showing how much is left of the tightest
// provider's limits, or the "bars" glyph when no limit is known, and the text that goes
// with it (the tray's tooltip and accessible name).

#include "panel/PanelStyle.h"

#include <QIcon>
#include <QImage>

#include <array>
#include <string>
#include <vector>

namespace tallio {

// The square sizes, in pixels, that trays give their icons: 16, 22, 24, 32 and 48, and their
// doubles on screens of two device pixels per pixel.
inline constexpr std::array<int, 8> trayIconSizes{16, 22, 24, 32, 44, 48, 64, 96};

// The picture in a transparent square of `size` pixels, drawn in whole pixels and centred, so
// that a tray showing it at that size shows only `ink`, its dimmed step and the tray behind.
// A 22-pixel square holds the 20 x 16-point picture at about a pixel per point, a 44-pixel one
// holds it exactly at two: six blocks 2.5 points wide and 1 apart, rows 5 high and 7 apart,
// each block's alpha 1.0 when lit and 0.28 otherwise; the "bars" glyph in 1-point cells. At
// other sizes the blocks, gaps and rows are those lengths rounded to whole pixels (a gap at
// least one, the six blocks narrowed until they fit), and the glyph's cells a whole number of
// pixels. Only the first two fractions are used; one that is not a number lights nothing.
QImage menuBarPicture(const std::vector<double>& remaining, const QColor& ink, int size);

// The icon, with a picture at each of trayIconSizes, so a tray asking for one of them is
// handed it as it is, never scaled. Linux trays do not tint their icons, so the ink follows
// the tray's appearance: black on a light tray, the dark panel ink's light colour on a dark
// one.
QIcon menuBarImage(const std::vector<double>& remaining, PanelAppearance tray = PanelAppearance::light);

// "Tallio" without fractions; otherwise "Tallio: 38% left, 90% left" for the first two.
std::string menuBarAccessibilityText(const std::vector<double>& remaining);

}  // namespace tallio
