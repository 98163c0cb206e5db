#include "app/views/file_drop_delegate.h"

#include <QFile>
#include <QMetaObject>
#include <QObject>

namespace brimvaler {

std::vector<std::filesystem::path> localFilePaths(const QList<QUrl>& urls) {
    std::vector<std::filesystem::path> paths;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile()) continue;
        // A file location on another host would read as a path of this one.
        if (!url.host().isEmpty() && url.host() != QLatin1String("localhost")) continue;
        QUrl here = url;
        here.setHost(QString());
        QByteArray local = QFile::encodeName(here.toLocalFile());
        // A folder's location may end in a slash; the path names the folder itself.
        while (local.size() > 1 && local.endsWith('/')) local.chop(1);
        std::filesystem::path path(local.toStdString());
        if (path.is_absolute()) paths.push_back(std::move(path));
    }
    return paths;
}

FileDropDelegate::FileDropDelegate(Bindings bindings, QObject* context)
    : bindings_(std::move(bindings)), context_(context) {}

bool FileDropDelegate::validateDrop(const QList<QUrl>& urls) {
    return !localFilePaths(urls).empty();
}

void FileDropDelegate::dropEntered(QPointF location) {
    bindings_.setIsTargeted(true);
    bindings_.setLocation(location);
}

void FileDropDelegate::dropUpdated(QPointF location) {
    bindings_.setLocation(location);
}

void FileDropDelegate::dropExited() {
    bindings_.setIsTargeted(false);
    bindings_.setLocation(std::nullopt);
}

bool FileDropDelegate::performDrop(const QList<QUrl>& urls) {
    dropExited();
    std::vector<Path> files = localFilePaths(urls);
    if (files.empty() || !context_) return false;
    // The drop event returns before anything is added.
    QMetaObject::invokeMethod(
        context_.data(), [onDrop = bindings_.onDrop, files = std::move(files)] { onDrop(files); },
        Qt::QueuedConnection);
    return true;
}

}  // namespace brimvaler
