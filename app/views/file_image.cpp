/*
 * Shows a file as a picture rendered for the item's size times the window's pixel ratio. Setting
 * the url, size or fill renders again once the component is complete. Each render first shows any
 * picture the renderer kept, then requests a new one unless the kept one is current; `store`
 * accepts a result only for the url shown now. Painting draws the picture sharp, or blends two
 * cached blur levels with additive composition.
 */
#include "app/views/file_image.h"

#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/views/gaussian_blur.h"

namespace brimvaler {

FileImage::FileImage(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

// Before completion, `componentComplete` does the first render, so QML's initial property
// assignments cause one render, not one per property.
void FileImage::setUrl(const QString& url) {
    if (url == url_) return;
    url_ = url;
    emit urlChanged();
    if (isComponentComplete()) render();
}

void FileImage::setRenderSize(QSizeF size) {
    if (size == renderSize_) return;
    renderSize_ = size;
    emit renderSizeChanged();
    if (isComponentComplete()) render();
}

void FileImage::setFill(bool fill) {
    if (fill == fill_) return;
    fill_ = fill;
    // Fill shares `renderSizeChanged` as its notify signal, as the property declaration says.
    emit renderSizeChanged();
    if (isComponentComplete()) render();
}

// Only repaints: `drawPicture` clips the corners at paint time, so the rendered picture does not
// change.
void FileImage::setCornerRadius(double radius) {
    if (radius == cornerRadius_) return;
    cornerRadius_ = radius;
    emit cornerRadiusChanged();
    update();
}

// Negative radii count as 0, so `setBlur(-3)` on a sharp item changes nothing; reaching 0 frees
// the cached blurs.
void FileImage::setBlur(double radius) {
    radius = std::max(0.0, radius);
    if (radius == blur_) return;
    blur_ = radius;
    if (blur_ == 0) blurLevels_.clear();
    emit blurChanged();
    update();
}

void FileImage::componentComplete() {
    QQuickPaintedItem::componentComplete();
    render();
}

void FileImage::itemChange(ItemChange change, const ItemChangeData& data) {
    QQuickPaintedItem::itemChange(change, data);
    // A screen of another scale wants the picture again.
    if ((change == ItemSceneChange || change == ItemDevicePixelRatioHasChanged) && isComponentComplete() &&
        window() && scale() != renderedScale_) {
        render();
    }
}

double FileImage::scale() const {
    // With no window yet, the scale is 1.0.
    return window() ? window()->effectiveDevicePixelRatio() : 1.0;
}

void FileImage::render() {
    // Releases the handle of any earlier request before a new one can be made.
    request_.reset();
    renderedScale_ = scale();
    // Rounded up, so a 100.2×50 size at scale 1.5 asks for 151×75 pixels.
    const QSize pixels(static_cast<int>(std::ceil(renderSize_.width() * renderedScale_)),
                       static_cast<int>(std::ceil(renderSize_.height() * renderedScale_)));
    if (url_.isEmpty() || pixels.isEmpty()) {
        // `store` gets `url_` itself here, so its url check passes and the shown picture is
        // cleared.
        store(url_.toStdString(), std::nullopt);
        return;
    }
    // An item made again for a file drawn before (a row back with its mode) shows its picture at
    // once, never the empty tile; it is drawn again only when the file has changed since.
    const ImageFit fit = fill_ ? ImageFit::fill : ImageFit::fit;
    if (auto kept = renderer_->kept(url_.toStdString(), pixels, fit)) {
        store(url_.toStdString(), std::move(kept->image));
        // A current kept picture needs no request; a stale one stays on screen until the new
        // render arrives.
        if (kept->current) return;
    }
    request_ = renderer_->request(url_.toStdString(), pixels, fit, this,
                                  [this](const std::filesystem::path& url, std::optional<QImage> image) {
                                      store(url, std::move(image));
                                  });
}

// The result arrives as a filesystem path and is compared with `url_` as a string.
void FileImage::store(const std::filesystem::path& url, std::optional<QImage> image) {
    // A render of a file this item no longer shows.
    const QString rendered = QString::fromStdString(url.string());
    if (rendered != url_) return;
    const bool had = hasImage();
    image_ = image ? std::move(*image) : QImage();
    // Tagged with the scale of the latest render, so `deviceIndependentSize` is in points and
    // draws at item size.
    image_.setDevicePixelRatio(renderedScale_);
    imageUrl_ = rendered;
    // The cached blurs came from the old picture.
    blurLevels_.clear();
    // Signals whenever a picture was shown before or is shown now, so one empty result replacing
    // another stays silent.
    if (had || hasImage()) emit imageChanged();
    update();
}

void FileImage::paint(QPainter* painter) {
    if (image_.isNull()) return;
    if (blur_ <= 0) {
        drawPicture(*painter);
        return;
    }
    // Between two of the blurs made, a blend of both, added on the cleared picture.
    const double position = blur_ / blurStep;
    const int lower = static_cast<int>(std::floor(position));
    const double share = position - lower;
    painter->setCompositionMode(QPainter::CompositionMode_Plus);
    for (const auto& [level, weight] : {std::pair{lower, 1 - share}, std::pair{lower + 1, share}}) {
        if (weight <= 0) continue;
        painter->setOpacity(weight);
        if (level == 0) {
            drawPicture(*painter);
        } else {
            const QImage& blurred = blurLevel(level);
            // The blur canvas is larger than the item by `spread` on each side; drawing it at
            // minus half the difference centres it.
            const QSizeF spread = (blurred.deviceIndependentSize() - size()) / 2;
            painter->drawImage(QPointF(-spread.width(), -spread.height()), blurred);
        }
    }
}

void FileImage::drawPicture(QPainter& painter) const {
    // The save and restore keep the clip and hints from leaking into `paint`, while the opacity
    // and composition mode that `paint` set still apply.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF bounds(0, 0, width(), height());
    if (cornerRadius_ > 0) {
        QPainterPath clip;
        clip.addRoundedRect(bounds, cornerRadius_, cornerRadius_);
        painter.setClipPath(clip, Qt::IntersectClip);
    }
    const QSizeF natural = image_.deviceIndependentSize();
    QSizeF drawn =
        natural.scaled(bounds.size(), fill_ ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
    const QRectF target((bounds.width() - drawn.width()) / 2, (bounds.height() - drawn.height()) / 2,
                        drawn.width(), drawn.height());
    painter.drawImage(target, image_);
    painter.restore();
}

const QImage& FileImage::blurLevel(int level) {
    // A Gaussian of the blur radius's usual deviation, (radius + 1) / 3.33 points.
    const double sigma = (level * blurStep + 1) / 3.3333;
    const double spread = std::ceil(3 * sigma) + 1;
    const qreal pixelRatio = image_.devicePixelRatio();
    const QSize pixels = (QSizeF(width() + 2 * spread, height() + 2 * spread) * pixelRatio).toSize();
    QImage& made = blurLevels_[level];
    // Made once per picture and size.
    if (made.size() == pixels) return made;
    QImage canvas(pixels, QImage::Format_ARGB32_Premultiplied);
    // If the canvas cannot be allocated, the empty cached entry is returned, and drawing it paints
    // nothing.
    if (canvas.isNull()) return made;
    canvas.setDevicePixelRatio(pixelRatio);
    canvas.fill(Qt::transparent);
    {
        QPainter painter(&canvas);
        painter.translate(spread, spread);
        drawPicture(painter);
    }
    // Sigma is in points; multiplying by the pixel ratio gives it in canvas pixels.
    made = gaussianBlurred(canvas, sigma * pixelRatio);
    return made;
}

}  // namespace brimvaler
