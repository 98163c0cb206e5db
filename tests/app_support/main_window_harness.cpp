#include "tests/app_support/main_window_harness.h"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "app/updates/updater.h"
#include "tests/app_support/scripted_compression_service.h"

namespace testing_support {

namespace {

// The process's updater outlives every window: an update an earlier test left downloading or
// waiting would show its chip in this one. Its quit request reaches no earlier application.
void freshUpdater() {
    brimvaler::UpdateDelegate& updates = brimvaler::Updater::shared().delegate();
    updates.setQuitRequest({});
    // Without a quit request the waiting step is dropped unrun.
    updates.installNow();
    updates.downloadWasCancelled();
}

}  // namespace

MainWindowHarness::MainWindowHarness(brimvaler::ColorScheme scheme,
                                     std::shared_ptr<ScriptedCompressionService> service,
                                     brimvaler::BrimvalerApp::Shell shell,
                                     const std::vector<std::filesystem::path>& launchedWith)
    : service_(service ? std::move(service) : std::make_shared<ScriptedCompressionService>()) {
    QGuiApplication::setQuitOnLastWindowClosed(false);
    freshUpdater();
    // A test's application never ends by a quit of the window's.
    if (!shell.quit.terminate) shell.quit.terminate = [] {};
    // The file manager's menu reads as off whatever this machine has installed.
    if (!shell.fileManagerIntegration)
        shell.fileManagerIntegration =
            std::make_shared<brimvaler::FileManagerIntegration>(dir_ / "no-module");
    brimvaler::Appearance::shared().setColorScheme(scheme);
    brimvaler::Appearance::shared().setReduceMotion(false);
    settings_ =
        std::make_shared<brimvaler::Settings>(QString::fromStdString((dir_ / "brimvaler.ini").string()));
    app_ = std::make_unique<brimvaler::BrimvalerApp>(
        [made = servicesMade_, service = service_] {
            ++*made;
            return service;
        },
        settings_, std::move(shell));
    if (launchedWith.empty()) {
        app_->openWindow(QStringLiteral("main"));
    } else {
        app_->launch(launchedWith);
    }
    EXPECT_TRUE(QTest::qWaitForWindowExposed(app_->mainWindow(), 20000));
}

MainWindowHarness::~MainWindowHarness() {
    service_->finishAll();
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return !app_->model().isWorking() && !app_->model().isScanningAny(); }, 30000));
}

QQuickWindow& MainWindowHarness::window() {
    QQuickWindow* window = app_->mainWindow();
    if (!window) {
        window = app_->openWindow(QStringLiteral("main"));
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window, 20000));
    }
    return *window;
}

brimvaler::ContentViewState& MainWindowHarness::state() {
    auto* state =
        window().contentItem()->findChild<brimvaler::ContentViewState*>(QStringLiteral("contentViewState"));
    if (!state) throw std::runtime_error("the main window has no content view state");
    return *state;
}

namespace {

// Items a repeater made have no object parent to be found by: the visual tree is searched too.
QQuickItem* visualDescendant(QQuickItem* item, const QString& objectName) {
    for (QQuickItem* child : item->childItems()) {
        if (child->objectName() == objectName) return child;
        if (QQuickItem* found = visualDescendant(child, objectName)) return found;
    }
    return nullptr;
}

}  // namespace

QQuickItem* MainWindowHarness::item(const char* objectName) {
    const QString name = QString::fromLatin1(objectName);
    QQuickItem* found = findItem(window(), name);
    if (!found) throw std::runtime_error(std::string("the main window has no item ") + objectName);
    return found;
}

QObject* MainWindowHarness::fieldDriver() {
    auto* found = item("funnelField")->findChild<QObject*>(QStringLiteral("funnelFieldDriver"));
    if (!found) throw std::runtime_error("the main window's backdrop has no driver");
    return found;
}

QPointF MainWindowHarness::centreOf(QQuickItem* item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
}

QImage MainWindowHarness::capture(const QString& name) {
    return captureWindow(window(), name);
}

QImage captureWindow(QQuickWindow& shown, const QString& name) {
    // A few frames, so layout, fonts and the backdrop have settled into what a person sees.
    QSignalSpy swapped(&shown, &QQuickWindow::frameSwapped);
    for (int frame = 0; frame < 3; ++frame) {
        shown.update();
        if (!swapped.wait(5000)) break;
    }
    QImage image = shown.grabWindow();
    EXPECT_FALSE(image.isNull()) << "the window could not be grabbed";
    const QString path = screensDirectory() + QLatin1Char('/') + name + QStringLiteral(".png");
    EXPECT_TRUE(image.save(path)) << path.toStdString();
    return image;
}

void collectScriptGarbage(QObject* object) {
    QQmlEngine* engine = qmlEngine(object);
    ASSERT_NE(engine, nullptr);
    // A value still on the engine's stack survives one pass.
    for (int pass = 0; pass < 3; ++pass) {
        engine->collectGarbage();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

QQuickItem* findItem(QQuickWindow& window, const QString& objectName) {
    QQuickItem* found = window.contentItem()->findChild<QQuickItem*>(objectName);
    if (!found) found = visualDescendant(window.contentItem(), objectName);
    return found;
}

}  // namespace testing_support
