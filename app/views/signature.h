#pragma once

// The maker's wordmark in the bottom bar: a link to the maker's page, "https://HOST/?ref=brimvaler".
// The host is a build setting, empty by default: no host, no address, and nothing is drawn.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace brimvaler {

// The page's address on a host, or none when the host gives no valid address.
std::optional<QUrl> signatureDestination(const QString& host);

class SignatureState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString host READ host WRITE setHost NOTIFY changed)
    Q_PROPERTY(bool isShown READ isShown NOTIFY changed)
    Q_PROPERTY(QString helpText READ helpText NOTIFY changed)
    Q_PROPERTY(QString accessibleName READ accessibleName CONSTANT)
    Q_PROPERTY(QString artwork READ artwork CONSTANT)
    Q_PROPERTY(double height MEMBER height CONSTANT)
public:
    using Opener = std::function<void(const QUrl& url)>;

    static constexpr double height = 13;

    // The build's host, and the system's way of opening a web page.
    explicit SignatureState(QObject* parent = nullptr);

    // The host the build was made with.
    static QString builtHost();

    QString host() const { return host_; }
    void setHost(const QString& host);
    void setOpener(Opener opener) { opener_ = std::move(opener); }

    const std::optional<QUrl>& destination() const { return destination_; }
    bool isShown() const { return destination_.has_value(); }
    // The maker's web domain.
    QString helpText() const;
    QString accessibleName() const { return QStringLiteral("quendalworks"); }
    // The wordmark, drawn as a template in ink.
    static QString artwork();
    // Ink's opacity: brighter under the pointer.
    Q_INVOKABLE static double inkOpacity(bool hovered) { return hovered ? 0.8 : 0.4; }

    Q_INVOKABLE void open() const;

signals:
    void changed();

private:
    QString host_;
    std::optional<QUrl> destination_;
    Opener opener_;
};

}  // namespace brimvaler
