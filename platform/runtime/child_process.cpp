#include "platform/runtime/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

extern char** environ;

namespace platform {
namespace {

[[noreturn]] void fail(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

ChildProcess::Exit exitOf(int status) {
    ChildProcess::Exit exit;
    if (WIFEXITED(status)) {
        exit.exited = true;
        exit.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exit.signal = WTERMSIG(status);
    }
    return exit;
}

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           int inherited) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) fail(errno, "pipe");
    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (inherited >= 0) posix_spawn_file_actions_adddup2(actions.get(), inherited, 3);

    // The child starts with every signal at its default and none blocked, whatever this thread has.
    SpawnAttributes attributes;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(attributes.get(), &none);
    posix_spawnattr_setsigdefault(attributes.get(), &all);
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> strings;
    strings.reserve(arguments.size() + 1);
    strings.push_back(program.string());
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : strings) argv.push_back(text.data());
    argv.push_back(nullptr);

    const int spawned =
        ::posix_spawn(&pid_, strings[0].c_str(), actions.get(), attributes.get(), argv.data(), environ);
    ::close(pipe[1]);
    if (spawned != 0) {
        ::close(pipe[0]);
        fail(spawned, "spawn");
    }
    output_ = pipe[0];
    ::fcntl(output_, F_SETFL, ::fcntl(output_, F_GETFL) | O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
    if (!exit_ && pid_ > 0) kill();
    if (output_ >= 0) ::close(output_);
}

bool ChildProcess::readOutput(std::vector<std::uint8_t>& into, std::size_t limit, int timeoutMilliseconds) {
    if (output_ < 0) return false;
    pollfd watched{output_, POLLIN, 0};
    const int ready = ::poll(&watched, 1, timeoutMilliseconds);
    if (ready < 0 && errno != EINTR) fail(errno, "poll");
    if (ready <= 0) return true;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t count = ::read(output_, buffer, sizeof buffer);
        if (count > 0) {
            const std::size_t room = limit > into.size() ? limit - into.size() : 0;
            const std::size_t kept = std::min(room, static_cast<std::size_t>(count));
            into.insert(into.end(), buffer, buffer + kept);
            continue;
        }
        if (count == 0) {
            ::close(output_);
            output_ = -1;
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        fail(errno, "read");
    }
}

std::optional<ChildProcess::Exit> ChildProcess::poll() {
    if (exit_) return exit_;
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid_, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == pid_) exit_ = exitOf(status);
    return exit_;
}

ChildProcess::Exit ChildProcess::kill() {
    if (exit_) return *exit_;
    ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid_, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    exit_ = reaped == pid_ ? exitOf(status) : Exit{false, 0, SIGKILL};
    return *exit_;
}

MissingHelper::MissingHelper(std::filesystem::path expected)
    : std::runtime_error("Brimvaler's installation is incomplete: its helper " + expected.string() +
                         " is missing. Reinstall Brimvaler."),
      path_(std::move(expected)) {}

std::filesystem::path helperProgram(std::string_view name) {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw MissingHelper(std::filesystem::path("libexec/brimvaler") / name);
    const auto helper = self.parent_path().parent_path() / "libexec" / "brimvaler" / name;
    if (::access(helper.c_str(), X_OK) != 0) throw MissingHelper(helper);
    return helper;
}

bool limitOwnResources(std::uint64_t addressSpaceBytes, std::uint64_t processorSeconds) {
    const rlimit noCore{0, 0};
    bool ok = ::setrlimit(RLIMIT_CORE, &noCore) == 0;
    if (addressSpaceBytes != 0) {
        const rlimit space{addressSpaceBytes, addressSpaceBytes};
        ok = ::setrlimit(RLIMIT_AS, &space) == 0 && ok;
    }
    if (processorSeconds != 0) {
        // The hard limit a little later: the soft one sends SIGXCPU, the hard one SIGKILL.
        const rlimit time{processorSeconds, processorSeconds + 5};
        ok = ::setrlimit(RLIMIT_CPU, &time) == 0 && ok;
    }
    return ok;
}

}  // namespace platform
