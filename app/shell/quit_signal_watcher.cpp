#include "app/shell/quit_signal_watcher.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "app/model/gui_thread.h"

namespace brimvaler {

namespace {

constexpr int watchedSignals[] = {SIGINT, SIGTERM};
// Written by the watcher when it ends; no signal has this number.
constexpr unsigned char stopByte = 0;

std::atomic<int> pipeWriteEnd{-1};
struct sigaction previous[2];

// Async-signal-safe: one write, errno kept.
void forward(int signal) {
    const int saved = errno;
    const int fd = pipeWriteEnd.load();
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(signal);
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

QuitSignalWatcher::QuitSignalWatcher(std::function<void(int signal)> onSignal) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the termination signals");
    readEnd_ = fds[0];
    writeEnd_ = fds[1];
    // A full pipe drops a signal rather than blocking the thread it interrupted.
    ::fcntl(writeEnd_, F_SETFL, O_NONBLOCK);
    pipeWriteEnd.store(writeEnd_);

    thread_ = std::thread([fd = readEnd_, onSignal = std::move(onSignal)] {
        for (;;) {
            unsigned char byte = stopByte;
            const ssize_t got = ::read(fd, &byte, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got != 1 || byte == stopByte) return;
            postToGuiThread([onSignal, signal = static_cast<int>(byte)] { onSignal(signal); });
        }
    });

    struct sigaction action {};
    action.sa_handler = &forward;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(watchedSignals); ++i)
        ::sigaction(watchedSignals[i], &action, &previous[i]);
}

QuitSignalWatcher::~QuitSignalWatcher() {
    for (std::size_t i = 0; i < std::size(watchedSignals); ++i)
        ::sigaction(watchedSignals[i], &previous[i], nullptr);
    pipeWriteEnd.store(-1);
    const unsigned char byte = stopByte;
    // The pipe is drained by the thread, so there is room; should the write fail, closing the
    // write end ends the thread's read as well.
    if (::write(writeEnd_, &byte, 1) != 1) {
        ::close(writeEnd_);
        writeEnd_ = -1;
    }
    thread_.join();
    if (writeEnd_ >= 0) ::close(writeEnd_);
    ::close(readEnd_);
}

}  // namespace brimvaler
