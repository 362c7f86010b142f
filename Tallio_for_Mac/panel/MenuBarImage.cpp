#include "panel/MenuBarImage.h"

#include "panel/CompanionDashboard.h"
#include "panel/PixelPrimitives.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cmath>

namespace tallio {

void paintMenuBarImage(QPainter& painter, const std::vector<double>& remaining, const QColor& ink) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (remaining.empty()) {
        // The glyph's 1-point cells, 3 points right and 1 down.
        if (const PixelGlyphRows* bars = pixelGlyph("bars")) paintGlyphRows(painter, QRectF(3, 1, 14, 14), *bars, ink);
        painter.restore();
        return;
    }
    const size_t rows = std::min<size_t>(remaining.size(), 2);
    const double height = 5.0 * static_cast<double>(rows) + 2.0 * static_cast<double>(rows - 1);
    const double top = (16.0 - height) / 2;
    QColor dim = ink;
    dim.setAlphaF(0.28f);
    for (size_t k = 0; k < rows; ++k) {
        const double value = remaining[k];
        const double clamped = value > 0 ? std::min(value, 1.0) : 0.0;  // not a number counts as 0
        int lit = static_cast<int>(std::round(clamped * 6));
        if (clamped > 0 && lit < 1) lit = 1;
        const double y = top + 7.0 * static_cast<double>(k);
        for (int j = 0; j < 6; ++j) painter.fillRect(QRectF(3.5 * j, y, 2.5, 5), j < lit ? ink : dim);
    }
    painter.restore();
}

QIcon menuBarImage(const std::vector<double>& remaining, PanelAppearance tray) {
    const QColor ink =
        tray == PanelAppearance::dark ? resolvedColor(PanelColor::panelInk, PanelAppearance::dark) : QColor(Qt::black);
    QIcon icon;
    for (const int scale : {1, 2}) {
        // Plain pixmaps of both sizes: the icon hands a tray whichever size it asks for.
        QImage image(20 * scale, 16 * scale, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.scale(scale, scale);
        paintMenuBarImage(painter, remaining, ink);
        painter.end();
        icon.addPixmap(QPixmap::fromImage(image));
    }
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
