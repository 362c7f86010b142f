#pragma once

// The panel's pixel drawings: glyphs, provider stickers, marker squares, the ring of cells
// and the bar of blocks. Each draws all its cells into one canvas (one fill per cell); the
// paint functions serve the views, the menu-bar image and the tests alike.

#include "model/UsageProviderKind.h"
#include "panel/PanelStyle.h"
#include "panel/PixelGlyphs.h"

#include <QWidget>

#include <cstdint>
#include <string_view>

class QPainter;

namespace tallio {

// Fills the cells marked "#" of `rows` in a square canvas, cell = canvas width / 14.
void paintGlyphRows(QPainter& painter, const QRectF& canvas, const PixelGlyphRows& rows, const QColor& color);
// The glyph called `name`; nothing for a name the table does not hold.
void paintPixelGlyph(QPainter& painter, const QRectF& canvas, std::string_view name, const QColor& color);
// A white tile with the provider's logo in its central 0.6 and a 1.5 border, both in `ink`.
void paintProviderSticker(QPainter& painter, const QRectF& tile, UsageProviderKind provider, const QColor& ink);
// A square of `fill` with a 1-point border of `ink` inside its edge.
void paintMarkerSquare(QPainter& painter, const QRectF& square, const QColor& fill, const QColor& ink);
// The ring of `cellsAcross` x `cellsAcross` cells centred in `canvas`; returns how many
// cells were drawn and how many of them lit.
struct RingCells final {
    int drawn = 0;
    int lit = 0;
};
RingCells paintPixelRing(QPainter& painter, const QSizeF& canvas, double progress, int64_t cellsAcross,
                         double thickness, const QColor& lit, const QColor& track);
// The framed bar; returns the number of blocks and how many were lit.
struct BarBlocks final {
    int count = 0;
    int lit = 0;
};
BarBlocks paintBlocksBar(QPainter& painter, const QSizeF& canvas, double fraction, const QColor& color,
                         const QColor& card, const QColor& ink);

class PixelGlyph final : public QWidget {
    Q_OBJECT

public:
    PixelGlyph(const QString& name, double size, PanelColor color, QWidget* parent = nullptr);
    void setName(const QString& name);
    void setColor(PanelColor color);
    QString name() const { return name_; }
    PanelColor color() const { return color_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString name_;
    PanelColor color_;
};

class ProviderSticker final : public QWidget {
    Q_OBJECT

public:
    ProviderSticker(UsageProviderKind provider, double size, QWidget* parent = nullptr);
    UsageProviderKind provider() const { return provider_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    UsageProviderKind provider_;
};

class MarkerSquare final : public QWidget {
    Q_OBJECT

public:
    MarkerSquare(PanelColor color, double size, QWidget* parent = nullptr);
    void setColor(PanelColor color);
    PanelColor color() const { return color_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    PanelColor color_;
};

// A ring of square cells lit clockwise from twelve o'clock up to `progress`, with `center`
// shown in its middle. The caller sets its size.
class PixelRing final : public QWidget {
    Q_OBJECT

public:
    PixelRing(double progress, int64_t cellsAcross, double thickness, PanelColor lit, PanelColor track, QWidget* center,
              QWidget* parent = nullptr);
    void setProgress(double progress);
    double progress() const { return progress_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double progress_;
    int64_t cellsAcross_;
    double thickness_;
    PanelColor lit_;
    PanelColor track_;
};

// A framed bar of equal blocks, lit from the left up to `fraction`; its width follows the
// layout, its height is fixed.
class BlocksBar final : public QWidget {
    Q_OBJECT

public:
    BlocksBar(double fraction, PanelColor color, double height, QWidget* parent = nullptr);
    double fraction() const { return fraction_; }
    PanelColor color() const { return color_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double fraction_;
    PanelColor color_;
};

}  // namespace tallio
