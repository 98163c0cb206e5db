// The main window on the software renderer, and the launcher without a desktop session.

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QQuickWindow>
#include <QTest>

#include "app/views/palette.h"
#include "tests/app_support/main_window_harness.h"
#include "tests/support/test_support.h"

namespace brimvaler {
namespace {

TEST(MainWindowSoftwareTest, WithoutAShaderTheFieldIsPaper) {
    // Set before the harness creates the window, since Qt Quick takes the graphics API only before
    // a window exists.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    // The file manager's menu on: no hint over the field.
    testing_support::TempDir dir;
    testing_support::writeFile(dir / "module.so", "module");
    BrimvalerApp::Shell shell;
    shell.fileManagerIntegration = std::make_shared<FileManagerIntegration>(dir / "module.so");
    testing_support::MainWindowHarness harness(ColorScheme::dark, nullptr, std::move(shell));
    const QImage image = harness.capture(QStringLiteral("empty-compress-software"));
    // Dividing by the device pixel ratio compares the logical size, so the check also holds on
    // high-DPI screens.
    ASSERT_EQ(image.size() / image.devicePixelRatio(), QSize(480, 560));
    const QColor paper = paperColor(ColorScheme::dark);
    // The field around the picker and the drop label, above the bottom bar.
    int off = 0;
    // Every fourth pixel: 118 rows from y 40 to 508 and 120 columns, less the skipped band, each
    // allowed a difference of 1 per channel from the paper colour.
    for (int y = 40; y < 512; y += 4) {
        for (int x = 0; x < 480; x += 4) {
            if (y > 250 && y < 310) continue;
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - paper.red()) > 1 || std::abs(c.green() - paper.green()) > 1 ||
                std::abs(c.blue() - paper.blue()) > 1) {
                ++off;
            }
        }
    }
    EXPECT_EQ(off, 0);
}

TEST(LauncherTest, WithoutADesktopSessionItSaysSoAndFails) {
    QProcess run;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // With neither display variable set, the launcher sees no desktop session.
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    run.setProcessEnvironment(environment);
    run.start(QString::fromStdString((testing_support::sourceFolder() / "scripts/run").string()),
              {QString::fromStdString(testing_support::buildFolder().string())});
    // Allows up to 60 seconds for the script to exit.
    ASSERT_TRUE(run.waitForFinished(60000));
    EXPECT_NE(run.exitCode(), 0);
    // The script must fail and say why on its error output.
    EXPECT_TRUE(run.readAllStandardError().contains("desktop session"));
}

}  // namespace
}  // namespace brimvaler
