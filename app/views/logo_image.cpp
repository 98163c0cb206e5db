#include "app/views/logo_image.h"

#include <QImage>
#include <QPainter>
#include <QQuickWindow>
#include <QSvgRenderer>

#include "app/views/palette.h"

namespace brimvaler {

LogoImage::LogoImage(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    connect(this, &QQuickItem::heightChanged, this, &LogoImage::followHeight);
    connect(&Appearance::shared(), &Appearance::colorSchemeChanged, this, [this] { update(); });
}

QString LogoImage::artworkPath() {
    return QStringLiteral(":/qt/qml/Brimvaler/Views/logo.svg");
}

QString LogoImage::signaturePath() {
    return QStringLiteral(":/qt/qml/Brimvaler/Views/signature.svg");
}

QString LogoImage::robotPath() {
    return QStringLiteral(":/qt/qml/Brimvaler/Views/robot.svg");
}

double LogoImage::widthPerHeight(const QString& artwork) {
    const QSvgRenderer renderer(artwork);
    const QRectF box = renderer.viewBoxF();
    return box.height() > 0 ? box.width() / box.height() : 1.0;
}

void LogoImage::setArtwork(const QString& artwork) {
    if (artwork == artwork_) return;
    artwork_ = artwork;
    ratio_ = widthPerHeight(artwork);
    followHeight();
    update();
    emit artworkChanged();
}

void LogoImage::followHeight() {
    setImplicitWidth(height() * ratio_);
}

void LogoImage::paint(QPainter* painter) {
    // Fit, never crop or stretch, centred.
    QSizeF size = boundingRect().size();
    const double ratio = ratio_;
    if (size.width() > size.height() * ratio) {
        size.setWidth(size.height() * ratio);
    } else {
        size.setHeight(size.width() / ratio);
    }
    const QRectF target(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    const qreal scale = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    QImage mask((size * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
    if (mask.isNull()) return;
    mask.setDevicePixelRatio(scale);
    mask.fill(Qt::transparent);
    {
        QPainter maskPainter(&mask);
        QSvgRenderer(artwork_).render(&maskPainter, QRectF(QPointF(0, 0), size));
        maskPainter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        maskPainter.fillRect(QRectF(QPointF(0, 0), size), inkColor(Appearance::shared().colorScheme()));
    }
    painter->drawImage(target, mask);
}

}  // namespace brimvaler
