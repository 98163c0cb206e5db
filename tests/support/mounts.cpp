#include "tests/support/mounts.h"

#include "tests/support/mount_namespace.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <system_error>

namespace testing_support {
namespace {

constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;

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
    // Without MS_BIND a remount reaches the file system itself, which the bind mount shares.
    if (type_ == "bind")
        return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    return ::mount(type_.c_str(), path_.c_str(), type_.c_str(), MS_REMOUNT | MS_RDONLY,
                   options_.empty() ? nullptr : options_.c_str()) == 0;
}

ScopedMount::~ScopedMount() {
    ::umount2(path_.c_str(), MNT_DETACH);
    if (ownsFolder_) ::rmdir(path_.c_str());
}

namespace {

// The program's path on PATH; empty when it is not there.
std::filesystem::path onPath(const std::string& program) {
    const char* path = ::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= folders.size();) {
        const auto end = std::min(folders.find(':', start), folders.size());
        const auto candidate = std::filesystem::path(folders.substr(start, end - start)) / program;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

bool servedByFuse(const std::filesystem::path& path) {
    struct statfs s {};
    return ::statfs(path.c_str(), &s) == 0 && s.f_type == kFuseMagic;
}

}  // namespace

std::vector<std::string> bindfsCommand(const std::filesystem::path& source,
                                       std::vector<std::string> options) {
    std::vector<std::string> command{"bindfs", "-f"};
    command.insert(command.end(), options.begin(), options.end());
    command.push_back(source.string());
    return command;
}

std::unique_ptr<ScopedFuseMount> ScopedFuseMount::tryMount(const std::vector<std::string>& command,
                                                           std::string& whyNot) {
    const auto program = onPath(command.at(0));
    if (program.empty()) {
        whyNot = command[0] + " is not installed (scripts/setup installs it)";
        return nullptr;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        whyNot = "no /dev/fuse to serve a FUSE drive";
        return nullptr;
    }
    enterPrivateMountNamespace();
    std::string folder = (std::filesystem::temp_directory_path() / "brimvaler-fuse-XXXXXX").string();
    if (!::mkdtemp(folder.data())) {
        whyNot = "no folder to mount on";
        return nullptr;
    }
    // Everything the child needs is made before the fork: only exec-safe calls run after it.
    std::vector<std::string> arguments = command;
    arguments.push_back(folder);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    if (pid < 0) {
        ::rmdir(folder.c_str());
        whyNot = "cannot start " + command[0];
        return nullptr;
    }
    std::unique_ptr<ScopedFuseMount> mount(new ScopedFuseMount(folder, pid));
    for (int waited = 0; waited < 500; ++waited) {
        if (servedByFuse(folder)) return mount;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            mount->pid_ = -1;
            whyNot = command[0] + " could not mount (FUSE refused here)";
            return nullptr;
        }
        ::usleep(10'000);
    }
    whyNot = command[0] + " did not serve its mount within 5 s";
    return nullptr;
}

ScopedFuseMount::~ScopedFuseMount() {
    if (servedByFuse(path_)) ::umount2(path_.c_str(), MNT_DETACH);
    if (pid_ > 0) {
        // The daemon ends once its mount is gone; a stuck one is ended.
        int status = 0;
        bool ended = false;
        for (int waited = 0; waited < 200 && !ended; ++waited) {
            ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
            if (!ended) ::usleep(10'000);
        }
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    ::rmdir(path_.c_str());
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
