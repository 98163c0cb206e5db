#pragma once

// The freedesktop.org Trash. An item goes to the trash of its own volume and is only ever renamed
// there, never copied: the home trash ($XDG_DATA_HOME/Trash, by default ~/.local/share/Trash) for
// items on its device, elsewhere $topdir/.Trash/$uid (only when $topdir/.Trash is a real folder
// with the sticky bit) or $topdir/.Trash-$uid. Each trashed item has an info file
// info/NAME.trashinfo beside files/NAME that records where it came from and when.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fs {

// $XDG_DATA_HOME/Trash, or $HOME/.local/share/Trash when XDG_DATA_HOME is unset, empty or relative.
std::filesystem::path homeTrashDirectory();

// Moves the item (a file, a link or a folder) into the trash of its volume and returns its new
// path, TRASH/files/NAME. The name is reserved first by creating info/NAME.trashinfo exclusively;
// the item is then renamed with RENAME_NOREPLACE, and a NAME already taken in files/ (also one
// without an info file) moves on to the next name. On any failure the info file is removed again
// and the item has not moved. Throws std::system_error (generic category): the errno of the step
// that failed, ENOENT when the item is missing, EXDEV when its volume offers no usable trash.
std::filesystem::path moveToTrash(const std::filesystem::path& item);

// Takes a trashed item back out: renames it to destination with RENAME_NOREPLACE and then removes
// its info file (when trashed lies in files/ of a trash folder of its volume). Throws the
// rename's std::system_error; the item and its info file then stay where they are.
void restoreFromTrash(const std::filesystem::path& trashed, const std::filesystem::path& destination);

// Whether the item lies inside a trash folder of its volume (the folder itself does not count).
// Symbolic links in the path are resolved first. Never throws; any error answers false.
bool isInTrash(const std::filesystem::path& item);

// The trash folders that serve the volume of an existing path, whether or not they exist yet: the
// home trash when it lies on that device, and the two top-directory forms otherwise.
std::vector<std::filesystem::path> trashDirectoriesFor(const std::filesystem::path& item);

// The Path value of an info file: every byte other than unreserved characters and "/" written as
// %XX, so no name can break a line or inject a key.
std::string encodeTrashInfoPath(std::string_view path);

}  // namespace platform::fs
