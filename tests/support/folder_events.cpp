/*
 * Wraps an inotify descriptor that watches one folder for closes, deletions and moves out, and
 * turns its raw records into Events in the order the kernel queued them. read drains everything
 * queued without blocking. closedBeforeDeleted then checks the order of those events for one name.
 */
#include "tests/support/folder_events.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace testing_support {

FolderEvents::FolderEvents(const std::filesystem::path& folder)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "inotify");
    if (::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE | IN_DELETE | IN_MOVED_FROM) < 0) {
        // errno is saved first because close may overwrite it.
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), folder.string());
    }
}

FolderEvents::~FolderEvents() {
    ::close(fd_);
}

std::vector<FolderEvents::Event> FolderEvents::read() {
    std::vector<Event> events;
    // Aligned so that treating the buffer's start as an inotify_event is valid.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        // The descriptor is nonblocking, so read fails once the queue is empty and the loop ends;
        // any other error also ends it.
        if (n <= 0) break;
        for (const char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            // Records without a name concern the watched folder itself and are dropped.
            if (event->len > 0) {
                Event e;
                e.closed = (event->mask & IN_CLOSE) != 0;
                e.deleted = (event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
                e.name = event->name;
                events.push_back(std::move(e));
            }
            // Each record is a header followed by len bytes of name, padding included.
            p += sizeof(inotify_event) + event->len;
        }
    }
    return events;
}

bool FolderEvents::closedBeforeDeleted(const std::vector<Event>& events, std::string_view name) {
    bool deleted = false;
    for (const auto& event : events) {
        if (event.name != name) continue;
        // Example for "f": closed then deleted gives true; deleted then closed gives false; only
        // closed gives false, since f never went.
        if (event.closed && deleted) return false;
        deleted = deleted || event.deleted;
    }
    return deleted;
}

}  // namespace testing_support
