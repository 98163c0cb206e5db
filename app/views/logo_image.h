#pragma once

// A one-colour vector artwork drawn as a template: only the artwork's alpha counts, tinted with
// ink. The width follows the height in the artwork's proportions. The application's mark unless
// another artwork is given (the maker's wordmark, the agent-prompt button's robot).

#include <QtQml/qqmlregistration.h>
#include <QQuickPaintedItem>
#include <QString>

namespace brimvaler {

class LogoImage : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString accessibleName READ accessibleName CONSTANT)
    Q_PROPERTY(QString artwork READ artwork WRITE setArtwork NOTIFY artworkChanged)
public:
    explicit LogoImage(QQuickItem* parent = nullptr);

    static QString artworkPath();
    static QString signaturePath();
    // The agent-prompt button's mark.
    static QString robotPath();
    // Width over height of an artwork.
    static double widthPerHeight(const QString& artwork);

    QString accessibleName() const { return tr("Brimvaler"); }
    QString artwork() const { return artwork_; }
    void setArtwork(const QString& artwork);

    void paint(QPainter* painter) override;

signals:
    void artworkChanged();

private:
    void followHeight();

    QString artwork_ = artworkPath();
    double ratio_ = widthPerHeight(artworkPath());
};

}  // namespace brimvaler
