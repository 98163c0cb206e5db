/*
 * Writes encoded bytes to a destination path, turning a failed open or close into
 * std::system_error.
 */
#include "engine/images/core/image_file_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/fs/regular_file.h"
#include "platform/fs/unique_fd.h"

namespace zorvane {

void writeImageFile(const std::filesystem::path& destination, std::span<const std::uint8_t> bytes) {
    platform::fs::UniqueFd fd(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) throw std::system_error(errno, std::generic_category(), destination.string());
    platform::fs::writeAllAt(fd.get(), bytes.data(), bytes.size(), 0);
    // close is checked because a write error can first be reported there; release hands the
    // descriptor over so that UniqueFd does not close it again.
    if (::close(fd.release()) != 0)
        throw std::system_error(errno, std::generic_category(), destination.string());
}

}  // namespace zorvane
