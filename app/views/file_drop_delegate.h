#pragma once

// The main window's drop target: a drag becomes two pieces of view state (a usable drag is over the
// target, and where) and, on the drop, the ordered list of dropped files handed to a callback. It
// knows nothing of the model, of modes or of folders: a folder arrives as itself.

#include <QList>
#include <QPointF>
#include <QPointer>
#include <QUrl>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

class QObject;

namespace brimvaler {

// The local files among these locations, in order, as absolute paths. A file manager's drag also
// carries trash:, sftp: and other locations that are not files here: they are left out.
std::vector<std::filesystem::path> localFilePaths(const QList<QUrl>& urls);

class FileDropDelegate {
public:
    using Path = std::filesystem::path;

    struct Bindings {
        std::function<void(bool)> setIsTargeted;
        std::function<void(std::optional<QPointF>)> setLocation;
        // Called once per drop, later on the GUI thread, never with an empty list.
        std::function<void(std::vector<Path>)> onDrop;
    };

    // Queued calls go through context and die with it.
    FileDropDelegate(Bindings bindings, QObject* context);

    // Whether the drag carries at least one local file; a refused drag reaches none of the rest.
    static bool validateDrop(const QList<QUrl>& urls);
    void dropEntered(QPointF location);
    void dropUpdated(QPointF location);
    void dropExited();
    // Clears the targeting first, whatever follows; true when the drop carried a local file, whose
    // list then reaches onDrop after this returns.
    bool performDrop(const QList<QUrl>& urls);

private:
    Bindings bindings_;
    QPointer<QObject> context_;
};

}  // namespace brimvaler
