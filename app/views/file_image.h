#pragma once

// A user's file drawn as a picture: rendered in the background when the item is made and again
// whenever its file changes, at the size asked times the screen's scale; a picture the renderer
// kept of the file shows at once meanwhile. A render that arrives for a file the item no longer
// shows is dropped. A file the image layer cannot read draws nothing.
// While it emerges, the picture may be drawn blurred: from a few blurs made once per picture and
// blended, so the blur animates without an offscreen layer per item.

#include <QtQml/qqmlregistration.h>
#include <QImage>
#include <QQuickPaintedItem>
#include <QSizeF>
#include <QString>

#include <map>
#include <memory>

#include "app/views/thumbnail_renderer.h"

namespace brimvaler {

class FileImage : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY urlChanged)
    // Points; the picture is rendered at this size times the screen's scale.
    Q_PROPERTY(QSizeF renderSize READ renderSize WRITE setRenderSize NOTIFY renderSizeChanged)
    // Covering the item (cropped), or inside it.
    Q_PROPERTY(bool fill READ fill WRITE setFill NOTIFY renderSizeChanged)
    Q_PROPERTY(double cornerRadius READ cornerRadius WRITE setCornerRadius NOTIFY cornerRadiusChanged)
    Q_PROPERTY(bool hasImage READ hasImage NOTIFY imageChanged)
    // The blur's radius in points; 0 draws the picture sharp.
    Q_PROPERTY(double blur READ blur WRITE setBlur NOTIFY blurChanged)
public:
    // The blurs made are this far apart in radius; one in between is a blend of its neighbours.
    static constexpr double blurStep = 1.25;
    explicit FileImage(QQuickItem* parent = nullptr);

    QString url() const { return url_; }
    void setUrl(const QString& url);
    QSizeF renderSize() const { return renderSize_; }
    void setRenderSize(QSizeF size);
    bool fill() const { return fill_; }
    void setFill(bool fill);
    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double radius);
    double blur() const { return blur_; }
    void setBlur(double radius);
    bool hasImage() const { return !image_.isNull(); }
    // Blurs kept for the picture now; none once it is drawn sharp.
    int blurLevelsKept() const { return static_cast<int>(blurLevels_.size()); }
    const QImage& image() const { return image_; }
    // The file the shown picture is of.
    const QString& imageUrl() const { return imageUrl_; }
    void setRenderer(std::shared_ptr<ThumbnailRenderer> renderer) { renderer_ = std::move(renderer); }

    void paint(QPainter* painter) override;

signals:
    void urlChanged();
    void renderSizeChanged();
    void cornerRadiusChanged();
    void imageChanged();
    void blurChanged();

protected:
    void componentComplete() override;
    void itemChange(ItemChange change, const ItemChangeData& data) override;

private:
    void render();
    void store(const std::filesystem::path& url, std::optional<QImage> image);
    double scale() const;
    void drawPicture(QPainter& painter) const;
    // The picture blurred by `level` steps, with room around it for the blur to spread.
    const QImage& blurLevel(int level);

    std::shared_ptr<ThumbnailRenderer> renderer_ = ThumbnailRenderer::shared();
    std::shared_ptr<ThumbnailRenderer::Request> request_;
    QString url_;
    QSizeF renderSize_;
    bool fill_ = true;
    double cornerRadius_ = 0;
    double renderedScale_ = 0;
    double blur_ = 0;
    QImage image_;
    QString imageUrl_;
    std::map<int, QImage> blurLevels_;
};

}  // namespace brimvaler
