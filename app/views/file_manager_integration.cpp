/*
 * Reports whether the file manager's extension menu is on by checking that a module path is a
 * regular file, and shows a message box about it, centred over the asking window when one is
 * given.
 */
#include "app/views/file_manager_integration.h"

#include <QMessageBox>
#include <QWindow>

#include <system_error>

namespace brimvaler {

FileManagerIntegration::FileManagerIntegration(std::filesystem::path module, QObject* parent)
    : QObject(parent), module_(std::move(module)) {}

std::filesystem::path FileManagerIntegration::installedModule() {
    // The path comes from a compile-time macro.
    return BRIMVALER_FILE_MANAGER_MODULE;
}

bool FileManagerIntegration::isEnabled() const {
    // The error_code overload returns false for a missing or unreadable path instead of throwing.
    std::error_code error;
    return std::filesystem::is_regular_file(module_, error);
}

void FileManagerIntegration::openSettings(QWindow* over) {
    const bool enabled = isEnabled();
    const QString title = enabled ? enabledTitle() : settingsTitle();
    // The title is both the window title and the box's main text.
    QMessageBox box(QMessageBox::Information, title, title);
    box.setInformativeText(enabled ? enabledMessage() : settingsMessage());
    box.addButton(okTitle(), QMessageBox::AcceptRole);
    placeOver(box, over);
    box.exec();
}

void FileManagerIntegration::placeOver(QWidget& box, QWindow* over) {
    if (!over) return;
    // Forces the native window to exist so `windowHandle()` is non-null before the box is shown.
    box.winId();
    if (QWindow* own = box.windowHandle()) own->setTransientParent(over);
    // Sizes the box first, so centring uses its real size; a 300×200 box over a frame centred at
    // (500,400) moves to (350,300).
    box.adjustSize();
    const QRect frame = over->frameGeometry();
    box.move(frame.center() - QPoint(box.width() / 2, box.height() / 2));
}

QString FileManagerIntegration::settingsTitle() {
    return tr("Turn On the File Manager Menu");
}

QString FileManagerIntegration::settingsMessage() {
    return tr(
        "Brimvaler’s commands appear in the file manager’s right-click menu once Brimvaler is installed "
        "on this computer. After installing it, log out and back in.");
}

QString FileManagerIntegration::enabledTitle() {
    return tr("The File Manager Menu Is On");
}

QString FileManagerIntegration::enabledMessage() {
    return tr(
        "Brimvaler’s commands are in the file manager’s right-click menu. If they don’t appear there, "
        "log out and back in.");
}

QString FileManagerIntegration::okTitle() {
    return tr("OK");
}

}  // namespace brimvaler
