// The palette's pieces drawn for real: a bar button, a dotted rule and the logo in both colour
// schemes, saved for a person to look at and probed where the numbers are plain.

#include <gtest/gtest.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <stdexcept>

#include "app/updates/updater.h"
#include "app/views/appearance.h"
#include "app/views/palette.h"
#include "app/views/qml_engine_setup.h"
#include "tests/app_support/fake_update_framework.h"
#include "tests/app_support/screens.h"

// Links the statically built views QML plugin, so the Brimvaler.Views import resolves.
Q_IMPORT_QML_PLUGIN(Brimvaler_ViewsPlugin)

namespace brimvaler {
namespace {

// Draws the palette pieces in the given scheme and saves the grab as name.png in the screens
// folder. It then checks the button's height, the logo's width and one plate pixel, and returns
// the image. It returns a null image when the window could not be made.
QImage render(ColorScheme scheme, const QString& name) {
    // This changes the shared appearance for the whole process, and nothing here restores it.
    Appearance::shared().setColorScheme(scheme);
    QQmlEngine engine;
    addViewsImportPath(engine);
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        import QtQuick.Window
        import Brimvaler.Views
        Window {
            width: 240; height: 120
            color: Colors.paper
            Column {
                x: 16; y: 16; spacing: 14
                Row {
                    spacing: 10
                    Logo { objectName: "logo"; height: 22 }
                    BarButton { objectName: "button"; text: "Clear 3 Items" }
                    BarButton { text: "Disabled"; enabled: false }
                }
                DottedRule { objectName: "rule"; width: 208 }
                Logo { height: 40; opacity: 0.4 }
            }
        })",
                      QUrl());
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
    // QML errors are recorded as test failures, but drawing goes on.
    for (const QQmlError& error : component.errors()) ADD_FAILURE() << error.toString().toStdString();
    EXPECT_TRUE(window);
    // A null image tells the caller the scene failed.
    if (!window) return {};
    window->show();
    // The test waits for exposure, then for one frame swap after a requested update, so the grab
    // holds a drawn frame. The outcome of the swap wait is not checked.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get(), 20000));
    QSignalSpy swapped(window.get(), &QQuickWindow::frameSwapped);
    window->update();
    swapped.wait(5000);
    QImage image = window->grabWindow();
    image.save(testing_support::screensDirectory() + QLatin1Char('/') + name + QStringLiteral(".png"));

    auto* button = window->findChild<QQuickItem*>(QStringLiteral("button"));
    auto* logo = window->findChild<QQuickItem*>(QStringLiteral("logo"));
    EXPECT_TRUE(button && logo);
    if (button && logo) {
        EXPECT_EQ(button->height(), 22);
        EXPECT_GT(logo->width(), 0) << "the logo takes its width from its height";
        // The plate's corner region shows the idle fill: ink at 0.07 over paper.
        const QPointF inside = button->mapToScene(QPointF(button->width() / 2, 3));
        const QColor plate = image.pixelColor(inside.toPoint());
        const QColor paper = paperColor(scheme);
        const QColor ink = inkColor(scheme);
        // The expected red is a straight blend of ink over paper. For example, with paper red 255
        // and ink red 0: 255 + 0.07 × (0 − 255) ≈ 237, allowed to differ by 3 levels.
        EXPECT_NEAR(plate.red(), paper.red() + 0.07 * (ink.red() - paper.red()), 3);
    }
    return image;
}

TEST(ViewsRenderTest, PalettePiecesInBothSchemes) {
    const QImage dark = render(ColorScheme::dark, QStringLiteral("palette-pieces-dark"));
    const QImage light = render(ColorScheme::light, QStringLiteral("palette-pieces-light"));
    ASSERT_FALSE(dark.isNull());
    ASSERT_FALSE(light.isNull());
    // Pixel (2, 2) is bare window paper: under 30 lightness when dark, over 220 when light.
    EXPECT_LT(dark.pixelColor(2, 2).lightness(), 30);
    EXPECT_GT(light.pixelColor(2, 2).lightness(), 220);
}

// Every update view in both of its looks: over an updater whose update downloads and that cannot
// check, and over one whose update is ready and that can.
TEST(ViewsRenderTest, UpdateViewsGallery) {
    // The gallery is drawn in the dark scheme only.
    Appearance::shared().setColorScheme(ColorScheme::dark);
    auto downloadingFramework = std::make_unique<testing_support::FakeUpdateFramework>();
    auto readyFramework = std::make_unique<testing_support::FakeUpdateFramework>();
    // Only the ready framework can check and has automatic downloads on. The downloading one keeps
    // the fake's defaults, which the expectations below take to be unable and off.
    readyFramework->canCheck = true;
    readyFramework->automatic = true;
    // This raw pointer is kept so the stored setting can be read after the updater owns the
    // framework.
    auto* ready = readyFramework.get();
    Updater downloading(std::move(downloadingFramework));
    Updater waiting(std::move(readyFramework));
    // One delegate is put mid-download and the other is offered an install with an empty action,
    // so the chip appears in both looks.
    downloading.delegate().downloadWillStart();
    waiting.delegate().installOnQuitOffered([] {});

    QQmlEngine engine;
    addViewsImportPath(engine);
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        import QtQuick.Window
        import Brimvaler.Views
        Window {
            required property Updater downloading
            required property Updater ready
            width: 520; height: 250
            color: Colors.paper
            Column {
                x: 16; y: 16; spacing: 14
                Row {
                    spacing: 16
                    UpdateStatusChip { objectName: "downloadingChip"; updater: downloading }
                    UpdateStatusChip { objectName: "readyChip"; updater: ready }
                    CheckForUpdatesLink { objectName: "disabledLink"; updater: downloading }
                    CheckForUpdatesLink { objectName: "enabledLink"; updater: ready }
                }
                // Menu items as a menu would hold them.
                Row {
                    spacing: 16
                    Rectangle {
                        width: 200; height: 36; radius: 6; color: "#ececec"
                        CheckForUpdatesMenuItem { objectName: "disabledItem"; updater: downloading; width: 200 }
                    }
                    Rectangle {
                        width: 200; height: 36; radius: 6; color: "#ececec"
                        CheckForUpdatesMenuItem { objectName: "enabledItem"; updater: ready; width: 200 }
                    }
                }
                AutomaticUpdatesToggle { objectName: "offToggle"; updater: downloading }
                AutomaticUpdatesToggle { objectName: "onToggle"; updater: ready }
            }
        })",
                      QUrl());
    // Both updaters are passed as required properties. The QML declares them with the Updater type
    // registered as a foreign type in update_controls.h.
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.createWithInitialProperties(
        {{QStringLiteral("downloading"), QVariant::fromValue(&downloading)},
         {QStringLiteral("ready"), QVariant::fromValue(&waiting)}})));
    for (const QQmlError& error : component.errors()) ADD_FAILURE() << error.toString().toStdString();
    ASSERT_TRUE(window);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 20000));
    QSignalSpy swapped(window.get(), &QQuickWindow::frameSwapped);
    window->update();
    swapped.wait(5000);
    const QImage image = window->grabWindow();
    image.save(testing_support::screensDirectory() + QStringLiteral("/update-views-gallery.png"));

    const auto item = [&](const char* name) {
        auto* found = window->findChild<QQuickItem*>(QString::fromLatin1(name));
        // Throwing instead of returning null means a missing name never leads to a null
        // dereference. gtest reports the exception as a failure of this test.
        if (!found) throw std::runtime_error(name);
        return found;
    };
    EXPECT_FALSE(item("downloadingChip")->property("isRestartButton").toBool());
    EXPECT_TRUE(item("readyChip")->property("isRestartButton").toBool());
    EXPECT_EQ(item("readyChip")->height(), 22);
    EXPECT_FALSE(item("disabledLink")->isEnabled());
    EXPECT_TRUE(item("enabledLink")->isEnabled());
    EXPECT_FALSE(item("disabledItem")->isEnabled());
    EXPECT_TRUE(item("enabledItem")->isEnabled());
    EXPECT_FALSE(item("offToggle")->property("checked").toBool());
    EXPECT_TRUE(item("onToggle")->property("checked").toBool());

    // A click on the checked box stores the change through the framework.
    QTest::mouseClick(window.get(), Qt::LeftButton, {},
                      item("onToggle")->mapToScene(QPointF(6, 8)).toPoint());
    // The click landed inside the checked box, and setOn stored false through the fake framework.
    EXPECT_FALSE(ready->automatic);
    // checked follows isOn after the change.
    EXPECT_FALSE(item("onToggle")->property("checked").toBool());
}

}  // namespace
}  // namespace brimvaler
