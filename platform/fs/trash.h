#pragma once

// The freedesktop.org Trash. An item goes to a trash on its own mount and is only ever renamed
// there, never copied: the home trash ($XDG_DATA_HOME/Trash, by default ~/.local/share/Trash) for
// items on the mount that holds it; otherwise, and whenever the rename into the home trash is
// refused across mounts (EXDEV), the top-level trash of the item's mount: $topdir/.Trash/$uid when
// $topdir/.Trash is a real folder with the sticky bit, else $topdir/.Trash-$uid. Each trashed item
// has an info file info/NAME.trashinfo beside files/NAME that records where it came from and when.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/file_status.h"

namespace platform::fs {

// $XDG_DATA_HOME/Trash, or $HOME/.local/share/Trash when XDG_DATA_HOME is unset, empty or relative.
std::filesystem::path homeTrashDirectory();

// Told of each step of a move to the trash, on the calling thread, so that a caller can keep a
// record from which a later process puts right what a crash in between leaves.
class TrashMoveObserver {
public:
    virtual ~TrashMoveObserver() = default;
    // The info file about to be created exclusively, and the content it is to hold.
    virtual void reserving(const std::filesystem::path& infoFile, std::string_view content) = 0;
    // The info file was created and written, and the item is about to be renamed beside it.
    virtual void reserved(const std::filesystem::path& infoFile) = 0;
    // The item now lies at trashed; status is what the rename moved there, read through the trash
    // folder's descriptor at once (none when it could not be read).
    virtual void moved(const std::filesystem::path& trashed, const std::optional<FileStatus>& status) = 0;
};

// Moves the item (a file, a link or a folder) into a trash on its mount and returns its new path,
// TRASH/files/NAME. The name is reserved first by creating info/NAME.trashinfo exclusively; the
// item is then renamed with RENAME_NOREPLACE, and a NAME already taken in files/ (also one without
// an info file) moves on to the next name. On any failure the info file is removed again and the
// item has not moved. A trash folder (or its files/ and info/) that the move made and could not
// use is removed again. Throws std::system_error (generic category): the errno of the step that
// failed, ENOENT when the item is missing, EXDEV when its mount offers no usable trash.
std::filesystem::path moveToTrash(const std::filesystem::path& item, TrashMoveObserver* observer = nullptr);

// The trash folder that moveToTrash would move the item into, found by the same rules without
// making anything: one that serves the item's mount as it is, or a missing one that the move could
// make where it belongs (the folder above it is writable); none when the mount offers no usable
// trash. Throws std::system_error when the item's folder cannot be read.
std::optional<std::filesystem::path> findTrashFor(const std::filesystem::path& item);

// Takes a trashed item back out: renames it to destination with RENAME_NOREPLACE and then removes
// its info file (when trashed lies in files/ of a trash folder of its volume). Throws the
// rename's std::system_error; the item and its info file then stay where they are.
void restoreFromTrash(const std::filesystem::path& trashed, const std::filesystem::path& destination);

// Whether the item lies inside a trash folder of its volume (the folder itself does not count).
// Symbolic links in the path are resolved first. Never throws; any error answers false.
bool isInTrash(const std::filesystem::path& item);

// The trash folders that serve the mount of an existing path, whether or not they exist yet: the
// home trash when it lies on that mount, and the two top-directory forms.
std::vector<std::filesystem::path> trashDirectoriesFor(const std::filesystem::path& item);

// The item an info file TRASH/info/NAME.trashinfo describes: TRASH/files/NAME. Empty for a path
// that is no info file.
std::filesystem::path trashedItemOfInfoFile(const std::filesystem::path& infoFile);

// The name an item called name gets in files/ at the given attempt (1, 2, …): the name itself,
// then stem.2.ext, stem.3.ext …, each cut so that its info file name fits NAME_MAX. A cut drops
// whole characters from the end of the stem and leaves at least one, so a name never becomes
// empty, hidden or a bare extension; the extension goes only when not even that fits beside it.
std::string trashEntryName(std::string_view name, int attempt);

// The Path value of an info file: every byte other than unreserved characters and "/" written as
// %XX, so no name can break a line or inject a key.
std::string encodeTrashInfoPath(std::string_view path);

}  // namespace platform::fs
