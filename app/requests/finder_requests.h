#pragma once

// The requests the file manager's extension leaves for the application: one small property list
// per request in a private folder of the user's, announced by a payload-free session-bus signal.
// The writer (the extension's request helper) places each request whole under a fresh name; the
// reader takes every waiting request, oldest first, deletes each file it takes, and keeps those
// that are fresh and decode. A request is a list of paths to compress, or a one-entry dictionary
// from an export key to the paths to convert.

#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/vocabulary/export_format.h"

namespace brimvaler {

class FinderRequests final {
public:
    struct Request {
        enum class Kind { compress, exportFiles };

        Kind kind = Kind::compress;
        zorvane::ExportFormat format;  // of an export
        std::vector<std::filesystem::path> urls;

        static Request compress(std::vector<std::filesystem::path> urls);
        static Request exportFiles(zorvane::ExportFormat format, std::vector<std::filesystem::path> urls);
        bool operator==(const Request&) const = default;
    };

    // The current time, as the reader compares it with a request's date.
    using Clock = std::function<timespec()>;

    // A request whose file is older than this when the reader reaches it is deleted unobeyed.
    static constexpr std::chrono::seconds maximumAge{120};
    // A larger file is deleted unread.
    static constexpr std::size_t maximumFileSize = std::size_t{1} << 20;

    // The export keys in the order the decoder tries them, with what each means.
    struct ExportKey {
        std::string_view key;
        zorvane::ExportFormat format;
    };
    static const std::vector<ExportKey>& exportKeys();
    // The key of an export format, or none.
    static std::optional<std::string_view> exportKey(zorvane::ExportFormat format);

    FinderRequests() = delete;

    // "$XDG_RUNTIME_DIR/brimvaler/requests" while XDG_RUNTIME_DIR names a folder, else
    // "$XDG_DATA_HOME/brimvaler/requests" (XDG_DATA_HOME defaulting to ~/.local/share); none when
    // neither can be told. Nothing is made.
    static std::optional<std::filesystem::path> folder();

    // Writes the request into folder() as "<UUID>.plist", whole: written under a name the reader
    // does not take, flushed, then renamed into place without replacing anything. Returns the
    // file's path, or none when the request is empty, names a path that is not absolute, or
    // cannot be written; then nothing is left behind.
    static std::optional<std::filesystem::path> writeRequest(const Request& request);
    // The same into a folder. Missing levels are made 0700; the folder itself is used only when it
    // is a real folder owned by the user and writable by nobody else. The file is 0600 whatever
    // the umask.
    static std::optional<std::filesystem::path> writeRequest(const Request& request,
                                                             const std::filesystem::path& folder);

    // The waiting requests of folder() to obey now, oldest first, read on the system clock.
    static std::vector<Request> takePending();
    // The same for a folder and a clock. The folder is used only when it is a real folder owned by
    // the user and writable by nobody else; only the user's own regular files named *.plist are
    // taken, every other entry is left alone. A taken file is removed before it is obeyed, and one
    // that cannot be removed is not obeyed. Never fails: every problem yields fewer requests.
    static std::vector<Request> takePending(const std::filesystem::path& folder, const Clock& now);

    // The request the bytes of one file hold, or none. Every path must begin with "/" and hold no
    // NUL byte.
    static std::optional<Request> decode(std::span<const std::uint8_t> bytes);
};

}  // namespace brimvaler
