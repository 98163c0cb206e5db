#pragma once

// The application's one open panel: made once, ahead of the first click, then reused for every
// request. It is a window of its own, not modal, and picks several files and folders at once; what
// the user confirms reaches the closure of the request that opened it, later on the GUI thread.

#include <QCoreApplication>
#include <QPalette>
#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "app/views/appearance.h"

class QFileDialog;

namespace brimvaler {

class FilePicker {
    Q_DECLARE_TR_FUNCTIONS(FilePicker)
public:
    using Path = std::filesystem::path;
    using OnPick = std::function<void(std::vector<Path>)>;

    // Makes the shared panel when there is none yet; GUI thread, with an application.
    static void prepareFilePicker();
    // Opens the panel for a mode. While it is open from an earlier request it is only brought to
    // the front: its texts stay those of that request, and so does the closure its items go to.
    static void showFilePicker(bool isConvert, OnPick onPick);

    // The shared panel, none before the first prepareFilePicker.
    static QFileDialog* panel();

    // "Choose files to compress" / "Choose files to convert".
    static QString message(bool isConvert);
    // The confirm button: "Compress" / "Add".
    static QString prompt(bool isConvert);
    // Where a new panel starts: the folder it showed when it last closed, kept in the settings, while
    // that is a folder; else the home folder, never the folder the program was started from.
    static QString startFolder(const std::optional<QString>& remembered);
    // The panel's colours in a scheme: the window's paper, surface and ink.
    static QPalette panelPalette(ColorScheme scheme);
};

}  // namespace brimvaler
