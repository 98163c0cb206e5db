// The main of every Qt test: a QApplication on the offscreen platform (with Qt Quick's software
// renderer) unless a wrapper chose a platform, and a home, config and runtime folder of its own so
// that no test reads or writes the user's, nor talks on the user's session bus.

#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDir>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/app_support/screens.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/skip_report.h"
#include "tests/support/test_support.h"

namespace testing_support {

QString screensDirectory() {
    const QString dir =
        qEnvironmentVariable("BRIMVALER_SCREENS_DIR",
                             QString::fromStdString((testing_support::buildFolder() / "screens").string()));
    QDir().mkpath(dir);
    return dir;
}

}  // namespace testing_support

int main(int argc, char** argv) {
    testing_support::enterPrivateMountNamespace();
    testing::InitGoogleTest(&argc, argv);
    testing_support::installSkipReport();
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
    }
    testing_support::TempDir home;
    const auto make = [&](const char* variable, const char* folder) {
        const std::filesystem::path path = home.path() / folder;
        std::filesystem::create_directories(path);
        ::chmod(path.c_str(), 0700);
        ::setenv(variable, path.c_str(), 1);
    };
    ::setenv("HOME", home.path().c_str(), 1);
    make("XDG_CONFIG_HOME", ".config");
    make("XDG_DATA_HOME", ".local/share");
    make("XDG_CACHE_HOME", ".cache");
    make("XDG_RUNTIME_DIR", "runtime");
    // Never the developer's own session bus: a test that needs one runs on its own.
    if (qEnvironmentVariableIsEmpty("BRIMVALER_OWN_SESSION_BUS")) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS",
                 ("unix:path=" + (home.path() / "no-session-bus").string()).c_str(), 1);
    }

    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
