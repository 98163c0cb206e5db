// The About window, the application menu and the agent-prompt button in the real windows on an X
// server of their own: one About window from either door, its content and licences, the windows'
// closing, the menu's items and keys, and their screens.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <memory>
#include <vector>

#include "app/updates/updater.h"
#include "app/views/about_view.h"
#include "app/views/agent_prompt.h"
#include "app/views/file_manager_integration.h"
#include "app/views/file_picker.h"
#include "tests/app_support/compression_model_probe.h"
#include "tests/app_support/fake_file_manager_integration.h"
#include "tests/app_support/main_window_harness.h"
#include "tests/app_support/wait_for.h"

namespace brimvaler {
namespace {

using testing_support::findItem;
using testing_support::MainWindowHarness;
using testing_support::waitFor;
using zorvane::ExportFormat;

using FakeIntegration = testing_support::FakeFileManagerIntegration;

// Every visual descendant of the item with this object name, in tree order.
void collect(QQuickItem* item, const QString& objectName, std::vector<QQuickItem*>& found) {
    // The search starts at the children, so the item passed in is never matched itself, and each
    // match comes before its own descendants. Matches are appended to `found` without clearing it,
    // so repeated calls add to the same list.
    for (QQuickItem* child : item->childItems()) {
        if (child->objectName() == objectName) found.push_back(child);
        collect(child, objectName, found);
    }
}

// Each test gets its own MainWindowHarness over a shell whose quit hooks only count and record. No
// test can end the process. The helpers drive the main window, the About window and the
// application menu with real mouse clicks on scene coordinates.
class AboutWindowTest : public ::testing::Test {
protected:
    // `harness` is declared after `integration`, `service`, `terminated` and `questions`, so those
    // members already exist when this initializer runs. That lets `shellWith` read `integration`
    // and capture `this`. Subclasses pass the light scheme, an acknowledgements folder or another
    // integration. Otherwise the defaults are dark, an empty root and the fake.
    explicit AboutWindowTest(ColorScheme scheme = ColorScheme::dark, QString acknowledgementsRoot = {},
                             std::shared_ptr<FileManagerIntegration> fileManager = nullptr)
        : harness(scheme, service, shellWith(std::move(acknowledgementsRoot), std::move(fileManager))) {}

    // A null `fileManager` falls back to the fixture's fake integration, so only
    // FileManagerItemTest runs with a real one.
    BrimvalerApp::Shell shellWith(QString acknowledgementsRoot,
                                  std::shared_ptr<FileManagerIntegration> fileManager) {
        BrimvalerApp::Shell shell;
        shell.fileManagerIntegration = fileManager ? std::move(fileManager) : integration;
        shell.acknowledgementsRoot = std::move(acknowledgementsRoot);
        // Termination only bumps a counter. Tests read it to see whether a close or a quit would
        // have ended the application.
        shell.quit.terminate = [this] { ++terminated; };
        // Every question is recorded and answered with keepWorking. If a question was put,
        // `terminated` stays unchanged. If it moved, no question stood in the way.
        shell.quit.ask = [this](const QuitController::Question& question) {
            questions.push_back(question.message);
            return QuitController::Answer::keepWorking;
        };
        return shell;
    }

    // The click waits first for the item to be visible with a nonzero width, since a click
    // computed on an unlaid item would hit scene point (0,0) or its neighbours. On failure the
    // message names the item.
    void clickAt(QQuickWindow& window, QQuickItem* item) {
        ASSERT_TRUE(waitFor([&] { return item->isVisible() && item->width() > 0; }))
            << item->objectName().toStdString();
        // The item's centre is mapped to scene coordinates, so the click goes through the window's
        // normal input path with overlays and popups in the way.
        QTest::mouseClick(&window, Qt::LeftButton, {},
                          item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    }
    void click(const char* objectName) { clickAt(harness.window(), harness.item(objectName)); }
    // The window waits up to 20 seconds to be shown on the X server. EXPECT rather than ASSERT is
    // used because an ASSERT cannot return from a function that returns a reference.
    QQuickWindow& openAboutWithTheButton() {
        click("aboutButton");
        QQuickWindow* about = harness.app().aboutWindow();
        EXPECT_NE(about, nullptr);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(about, 20000));
        return *about;
    }
    // Throwing turns a missing name into a test failure that names the item, instead of a null
    // pointer used later.
    QQuickItem* aboutItem(const char* objectName) {
        QQuickItem* found = findItem(*harness.app().aboutWindow(), QString::fromLatin1(objectName));
        if (!found) throw std::runtime_error(std::string("the About window has no item ") + objectName);
        return found;
    }
    // The application's menu, opened with its button.
    QObject* openMenu() {
        // The menu is looked up after the click by its object name under the main window's content
        // item. The helper waits for `opened`, which marks the end of its opening, rather than
        // `visible`, which comes first.
        click("appMenuButton");
        QObject* menu = harness.window().contentItem()->findChild<QObject*>(QStringLiteral("appMenu"));
        EXPECT_NE(menu, nullptr);
        EXPECT_TRUE(waitFor([&] { return menu->property("opened").toBool(); }));
        return menu;
    }
    void chooseMenuItem(const char* name) {
        // The menu is reopened each time, so this helper must start with the menu shut, or the
        // button click would close it instead.
        openMenu();
        QQuickItem* item = harness.item(name);
        // Once the menu has come to rest under the pointer's target.
        QPointF at;
        // The item's scene centre is sampled every 20 ms and counts as still only when two samples
        // in a row agree while it is visible and fully opaque. `at` starts at (0,0), so the first
        // sample succeeds only for an item already at the origin. This keeps the click from
        // landing on an item that is still sliding or fading in.
        ASSERT_TRUE(waitFor([&] {
            const QPointF now = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
            const bool still = now == at && item->isVisible() && item->opacity() == 1.0;
            at = now;
            QTest::qWait(20);
            return still;
        }));
        clickAt(harness.window(), item);
    }
    // The texts come in tree order, so index 0 is the first licence file shown. The list is empty
    // while the row is collapsed.
    std::vector<QString> licenseTextsShown(const char* row) {
        std::vector<QQuickItem*> items;
        collect(aboutItem(row), QStringLiteral("licenseText"), items);
        std::vector<QString> texts;
        for (QQuickItem* item : items) texts.push_back(item->property("text").toString());
        return texts;
    }
    // Clicks a row's label at the end of its words, far from the triangle.
    void toggleRow(const char* row) {
        // Exactly one label is required, so a row that nested another row's label would fail here
        // rather than click the wrong one.
        std::vector<QQuickItem*> labels;
        collect(aboutItem(row), QStringLiteral("acknowledgementLabel"), labels);
        ASSERT_EQ(labels.size(), 1u);
        QQuickItem* label = labels[0];
        QQuickWindow& about = *harness.app().aboutWindow();
        // Scrolled into view first.
        QQuickItem* scroller = aboutItem("aboutScroller");
        // The label's origin is mapped into the scroller's content column, and the column is
        // scrolled to 40 px above it, never below 0. For example, a label at y=1200 gives contentY
        // 1160, and one at y=10 gives 0. The 50 ms wait lets the move reach the scene before the
        // click is computed.
        const QPointF inColumn =
            label->mapToItem(scroller->property("contentItem").value<QQuickItem*>(), QPointF());
        scroller->setProperty("contentY", std::max(0.0, inColumn.y() - 40));
        QTest::qWait(50);
        // The x position is the width of the label's first child less 4 px, so the click lands
        // inside the end of the words, away from the expand triangle at the start.
        QTest::mouseClick(
            &about, Qt::LeftButton, {},
            label->mapToScene(QPointF(label->childItems().at(0)->width() - 4, label->height() / 2))
                .toPoint());
    }

    // The fake counts how often its settings were opened, for the file manager menu item test.
    std::shared_ptr<FakeIntegration> integration = std::make_shared<FakeIntegration>();
    // The scripted service lets tests hold compression calls open, count them, read their
    // arguments and see stops.
    std::shared_ptr<testing_support::ScriptedCompressionService> service =
        std::make_shared<testing_support::ScriptedCompressionService>();
    int terminated = 0;
    std::vector<QString> questions;
    MainWindowHarness harness;
};

TEST_F(AboutWindowTest, TheButtonAndTheMenuItemOpenOneAboutWindowOfFixedSize) {
    QQuickItem* button = harness.item("aboutButton");
    // The button is 28×28 with its right edge 4 px in from the window's right edge, measured in
    // scene coordinates.
    EXPECT_EQ(button->size(), QSizeF(28, 28));
    EXPECT_EQ(button->mapToScene(QPointF(button->width(), 0)).x(), harness.window().width() - 4);
    EXPECT_EQ(button->property("title").toString().toStdString(), "About Brimvaler");

    // Hover switches the symbol's ink.
    QQuickItem* symbol = nullptr;
    // Only direct children are searched. If several were named `symbol`, the last would win.
    for (QQuickItem* child : button->childItems())
        if (child->objectName() == QLatin1String("symbol")) symbol = child;
    ASSERT_NE(symbol, nullptr);
    // At rest the symbol's colour has alpha 0.55. Hover raises it to exactly 1.0, and moving the
    // pointer to (240,300), away from the button, brings it back under 0.6.
    EXPECT_NEAR(symbol->property("color").value<QColor>().alphaF(), 0.55, 0.01);
    QTest::mouseMove(&harness.window(), harness.centreOf(button).toPoint());
    ASSERT_TRUE(waitFor([&] { return symbol->property("color").value<QColor>().alphaF() == 1.0; }));
    QTest::mouseMove(&harness.window(), QPoint(240, 300));
    ASSERT_TRUE(waitFor([&] { return symbol->property("color").value<QColor>().alphaF() < 0.6; }));

    QQuickWindow& about = openAboutWithTheButton();
    EXPECT_EQ(about.title().toStdString(), "About Brimvaler");
    EXPECT_EQ(about.size(), QSize(460, 540));
    // The pointer is kept so the button and the menu item can both be shown to reuse this same
    // window.
    QQuickWindow* first = &about;
    click("aboutButton");
    EXPECT_EQ(harness.app().aboutWindow(), first);
    chooseMenuItem("menuItem-about");
    EXPECT_EQ(harness.app().aboutWindow(), first);
    // A single `aboutHeader` in the content shows the second and third requests added no second
    // view to the window.
    std::vector<QQuickItem*> views;
    collect(about.contentItem(), QStringLiteral("aboutHeader"), views);
    EXPECT_EQ(views.size(), 1u);

    // The desktop's window manager holds a window to its size hints (Xvfb runs none); the content
    // keeps its size whatever the window is given.
    EXPECT_EQ(about.minimumSize(), QSize(460, 540));
    EXPECT_EQ(about.maximumSize(), QSize(460, 540));
    EXPECT_FALSE(about.flags().testFlag(Qt::WindowMaximizeButtonHint)) << "a fixed size offers no maximize";
    EXPECT_TRUE(about.flags().testFlag(Qt::CustomizeWindowHint));
    EXPECT_TRUE(about.flags().testFlag(Qt::WindowCloseButtonHint));
    // Without a window manager the resize is applied as asked. The content's root child must stay
    // 460×540 anyway.
    about.resize(800, 700);
    QTest::qWait(200);
    EXPECT_EQ(about.contentItem()->childItems().at(0)->size(), QSizeF(460, 540));
    // The size is restored before the capture so the screenshot is exactly the fixed size.
    about.resize(460, 540);
    ASSERT_TRUE(waitFor([&] { return about.size() == QSize(460, 540); }));
    const QImage screen = testing_support::captureWindow(about, QStringLiteral("about-dark"));
    // The image is divided by its device pixel ratio so the comparison is in logical pixels on any
    // scale.
    EXPECT_EQ(screen.size() / screen.devicePixelRatio(), QSize(460, 540));
}

TEST_F(AboutWindowTest, TheHeaderShowsTheVersionAndTheSavingsAsTheyGrow) {
    openAboutWithTheButton();
    // The expected line comes from the same AboutTexts function with the build's version and
    // number, so only the wiring is checked, not the format.
    EXPECT_EQ(aboutItem("versionLine")->property("text").toString(),
              AboutTexts::versionLine(buildShortVersion(), buildNumber()));
    EXPECT_FALSE(aboutItem("versionLine")->property("text").toString().contains(u'?'))
        << "the build number comes from the source";
    // The saved line stays hidden until the lifetime total is set.
    EXPECT_FALSE(aboutItem("savedLine")->isVisible());
    harness.settings().setLifetimeSavedBytes(1'500'000);
    ASSERT_TRUE(waitFor([&] { return aboutItem("savedLine")->isVisible(); }));
    // The sizes are decimal megabytes: 1,500,000 bytes / 1,000,000 = 1.5 MB.
    EXPECT_EQ(aboutItem("savedLine")->property("text").toString().toStdString(), "1.5 MB saved so far");
    // The second value is read without waiting, so the text must follow the setting at once.
    harness.settings().setLifetimeSavedBytes(2'500'000);
    EXPECT_EQ(aboutItem("savedLine")->property("text").toString().toStdString(), "2.5 MB saved so far");

    // No update channel here: the update controls are left out, not greyed.
    ASSERT_FALSE(Updater::shared().controller().hasUpdateChannel());
    EXPECT_FALSE(aboutItem("updatesHeading")->isVisible());
    EXPECT_FALSE(aboutItem("checkForUpdatesLink")->isVisible());
    EXPECT_FALSE(aboutItem("automaticUpdatesToggle")->isVisible());
    // The formats grid: a kind and its formats per row.
    int cells = 0;
    // Only children with non-empty text count, so spacers and items without text are skipped. Each
    // supported format entry gives two cells, its kind and its formats. Three entries would give
    // 6.
    for (QQuickItem* child : aboutItem("formatsGrid")->childItems())
        if (!child->property("text").toString().isEmpty()) ++cells;
    EXPECT_EQ(cells, static_cast<int>(2 * supportedFormats().size()));
}

class AboutWindowLightTest : public AboutWindowTest {
protected:
    AboutWindowLightTest() : AboutWindowTest(ColorScheme::light) {}
};

TEST_F(AboutWindowLightTest, TheLightScreen) {
    // The savings are set before opening so the light screenshot includes the saved line.
    harness.settings().setLifetimeSavedBytes(1'500'000);
    QQuickWindow& about = openAboutWithTheButton();
    testing_support::captureWindow(about, QStringLiteral("about-light"));
}

TEST_F(AboutWindowTest, ALibraryExpandsToItsTextsInOrderAndALongTextScrollsUnderAFixedHeader) {
    QQuickWindow& about = openAboutWithTheButton();
    // A collapsed row shows no licence text.
    EXPECT_TRUE(licenseTextsShown("acknowledgement-libjpeg-turbo").empty());
    toggleRow("acknowledgement-libjpeg-turbo");
    ASSERT_TRUE(waitFor([&] { return licenseTextsShown("acknowledgement-libjpeg-turbo").size() == 2; }));
    // The expected texts are read from the standard resource root for acknowledgements()[0], the
    // first library, which this test takes to be libjpeg-turbo.
    const QStringList expected = licenseTexts(AboutViewState::standardResourceRoot(), acknowledgements()[0]);
    EXPECT_EQ(licenseTextsShown("acknowledgement-libjpeg-turbo")[0], expected[0]);
    EXPECT_EQ(licenseTextsShown("acknowledgement-libjpeg-turbo")[1], expected[1]);

    QQuickItem* scroller = aboutItem("aboutScroller");
    const double headerY = aboutItem("aboutHeader")->mapToScene(QPointF()).y();
    const double scrollerY = scroller->mapToScene(QPointF()).y();
    // The expanded texts must make the content more than ten screens tall, so scrolling to 3000
    // below really moves.
    EXPECT_GT(scroller->property("contentHeight").toDouble(), 10 * scroller->height());
    testing_support::captureWindow(about, QStringLiteral("about-expanded"));
    // Scrolling must leave the header and the scroller at the same scene y. The header sits
    // outside the scrolled content, and the window keeps its fixed size.
    scroller->setProperty("contentY", 3000);
    QTest::qWait(50);
    EXPECT_EQ(aboutItem("aboutHeader")->mapToScene(QPointF()).y(), headerY);
    EXPECT_EQ(scroller->mapToScene(QPointF()).y(), scrollerY);
    EXPECT_EQ(about.size(), QSize(460, 540));

    // The same click on the label collapses the row again.
    toggleRow("acknowledgement-libjpeg-turbo");
    ASSERT_TRUE(waitFor([&] { return licenseTextsShown("acknowledgement-libjpeg-turbo").empty(); }));
}

class AboutWindowWithoutLicencesTest : public AboutWindowTest {
protected:
    // The acknowledgements root is an empty temporary folder, so every licence file is absent.
    AboutWindowWithoutLicencesTest()
        : AboutWindowTest(ColorScheme::dark, QString::fromStdString(empty.path().string())) {}
    // As a static member, the folder exists before the base constructor reads its path, and it
    // lasts for the whole test program.
    static inline testing_support::TempDir empty;
};

TEST_F(AboutWindowWithoutLicencesTest, EachExpandedRowShowsItsMissingLinesAndNothingElseFails) {
    openAboutWithTheButton();
    // Both rows are expanded together to show that one missing file does not stop another row from
    // expanding.
    toggleRow("acknowledgement-libjpeg-turbo");
    toggleRow("acknowledgement-qpdf");
    ASSERT_TRUE(waitFor([&] { return licenseTextsShown("acknowledgement-qpdf").size() == 1; }));
    EXPECT_EQ(licenseTextsShown("acknowledgement-qpdf")[0].toStdString(),
              "qpdf.LICENSE.txt is missing from this build.");
    const auto jpeg = licenseTextsShown("acknowledgement-libjpeg-turbo");
    ASSERT_EQ(jpeg.size(), 2u);
    EXPECT_EQ(jpeg[0].toStdString(), "libjpeg-turbo.LICENSE.txt is missing from this build.");
    EXPECT_EQ(jpeg[1].toStdString(), "libjpeg-turbo.README.ijg is missing from this build.");
}

TEST_F(AboutWindowTest, ClosingTheMainWindowWhileAboutIsOpenQuitsNothingAndClosingAboutThenAsks) {
    QQuickWindow& about = openAboutWithTheButton();
    // With About still open, closing the main window clears it. The application still has a
    // visible window, and terminate is not called.
    harness.app().mainWindow()->close();
    QTest::qWait(200);
    EXPECT_EQ(harness.app().mainWindow(), nullptr);
    EXPECT_TRUE(harness.app().hasVisibleWindow());
    EXPECT_EQ(terminated, 0);
    // Closing the last window calls terminate. Because `ask` would answer keepWorking, reaching 1
    // also shows that no question was put.
    about.close();
    ASSERT_TRUE(waitFor([&] { return terminated == 1; })) << "the last window's close asked nothing";
}

TEST_F(AboutWindowTest, TheMenuListsItsItemsInOrderWithTheirKeys) {
    QObject* menu = openMenu();
    std::vector<std::string> shown;
    const int count = menu->property("count").toInt();
    // `itemAt` is called by name through the meta-object because the menu is a QML object without
    // a C++ interface.
    for (int i = 0; i < count; ++i) {
        QQuickItem* item = nullptr;
        QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, i));
        ASSERT_NE(item, nullptr);
        const QString text = item->property("text").toString();
        const QString keys = item->property("shortcutText").toString();
        // Each item becomes one line: its text, or "--" for an item with empty text, which the
        // expected list uses as a separator. Then its shortcut after a space, and "(disabled)" for
        // a disabled item with text.
        std::string line = text.isEmpty() ? "--" : text.toStdString();
        if (!keys.isEmpty()) line += " " + keys.toStdString();
        if (!text.isEmpty() && !item->isEnabled()) line += " (disabled)";
        shown.push_back(line);
    }
    // No update channel here: no "Check for Updates…".
    EXPECT_EQ(shown,
              (std::vector<std::string>{"About Brimvaler", "Enable File Manager Extension\u2026", "--",
                                        "Compress Ctrl+1", "Convert Ctrl+2", "--", "Quit Brimvaler Ctrl+Q"}));
    // The pause lets the opening finish before the screenshot.
    QTest::qWait(300);
    testing_support::captureWindow(harness.window(), QStringLiteral("app-menu-open"));
}

// The script engine's collector runs when it likes (after the open panel, say); here it runs at
// every step. The menu's items belong to the menu, so it opens whole every time; a second click on
// its button closes it.
TEST_F(AboutWindowTest, TheMenuOpensWholeEveryTimeAndASecondClickOnItsButtonClosesIt) {
    // Garbage collection is forced in the script engine reached through the menu button. Items
    // kept only by script references would be collected here and leave the menu short.
    const auto runCollector = [&] { testing_support::collectScriptGarbage(harness.item("appMenuButton")); };
    // `whole` means all seven items from the previous test and a height over 100. A menu that lost
    // its items would still open, but short.
    const auto whole = [](QObject* menu) {
        return menu->property("count").toInt() == 7 && menu->property("height").toReal() > 100;
    };
    // Three rounds repeat opening, collecting, closing and reopening, so a loss that only shows
    // after several collections is caught.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        QObject* menu = openMenu();
        ASSERT_TRUE(waitFor([&] { return whole(menu); })) << "the menu opened without its items";
        runCollector();
        QTest::qWait(50);
        ASSERT_TRUE(whole(menu)) << "the open menu lost its items";

        // A click on the window's empty area closes the menu, and only the menu.
        clickAt(harness.window(), harness.item("dropZone"));
        ASSERT_TRUE(waitFor([&] { return !menu->property("visible").toBool(); }));
        EXPECT_FALSE(FilePicker::panel() && FilePicker::panel()->isVisible());
        runCollector();

        menu = openMenu();
        ASSERT_TRUE(waitFor([&] { return whole(menu); })) << "the menu opened without its items";
        click("appMenuButton");
        ASSERT_TRUE(waitFor([&] { return !menu->property("visible").toBool(); }))
            << "a second click on the button left the menu open";
        // The 200 ms pause and the re-check catch the same click reopening the menu after it
        // closed.
        QTest::qWait(200);
        EXPECT_FALSE(menu->property("visible").toBool()) << "a second click on the button opened it again";
    }
    openMenu();
    QTest::qWait(300);
    testing_support::captureWindow(harness.window(), QStringLiteral("app-menu-open-again"));
}

// A click outside the open menu closes it and does nothing else: the empty window's panel stays
// shut, and a suggestion's Convert behind the click is not pressed (it would replace the file).
TEST_F(AboutWindowTest, AClickOutsideTheMenuOnlyClosesIt) {
    // The panel may not exist yet, so its pointer is checked before it is asked for visibility.
    const auto panelShown = [] { return FilePicker::panel() && FilePicker::panel()->isVisible(); };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        QObject* menu = openMenu();
        clickAt(harness.window(), harness.item("dropZone"));
        ASSERT_TRUE(waitFor([&] { return !menu->property("visible").toBool(); }));
        // Queued reactions to the click run before the checks, so a late panel or press would
        // show.
        QCoreApplication::processEvents();
        EXPECT_FALSE(panelShown()) << "the click that closed the menu opened the panel";
        // An unset `pressDate` means the drop zone never registered the press that closed the
        // menu.
        EXPECT_FALSE(harness.state().fieldMotion().pressDate)
            << "the click that closed the menu pressed the zone";
    }
    // Nor does it switch the mode.
    QObject* shownMenu = openMenu();
    // The mode starts as compress, so it must still be compress after a click on Convert that only
    // closed the menu.
    click("modeButton-convert");
    ASSERT_TRUE(waitFor([&] { return !shownMenu->property("visible").toBool(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(harness.model().mode(), AppMode::compress)
        << "the click that closed the menu switched the mode";
    EXPECT_FALSE(panelShown());

    // The zone itself still opens the panel.
    clickAt(harness.window(), harness.item("dropZone"));
    ASSERT_TRUE(waitFor(panelShown));
    QTest::keyClick(FilePicker::panel(), Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !panelShown(); }));

    testing_support::TempDir dir;
    const std::filesystem::path photo = dir / "photo.png";
    testing_support::writeFile(photo, "png");
    CompressionModelProbe probe(harness.model());
    // One compressed row is made whose outcome is already optimal at 8,000,000 bytes. It carries a
    // suggestion to convert to JPEG at 2,000,000 bytes, so the conversion strip with its
    // acceptSuggestion button appears.
    const QUuid row = probe.addBatch(AppMode::compress, {photo})[0];
    zorvane::CompressionOutcome outcome = zorvane::CompressionOutcome::withResult(
        photo, zorvane::CompressionOutcome::Result::alreadyOptimal(8'000'000));
    outcome.conversion = zorvane::ImageConversion::makeForTesting(
        photo, dir / "photo.jpg", zorvane::ImageFormat::jpeg, 8'000'000, 2'000'000);
    probe.setOutcome(row, outcome);
    QQuickItem* strip = nullptr;
    QQuickItem* convert = nullptr;
    // The wait includes the results area's full opacity, so the click is not aimed at an item
    // still fading in.
    ASSERT_TRUE(waitFor([&] {
        strip = findItem(harness.window(), QStringLiteral("conversionStrip"));
        convert = findItem(harness.window(), QStringLiteral("acceptSuggestion"));
        return strip && convert && strip->isVisible() && harness.item("resultsArea")->opacity() == 1.0;
    }));
    // The strip's `convert` signal is defined in QML, so it is spied on by its string signature.
    QSignalSpy pressed(strip, SIGNAL(convert()));
    QObject* menu = openMenu();
    clickAt(harness.window(), convert);
    ASSERT_TRUE(waitFor([&] { return !menu->property("visible").toBool(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(pressed.count(), 0) << "the click that closed the menu pressed Convert";
    // Besides the signal, no conversion task was queued, and the row still carries its suggestion.
    EXPECT_EQ(probe.conversionTaskCount(), 0u);
    const ResultRow& shown = harness.model().rows().at(0);
    EXPECT_TRUE(shown.outcome && shown.outcome->conversion) << "the suggestion was taken";

    // With the menu shut, the same click converts.
    clickAt(harness.window(), convert);
    EXPECT_EQ(pressed.count(), 1);
}

TEST_F(AboutWindowTest, TheModeKeysWorkInEitherWindowAndStopNothing) {
    // Held calls keep the compression running, so the model stays working throughout.
    service->holdCalls();
    testing_support::TempDir dir;
    testing_support::writeFile(dir / "a.jpg", "held by the stand-in");
    harness.model().addFilesToCompress({dir / "a.jpg"});
    // The wait lasts until the one file has reached the service and the model reports work in
    // progress.
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 1 && harness.model().isWorking(); }));

    QQuickWindow& main = harness.window();
    main.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&main, 20000));
    // Ctrl+2 in the main window switches to convert, but the running compression keeps going and
    // nothing is stopped.
    QTest::keyClick(&main, Qt::Key_2, Qt::ControlModifier);
    EXPECT_EQ(harness.model().mode(), AppMode::convert);
    EXPECT_TRUE(harness.model().isWorkingInCompress());
    EXPECT_TRUE(service->stops().empty());

    QQuickWindow& about = openAboutWithTheButton();
    about.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&about, 20000));
    // Ctrl+1 sent to the active About window also switches the mode, so the shortcut reaches the
    // model from either window.
    QTest::keyClick(&about, Qt::Key_1, Qt::ControlModifier);
    EXPECT_EQ(harness.model().mode(), AppMode::compress);

    // The menu's Convert does the same as its key, once the menu has closed.
    chooseMenuItem("menuItem-convert");
    EXPECT_TRUE(waitFor([&] { return harness.model().mode() == AppMode::convert; }));
    // After the menu's Convert, the held call is still the only one running and still unstopped.
    EXPECT_EQ(service->runningCount(), 1u);
    EXPECT_TRUE(service->stops().empty());

    // Quit with work running brings the question.
    chooseMenuItem("menuItem-quit");
    // Quit with work running puts one question. Since it is answered keepWorking, terminate is not
    // called.
    ASSERT_TRUE(waitFor([&] { return questions.size() == 1; }));
    EXPECT_EQ(questions[0].toStdString(), "Compression is still running");
    EXPECT_EQ(terminated, 0);
}

TEST_F(AboutWindowTest, TheFileManagerItemOnlyOpensItsSettings) {
    // Whether the settings file existed is noted first, so the check below holds whether or not
    // the harness wrote one earlier.
    const QString settingsFile = harness.settings().path();
    const bool existed = QFile::exists(settingsFile);
    chooseMenuItem("menuItem-enableFileManagerExtension");
    ASSERT_TRUE(waitFor([&] { return integration->settingsOpened == 1; }));
    // The extra 100 ms would show a second opening of the settings.
    QTest::qWait(100);
    EXPECT_EQ(integration->settingsOpened, 1);
    EXPECT_EQ(QFile::exists(settingsFile), existed) << "a setting was written";
    EXPECT_FALSE(harness.settings().finderMenuHintDismissed());
}

TEST_F(AboutWindowTest, RebuildingTheMainWindowsContentKeepsOneAboutButtonAndOneMenuButton) {
    // With no other window open, closing the main window calls terminate once and clears the main
    // window.
    harness.app().mainWindow()->close();
    ASSERT_TRUE(waitFor([&] { return terminated == 1 && !harness.app().mainWindow(); }));
    QQuickWindow& main = harness.window();
    // The window the harness returns afterwards must hold exactly one of each button, so a rebuild
    // that added content twice fails here.
    for (const char* name : {"aboutButton", "appMenuButton"}) {
        std::vector<QQuickItem*> buttons;
        collect(main.contentItem(), QString::fromLatin1(name), buttons);
        EXPECT_EQ(buttons.size(), 1u) << name;
    }
}

TEST_F(AboutWindowTest, EscapeAndTheCloseKeyCloseAbout) {
    for (const QKeyCombination key :
         {QKeyCombination(Qt::Key_Escape), QKeyCombination(Qt::ControlModifier, Qt::Key_W)}) {
        // Each key opens a fresh About window, so the second round also shows that a closed About
        // window can be opened again.
        QQuickWindow& about = openAboutWithTheButton();
        about.requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&about, 20000));
        QTest::keyClick(&about, key.key(), key.keyboardModifiers());
        // Both keys must close About and clear it, while the main window stays visible and
        // terminate is not called.
        ASSERT_TRUE(waitFor([&] { return !harness.app().aboutWindow(); }))
            << QKeySequence(key).toString().toStdString();
        EXPECT_TRUE(harness.window().isVisible());
        EXPECT_EQ(terminated, 0);
    }
}

TEST_F(AboutWindowTest, TheAgentButtonShowsOnlyWithTheToolAndCopiesThePrompt) {
    QQuickItem* button = harness.item("agentPromptButton");
    // The state object is found as a child of the button by object name, and the tool's folder is
    // pointed through it below.
    auto* state = button->findChild<AgentPromptState*>(QStringLiteral("agentPromptState"));
    ASSERT_NE(state, nullptr);
    // Waiting for the idle row lets the bar finish its first layout before the hidden button is
    // checked.
    ASSERT_TRUE(waitFor([&] { return harness.item("idleRow")->isVisible(); }));
    // The build tree has no command-line tool: no button that copies a prompt for nothing.
    EXPECT_FALSE(button->isVisible());

    testing_support::TempDir dir;
    // A tool is placed at libexec/brimvaler/brimvaler inside a temporary folder, beside a bin
    // folder that is handed to the state as the program folder. owner_all makes the script
    // executable by its owner.
    const std::filesystem::path tool = dir / "libexec/brimvaler/brimvaler";
    std::filesystem::create_directories(tool.parent_path());
    std::filesystem::create_directories(dir / "bin");
    testing_support::writeFile(tool, "#!/bin/sh\n");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    state->setProgramFolder(QString::fromStdString((dir / "bin").string()));
    // Once the bar has laid the shown button out inside the window.
    ASSERT_TRUE(waitFor([&] {
        // The button counts as laid out once it is visible and its whole scene rectangle lies
        // inside the window.
        const QRectF at = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
        return button->isVisible() && QRectF(QPointF(), harness.window().size()).contains(at);
    }));
    click("agentPromptButton");
    // The clipboard must hold the prompt built for the tool's full path, and the state must report
    // that it was just copied.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), agentPrompt(QString::fromStdString(tool.string())));
    EXPECT_TRUE(state->justCopied());
    QQuickItem* card = harness.item("agentCard");
    // The card is captured only once fully opaque, so the screenshot shows the finished card.
    ASSERT_TRUE(waitFor([&] { return card->isVisible() && card->opacity() == 1.0; }));
    EXPECT_EQ(harness.item("agentCardTitle")->property("text").toString().toStdString(), "Copied");
    testing_support::captureWindow(harness.window(), QStringLiteral("agent-card-copied"));
}

// The file manager item with the real integration, whose box is modal: the box comes once the menu
// has closed, says whether the menu is on, and the menu opens whole again afterwards, every time.
struct ModuleFolder {
    // The integration is pointed at module.so in this folder, which does not exist until the test
    // writes it.
    testing_support::TempDir dir;
    std::shared_ptr<FileManagerIntegration> real =
        std::make_shared<FileManagerIntegration>(dir / "module.so");
};

// ModuleFolder is listed before AboutWindowTest, so its folder and `real` are built first and can
// be passed to the base constructor.
class FileManagerItemTest : protected ModuleFolder, public AboutWindowTest {
protected:
    FileManagerItemTest() : AboutWindowTest(ColorScheme::dark, {}, real) {}

    // Chooses the item; the box that comes is read, then closed with a click on its button. The box
    // stands centred over the window, wherever the window is.
    std::pair<QString, QString> chooseAndAnswerTheBox() {
        std::pair<QString, QString> texts;
        bool menuOpenUnderTheBox = false;
        QRect boxArea;
        QWindow* boxParent = nullptr;
        QTimer answerer;
        QObject::connect(&answerer, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible() || box->buttons().isEmpty()) return;
            answerer.stop();
            menuOpenUnderTheBox = menu()->property("visible").toBool();
            texts = {box->text(), box->informativeText()};
            boxArea = box->frameGeometry();
            boxParent = box->windowHandle() ? box->windowHandle()->transientParent() : nullptr;
            QTest::mouseClick(box->buttons().first(), Qt::LeftButton);
        });
        // Away from the screen's centre, where a box centred on the screen would also stand.
        harness.window().setPosition(30, 40);
        EXPECT_TRUE(waitFor([&] { return harness.window().position() == QPoint(30, 40); }));
        answerer.start(50);
        chooseMenuItem("menuItem-enableFileManagerExtension");
        // An inactive timer means the box was found and answered. If the wait runs out, no box
        // came.
        EXPECT_TRUE(waitFor([&] { return !answerer.isActive(); })) << "no box came";
        answerer.stop();
        EXPECT_FALSE(menuOpenUnderTheBox) << "the box came while the menu was open";
        EXPECT_EQ(boxParent, &harness.window());
        const QPoint middle = harness.window().frameGeometry().center();
        // The box's frame centre must be within 2 px (Manhattan distance) of the window frame's
        // centre. At (30,40) that differs from the screen's centre.
        EXPECT_LE((boxArea.center() - middle).manhattanLength(), 2)
            << "the box stands at " << boxArea.x() << "," << boxArea.y() << " " << boxArea.width() << "x"
            << boxArea.height() << ", not over the window's middle " << middle.x() << "," << middle.y();
        return texts;
    }
    QObject* menu() { return harness.window().contentItem()->findChild<QObject*>(QStringLiteral("appMenu")); }
};

TEST_F(FileManagerItemTest, TheBoxComesAfterTheMenuClosesAndTheMenuOpensWholeAgain) {
    // Without the module, each round gets the settings texts. The menu is then opened again with a
    // real height, the main window is activated again after the box, and Escape closes the menu.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const auto [title, message] = chooseAndAnswerTheBox();
        EXPECT_EQ(title, FileManagerIntegration::settingsTitle());
        EXPECT_EQ(message, FileManagerIntegration::settingsMessage());
        QObject* shown = openMenu();
        ASSERT_TRUE(waitFor([&] { return shown->property("height").toReal() > 40; }))
            << "the menu opened without a height";
        harness.window().requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&harness.window(), 20000));
        QTest::keyClick(&harness.window(), Qt::Key_Escape);
        ASSERT_TRUE(waitFor([&] { return !shown->property("visible").toBool(); }))
            << "Escape left the menu open";
    }
    // With the module in place the box says the menu is on.
    testing_support::writeFile(dir / "module.so", "module");
    const auto [title, message] = chooseAndAnswerTheBox();
    EXPECT_EQ(title, FileManagerIntegration::enabledTitle());
    EXPECT_EQ(message, FileManagerIntegration::enabledMessage());
}

// The main window from the keyboard alone: every control in reading order with its ring, and a
// conversion chosen and started by keys.
class KeyboardWindowTest : public AboutWindowTest {
protected:
    // This is the item holding the keys in the main window, or null when none does.
    QQuickItem* focused() { return harness.window().activeFocusItem(); }
    // The ring drawn for the focused control: its own frame, or the drop zone's and the rows'.
    bool showsRing(QQuickItem* item) {
        // Only direct children are checked, so a ring drawn deeper inside a control is not seen.
        for (QQuickItem* child : item->childItems()) {
            const QString name = child->objectName();
            if ((name == QLatin1String("focusFrame") || name == QLatin1String("dropZoneFocusRing")) &&
                child->isVisible())
                return true;
        }
        return false;
    }
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
        QTest::keyClick(&harness.window(), key, modifiers);
        // The 30 ms pause lets focus moves and bindings settle before the next check.
        QTest::qWait(30);
    }
    // Finished rows of files by these names, and the list with the keys in the active window.
    std::vector<QUuid> finishedRowsWithTheKeys(const std::vector<const char*>& names) {
        // A file is written under `rowFiles` for each name and the files are added as one compress
        // batch. Each row's outcome is set to already optimal at 3 bytes, so the rows are
        // finished. The ids come back in the order addBatch returns them.
        CompressionModelProbe probe(harness.model());
        std::vector<std::filesystem::path> files;
        for (const char* name : names) {
            files.push_back(rowFiles / name);
            testing_support::writeFile(files.back(), "png");
        }
        const std::vector<QUuid> ids = probe.addBatch(AppMode::compress, files);
        for (std::size_t i = 0; i < ids.size(); ++i)
            probe.setOutcome(ids[i], zorvane::CompressionOutcome::withResult(
                                         files[i], zorvane::CompressionOutcome::Result::alreadyOptimal(3)));
        QQuickWindow& main = harness.window();
        main.requestActivate();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&main, 20000));
        QQuickItem* list = harness.item("resultsListView");
        // The list must hold the keys before the test presses any.
        EXPECT_TRUE(waitFor([&] { return list->hasActiveFocus(); }));
        return ids;
    }

    // The folder lives as long as the fixture, so the rows' files stay on disk through the test.
    testing_support::TempDir rowFiles;
};

TEST_F(KeyboardWindowTest, TabWalksEveryControlInReadingOrderWithARingAndKeysStartAConversion) {
    QQuickWindow& main = harness.window();
    main.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&main, 20000));
    // At the start, the drop zone has the keys.
    ASSERT_TRUE(waitFor([&] { return focused() && focused()->objectName() == QLatin1String("dropZone"); }));

    // From the drop zone round the window and back.
    std::vector<std::string> walked;
    // Tab is pressed up to 20 times, stopping on the return to the drop zone. The cap ends a cycle
    // that never returns, and every stop must show a ring.
    for (int i = 0; i < 20; ++i) {
        press(Qt::Key_Tab);
        QQuickItem* item = focused();
        ASSERT_NE(item, nullptr);
        walked.push_back(item->objectName().toStdString());
        EXPECT_TRUE(showsRing(item)) << walked.back() << " has the keys and no ring";
        if (walked.back() == "dropZone") break;
    }
    const std::vector<std::string> expected{
        "finderMenuHintTurnOn", "finderMenuHintClose", "levelPicker", "appMenuButton",
        "modeButton-compress",  "modeButton-convert",  "aboutButton", "dropZone"};
    EXPECT_EQ(walked, expected);
    testing_support::captureWindow(main, QStringLiteral("keyboard-focus-drop-zone"));

    // Backwards the same way.
    std::vector<std::string> back;
    // Shift+Tab from the drop zone goes through the same list backwards. `reversed` starts at
    // aboutButton, skipping the last entry, and ends with dropZone, so eight presses come full
    // circle.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        press(Qt::Key_Backtab, Qt::ShiftModifier);
        back.push_back(focused() ? focused()->objectName().toStdString() : "");
    }
    std::vector<std::string> reversed(expected.rbegin() + 1, expected.rend());
    reversed.push_back("dropZone");
    EXPECT_EQ(back, reversed);

    // Each control works from the keys: the mode picker's Convert, then the menu and its Escape.
    while (focused()->objectName() != QLatin1String("modeButton-convert")) press(Qt::Key_Tab);
    press(Qt::Key_Space);
    EXPECT_EQ(harness.model().mode(), AppMode::convert);
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(focused()->objectName().toStdString(), "appMenuButton");
    // Return opens the menu and Escape closes it, and the keys return to the menu button.
    press(Qt::Key_Return);
    QObject* menu = main.contentItem()->findChild<QObject*>(QStringLiteral("appMenu"));
    ASSERT_TRUE(waitFor([&] { return menu->property("opened").toBool(); }));
    press(Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !menu->property("visible").toBool(); }));
    ASSERT_TRUE(
        waitFor([&] { return focused() && focused()->objectName() == QLatin1String("appMenuButton"); }));

    // A file to convert arrives; its format is chosen with Tab, an arrow and Space.
    service->holdCalls();
    testing_support::TempDir dir;
    testing_support::writeFile(dir / "talk.mov", "a movie");
    CompressionModelProbe probe(harness.model());
    const std::vector<QUuid> ids = probe.addBatch(AppMode::convert, {dir / "talk.mov"});
    // The row waits for a format with two choices, whose chips are named formatChip- plus their
    // label.
    probe.setAwaitingFormat(ids[0], {ExportFormat::mp4, ExportFormat::extractAudio});
    QQuickItem* list = harness.item("resultsListView");
    ASSERT_TRUE(waitFor([&] {
        QQuickItem* chip = findItem(main, QStringLiteral("formatChip-Extract Audio"));
        return chip && chip->isVisible();
    }));
    // The menu button kept the keys; Tab reaches the list where the drop zone was.
    for (int i = 0; i < 6 && !list->hasActiveFocus(); ++i) press(Qt::Key_Tab);
    ASSERT_TRUE(list->hasActiveFocus());
    // Tab from the list enters the first chip, MP4, and the right arrow moves to Extract Audio.
    press(Qt::Key_Tab);
    EXPECT_EQ(focused()->objectName().toStdString(), "formatChip-MP4");
    press(Qt::Key_Right);
    ASSERT_EQ(focused()->objectName().toStdString(), "formatChip-Extract Audio");
    EXPECT_TRUE(showsRing(focused()));
    ASSERT_TRUE(waitFor([&] { return harness.item("resultsArea")->opacity() == 1.0; }));
    testing_support::captureWindow(main, QStringLiteral("keyboard-focus-format-chip"));
    // Space on the chip starts one conversion of the file to extractAudio. finishAll then releases
    // the held call.
    press(Qt::Key_Space);
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 1; }));
    EXPECT_EQ(service->calls()[0].target, ExportFormat::extractAudio);
    EXPECT_EQ(service->calls()[0].urls, std::vector<std::filesystem::path>{dir / "talk.mov"});
    service->finishAll();
}

TEST_F(AboutWindowTest, TheLibrariesAreReachedByTabOpenedByKeysAndScrolledIntoView) {
    QQuickWindow& about = openAboutWithTheButton();
    about.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&about, 20000));
    // The first Tab in About lands on the first library's label. Space expands it to its two
    // texts, and the left arrow collapses it.
    QTest::keyClick(&about, Qt::Key_Tab);
    QQuickItem* first = about.activeFocusItem();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->objectName().toStdString(), "acknowledgementLabel");
    QTest::keyClick(&about, Qt::Key_Space);
    ASSERT_TRUE(waitFor([&] { return licenseTextsShown("acknowledgement-libjpeg-turbo").size() == 2; }));
    QTest::keyClick(&about, Qt::Key_Left);
    ASSERT_TRUE(waitFor([&] { return licenseTextsShown("acknowledgement-libjpeg-turbo").empty(); }));
    // The last library, far below the window's first screen, is scrolled to as the keys reach it.
    for (std::size_t i = 1; i < acknowledgements().size(); ++i) QTest::keyClick(&about, Qt::Key_Tab);
    QQuickItem* last = about.activeFocusItem();
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(last->parentItem() == aboutItem("acknowledgement-zlib"));
    QQuickItem* scroller = aboutItem("aboutScroller");
    // Focus must have scrolled the view, and the label must lie wholly within the scroller's
    // height.
    EXPECT_GT(scroller->property("contentY").toDouble(), 0);
    const QRectF shown = last->mapRectToItem(scroller, QRectF(0, 0, last->width(), last->height()));
    EXPECT_GE(shown.top(), 0);
    EXPECT_LE(shown.bottom(), scroller->height());
    testing_support::captureWindow(about, QStringLiteral("about-keyboard-last-library"));
}

// One ring at a time: the cursor row's while the list takes the keys, its reveal button's alone
// once Tab has entered the row.
TEST_F(KeyboardWindowTest, AFocusedRowAndItsRevealButtonNeverBothDrawARing) {
    // Down puts the cursor on the first row, a.png, which then has exactly one row ring and one
    // reveal button.
    const std::vector<QUuid> ids = finishedRowsWithTheKeys({"a.png", "b.png"});
    QQuickWindow& main = harness.window();
    QQuickItem* list = harness.item("resultsListView");
    ASSERT_TRUE(list->hasActiveFocus());
    press(Qt::Key_Down);
    QQuickItem* row = nullptr;
    ASSERT_TRUE(
        waitFor([&] { return (row = findItem(main, QStringLiteral("resultRow-a.png"))) != nullptr; }));
    std::vector<QQuickItem*> rings;
    collect(row, QStringLiteral("rowFocusRing"), rings);
    std::vector<QQuickItem*> reveals;
    collect(row, QStringLiteral("revealButton"), reveals);
    ASSERT_EQ(rings.size(), 1u);
    ASSERT_EQ(reveals.size(), 1u);
    QQuickItem* rowRing = rings[0];
    QQuickItem* reveal = reveals[0];
    ASSERT_TRUE(waitFor([&] { return rowRing->isVisible(); })) << "the cursor row shows no ring";
    EXPECT_FALSE(showsRing(reveal));

    // Tab enters the row at its reveal button. Only the button's ring shows.
    press(Qt::Key_Tab);
    ASSERT_EQ(focused(), reveal);
    EXPECT_TRUE(showsRing(reveal));
    EXPECT_FALSE(rowRing->isVisible()) << "the row and its reveal button both draw a ring";
    QQuickItem* results = harness.item("resultsArea");
    ASSERT_TRUE(
        waitFor([&] { return results->opacity() == 1.0 && !results->property("isMoving").toBool(); }));
    testing_support::captureWindow(main, QStringLiteral("keyboard-focus-row-reveal"));

    // Escape and Shift+Tab give the keys back to the list.
    press(Qt::Key_Escape);
    ASSERT_EQ(focused(), list);
    EXPECT_TRUE(rowRing->isVisible());
    EXPECT_FALSE(showsRing(reveal));
    press(Qt::Key_Tab);
    ASSERT_EQ(focused(), reveal);
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(focused(), list);
    EXPECT_TRUE(rowRing->isVisible());
    // Down then moves the selection to the second row, so the list handles arrows again.
    press(Qt::Key_Down);
    EXPECT_EQ(harness.state().selection(), std::set<QUuid>{ids[1]}) << "the list did not take the keys";
}

// The list scrolled away from its cursor row keeps the user's place: while it has the keys it
// rings itself, since the cursor row's ring is out of sight, and Tab enters the first row in view
// without moving the list.
TEST_F(KeyboardWindowTest, TabFromAListScrolledAwayFromItsCursorKeepsThePlaceAndShowsIt) {
    std::vector<std::string> names;
    // The names are kept as strings so their c_str pointers stay valid while the rows are made.
    // The 30 rows run from "row 100.png" to "row 129.png".
    for (int i = 0; i < 30; ++i) names.push_back("row " + std::to_string(100 + i) + ".png");
    std::vector<const char*> pointers;
    for (const std::string& name : names) pointers.push_back(name.c_str());
    finishedRowsWithTheKeys(pointers);
    QQuickWindow& main = harness.window();
    QQuickItem* list = harness.item("resultsListView");
    QQuickItem* results = harness.item("resultsArea");
    ASSERT_TRUE(
        waitFor([&] { return results->opacity() == 1.0 && !results->property("isMoving").toBool(); }));
    press(Qt::Key_Down);
    ASSERT_TRUE(list->hasActiveFocus());
    const auto listRinged = [&] {
        QQuickItem* ring = findItem(main, QStringLiteral("listFocusRing"));
        return ring && ring->isVisible();
    };
    // With its cursor row in view, that row draws the ring, so the list draws none.
    EXPECT_FALSE(listRinged()) << "the cursor row in view rings itself, not the list";

    // Scrolled as a wheel does, far from the cursor row.
    const double scrolled = 900;
    list->setProperty("contentY", scrolled);
    EXPECT_TRUE(waitFor(listRinged)) << "the list has the keys and shows no ring";
    testing_support::captureWindow(main, QStringLiteral("keyboard-list-scrolled-from-its-cursor"));

    // Tab lands on the reveal button of a row in view, and the list's contentY stays at 900.
    press(Qt::Key_Tab);
    QQuickItem* control = focused();
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->objectName().toStdString(), "revealButton") << "Tab left the list";
    EXPECT_TRUE(showsRing(control));
    EXPECT_EQ(list->property("contentY").toDouble(), scrolled) << "Tab moved the list";
    const QRectF at = control->mapRectToItem(list, QRectF(0, 0, control->width(), control->height()));
    EXPECT_GE(at.top(), 0);
    EXPECT_LE(at.bottom(), list->height());
    // The first row in view: nothing above it in the list's sight.
    QQuickItem* row = control;
    while (row && !row->objectName().startsWith(QLatin1String("resultRow-"))) row = row->parentItem();
    ASSERT_NE(row, nullptr);
    const QRectF rowAt = row->mapRectToItem(list, QRectF(0, 0, row->width(), row->height()));
    // The row's top lies between 0 and one row height inside the list, so it is the topmost row in
    // view.
    EXPECT_GE(rowAt.top(), 0);
    EXPECT_LT(rowAt.top(), row->height()) << "Tab skipped a row in view";
    EXPECT_FALSE(listRinged()) << "the list and its row's control both draw a ring";
    testing_support::captureWindow(main, QStringLiteral("keyboard-tab-from-scrolled-list"));

    // Back to the list: its ring again, and the place kept.
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(focused(), list);
    EXPECT_TRUE(listRinged());
    EXPECT_EQ(list->property("contentY").toDouble(), scrolled);
}

TEST_F(KeyboardWindowTest, AfterTheRowMenuClosesWithEscapeTheListTakesKeysAgain) {
    const std::vector<QUuid> ids = finishedRowsWithTheKeys({"a.png", "b.png", "c.png"});
    QQuickWindow& main = harness.window();
    QQuickItem* list = harness.item("resultsListView");
    ASSERT_TRUE(list->hasActiveFocus());
    // Down selects the first row, and the Menu key opens the row menu for it.
    press(Qt::Key_Down);
    ASSERT_EQ(harness.state().selection(), std::set<QUuid>{ids[0]});
    press(Qt::Key_Menu);
    QObject* menu = main.contentItem()->findChild<QObject*>(QStringLiteral("rowMenu"));
    ASSERT_TRUE(waitFor([&] { return menu->property("opened").toBool(); }));
    // Escape closes the menu. The list must get the keys back, so Down moves the selection to the
    // second row.
    press(Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !menu->property("visible").toBool(); }));
    ASSERT_TRUE(waitFor([&] { return list->hasActiveFocus(); }));
    press(Qt::Key_Down);
    EXPECT_EQ(harness.state().selection(), std::set<QUuid>{ids[1]}) << "the list no longer took the keys";
}

}  // namespace
}  // namespace brimvaler
