#pragma once

// The work's progress on the dock or task bar, whether or not a tray shows the menu-bar item: the
// launcher-entry signal that docks and task managers read from the session bus. While the window
// model works it carries the overall progress and the number of files that ended compressed or
// converted in this busy period; when the work ends, both are hidden. GUI thread only.

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <optional>

#include "app/shell/shell_model.h"

namespace brimvaler {

class LauncherEntry final : public QObject {
    Q_OBJECT
public:
    static const QString interfaceName;
    static const QString objectPath;
    // "application://" and the desktop entry's file name.
    static QString applicationUri();

    struct State {
        double progress = 0;
        bool progressVisible = false;
        qint64 count = 0;
        bool countVisible = false;
        bool operator==(const State&) const = default;
    };
    // What a busy period shows: the progress kept within 0 to 1 (none known yet reads 0), and the
    // count once a file has ended well.
    static State stateFor(bool busy, std::optional<double> progress, int endedWell);
    static QVariantMap properties(const State& state);

    explicit LauncherEntry(QDBusConnection bus, QObject* parent = nullptr);

    // Held weakly; read now and after each of its changes, once per turn of the event loop.
    void setModel(ShellModel* model);
    const State& published() const { return published_; }

private:
    void refresh();
    void publish(const State& state);

    QDBusConnection bus_;
    QPointer<ShellModel> model_;
    QMetaObject::Connection changed_;
    bool busy_ = false;
    int compressedAtStart_ = 0;
    std::optional<State> sent_;
    State published_;
};

}  // namespace brimvaler
