#pragma once

// SIGINT and SIGTERM, read by a thread of their own and handed to the GUI thread, so that a
// termination signal quits the application the careful way instead of ending it mid-commit. The
// signal handler only writes the signal's number into a pipe; the thread waits on that pipe. One
// watcher at a time; the previous handlers are back once it is gone.

#include <functional>
#include <thread>

namespace brimvaler {

class QuitSignalWatcher final {
public:
    // onSignal runs on the GUI thread with the signal's number.
    explicit QuitSignalWatcher(std::function<void(int signal)> onSignal);
    ~QuitSignalWatcher();
    QuitSignalWatcher(const QuitSignalWatcher&) = delete;
    QuitSignalWatcher& operator=(const QuitSignalWatcher&) = delete;

private:
    int readEnd_ = -1;
    int writeEnd_ = -1;
    std::thread thread_;
};

}  // namespace brimvaler
