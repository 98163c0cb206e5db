// The shell around the real main window on an X server of its own: the quit question when the
// last window closes while work runs, the window shown again, and the mode commands.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "app/updates/updater.h"
#include "app/views/palette.h"
#include "tests/app_support/main_window_harness.h"
#include "tests/app_support/wait_for.h"

namespace brimvaler {
namespace {

using testing_support::MainWindowHarness;

using testing_support::waitFor;

class ShellWindowTest : public ::testing::Test {
protected:
    ShellWindowTest() {
        // The service holds its calls, so the compression started by startWork keeps running for
        // the whole test.
        service->holdCalls();
        // Two real files on disk give the compress request paths to act on.
        for (const char* name : {"a.jpg", "b.png"})
            testing_support::writeFile(dir / name, "held by the stand-in");
    }

    // Compress work that runs until the harness ends.
    void startWork(MainWindowHarness& harness) {
        harness.model().addFilesToCompress({dir / "a.jpg", dir / "b.png"});
        // Waits for exactly one service call and a working model, so the tests start with work in
        // flight.
        ASSERT_TRUE(waitFor([&] { return service->callCount() == 1 && harness.model().isWorking(); }));
    }

    // Each test gets its own directory and service, and the harness shares that same service.
    testing_support::TempDir dir;
    std::shared_ptr<testing_support::ScriptedCompressionService> service =
        std::make_shared<testing_support::ScriptedCompressionService>();
};

TEST_F(ShellWindowTest, ClosingTheWindowWhileCompressingAsksAndKeepingOnShowsItAgainWithItsRows) {
    MainWindowHarness harness(ColorScheme::dark, service);
    startWork(harness);
    // The rows are copied before the window closes, so their ids can be compared once it comes
    // back.
    const auto rows = harness.model().rows();
    ASSERT_EQ(rows.size(), 2u);

    // The real alert: seen, saved as a screen, and answered "Keep Compressing".
    QString message;
    bool answered = false;
    // A timer polls every 20 ms for the active modal message box, so the question can be answered
    // from whatever event loop shows it.
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Ticks that come before the box exists, or while it is hidden, do nothing.
        if (!box || !box->isVisible()) return;
        // Stopped first so that a later tick cannot click the box a second time.
        poll.stop();
        message = box->text();
        EXPECT_TRUE(box->grab().save(testing_support::screensDirectory() +
                                     QStringLiteral("/quit-alert-compress.png")));
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == QStringLiteral("Keep Compressing"))
                QTest::mouseClick(button, Qt::LeftButton);
        }
        // Set even if no button matched; the checks below then fail instead of the wait hanging.
        answered = true;
    });
    poll.start();

    // Closing the last window while compression runs is what raises the quit question.
    harness.app().mainWindow()->close();
    ASSERT_TRUE(waitFor([&] { return answered; })) << "no question";
    EXPECT_EQ(message.toStdString(), "Compression is still running");
    ASSERT_TRUE(waitFor([&] {
        return harness.app().mainWindow() && harness.app().mainWindow()->isExposed();
    })) << "the main window did not come back";
    // A phase back at running means the quit was called off rather than left pending.
    EXPECT_EQ(harness.app().quitController().phase(), QuitController::Phase::running);
    EXPECT_TRUE(harness.model().isWorking()) << "the work was stopped";

    // The window comes back over its work: the field has dived and the drop label gone.
    QObject* field = harness.fieldDriver();
    QQuickItem* label = harness.item("dropLabel");
    // Waits for the field to settle and the drop label to fade out before the capture.
    ASSERT_TRUE(waitFor([&] { return field->property("isSettled").toBool() && label->opacity() == 0.0; }));
    EXPECT_TRUE(harness.state().showsResults());
    const QImage shown = harness.capture(QStringLiteral("main-window-shown-again"));
    // Divided by the pixel ratio to compare logical sizes; a 960x1120 image at ratio 2 gives
    // 480x560.
    EXPECT_EQ(shown.size() / shown.devicePixelRatio(), QSize(480, 560));
    ASSERT_EQ(harness.state().rows()->rows().size(), 2u);
    EXPECT_EQ(harness.state().rows()->rows()[0].id, rows[0].id);
    EXPECT_EQ(harness.state().rows()->rows()[1].id, rows[1].id);
    // A single service means the returning window reused the same model.
    EXPECT_EQ(harness.servicesMade(), 1);
}

TEST_F(ShellWindowTest, TheModeCommandsSwitchTheModeAndLeaveTheWorkAlone) {
    MainWindowHarness harness(ColorScheme::light, service);
    startWork(harness);
    QQuickWindow& window = harness.window();
    window.requestActivate();
    // Key clicks reach the window only once it is active, so the test waits up to 20 seconds.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 20000));

    // Ctrl+2 selects convert and Ctrl+1 selects compress.
    QTest::keyClick(&window, Qt::Key_2, Qt::ControlModifier);
    EXPECT_EQ(harness.model().mode(), AppMode::convert);
    QTest::keyClick(&window, Qt::Key_1, Qt::ControlModifier);
    EXPECT_EQ(harness.model().mode(), AppMode::compress);
    QTest::keyClick(&window, Qt::Key_2, Qt::ControlModifier);
    EXPECT_EQ(harness.model().mode(), AppMode::convert);

    // The compress work survives the mode switches: one call still running and no stop requested.
    EXPECT_TRUE(harness.model().isWorkingInCompress());
    EXPECT_EQ(service->runningCount(), 1u);
    EXPECT_TRUE(service->stops().empty());
}

TEST_F(ShellWindowTest, TheUpdateChipsRestartGoesThroughTheQuitPathOfTheLivingApplication) {
    // The updater is process-wide, so its delegate outlives each harness.
    UpdateDelegate& updates = Updater::shared().delegate();
    int ran = 0;
    {
        MainWindowHarness harness(ColorScheme::light, service);
        updates.installOnQuitOffered([&] { ++ran; });
        // With the application idle, the quit goes ahead at once and runs the registered step.
        updates.installNow();
        EXPECT_EQ(ran, 1) << "an idle quit goes ahead at once and runs the step";
    }
    // With the application gone the request reaches nothing.
    updates.installOnQuitOffered([&] { ++ran; });
    // Once the harness is gone, installNow runs nothing, so the count stays at 1.
    updates.installNow();
    EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace brimvaler
