#include "platform/runtime/child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <string>
#include <system_error>

namespace platform {
namespace {

// Reads the child's output to its end.
std::string outputOf(ChildProcess& child, std::size_t limit = 1 << 20) {
    std::vector<std::uint8_t> bytes;
    while (child.readOutput(bytes, limit, 100)) {
    }
    return std::string(bytes.begin(), bytes.end());
}

ChildProcess::Exit ended(ChildProcess& child) {
    for (;;) {
        if (auto exit = child.poll()) return *exit;
        ::usleep(5000);
    }
}

TEST(ChildProcess, HandsOverOutputExitCodeAndOneDescriptor) {
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    ASSERT_EQ(::write(pipe[1], "handed", 6), 6);
    ::close(pipe[1]);
    ChildProcess child("/bin/sh", {"-c", "printf 'out:'; cat <&3; exit 3"}, pipe[0]);
    ::close(pipe[0]);
    EXPECT_EQ(outputOf(child), "out:handed");
    EXPECT_EQ(ended(child), (ChildProcess::Exit{true, 3, 0}));
}

TEST(ChildProcess, OutputPastTheLimitIsDropped) {
    ChildProcess child("/bin/sh", {"-c", "printf 0123456789"});
    EXPECT_EQ(outputOf(child, 4), "0123");
    EXPECT_EQ(ended(child).code, 0);
}

TEST(ChildProcess, AKillEndsItAtOnceAndADroppedObjectLeavesNoChild) {
    ChildProcess child("/bin/sleep", {"600"});
    EXPECT_FALSE(child.poll().has_value());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(child.kill(), (ChildProcess::Exit{false, 0, SIGKILL}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    pid_t pid = 0;
    {
        ChildProcess dropped("/bin/sleep", {"600"});
        pid = dropped.pid();
    }
    EXPECT_NE(::kill(pid, 0), 0);  // reaped: no such process any more
}

TEST(ChildProcess, AProgramThatIsNotThereIsAnError) {
    EXPECT_THROW(ChildProcess("/nonexistent/program", {}), std::system_error);
}

TEST(ChildProcess, ALimitedProcessCannotAllocatePastItsAddressSpace) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!limitOwnResources(std::uint64_t{256} << 20, 60)) ::_exit(2);
        void* small = std::malloc(1 << 20);
        void* large = std::malloc(std::size_t{1} << 30);
        ::_exit(small != nullptr && large == nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace platform
