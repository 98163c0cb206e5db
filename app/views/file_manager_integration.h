#pragma once

// The file manager's menu of Brimvaler's commands as the window sees it: whether it is on (the
// extension module is installed where the file manager loads it from) and the way to turn it on.
// Virtual, so tests hand the window a fake.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

class QWidget;
class QWindow;

#include <filesystem>

namespace brimvaler {

class FileManagerIntegration : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application hands the window its integration.")
public:
    // The module installed by this build.
    explicit FileManagerIntegration(std::filesystem::path module = installedModule(),
                                    QObject* parent = nullptr);

    static std::filesystem::path installedModule();

    // The module is a regular file at its path.
    virtual bool isEnabled() const;
    // There is no settings page for the menu: a message tells how it comes on, or that it is on,
    // in a box over the window it was asked from (none: where the desktop puts it).
    virtual void openSettings(QWindow* over = nullptr);

    // Makes the box a dialog of the window, centred over it. The window is a Quick window, not a
    // widget: the box's own window names it, and the box is placed by hand.
    static void placeOver(QWidget& box, QWindow* over);

    static QString settingsTitle();
    static QString settingsMessage();
    static QString enabledTitle();
    static QString enabledMessage();
    static QString okTitle();

private:
    std::filesystem::path module_;
};

}  // namespace brimvaler
