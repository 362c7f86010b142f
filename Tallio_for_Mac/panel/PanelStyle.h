#pragma once

// The panel's visual vocabulary: the palette of twenty colours (some with a light and a dark
// variant), the provider and level hues, the fonts, and the pieces every view is made of
// (eyebrow label, card surface, button, switch). Shapes are square, outlines are solid ink,
// depth is a solid shadow shifted right and down.

#include "model/UsageProviderKind.h"

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

class QPainter;

#include <string_view>

namespace tallio {

enum class PanelAppearance { light, dark };

// The palette's colours by name. A view keeps the name and resolves it for the appearance
// it is drawn in, so the panel follows a change of appearance without being rebuilt.
enum class PanelColor {
    panelInk,
    panelInkFixed,
    panelInkSecondary,
    panelInkTertiary,
    panelBackground,
    panelCard,
    panelWell,
    panelHairline,
    panelAccent,
    panelAccentWash,
    panelPositive,
    panelNegative,
    panelAmber,
    panelCoral,
    panelCyan,
    panelGreen,
    panelPink,
    panelOrange,
    panelLavender,
    panelSage,
};

// The colour of `color` in `appearance`.
QColor resolvedColor(PanelColor color, PanelAppearance appearance);

// A widget is drawn dark when the window colour of its palette is darker than half.
PanelAppearance appearanceOf(const QWidget* widget);
// Gives `widget` (and its children) the palette of `appearance`, whatever the system's; the
// application leaves the system's palette in place, tests choose one.
void setPanelAppearance(QWidget* widget, PanelAppearance appearance);

// A rectangle border of `width` laid inside `box` (its outer edge on the box's edge).
void fillInsideBorder(QPainter& painter, const QRectF& box, double width, const QColor& color);

QColor appearanceColor(PanelAppearance appearance, const QColor& dark, const QColor& light);
// Opaque colour from sRGB components in 0...1.
QColor srgbColor(double red, double green, double blue);
// `fraction` of the first colour and the rest of the second, opaque.
QColor mixedColor(const QColor& first, const QColor& second, double fraction);

PanelColor providerColor(UsageProviderKind provider);
// The hue of a remaining share (1 = all left).
PanelColor levelColor(double share);

// The panel's faces, by PostScript name ("SpaceGrotesk-Bold", "SpaceMono-Regular", ...), at
// a fixed size in logical pixels that does not follow the system's text size.
QFont panelFont(std::string_view postScriptName, double size);
QFont groteskFont(double size, QFont::Weight weight);
QFont monoFont(double size, bool bold);
// Registers the bundled faces once per process; false when one could not be loaded, and the
// platform's font lookup then stands in.
bool loadPanelFonts();

// A text in one of the palette's colours, repainted when the appearance changes. Wrapping,
// alignment and accessibility are those of QLabel; a one-line text may shrink to
// `minimumScale` of its size before it is elided.
class PanelLabel : public QLabel {
    Q_OBJECT

public:
    PanelLabel(const QString& text, const QFont& font, PanelColor color, QWidget* parent = nullptr);

    void setColor(PanelColor color);
    PanelColor color() const { return color_; }
    void setMinimumScale(double scale);
    // Drawn at `opacity` of its colour's own alpha.
    void setOpacity(double opacity);
    // A one-line text may be narrower than its text (it shrinks, then elides), so a long
    // value never widens the panel.
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    PanelColor color_;
    double minimumScale_ = 1.0;
    double opacity_ = 1.0;
};

// A short label: upper-cased, SpaceMono-Bold 10 with 0.8 of letter tracking, shown verbatim.
class Eyebrow final : public PanelLabel {
    Q_OBJECT

public:
    Eyebrow(const QString& text, PanelColor color, QWidget* parent = nullptr);
};

// A card: the content on `fill`, a `panelInk` border of width `edge` inside its frame, and
// behind it a `depthColor` rectangle shifted `depth` right and down. The widget is `depth`
// larger than the face in both directions so the shadow lies inside it.
class PanelSurface final : public QWidget {
    Q_OBJECT

public:
    PanelSurface(QWidget* content, PanelColor fill, double depth, PanelColor depthColor, double edge,
                 QWidget* parent = nullptr);

    QWidget* content() const { return content_; }
    QRectF faceRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    class Border;

    QWidget* content_;
    Border* border_;
    PanelColor fill_;
    double depth_;
    PanelColor depthColor_;
    double edge_;
};

// A panel button: its face (`fill`, 2-point ink border, the label in `foreground`) sits on a
// solid ink shadow `depth` right and down, and covers it exactly while pressed. The label is
// either a pixel glyph or a text with insets. The face takes the clicks.
class PanelButton final : public QAbstractButton {
    Q_OBJECT

public:
    struct Label {
        QString glyph;  // a glyph name, or empty for a text label
        double glyphSize = 14;
        QSizeF faceSize;  // the glyph's face; a text's face follows from the text and insets
        QFont font;
        QMargins insets;
    };

    PanelButton(Label label, PanelColor fill, PanelColor foreground, double depth, QWidget* parent = nullptr);

    void setGlyph(const QString& glyph);
    QString glyph() const { return label_.glyph; }
    QSize sizeHint() const override;
    QRectF faceRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& position) const override;

private:
    QSizeF faceSize() const;

    Label label_;
    PanelColor fill_;
    PanelColor foreground_;
    double depth_;
};

// A switch row: the caller's label, a flexible space of at least 8, and a 38 x 20 track
// (accent when on, well when off) with a 14 x 14 knob that springs to the trailing end when
// on. A click anywhere on the row asks for the other position through `switchRequested`;
// the row shows whatever `setOn` was last given, so the owner of the value decides.
class PanelToggle final : public QAbstractButton {
    Q_OBJECT

public:
    explicit PanelToggle(QWidget* label, QWidget* parent = nullptr);

    void setOn(bool on);
    bool isOn() const { return on_; }
    // The knob's travel from the leading end, 0 (off) to 1 (on); moves with the spring.
    double knobPosition() const { return knobPosition_; }
    QRectF trackRect() const;
    QRectF knobRect() const;

    // The spring of response 0.16 s and damping fraction 0.85, at time `seconds` after a
    // change: 0 at the start, settling at 1.
    static double springProgress(double seconds);

signals:
    void switchRequested(bool on);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& position) const override;

private:
    QWidget* track_;
    bool on_ = false;
    double knobPosition_ = 0;
    QVariantAnimation animation_;
};

}  // namespace tallio
