/*
 * Gives each fuzz target a private file. The constructor makes a fresh folder under "work" beside
 * the running program and fixes the file's path in it. write creates or replaces the file on each
 * call, and the destructor deletes the whole folder.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace fuzzing {

PrivateFile::PrivateFile(std::string_view name) {
    // /proc/self/exe links to the running program, so the folder sits beside the binary whatever
    // the current directory is.
    const auto work = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "work";
    std::filesystem::create_directories(work);
    std::string pattern = (work / "input-XXXXXX").string();
    // mkdtemp fills in the six Xs in place and creates the folder with mode 0700, so pattern then
    // holds the real name.
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    folder_ = pattern;
    path_ = folder_ / name;
}

PrivateFile::~PrivateFile() {
    std::error_code ignored;
    // The error_code overload swallows failures, so the destructor never throws.
    std::filesystem::remove_all(folder_, ignored);
}

const std::filesystem::path& PrivateFile::write(std::span<const std::uint8_t> bytes) {
    // O_TRUNC drops a longer earlier input's tail; O_NOFOLLOW refuses a symbolic link placed at
    // the path.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path_.string());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A write interrupted before any byte is retried; a short write only advances done.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is saved before close can change it.
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), path_.string());
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return path_;
}

}  // namespace fuzzing
