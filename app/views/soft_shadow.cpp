#include "app/views/soft_shadow.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace brimvaler {

namespace {

// One horizontal and one vertical box blur of the alpha channel; three passes come close to a
// Gaussian of the blur radius.
void boxBlurAlpha(QImage& image, int radius) {
    if (radius < 1) return;
    const int w = image.width();
    const int h = image.height();
    std::vector<int> line(static_cast<std::size_t>(std::max(w, h)));
    const auto blur = [&](auto at, int length) {
        int sum = 0;
        for (int i = -radius; i <= radius; ++i) sum += at(std::clamp(i, 0, length - 1));
        for (int i = 0; i < length; ++i) {
            line[static_cast<std::size_t>(i)] = sum / (2 * radius + 1);
            sum += at(std::min(i + radius + 1, length - 1)) - at(std::max(i - radius, 0));
        }
    };
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        blur([&](int x) { return qAlpha(row[x]); }, w);
        for (int x = 0; x < w; ++x) row[x] = qRgba(0, 0, 0, line[static_cast<std::size_t>(x)]);
    }
    for (int x = 0; x < w; ++x) {
        blur([&](int y) { return qAlpha(reinterpret_cast<const QRgb*>(image.constScanLine(y))[x]); }, h);
        for (int y = 0; y < h; ++y) {
            reinterpret_cast<QRgb*>(image.scanLine(y))[x] = qRgba(0, 0, 0, line[static_cast<std::size_t>(y)]);
        }
    }
}

}  // namespace

SoftShadow::SoftShadow(QQuickItem* parent) : QQuickPaintedItem(parent) {
    connect(this, &SoftShadow::changed, this, [this] { update(); });
}

void SoftShadow::paint(QPainter* painter) {
    const qreal scale = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    const double margin = blurRadius_;
    const QSizeF size(width(), height());
    QImage mask((size * scale).toSize(), QImage::Format_ARGB32);
    if (mask.isNull()) return;
    mask.fill(Qt::transparent);
    {
        QPainter shape(&mask);
        shape.setRenderHint(QPainter::Antialiasing);
        shape.scale(scale, scale);
        QPainterPath path;
        path.addRoundedRect(QRectF(margin, margin, width() - 2 * margin, height() - 2 * margin),
                            cornerRadius_, cornerRadius_);
        shape.fillPath(path, Qt::black);
    }
    const int passRadius = std::max(1, static_cast<int>(blurRadius_ * scale / 3));
    for (int pass = 0; pass < 3; ++pass) boxBlurAlpha(mask, passRadius);
    {
        QPainter tint(&mask);
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(mask.rect(), color_);
    }
    mask.setDevicePixelRatio(scale);
    painter->drawImage(QPointF(0, 0), mask);
}

}  // namespace brimvaler
