// The request helper's process: a QApplication when there is a display to show the alert on.

#include <stdlib.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>

#include <memory>
#include <string>
#include <vector>

#include "file-manager-extension/request-helper/request_helper.h"

namespace {

bool hasDisplay() {
    const char* x = ::getenv("DISPLAY");
    const char* wayland = ::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication::setApplicationName(QStringLiteral("brimvaler-request"));
    // The paths as the bytes the file manager gave, not decoded, and before Qt takes its options.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    std::unique_ptr<QCoreApplication> application;
    if (hasDisplay()) {
        application = std::make_unique<QApplication>(argc, argv);
    } else {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }
    brimvaler::RequestHelper helper(QDBusConnection::sessionBus(),
                                    {BRIMVALER_APPLICATION_PROGRAM, std::chrono::seconds(10)});
    return helper.run(arguments);
}
