#pragma once

// What happens to the items of one folder, as inotify reports it, in order: for steps whose order
// matters although they end in the same state, such as a file closed before or after it is
// unlinked (a FUSE drive keeps a file unlinked while open as a hidden file).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class FolderEvents {
public:
    struct Event {
        bool closed = false;   // a descriptor of the item was closed
        bool deleted = false;  // the item's name went
        std::string name;
    };

    // Watches folder from now on. Throws std::system_error when inotify refuses.
    explicit FolderEvents(const std::filesystem::path& folder);
    ~FolderEvents();
    FolderEvents(const FolderEvents&) = delete;
    FolderEvents& operator=(const FolderEvents&) = delete;

    // Everything reported since the last call.
    std::vector<Event> read();

    // Whether every descriptor of name that was closed at all was closed before name was deleted,
    // and it was deleted.
    static bool closedBeforeDeleted(const std::vector<Event>& events, std::string_view name);

private:
    int fd_;
};

}  // namespace testing_support
