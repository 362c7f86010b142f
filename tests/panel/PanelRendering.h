#pragma once

// Offscreen rendering for the panel's pixel tests and pictures: widgets and paint functions
// drawn at a device-pixel ratio of 2, and sampled in logical points.

#include "panel/PanelStyle.h"

#include <QImage>
#include <QPainter>
#include <QWidget>

#include <cstdlib>
#include <functional>

namespace tallio::test {

// An image of `width` x `height` points at ratio 2, transparent, drawn by `paint`.
inline QImage renderAt2x(double width, double height, const std::function<void(QPainter&)>& paint) {
    QImage image(static_cast<int>(width * 2), static_cast<int>(height * 2), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paint(painter);
    painter.end();
    return image;
}

// The widget laid out at its current size and rendered at ratio 2.
inline QImage renderWidget(QWidget& widget) {
    return renderAt2x(widget.width(), widget.height(),
                      [&](QPainter& painter) { widget.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren); });
}

// The colour at logical point (x, y), read from the device pixel that holds it.
inline QColor sample(const QImage& image, double x, double y) {
    return image.pixelColor(static_cast<int>(x * 2), static_cast<int>(y * 2));
}

inline bool sameColor(const QColor& a, const QColor& b, int tolerance = 2) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

}  // namespace tallio::test
