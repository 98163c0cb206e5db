#include "app/views/signature.h"

#include <QDesktopServices>

#include "app/views/logo_image.h"

namespace brimvaler {

std::optional<QUrl> signatureDestination(const QString& host) {
    if (host.isEmpty()) return std::nullopt;
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(host, QUrl::StrictMode);
    url.setPath(QStringLiteral("/"));
    url.setQuery(QStringLiteral("ref=brimvaler"));
    // A host that is no host name (a path, a port, a user) gives no address at all.
    if (!url.isValid() || url.host().isEmpty() || url.host().compare(host, Qt::CaseInsensitive) != 0) {
        return std::nullopt;
    }
    return url;
}

QString SignatureState::builtHost() {
    return QStringLiteral(BRIMVALER_SIGNATURE_HOST);
}

SignatureState::SignatureState(QObject* parent)
    : QObject(parent), opener_([](const QUrl& url) { QDesktopServices::openUrl(url); }) {
    // The build's address is made once for the process.
    static const std::optional<QUrl> built = signatureDestination(builtHost());
    host_ = builtHost();
    destination_ = built;
}

void SignatureState::setHost(const QString& host) {
    if (host == host_) return;
    host_ = host;
    destination_ = signatureDestination(host);
    emit changed();
}

QString SignatureState::artwork() {
    return LogoImage::signaturePath();
}

QString SignatureState::helpText() const {
    return destination_ ? destination_->host() : QString();
}

void SignatureState::open() const {
    if (destination_ && opener_) opener_(*destination_);
}

}  // namespace brimvaler
