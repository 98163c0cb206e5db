// Bringing the main window forward on a desktop: an X server with a window manager and a session
// bus of the test's own. A second start with a file finds the window minimised behind the user's
// back and brings it back, raised and focused; the quit alert belongs to the main window.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QMessageBox>
#include <QProcess>
#include <QTest>
#include <QWindow>

#include <filesystem>
#include <memory>

#include "app/shell/application_bus.h"
#include "app/shell/window_activation.h"
#include "tests/app_support/main_window_harness.h"
#include "tests/app_support/wait_for.h"
#include "tests/support/test_support.h"

namespace brimvaler {
namespace {

using testing_support::waitFor;

// A window manager on the test's X server: minimising, stacking and focus are its answers.
class WindowManager {
public:
    // The manager starts without waiting. SetUp calls ready() before it makes the harness, so the
    // main window is mapped under a running manager. The --sm-disable flag keeps openbox from
    // joining a session manager.
    WindowManager() {
        process_.setProgram(QStringLiteral("openbox"));
        process_.setArguments({QStringLiteral("--sm-disable")});
        process_.start();
    }
    // A polite stop comes first; kill follows only if the manager has not exited within five
    // seconds, so a hung manager cannot stall teardown.
    ~WindowManager() {
        process_.terminate();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(5000);
    }
    // The manager took the screen: it names itself on the root window.
    bool ready() {
        // Polls for up to 30 seconds, each round running xprop on the root window and looking for
        // "window id" in its output. A manager that has exited also ends the wait, and the state
        // check after it reports that case as not ready without waiting out the full timeout.
        return waitFor(
                   [&] {
                       if (process_.state() == QProcess::NotRunning) return true;
                       QProcess probe;
                       probe.start(QStringLiteral("xprop"),
                                   {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
                       probe.waitForFinished(5000);
                       return probe.readAllStandardOutput().contains("window id");
                   },
                   std::chrono::seconds(30)) &&
               process_.state() == QProcess::Running;
    }

private:
    QProcess process_;
};

// Members are built in declaration order, so the window manager runs before SetUp makes the
// harness's window. They are destroyed in reverse, so the bus drops its name and its handlers
// before the harness, and with it the app that those handlers reference, goes away.
class ActivationTest : public ::testing::Test {
protected:
    // Both handlers store the caller's token on the app before the delegate acts, so that the code
    // bringing the window forward can use it. Requiring Claim::owned ensures that the second start
    // reaches this process and not some other holder of the name.
    void SetUp() override {
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "no session bus";
        ASSERT_TRUE(manager.ready()) << "openbox did not start (scripts/setup installs it)";
        harness = std::make_unique<testing_support::MainWindowHarness>();
        BrimvalerApp& app = harness->app();
        // The bus as the program wires it.
        ASSERT_EQ(
            bus.start({[&app](const std::vector<std::filesystem::path>& paths, const ActivationToken& token) {
                           app.setActivationToken(token);
                           app.delegate().open(paths);
                       },
                       [&app](const ActivationToken& token) {
                           app.setActivationToken(token);
                           app.delegate().showMainWindow();
                       },
                       {}}),
            ApplicationBus::Claim::owned);
    }

    // Launches the built program as a second instance on the offscreen platform, with a startup id
    // in its environment, and waits for it to exit. The exit code it returns is expected to be 0
    // when forwarding succeeded.
    int startAgain(const QStringList& arguments) {
        QProcess second;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("DESKTOP_STARTUP_ID"), QStringLiteral("test-start_TIME0"));
        second.setProcessEnvironment(environment);
        second.start(QString::fromStdString(testing_support::builtFile(BRIMVALER_PROGRAM).string()),
                     arguments);
        EXPECT_TRUE(waitFor([&] { return second.state() == QProcess::NotRunning; }));
        return second.exitCode();
    }

    WindowManager manager;
    std::unique_ptr<testing_support::MainWindowHarness> harness;
    ApplicationBus bus{QDBusConnection::sessionBus()};
    testing_support::TempDir dir;
};

TEST_F(ActivationTest, ASecondStartWithAFileBringsTheMinimisedWindowBackFocused) {
    QQuickWindow& window = harness->window();
    // The window is focused first, so the later !isActive check shows the manager's minimise and
    // not a window that never had focus.
    window.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 20000));
    window.showMinimized();
    ASSERT_TRUE(waitFor([&] { return (window.windowStates() & Qt::WindowMinimized) && !window.isActive(); }))
        << "the window manager did not minimise the window";

    const std::filesystem::path file = dir / "a.png";
    testing_support::writeFile(file, "not really a picture");
    EXPECT_EQ(startAgain({QString::fromStdString(file.string())}), 0);
    // The window checks below run only once the harness's service has counted exactly one call
    // after the second start.
    ASSERT_TRUE(waitFor([&] { return harness->service().callCount() == 1; }));
    EXPECT_TRUE(waitFor([&] { return !(window.windowStates() & Qt::WindowMinimized) && window.isActive(); }))
        << "the files came in while the window stayed minimised";
    // Exposure means the window is actually mapped and visible again, not only flagged active by
    // Qt.
    EXPECT_TRUE(window.isExposed());
    harness->capture(QStringLiteral("activation-second-start-restored"));
}

TEST_F(ActivationTest, ADroppedRequestWithoutFilesBringsItBackToo) {
    QQuickWindow& window = harness->window();
    window.showMinimized();
    ASSERT_TRUE(waitFor([&] { return bool(window.windowStates() & Qt::WindowMinimized); }));
    // With no arguments the second start has no files to hand over, so the activate handler
    // installed in SetUp has to bring the window back.
    EXPECT_EQ(startAgain({}), 0);
    EXPECT_TRUE(waitFor([&] { return !(window.windowStates() & Qt::WindowMinimized) && window.isActive(); }));
}

TEST_F(ActivationTest, TheWindowsWearTheApplicationsIconAndTheQuitAlertIsTheMainWindowsChild) {
    EXPECT_FALSE(applicationIcon().isNull());
    EXPECT_FALSE(applicationIcon().pixmap(64, 64).isNull()) << "the icon's SVG did not draw";
    // The alert is built with the main window as parent. The checks require its native window to
    // be transient for that window, and modal to it alone.
    const QuitController::Alert alert =
        QuitController::makeAlert(QuitController::question(false), &harness->window());
    // A native handle must exist before its transient parent can be compared. ASSERT stops the
    // test here instead of dereferencing null on the next line.
    ASSERT_TRUE(alert.box->windowHandle());
    EXPECT_EQ(alert.box->windowHandle()->transientParent(), &harness->window());
    EXPECT_EQ(alert.box->windowModality(), Qt::WindowModal);
}

}  // namespace
}  // namespace brimvaler
