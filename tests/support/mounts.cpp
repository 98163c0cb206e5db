/*
 * Scoped helpers that let tests mount file systems, bind folders, serve FUSE drives and set file
 * attributes, each undoing its work in its destructor. Each factory returns nullptr on failure,
 * and the FUSE ones also set whyNot to the reason. ScopedMount and ScopedFuseMount first enter the
 * private mount namespace. ScopedFuseDrive builds on the others: it formats a 16 MiB image in a
 * TempDir, attaches a loop device for exFAT, and serves the drive through ScopedFuseMount, which
 * starts the drive's program in the foreground and polls until the folder is a FUSE mount.
 */
#include "tests/support/mounts.h"

#include "tests/support/mount_namespace.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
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
    // O_NOFOLLOW makes the open fail on a symbolic link instead of changing its target, and
    // O_NONBLOCK keeps it from waiting on a FIFO or device.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        // Reads the current attributes and changes only the one bit, so the file's other flags
        // stay as they were.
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
    // An empty at makes a temporary folder that the mount owns and later removes; mkdtemp writes
    // the folder's name over the XXXXXX in folder's buffer.
    const bool ownsFolder = at.empty();
    if (ownsFolder) {
        folder = (std::filesystem::temp_directory_path() / "brimvaler-mount-XXXXXX").string();
        if (!::mkdtemp(folder.data())) return nullptr;
    }
    // type also serves as the source name, and empty options are passed as nullptr.
    if (::mount(type.c_str(), folder.c_str(), type.c_str(), 0, options.empty() ? nullptr : options.c_str()) !=
        0) {
        // Only a folder made here is removed on failure.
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
    // Splits PATH on colons and skips empty entries; the <= lets the last entry count. E.g.
    // "/a::/b" tries /a/program and then /b/program.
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
    // Compares the file system type that statfs reports with kFuseMagic; a failing statfs counts
    // as not served.
    return ::statfs(path.c_str(), &s) == 0 && s.f_type == kFuseMagic;
}

// Starts program with arguments (the first one its name) reading and writing nothing; ended with
// this process when endsWithThisProcess. -1 when it cannot be started.
pid_t startQuietly(const std::filesystem::path& program, std::vector<std::string> arguments,
                   bool endsWithThisProcess) {
    // Everything the child needs is made before the fork: only exec-safe calls run after it.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child is sent SIGKILL when the thread that forked it ends, so a daemon cannot
        // outlive a crashed test.
        if (endsWithThisProcess) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Standard input, output and error all become /dev/null, and if execv returns, the child
        // exits with 127.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

std::vector<std::string> bindfsCommand(const std::filesystem::path& source,
                                       std::vector<std::string> options) {
    // -f keeps bindfs in the foreground, so the pid that ScopedFuseMount watches and ends is the
    // daemon serving the mount; tryMount appends the mount point.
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
    std::vector<std::string> arguments = command;
    arguments.push_back(folder);
    const pid_t pid = startQuietly(program, std::move(arguments), true);
    if (pid < 0) {
        ::rmdir(folder.c_str());
        whyNot = "cannot start " + command[0];
        return nullptr;
    }
    // Made before the wait, so a return on timeout still unmounts, ends the daemon and removes the
    // folder through the destructor.
    std::unique_ptr<ScopedFuseMount> mount(new ScopedFuseMount(folder, pid));
    // Polls every 10 ms for at most 500 tries, or 5 s, until statfs sees FUSE on the folder.
    for (int waited = 0; waited < 500; ++waited) {
        if (servedByFuse(folder)) return mount;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // The daemon has already been reaped, so the destructor must neither wait for nor kill
            // that pid.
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
    // Unmounts only while FUSE still serves the folder.
    if (servedByFuse(path_)) ::umount2(path_.c_str(), MNT_DETACH);
    if (pid_ > 0) {
        // The daemon ends once its mount is gone; a stuck one is ended.
        int status = 0;
        bool ended = false;
        // Waits up to 200 × 10 ms, or 2 s, for the daemon to exit before killing and reaping it.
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

namespace {

// Runs a program found on PATH with its output discarded; true when it ran and exited with 0.
bool runQuietly(const std::vector<std::string>& command) {
    const auto program = onPath(command.at(0));
    if (program.empty()) return false;
    const pid_t pid = startQuietly(program, command, false);
    if (pid < 0) return false;
    int status = 0;
    // Retries waitpid when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The image on a free loop device that detaches itself when its last user closes it; the returned
// descriptor is that of this process, to be closed once the drive's program holds the device.
int attachLoop(const std::filesystem::path& image, std::string& device, std::string& whyNot) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        whyNot = "no /dev/loop-control for the loop device exfat-fuse needs";
        return -1;
    }
    const int file = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    // Makes up to 8 tries, and none when the image would not open.
    for (int attempt = 0; attempt < 8 && file >= 0; ++attempt) {
        // LOOP_CTL_GET_FREE returns the number of a free device, creating one if needed.
        const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) break;
        device = "/dev/loop" + std::to_string(number);
        const int loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (loop < 0) break;
        // Another process may have taken it meanwhile (EBUSY): the next free one.
        if (::ioctl(loop, LOOP_SET_FD, file) == 0) {
            loop_info64 info{};
            // LO_FLAGS_AUTOCLEAR detaches the device when its last descriptor closes, so nothing
            // stays attached after the test.
            info.lo_flags = LO_FLAGS_AUTOCLEAR;
            ::ioctl(loop, LOOP_SET_STATUS64, &info);
            ::close(file);
            ::close(control);
            return loop;
        }
        ::close(loop);
    }
    if (file >= 0) ::close(file);
    ::close(control);
    whyNot = "no loop device for the exFAT image (exfat-fuse needs a block device)";
    return -1;
}

}  // namespace

// Returns an empty string for a value outside the enum.
const char* nameOf(ScopedFuseDrive::Kind kind) {
    switch (kind) {
        case ScopedFuseDrive::Kind::ntfs:
            return "NTFS through ntfs-3g";
        case ScopedFuseDrive::Kind::exfat:
            return "exFAT through exfat-fuse";
        case ScopedFuseDrive::Kind::fat:
            return "FAT through fusefat";
    }
    return "";
}

std::unique_ptr<ScopedFuseDrive> ScopedFuseDrive::tryMake(Kind kind, std::string& whyNot) {
    struct Tools {
        const char* format;
        std::vector<std::string> formatOptions;
        std::vector<std::string> serve;
    };
    // The drive's program runs in the foreground; its mount point comes last.
    const Tools tools = kind == Kind::ntfs
                            ? Tools{"mkntfs", {"-F", "-f", "-q"}, {"ntfs-3g", "-o", "no_detach"}}
                        : kind == Kind::exfat ? Tools{"mkfs.exfat", {}, {"mount.exfat-fuse", "-d"}}
                                              : Tools{"mkfs.vfat", {}, {"fusefat", "-f", "-o", "rw+"}};
    // Both the formatting program and the serving program must be on PATH before anything is made.
    for (const char* program : {tools.format, tools.serve[0].c_str()}) {
        if (onPath(program).empty()) {
            whyNot = std::string(program) + " is not installed (scripts/setup installs it)";
            return nullptr;
        }
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        whyNot = "no /dev/fuse to serve a FUSE drive";
        return nullptr;
    }
    // From here on, an early return destroys drive, which removes the TempDir and its image.
    std::unique_ptr<ScopedFuseDrive> drive(new ScopedFuseDrive());
    drive->imageFolder_ = std::make_unique<TempDir>();
    const auto image = *drive->imageFolder_ / "drive.img";
    {
        std::error_code ec;
        // O_EXCL keeps an existing file from being reused.
        const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // ftruncate makes a 16 << 20 = 16 MiB file without writing data; errno is saved before
        // close can change it.
        if (fd < 0 || ::ftruncate(fd, 16 << 20) != 0) ec.assign(errno, std::generic_category());
        if (fd >= 0) ::close(fd);
        if (ec) {
            whyNot = "no image file: " + ec.message();
            return nullptr;
        }
    }
    // The format command is the program, then its options, then the image path: e.g. mkntfs -F -f
    // -q .../drive.img.
    std::vector<std::string> format{tools.format};
    format.insert(format.end(), tools.formatOptions.begin(), tools.formatOptions.end());
    format.push_back(image.string());
    if (!runQuietly(format)) {
        whyNot = std::string(tools.format) + " could not format the image";
        return nullptr;
    }
    std::vector<std::string> serve = tools.serve;
    int loop = -1;
    // Only exfat-fuse needs a block device, so exFAT is served from a loop device and the others
    // from the image file.
    if (kind == Kind::exfat) {
        std::string device;
        loop = attachLoop(image, device, whyNot);
        if (loop < 0) return nullptr;
        serve.push_back(device);
    } else {
        serve.push_back(image.string());
    }
    drive->mount_ = ScopedFuseMount::tryMount(serve, whyNot);
    // The drive's program holds the device now, or has ended: either way it detaches with its last user.
    if (loop >= 0) ::close(loop);
    if (!drive->mount_) return nullptr;
    return drive;
}

ScopedFuseDrive::~ScopedFuseDrive() {
    // Unmounted before its image goes.
    mount_.reset();
    // The explicit resets keep this order whatever order the members are declared in.
    imageFolder_.reset();
}

std::unique_ptr<ScopedFileFlag> ScopedFileFlag::trySet(const std::filesystem::path& path, Flag flag) {
    // Any flag other than immutable means append-only.
    const int bit = flag == Flag::immutable ? FS_IMMUTABLE_FL : FS_APPEND_FL;
    // On failure nothing is returned, so no destructor clears a bit that was never set.
    if (!changeFlag(path, bit, true)) return nullptr;
    return std::unique_ptr<ScopedFileFlag>(new ScopedFileFlag(path, bit));
}

ScopedFileFlag::~ScopedFileFlag() {
    // Clears only this bit, and a failure goes unreported.
    changeFlag(path_, flag_, false);
}

}  // namespace testing_support
