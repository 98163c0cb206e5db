#pragma once

// A helper program of ours run as a child process, so that work on hostile input can be bounded
// by the kernel (memory, processor time) and ended at once by a kill, without taking this process
// with it. The child's standard input and error are /dev/null; its standard output is a pipe that
// the parent reads without blocking. One descriptor of the parent may be handed over as the
// child's descriptor 3.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class ChildProcess {
public:
    // How a child ended: a normal exit with its code, or a signal.
    struct Exit {
        bool exited = false;
        int code = 0;    // of a normal exit
        int signal = 0;  // of a child killed by a signal
        bool operator==(const Exit&) const = default;
    };

    // Starts program with the arguments that follow argv[0] (the program's path). inherited, when
    // not negative, becomes the child's descriptor 3. Throws std::system_error when the program
    // cannot be started.
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 int inherited = -1);
    // Kills and reaps a child still running.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits up to timeoutMilliseconds for output, then appends what the child has written, never
    // more than `limit` bytes in all held by `into`. Returns false once the output is closed and
    // drained. Throws std::system_error on a read error.
    bool readOutput(std::vector<std::uint8_t>& into, std::size_t limit, int timeoutMilliseconds);

    // The child's end once it has ended (it is reaped then); none while it runs.
    std::optional<Exit> poll();
    // Ends the child at once (SIGKILL) and reaps it.
    Exit kill();

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::optional<Exit> exit_;
};

// A helper program of the installation is not where the installation puts it: the installation is
// incomplete, whatever file was being worked on. what() names the missing program's path.
class MissingHelper : public std::runtime_error {
public:
    explicit MissingHelper(std::filesystem::path expected);
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Where a helper program of ours named name is: ../libexec/brimvaler/name from the folder of this
// program's executable, as installed (the build folder is laid out the same way). Throws
// MissingHelper when no executable program is there.
std::filesystem::path helperProgram(std::string_view name);

// Applied by a child to itself before it reads anything: its address space (0: unlimited), its
// processor seconds (0: unlimited), and no core file. Returns false when a limit cannot be set.
bool limitOwnResources(std::uint64_t addressSpaceBytes, std::uint64_t processorSeconds);

}  // namespace platform
