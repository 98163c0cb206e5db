#include "app/shell/desktop_services.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>

namespace brimvaler {

QString fileUri(const std::filesystem::path& path) {
    const QByteArray bytes(path.c_str(), static_cast<qsizetype>(path.native().size()));
    return QStringLiteral("file://") + QString::fromLatin1(bytes.toPercentEncoding("/"));
}

void revealFiles(const std::vector<std::filesystem::path>& urls, const QDBusConnection& bus,
                 std::function<void(const std::filesystem::path& folder)> openFolder) {
    if (urls.empty()) return;
    const std::filesystem::path folder = urls.front().parent_path();
    if (!bus.isConnected()) {
        if (openFolder) openFolder(folder);
        return;
    }
    QStringList uris;
    for (const auto& url : urls) uris << fileUri(url);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << uris << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, folder, openFolder = std::move(openFolder)] {
                         if (watcher->isError() && openFolder) openFolder(folder);
                         watcher->deleteLater();
                     });
}

void revealFilesInFinder(const std::vector<std::filesystem::path>& urls) {
    revealFiles(urls, QDBusConnection::sessionBus(), [](const std::filesystem::path& folder) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
    });
}

}  // namespace brimvaler
