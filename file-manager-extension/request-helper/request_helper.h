#pragma once

// The request helper the file manager's extension starts: it writes the request into the request
// folder, then brings the application up. A running application (the owner of its bus name) is
// asked to come forward and told a request waits; otherwise the application is started, and told
// once its name appears within the wait. When the request cannot be written or the application
// cannot be started, nothing is left behind and the user is told.
//
//   brimvaler-request compress -- PATH...
//   brimvaler-request export KEY -- PATH...

#include <QDBusConnection>
#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/requests/finder_requests.h"

namespace brimvaler {

class RequestHelper final {
public:
    // The helper's exit codes.
    static constexpr int sent = 0;
    static constexpr int failed = 1;  // the user was told
    static constexpr int badArguments = 2;

    struct Alert {
        QString title;
        QString message;
        QString button;
    };
    // "Couldn’t open Brimvaler", with its texts.
    static Alert couldNotOpenAlert();
    // Shows an alert and returns once it is closed.
    using AlertPresenter = std::function<void(const Alert&)>;
    // A message box while the process has a QApplication, else the texts on standard error.
    static void presentAlert(const Alert& alert);

    struct Launch {
        std::filesystem::path application;  // started when the name has no owner
        std::chrono::milliseconds nameWait{10'000};
    };

    RequestHelper(QDBusConnection bus, Launch launch, AlertPresenter alert = &RequestHelper::presentAlert);

    // The request the arguments (without the program's name) ask for, or none for any other form,
    // no path, or a path that is not absolute.
    static std::optional<FinderRequests::Request> parse(const std::vector<std::string>& arguments);

    // Writes the request and reaches the application; returns the exit code.
    int run(const std::vector<std::string>& arguments);
    // The same for a request into a folder.
    int send(const FinderRequests::Request& request, const std::filesystem::path& folder);

private:
    int reachApplication(const std::filesystem::path& written);
    bool nameOwned() const;
    bool waitForName();
    void post(bool activate);
    int fail(const std::filesystem::path* written);

    QDBusConnection bus_;
    Launch launch_;
    AlertPresenter alert_;
};

}  // namespace brimvaler
