#include "panel/MenuBarImage.h"

#include "panel/CompanionDashboard.h"
#include "panel/PixelGlyphs.h"

#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cmath>

namespace tallio {
namespace {

// The picture's lengths in whole pixels for one square size.
struct PictureLayout {
    int block = 1;      // a block's width
    int gap = 1;        // between two blocks
    int rowHeight = 1;  // a block's height
    int rowGap = 1;     // between two rows
    int glyphCell = 1;  // a cell of the "bars" glyph
};

PictureLayout pictureLayout(int size) {
    // Pixels per point: a 22-pixel square shows the 20 x 16-point picture at one per point.
    const double scale = size / 22.0;
    const auto whole = [](double length) { return std::max(1, static_cast<int>(std::lround(length))); };
    PictureLayout layout;
    layout.gap = whole(scale);
    layout.block = std::max(1, std::min(whole(2.5 * scale), (size - 5 * layout.gap) / 6));
    layout.rowGap = whole(2 * scale);
    layout.rowHeight = std::max(1, std::min(whole(5 * scale), (size - layout.rowGap) / 2));
    layout.glyphCell = std::max(1, std::min(whole(scale), size / 14));
    return layout;
}

}  // namespace

QImage menuBarPicture(const std::vector<double>& remaining, const QColor& ink, int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    const PictureLayout layout = pictureLayout(size);
    QPainter painter(&image);
    if (remaining.empty()) {
        if (const PixelGlyphRows* bars = pixelGlyph("bars")) {
            const int cell = layout.glyphCell;
            const int left = (size - 14 * cell) / 2;
            const int top = (size - 14 * cell) / 2;
            for (int r = 0; r < 14; ++r) {
                for (int c = 0; c < 14; ++c) {
                    if ((*bars)[r][c] == '#') painter.fillRect(QRect(left + c * cell, top + r * cell, cell, cell), ink);
                }
            }
        }
        return image;
    }
    const int rows = static_cast<int>(std::min<size_t>(remaining.size(), 2));
    const int width = 6 * layout.block + 5 * layout.gap;
    const int height = rows * layout.rowHeight + (rows - 1) * layout.rowGap;
    const int left = (size - width) / 2;
    const int top = (size - height) / 2;
    QColor dim = ink;
    dim.setAlphaF(0.28f);
    for (int k = 0; k < rows; ++k) {
        const double value = remaining[static_cast<size_t>(k)];
        const double clamped = value > 0 ? std::min(value, 1.0) : 0.0;  // not a number counts as 0
        int lit = static_cast<int>(std::round(clamped * 6));
        if (clamped > 0 && lit < 1) lit = 1;
        const int y = top + k * (layout.rowHeight + layout.rowGap);
        for (int j = 0; j < 6; ++j) {
            painter.fillRect(QRect(left + j * (layout.block + layout.gap), y, layout.block, layout.rowHeight),
                             j < lit ? ink : dim);
        }
    }
    return image;
}

QIcon menuBarImage(const std::vector<double>& remaining, PanelAppearance tray) {
    const QColor ink =
        tray == PanelAppearance::dark ? resolvedColor(PanelColor::panelInk, PanelAppearance::dark) : QColor(Qt::black);
    QIcon icon;
    for (const int size : trayIconSizes) icon.addPixmap(QPixmap::fromImage(menuBarPicture(remaining, ink, size)));
    return icon;
}

std::string menuBarAccessibilityText(const std::vector<double>& remaining) {
    if (remaining.empty()) return "Tallio";
    std::string text = "Tallio: ";
    for (size_t k = 0; k < std::min<size_t>(remaining.size(), 2); ++k) {
        if (k > 0) text += ", ";
        text += std::to_string(CompanionDashboard::wholePercent(remaining[k])) + "% left";
    }
    return text;
}

}  // namespace tallio
