#include "tests/support/mounts.h"

#include "tests/support/mount_namespace.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace testing_support {
namespace {

bool changeFlag(const std::filesystem::path& path, int flag, bool set) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = set ? (flags | flag) : (flags & ~flag);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

}  // namespace

ScopedMount::ScopedMount(std::filesystem::path path, std::string type, std::string options, bool ownsFolder)
    : path_(std::move(path)), ownsFolder_(ownsFolder), type_(std::move(type)), options_(std::move(options)) {}

std::unique_ptr<ScopedMount> ScopedMount::tryMount(const std::string& type, const std::string& options,
                                                   const std::filesystem::path& at) {
    enterPrivateMountNamespace();
    std::string folder = at.string();
    const bool ownsFolder = at.empty();
    if (ownsFolder) {
        folder = (std::filesystem::temp_directory_path() / "brimvaler-mount-XXXXXX").string();
        if (!::mkdtemp(folder.data())) return nullptr;
    }
    if (::mount(type.c_str(), folder.c_str(), type.c_str(), 0, options.empty() ? nullptr : options.c_str()) !=
        0) {
        if (ownsFolder) ::rmdir(folder.c_str());
        return nullptr;
    }
    return std::unique_ptr<ScopedMount>(new ScopedMount(folder, type, options, ownsFolder));
}

std::unique_ptr<ScopedMount> ScopedMount::tryBind(const std::filesystem::path& source) {
    // Only in a namespace of its own, so the bind mount can never outlive the test.
    if (!enterPrivateMountNamespace()) return nullptr;
    std::string folder = (std::filesystem::temp_directory_path() / "brimvaler-bind-XXXXXX").string();
    if (!::mkdtemp(folder.data())) return nullptr;
    if (::mount(source.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        ::rmdir(folder.c_str());
        return nullptr;
    }
    return std::unique_ptr<ScopedMount>(new ScopedMount(folder, "bind", "", true));
}

bool ScopedMount::remountReadOnly() {
    return ::mount(type_.c_str(), path_.c_str(), type_.c_str(), MS_REMOUNT | MS_RDONLY,
                   options_.empty() ? nullptr : options_.c_str()) == 0;
}

ScopedMount::~ScopedMount() {
    ::umount2(path_.c_str(), MNT_DETACH);
    if (ownsFolder_) ::rmdir(path_.c_str());
}

std::unique_ptr<ScopedFileFlag> ScopedFileFlag::trySet(const std::filesystem::path& path, Flag flag) {
    const int bit = flag == Flag::immutable ? FS_IMMUTABLE_FL : FS_APPEND_FL;
    if (!changeFlag(path, bit, true)) return nullptr;
    return std::unique_ptr<ScopedFileFlag>(new ScopedFileFlag(path, bit));
}

ScopedFileFlag::~ScopedFileFlag() {
    changeFlag(path_, flag_, false);
}

}  // namespace testing_support
