#include "panel/PanelStyle.h"

#include "panel/PixelPrimitives.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>

#include <algorithm>
#include <array>
#include <cmath>

namespace tallio {
namespace {

QColor rgb(int red, int green, int blue, double alpha = 1.0) {
    QColor color(red, green, blue);
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

struct Variants {
    QColor light;
    QColor dark;
};

// The palette, made once on first use and shared by every view.
const std::array<Variants, 20>& palette() {
    static const std::array<Variants, 20> colors = [] {
        const QColor accent = rgb(78, 174, 248);
        const auto same = [](const QColor& color) { return Variants{color, color}; };
        return std::array<Variants, 20>{{
            {rgb(20, 17, 17), rgb(255, 250, 239)},              // panelInk
            same(rgb(20, 17, 17)),                              // panelInkFixed
            {rgb(20, 17, 17, 0.62), rgb(255, 250, 239, 0.64)},  // panelInkSecondary
            {rgb(20, 17, 17, 0.42), rgb(255, 250, 239, 0.42)},  // panelInkTertiary
            {rgb(255, 250, 239), rgb(20, 17, 17)},              // panelBackground
            {rgb(255, 255, 255), rgb(35, 31, 30)},              // panelCard
            {rgb(243, 237, 224), rgb(25, 22, 22)},              // panelWell
            {rgb(20, 17, 17, 0.14), rgb(255, 250, 239, 0.16)},  // panelHairline
            same(accent),                                       // panelAccent
            {mixedColor(accent, rgb(255, 255, 255), 0.45), mixedColor(accent, rgb(35, 31, 30), 0.55)},
            {rgb(51, 128, 41), rgb(169, 216, 119)},  // panelPositive
            {rgb(204, 56, 43), rgb(255, 133, 117)},  // panelNegative
            same(rgb(255, 212, 64)),                 // panelAmber
            same(rgb(249, 114, 100)),                // panelCoral
            same(rgb(39, 204, 243)),                 // panelCyan
            same(rgb(169, 216, 119)),                // panelGreen
            same(rgb(241, 134, 168)),                // panelPink
            same(rgb(248, 161, 111)),                // panelOrange
            same(rgb(187, 175, 230)),                // panelLavender
            same(rgb(157, 202, 170)),                // panelSage
        }};
    }();
    return colors;
}

// Logical pixels of the primary screen per point; the offscreen platform reports 96 dpi.
double pointsPerPixel() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    return 72.0 / (dpi > 0 ? dpi : 96.0);
}

constexpr double kSpringResponse = 0.16;
constexpr double kSpringDamping = 0.85;
constexpr int kSpringMilliseconds = 260;

}  // namespace

void fillInsideBorder(QPainter& painter, const QRectF& box, double width, const QColor& color) {
    if (width <= 0) return;
    painter.fillRect(QRectF(box.left(), box.top(), box.width(), width), color);
    painter.fillRect(QRectF(box.left(), box.bottom() - width, box.width(), width), color);
    painter.fillRect(QRectF(box.left(), box.top() + width, width, box.height() - 2 * width), color);
    painter.fillRect(QRectF(box.right() - width, box.top() + width, width, box.height() - 2 * width), color);
}

QColor resolvedColor(PanelColor color, PanelAppearance appearance) {
    const Variants& variants = palette()[static_cast<size_t>(color)];
    return appearanceColor(appearance, variants.dark, variants.light);
}

PanelAppearance appearanceOf(const QWidget* widget) {
    const QPalette colors = widget ? widget->palette() : QGuiApplication::palette();
    return colors.color(QPalette::Window).lightness() < 128 ? PanelAppearance::dark : PanelAppearance::light;
}

void setPanelAppearance(QWidget* widget, PanelAppearance appearance) {
    QPalette colors = widget->palette();
    colors.setColor(QPalette::Window, resolvedColor(PanelColor::panelBackground, appearance));
    colors.setColor(QPalette::WindowText, resolvedColor(PanelColor::panelInk, appearance));
    widget->setPalette(colors);
}

QColor appearanceColor(PanelAppearance appearance, const QColor& dark, const QColor& light) {
    return appearance == PanelAppearance::dark ? dark : light;
}

QColor srgbColor(double red, double green, double blue) { return QColor::fromRgbF(red, green, blue, 1.0); }

QColor mixedColor(const QColor& first, const QColor& second, double fraction) {
    const QColor a = first.toRgb();
    const QColor b = second.toRgb();
    const auto mix = [fraction](double x, double y) { return y + (x - y) * fraction; };
    return srgbColor(mix(a.redF(), b.redF()), mix(a.greenF(), b.greenF()), mix(a.blueF(), b.blueF()));
}

PanelColor providerColor(UsageProviderKind provider) {
    switch (provider) {
        case UsageProviderKind::openAI:
            return PanelColor::panelCyan;
        case UsageProviderKind::anthropic:
            return PanelColor::panelOrange;
        case UsageProviderKind::cursor:
            return PanelColor::panelLavender;
        case UsageProviderKind::zai:
            return PanelColor::panelSage;
        case UsageProviderKind::kimi:
            return PanelColor::panelPink;
        case UsageProviderKind::grok:
            return PanelColor::panelAmber;
        case UsageProviderKind::openRouter:
            return PanelColor::panelGreen;
        case UsageProviderKind::copilot:
            return PanelColor::panelCoral;
    }
    return PanelColor::panelCyan;
}

PanelColor levelColor(double share) {
    if (share <= 0) return PanelColor::panelCoral;
    if (share > 1) return PanelColor::panelGreen;
    if (share <= 0.1) return PanelColor::panelCoral;
    if (share <= 0.4) return PanelColor::panelAmber;
    if (share <= 0.8) return PanelColor::panelCyan;
    return PanelColor::panelGreen;  // a share that is not a number too
}

QFont panelFont(std::string_view postScriptName, double size) {
    const bool mono = postScriptName.starts_with("SpaceMono");
    QFont font(mono ? QStringLiteral("Space Mono") : QStringLiteral("Space Grotesk"));
    if (postScriptName.ends_with("-Bold")) {
        font.setWeight(QFont::Bold);
    } else if (postScriptName.ends_with("-Medium")) {
        font.setWeight(QFont::Medium);
    } else {
        font.setWeight(QFont::Normal);
    }
    font.setPointSizeF(size * pointsPerPixel());
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

QFont groteskFont(double size, QFont::Weight weight) {
    switch (weight) {
        case QFont::Bold:
        case QFont::ExtraBold:
        case QFont::Black:
        case QFont::DemiBold:
            return panelFont("SpaceGrotesk-Bold", size);
        case QFont::Medium:
            return panelFont("SpaceGrotesk-Medium", size);
        default:
            return panelFont("SpaceGrotesk-Regular", size);
    }
}

QFont monoFont(double size, bool bold) { return panelFont(bold ? "SpaceMono-Bold" : "SpaceMono-Regular", size); }

bool loadPanelFonts() {
    const QStringList families = QFontDatabase::families();
    if (families.contains(QStringLiteral("Space Grotesk")) && families.contains(QStringLiteral("Space Mono"))) {
        return true;
    }
    bool loaded = true;
    for (const char* file : {"SpaceGrotesk_400Regular.ttf", "SpaceGrotesk_500Medium.ttf", "SpaceGrotesk_700Bold.ttf",
                             "SpaceMono_400Regular.ttf", "SpaceMono_700Bold.ttf"}) {
        loaded = QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/") + QLatin1String(file)) >= 0 && loaded;
    }
    return loaded;
}

PanelLabel::PanelLabel(const QString& text, const QFont& font, PanelColor color, QWidget* parent)
    : QLabel(text, parent), color_(color) {
    setFont(font);
    setTextFormat(Qt::PlainText);
}

void PanelLabel::setColor(PanelColor color) {
    if (color_ == color) return;
    color_ = color;
    update();
}

void PanelLabel::setOpacity(double opacity) {
    opacity_ = opacity;
    update();
}

void PanelLabel::setMinimumScale(double scale) { minimumScale_ = scale; }

QSize PanelLabel::minimumSizeHint() const {
    const QSize natural = QLabel::minimumSizeHint();
    return wordWrap() ? natural : QSize(0, natural.height());
}

void PanelLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor pen = resolvedColor(color_, appearanceOf(this));
    pen.setAlphaF(static_cast<float>(pen.alphaF() * opacity_));
    painter.setPen(pen);
    QFont face = font();
    const QRect area = contentsRect();
    int flags = static_cast<int>(alignment());
    if (wordWrap()) {
        painter.setFont(face);
        painter.drawText(area, flags | Qt::TextWordWrap, text());
        return;
    }
    // One line: shrink toward the minimum scale, then elide what still does not fit.
    const double natural = QFontMetricsF(face).horizontalAdvance(text());
    if (natural > area.width() && minimumScale_ < 1.0 && natural > 0) {
        const double scale = std::max(minimumScale_, area.width() / natural);
        face.setPointSizeF(face.pointSizeF() * scale);
    }
    painter.setFont(face);
    const QString shown = QFontMetrics(face).elidedText(text(), Qt::ElideRight, area.width());
    painter.drawText(area, flags | Qt::TextSingleLine, shown);
}

Eyebrow::Eyebrow(const QString& text, PanelColor color, QWidget* parent)
    : PanelLabel(text.toUpper(), panelFont("SpaceMono-Bold", 10), color, parent) {
    QFont tracked = font();
    tracked.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    setFont(tracked);
}

// The surface's border, laid over the content so a content that fills its frame (a coloured
// header) still shows the ink edge.
class PanelSurface::Border final : public QWidget {
public:
    explicit Border(PanelSurface* surface) : QWidget(surface), surface_(surface) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (surface_->edge_ <= 0) return;
        QPainter painter(this);
        fillInsideBorder(painter, QRectF(0, 0, width(), height()), surface_->edge_,
                         resolvedColor(PanelColor::panelInk, appearanceOf(this)));
    }

private:
    PanelSurface* surface_;
};

PanelSurface::PanelSurface(QWidget* content, PanelColor fill, double depth, PanelColor depthColor, double edge,
                           QWidget* parent)
    : QWidget(parent), content_(content), fill_(fill), depth_(depth), depthColor_(depthColor), edge_(edge) {
    auto* layout = new QVBoxLayout(this);
    const int shadow = static_cast<int>(std::ceil(depth));
    layout->setContentsMargins(0, 0, shadow, shadow);
    layout->setSpacing(0);
    layout->addWidget(content);
    border_ = new Border(this);
    border_->raise();
}

QRectF PanelSurface::faceRect() const {
    const int shadow = static_cast<int>(std::ceil(depth_));
    return QRectF(0, 0, width() - shadow, height() - shadow);
}

void PanelSurface::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const PanelAppearance appearance = appearanceOf(this);
    const QRectF face = faceRect();
    if (depth_ > 0) painter.fillRect(face.translated(depth_, depth_), resolvedColor(depthColor_, appearance));
    painter.fillRect(face, resolvedColor(fill_, appearance));
}

void PanelSurface::resizeEvent(QResizeEvent*) {
    border_->setGeometry(faceRect().toRect());
    border_->raise();
}

PanelButton::PanelButton(Label label, PanelColor fill, PanelColor foreground, double depth, QWidget* parent)
    : QAbstractButton(parent), label_(std::move(label)), fill_(fill), foreground_(foreground), depth_(depth) {
    setFont(label_.font);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void PanelButton::setGlyph(const QString& glyph) {
    if (label_.glyph == glyph) return;
    label_.glyph = glyph;
    update();
}

QSizeF PanelButton::faceSize() const {
    if (!label_.glyph.isEmpty()) return label_.faceSize;
    const QSizeF textSize = QFontMetricsF(font()).size(Qt::TextSingleLine, text());
    return QSizeF(std::ceil(textSize.width()) + label_.insets.left() + label_.insets.right(),
                  std::ceil(textSize.height()) + label_.insets.top() + label_.insets.bottom());
}

QSize PanelButton::sizeHint() const {
    const QSizeF face = faceSize();
    return QSize(static_cast<int>(std::ceil(face.width() + depth_)),
                 static_cast<int>(std::ceil(face.height() + depth_)));
}

QRectF PanelButton::faceRect() const {
    const double shift = isDown() ? depth_ : 0;
    return QRectF(QPointF(shift, shift), faceSize());
}

void PanelButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const PanelAppearance appearance = appearanceOf(this);
    const QColor ink = resolvedColor(PanelColor::panelInk, appearance);
    const QRectF resting(QPointF(0, 0), faceSize());
    if (depth_ > 0) painter.fillRect(resting.translated(depth_, depth_), ink);
    const QRectF face = faceRect();
    painter.fillRect(face, resolvedColor(fill_, appearance));
    fillInsideBorder(painter, face, 2, ink);
    QColor foreground = resolvedColor(foreground_, appearance);
    if (!isEnabled()) foreground.setAlphaF(foreground.alphaF() * 0.5f);
    if (!label_.glyph.isEmpty()) {
        const double size = label_.glyphSize;
        const QRectF glyphRect(face.center().x() - size / 2, face.center().y() - size / 2, size, size);
        paintPixelGlyph(painter, glyphRect, label_.glyph.toStdString(), foreground);
        return;
    }
    painter.setPen(foreground);
    painter.setFont(font());
    painter.drawText(face.marginsRemoved(QMarginsF(label_.insets)), Qt::AlignCenter | Qt::TextSingleLine, text());
}

bool PanelButton::hitButton(const QPoint& position) const {
    return QRectF(QPointF(0, 0), faceSize()).contains(position);
}

PanelToggle::PanelToggle(QWidget* label, QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::NoFocus);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    track_ = new QWidget(this);
    track_->setFixedSize(38, 20);
    track_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    // The label takes the free width (a long one wraps only when it must); the space between
    // it and the switch is at least 8.
    row->addWidget(label, 1, Qt::AlignVCenter);
    row->addSpacerItem(new QSpacerItem(8, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    row->addWidget(track_, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);

    animation_.setDuration(kSpringMilliseconds);
    QEasingCurve spring;
    spring.setCustomType(
        [](qreal progress) { return progress >= 1.0 ? 1.0 : springProgress(progress * kSpringMilliseconds / 1000.0); });
    animation_.setEasingCurve(spring);
    connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        knobPosition_ = value.toDouble();
        update(track_->geometry());
    });
    connect(this, &QAbstractButton::clicked, this, [this] { emit switchRequested(!on_); });
}

double PanelToggle::springProgress(double seconds) {
    const double omega = 2 * M_PI / kSpringResponse;
    const double decay = kSpringDamping * omega;
    const double damped = omega * std::sqrt(1 - kSpringDamping * kSpringDamping);
    return 1 - std::exp(-decay * seconds) * (std::cos(damped * seconds) + decay / damped * std::sin(damped * seconds));
}

void PanelToggle::setOn(bool on) {
    if (on_ == on) return;
    on_ = on;
    animation_.stop();
    const double target = on ? 1.0 : 0.0;
    if (!isVisible()) {
        knobPosition_ = target;
        update();
        return;
    }
    animation_.setStartValue(knobPosition_);
    animation_.setEndValue(target);
    animation_.start();
}

QRectF PanelToggle::trackRect() const { return QRectF(track_->geometry()); }

QRectF PanelToggle::knobRect() const {
    const QRectF track = trackRect();
    const double x = track.left() + 3 + 18 * knobPosition_;
    return QRectF(x, track.center().y() - 7, 14, 14);
}

void PanelToggle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const PanelAppearance appearance = appearanceOf(this);
    const QColor ink = resolvedColor(PanelColor::panelInk, appearance);
    const auto framed = [&](const QRectF& box, const QColor& fill) {
        painter.fillRect(box, fill);
        fillInsideBorder(painter, box, 2, ink);
    };
    framed(trackRect(), resolvedColor(on_ ? PanelColor::panelAccent : PanelColor::panelWell, appearance));
    framed(knobRect(), resolvedColor(PanelColor::panelCard, appearance));
}

bool PanelToggle::hitButton(const QPoint& position) const { return rect().contains(position); }

}  // namespace tallio
