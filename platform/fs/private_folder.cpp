#include "platform/fs/private_folder.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "platform/fs/directory_tree.h"
#include "platform/fs/regular_file.h"

namespace platform::fs {

PrivateFolder::PrivateFolder(const std::filesystem::path& parent, std::string_view prefix) {
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    path_ = std::move(pattern);
}

PrivateFolder PrivateFolder::temporary(std::string_view prefix) {
    const char* folder = std::getenv("TMPDIR");
    return PrivateFolder(folder && *folder ? folder : "/tmp", prefix);
}

PrivateFolder::~PrivateFolder() {
    if (!path_.empty()) removeTree(path_);
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

std::filesystem::path PrivateFolder::createFile(std::string_view name,
                                                std::span<const std::uint8_t> bytes) const {
    const auto file = path_ / name;
    if (name.empty() || name.find('/') != std::string_view::npos || file.parent_path() != path_)
        throw std::system_error(EINVAL, std::generic_category(), file.string());
    writeNewFile(file, bytes);
    return file;
}

}  // namespace platform::fs
