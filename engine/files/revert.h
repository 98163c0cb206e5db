#pragma once

// Putting a replaced original back from the Trash, and the cheap stamps that prove both files are
// still the ones the commit left.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/vocabulary/revert_ticket.h"

namespace zorvane {

class OriginalDisposing;

// Why putting an original back failed. Every case carries the ticket's originalURL.
class RevertError : public std::exception {
public:
    enum class Case {
        originalMissing,  // the trashed original is gone or no longer matches its stamp; nothing moved
        fileChanged,      // the replacing file no longer matches its stamp; nothing moved
        pathTaken,        // another item occupies the original location; nothing moved
        failed,           // the replacing file is where it was, the original still in the Trash
        bothInTrash,      // moving the original back failed and the replacing file stayed in the Trash
    };

    static RevertError originalMissing(std::filesystem::path url);
    static RevertError fileChanged(std::filesystem::path url);
    static RevertError pathTaken(std::filesystem::path url);
    static RevertError failed(std::filesystem::path url, std::string reason);
    static RevertError bothInTrash(std::filesystem::path url, std::string reason);

    Case kind() const { return kind_; }
    const std::filesystem::path& url() const { return url_; }
    // The reason of failed and bothInTrash (empty otherwise).
    const std::string& reason() const { return reason_; }
    // "originalMissing", "fileChanged", …
    std::string_view caseName() const;
    // "caseName: reason (path)".
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const RevertError& other) const {
        return kind_ == other.kind_ && url_ == other.url_ && reason_ == other.reason_;
    }

private:
    RevertError(Case kind, std::filesystem::path url, std::string reason);

    Case kind_;
    std::filesystem::path url_;
    std::string reason_;
    std::string description_;
};

// Identity, size and modification date of a file or folder package; none for anything else, or
// when its status cannot be read. For a folder: the sizes of the regular files at all depths
// summed, and the latest modification date of the folder and everything in it. Never throws.
std::optional<FileStamp> captureFileStamp(const std::filesystem::path& url);

// Puts the ticket's original back: under a coordinated write on currentURL, checks both stamps,
// the volume and the original location, moves the replacing file away with disposer, and takes the
// original out of the Trash to originalURL. Throws only RevertError.
void revert(const RevertTicket& ticket, OriginalDisposing& disposer);
// The same with a TrashDisposer.
void revert(const RevertTicket& ticket);

}  // namespace zorvane
