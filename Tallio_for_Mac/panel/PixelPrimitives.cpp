#include "panel/PixelPrimitives.h"

#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tallio {
namespace {

// 0 for a share of 0 or less and for one that is not a number, 1 above 1.
double clampedShare(double share) {
    if (!(share > 0)) return 0;
    return std::min(share, 1.0);
}

// share x count to the nearest whole number, halves away from zero; at least one for any
// share above 0.
int litCount(double share, int count) {
    const double clamped = clampedShare(share);
    int lit = static_cast<int>(std::round(clamped * count));
    if (clamped > 0 && lit < 1) lit = 1;
    return lit;
}

void fixedSquare(QWidget* widget, double size) {
    const int edge = static_cast<int>(std::ceil(size));
    widget->setFixedSize(edge, edge);
}

}  // namespace

void paintGlyphRows(QPainter& painter, const QRectF& canvas, const PixelGlyphRows& rows, const QColor& color) {
    const double cell = canvas.width() / static_cast<double>(rows.size());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    for (size_t r = 0; r < rows.size(); ++r) {
        for (size_t c = 0; c < rows[r].size(); ++c) {
            if (rows[r][c] != '#') continue;
            painter.fillRect(QRectF(canvas.left() + static_cast<double>(c) * cell,
                                    canvas.top() + static_cast<double>(r) * cell, cell, cell),
                             color);
        }
    }
    painter.restore();
}

void paintPixelGlyph(QPainter& painter, const QRectF& canvas, std::string_view name, const QColor& color) {
    if (const PixelGlyphRows* rows = pixelGlyph(name)) paintGlyphRows(painter, canvas, *rows, color);
}

void paintProviderSticker(QPainter& painter, const QRectF& tile, UsageProviderKind provider, const QColor& ink) {
    painter.fillRect(tile, Qt::white);
    const double inset = 0.2 * tile.width();
    paintGlyphRows(painter, tile.adjusted(inset, inset, -inset, -inset), providerLogo(provider), ink);
    fillInsideBorder(painter, tile, 1.5, ink);
}

void paintMarkerSquare(QPainter& painter, const QRectF& square, const QColor& fill, const QColor& ink) {
    painter.fillRect(square, fill);
    fillInsideBorder(painter, square, 1, ink);
}

RingCells paintPixelRing(QPainter& painter, const QSizeF& canvas, double progress, int64_t cellsAcross,
                         double thickness, const QColor& lit, const QColor& track) {
    RingCells cells;
    if (cellsAcross <= 0) return cells;
    const double n = static_cast<double>(cellsAcross);
    const double cell = std::floor(std::min(canvas.width(), canvas.height()) / n);
    if (cell < 2) return cells;
    const double originX = canvas.width() / 2 - cell * n / 2;
    const double originY = canvas.height() / 2 - cell * n / 2;
    const double half = n / 2;
    const double outer = half - 0.15;
    const double inner = half - thickness;
    const double p = clampedShare(progress);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    for (int64_t r = 0; r < cellsAcross; ++r) {
        for (int64_t c = 0; c < cellsAcross; ++c) {
            const double dx = static_cast<double>(c) + 0.5 - half;
            const double dy = static_cast<double>(r) + 0.5 - half;
            const double d = std::sqrt(dx * dx + dy * dy);
            if (d < inner || d > outer) continue;
            double angle = std::atan2(dx, -dy);
            if (angle < 0) angle += 2 * M_PI;
            const bool isLit = angle / (2 * M_PI) < p;
            const QRectF square(originX + static_cast<double>(c) * cell, originY + static_cast<double>(r) * cell, cell,
                                cell);
            painter.fillRect(square.adjusted(0.5, 0.5, -0.5, -0.5), isLit ? lit : track);
            ++cells.drawn;
            if (isLit) ++cells.lit;
        }
    }
    painter.restore();
    return cells;
}

BarBlocks paintBlocksBar(QPainter& painter, const QSizeF& canvas, double fraction, const QColor& color,
                         const QColor& card, const QColor& ink) {
    BarBlocks blocks;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF whole(QPointF(0, 0), canvas);
    painter.fillRect(whole, card);
    QPen frame(ink, 1.5);
    frame.setJoinStyle(Qt::MiterJoin);
    painter.setPen(frame);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(whole.adjusted(0.75, 0.75, -0.75, -0.75));
    const QRectF inner = whole.adjusted(3, 3, -3, -3);
    if (inner.width() > 0 && inner.height() > 0) {
        const double ideal = std::max(4.0, 0.9 * inner.height());
        blocks.count = std::max(1, static_cast<int>(std::floor((inner.width() + 2) / (ideal + 2))));
        blocks.lit = litCount(fraction, blocks.count);
        const double block = (inner.width() - 2.0 * (blocks.count - 1)) / blocks.count;
        for (int i = 0; i < blocks.lit; ++i) {
            painter.fillRect(QRectF(inner.left() + i * (block + 2), inner.top(), block, inner.height()), color);
        }
    }
    painter.restore();
    return blocks;
}

PixelGlyph::PixelGlyph(const QString& name, double size, PanelColor color, QWidget* parent)
    : QWidget(parent), name_(name), color_(color) {
    fixedSquare(this, size);
}

void PixelGlyph::setName(const QString& name) {
    if (name_ == name) return;
    name_ = name;
    update();
}

void PixelGlyph::setColor(PanelColor color) {
    if (color_ == color) return;
    color_ = color;
    update();
}

void PixelGlyph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintPixelGlyph(painter, QRectF(rect()), name_.toStdString(), resolvedColor(color_, appearanceOf(this)));
}

ProviderSticker::ProviderSticker(UsageProviderKind provider, double size, QWidget* parent)
    : QWidget(parent), provider_(provider) {
    fixedSquare(this, size);
}

void ProviderSticker::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintProviderSticker(painter, QRectF(rect()), provider_,
                         resolvedColor(PanelColor::panelInkFixed, appearanceOf(this)));
}

MarkerSquare::MarkerSquare(PanelColor color, double size, QWidget* parent) : QWidget(parent), color_(color) {
    fixedSquare(this, size);
}

void MarkerSquare::setColor(PanelColor color) {
    if (color_ == color) return;
    color_ = color;
    update();
}

void MarkerSquare::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const PanelAppearance appearance = appearanceOf(this);
    paintMarkerSquare(painter, QRectF(rect()), resolvedColor(color_, appearance),
                      resolvedColor(PanelColor::panelInk, appearance));
}

PixelRing::PixelRing(double progress, int64_t cellsAcross, double thickness, PanelColor lit, PanelColor track,
                     QWidget* center, QWidget* parent)
    : QWidget(parent), progress_(progress), cellsAcross_(cellsAcross), thickness_(thickness), lit_(lit), track_(track) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(center, 0, Qt::AlignCenter);
}

void PixelRing::setProgress(double progress) {
    if (progress_ == progress) return;
    progress_ = progress;
    update();
}

void PixelRing::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const PanelAppearance appearance = appearanceOf(this);
    paintPixelRing(painter, QSizeF(size()), progress_, cellsAcross_, thickness_, resolvedColor(lit_, appearance),
                   resolvedColor(track_, appearance));
}

BlocksBar::BlocksBar(double fraction, PanelColor color, double height, QWidget* parent)
    : QWidget(parent), fraction_(fraction), color_(color) {
    setFixedHeight(static_cast<int>(std::ceil(height)));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void BlocksBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const PanelAppearance appearance = appearanceOf(this);
    paintBlocksBar(painter, QSizeF(size()), fraction_, resolvedColor(color_, appearance),
                   resolvedColor(PanelColor::panelCard, appearance), resolvedColor(PanelColor::panelInk, appearance));
}

}  // namespace tallio
