#include "app/views/thumbnail_renderer.h"

#include <QCoreApplication>
#include <QTransform>

#include <algorithm>
#include <cmath>

#include "platform/image/image_rendering.h"
#include "platform/image/image_source.h"

namespace brimvaler {

namespace {

// The stored picture turned as the file's orientation says (1 to 8).
QImage upright(QImage image, int orientation) {
    switch (orientation) {
        case 2:
            return image.mirrored(true, false);
        case 3:
            return image.transformed(QTransform().rotate(180));
        case 4:
            return image.mirrored(false, true);
        case 5:
            return image.mirrored(true, false).transformed(QTransform().rotate(270));
        case 6:
            return image.transformed(QTransform().rotate(90));
        case 7:
            return image.mirrored(true, false).transformed(QTransform().rotate(90));
        case 8:
            return image.transformed(QTransform().rotate(270));
        default:
            return image;
    }
}

class Token final : public ThumbnailRenderer::Request {};

}  // namespace

std::optional<QImage> renderFileImage(const std::filesystem::path& url, QSize pixels, ImageFit fit) {
    if (pixels.isEmpty()) return std::nullopt;
    namespace image = platform::image;
    image::ImageSource::Options options;
    options.byteLimit = ThumbnailRenderer::decodedByteLimit;
    auto source = image::ImageSource::createWithFile(url, options);
    if (!source) return std::nullopt;
    const auto properties = source->properties(0);
    auto frame = source->decodeFrame(0);
    if (!frame || frame->image.width <= 0 || frame->image.height <= 0) return std::nullopt;
    const image::Image& decoded = frame->image;
    auto rgba = image::renderRGBA8(decoded, image::ColorSpace::sRGB(), image::RGBAAlpha::premultipliedLast);
    if (!rgba) return std::nullopt;
    const auto width = static_cast<int>(decoded.width);
    const auto height = static_cast<int>(decoded.height);
    // The buffer lives as long as the wrapping image; scaling makes the copy that is kept.
    const QImage wrapped(rgba->data(), width, height, 4 * width, QImage::Format_RGBA8888_Premultiplied);
    const Qt::AspectRatioMode mode =
        fit == ImageFit::fill ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio;
    const int orientation = properties && properties->orientation ? *properties->orientation : 1;
    // A quarter turn swaps the sides: scale into the turned box.
    const QSize box = orientation >= 5 && orientation <= 8 ? pixels.transposed() : pixels;
    QImage scaled = wrapped.scaled(box, mode, Qt::SmoothTransformation);
    if (scaled.isNull()) return std::nullopt;
    QImage result = upright(std::move(scaled), orientation);
    if (result.isNull()) return std::nullopt;
    return result.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
}

ThumbnailRenderer::ThumbnailRenderer(Render render)
    : render_(std::move(render)),
      worker_(std::make_shared<platform::SerialQueue>("com.brimvaler.thumbnails")) {}

const std::shared_ptr<ThumbnailRenderer>& ThumbnailRenderer::shared() {
    static const std::shared_ptr<ThumbnailRenderer> renderer = std::make_shared<ThumbnailRenderer>();
    return renderer;
}

std::shared_ptr<ThumbnailRenderer::Request> ThumbnailRenderer::request(const Path& url, QSize pixels,
                                                                       ImageFit fit, QObject* receiver,
                                                                       Done done) {
    auto token = std::make_shared<Token>();
    std::weak_ptr<Request> wanted = token;
    ++*pending_;
    worker_->submit([render = render_, url, pixels, fit, wanted, pending = pending_,
                     target = QPointer(receiver), done = std::move(done)] {
        std::optional<QImage> image;
        if (!wanted.expired()) {
            try {
                image = render(url, pixels, fit);
            } catch (...) {
                // A file that cannot be drawn keeps the plain tile.
                image.reset();
            }
        }
        QCoreApplication* application = QCoreApplication::instance();
        if (!application) {
            --*pending;
            return;
        }
        QMetaObject::invokeMethod(
            application,
            [target, wanted, pending, done, url, image = std::move(image)]() mutable {
                --*pending;
                if (target && !wanted.expired()) done(url, std::move(image));
            },
            Qt::QueuedConnection);
    });
    return token;
}

}  // namespace brimvaler
