#pragma once

// Replaced originals are never deleted: they go to the Trash, from where the user or a revert can
// take them back.

#include <filesystem>
#include <optional>

namespace zorvane {

// How the replacement code disposes of an original and asks whether a file lies in the Trash.
class OriginalDisposing {
public:
    virtual ~OriginalDisposing() = default;
    // Moves the item away and returns where it now is, or none when that is not known. Throws when
    // the item could not be moved (it is then still in place).
    virtual std::optional<std::filesystem::path> dispose(const std::filesystem::path& url) = 0;
    // Whether the item lies inside the Trash. Never throws.
    virtual bool isInTrash(const std::filesystem::path& url) = 0;
    // Whether an item at url has somewhere to go where the user can take it back; asked before any
    // work, so that a drive without a Trash costs no encoding. Never throws: what cannot be told
    // answers true, and the disposal itself speaks later. Changes nothing on the drive. A disposer
    // that keeps items elsewhere always has room.
    virtual bool hasTrashFor(const std::filesystem::path&) { return true; }
};

// The freedesktop.org Trash of the item's own volume; stateless, usable from any thread.
class TrashDisposer final : public OriginalDisposing {
public:
    // Moves the item into the trash of its volume (renamed, never copied) with an info file, and
    // returns its path there. Throws std::system_error (generic category) when it could not be
    // moved; the item has then not moved.
    std::optional<std::filesystem::path> dispose(const std::filesystem::path& url) override;
    // Whether the item, links in its path resolved, lies inside a trash folder of its volume.
    bool isInTrash(const std::filesystem::path& url) override;
    // Finds the trash the move would use, or the place where the move could make it, without
    // making anything: a refused file leaves the drive as it was.
    bool hasTrashFor(const std::filesystem::path& url) override;
};

// Takes an item back out of the Trash to destination with an exclusive rename, and removes its
// info file. Throws std::system_error (EEXIST when destination is taken); nothing has moved then.
// Every way back out of the Trash goes through it: the revert and the commit's restore.
void takeOutOfTrash(const std::filesystem::path& trashed, const std::filesystem::path& destination);

}  // namespace zorvane
