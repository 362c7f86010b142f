#pragma once

// The tray icon: one or two rows of six blocks showing how much is left of the tightest
// provider's limits, or the "bars" glyph when no limit is known, and the text that goes
// with it (the tray's tooltip and accessible name).

#include "panel/PanelStyle.h"

#include <QIcon>

#include <string>
#include <vector>

class QPainter;

namespace tallio {

// Draws the picture in its 20 x 16 logical frame with `ink`; each block's alpha is 1.0 when
// lit and 0.28 otherwise. Only the first two fractions are used; one that is not a number
// lights nothing.
void paintMenuBarImage(QPainter& painter, const std::vector<double>& remaining, const QColor& ink);

// The icon, at 20 x 16 and 40 x 32 pixels. Linux trays do not tint their icons, so the ink
// follows the tray's appearance: black on a light tray, the dark panel ink's light colour on
// a dark one.
QIcon menuBarImage(const std::vector<double>& remaining, PanelAppearance tray = PanelAppearance::light);

// "Tallio" without fractions; otherwise "Tallio: 38% left, 90% left" for the first two.
std::string menuBarAccessibilityText(const std::vector<double>& remaining);

}  // namespace tallio
