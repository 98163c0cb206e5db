// Files into the real main window on an X server of its own: drags and drops sent to the window,
// the shared open panel driven by its own buttons, the held-back drop's alert and the failed
// revert's, and a folder dropped all the way to finished rows. Screens are saved for a person.

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "app/model/settings.h"
#include "app/views/bottom_bar.h"
#include "app/views/file_picker.h"
#include "app/views/palette.h"
#include "engine/files/revert.h"
#include "engine/files/trash_disposer.h"
#include "tests/app_support/compression_model_probe.h"
#include "tests/app_support/main_window_harness.h"
#include "tests/app_support/wait_for.h"

namespace brimvaler {
namespace {

using testing_support::MainWindowHarness;
using testing_support::ScriptedCompressionService;
using zorvane::CompressionOutcome;
using Path = std::filesystem::path;
using Result = CompressionOutcome::Result;

using testing_support::waitFor;

// A small picture, a real PNG.
void writePicture(const Path& path, QColor colour) {
    // A 48 by 32 picture filled with the given colour, with a white 16 by 16 square drawn at (8,
    // 8), so each picture holds two colours.
    QImage image(48, 32, QImage::Format_RGB32);
    image.fill(colour);
    QPainter painter(&image);
    painter.fillRect(8, 8, 16, 16, Qt::white);
    painter.end();
    // The format is named as PNG whatever the path's extension. A failed save ends only this
    // helper, as gtest's ASSERT does in a void function; the caller keeps running.
    ASSERT_TRUE(image.save(QString::fromStdString(path.string()), "PNG"));
}

// A file: URL for a local path, the form in which the window's drop handling is given files here;
// the tests also mix in sftp: and trash: URLs to check that only local files count.
QUrl urlOf(const Path& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path.string()));
}

// A drag as the desktop sends it to the window: entering, moving, leaving, dropping.
class Drag {
public:
    // The URLs go into the mime data owned by this Drag. Each event below points at data_, so the
    // Drag outlives every event it sends.
    Drag(QQuickWindow& window, QList<QUrl> urls) : window_(window) { data_.setUrls(urls); }
    // Text alone, with no URLs, for checking that a drop with no local file is refused.
    Drag(QQuickWindow& window, const QString& text) : window_(window) { data_.setText(text); }

    // sendEvent delivers the event before it returns, so isAccepted read afterwards holds the
    // window's answer. Both copy and move are offered each time.
    bool enter(QPoint at) {
        QDragEnterEvent event(at, actions, &data_, Qt::LeftButton, {});
        QCoreApplication::sendEvent(&window_, &event);
        return event.isAccepted();
    }
    // The window's acceptance of a move is not reported; the tests read the drag's place from the
    // harness state instead.
    void move(QPoint at) {
        QDragMoveEvent event(at, actions, &data_, Qt::LeftButton, {});
        QCoreApplication::sendEvent(&window_, &event);
    }
    // A leave event carries neither data nor place.
    void leave() {
        QDragLeaveEvent event;
        QCoreApplication::sendEvent(&window_, &event);
    }
    // QDropEvent takes its place as a QPointF, unlike the enter and move events. It returns
    // whether the window took the drop.
    bool drop(QPoint at) {
        QDropEvent event(QPointF(at), actions, &data_, Qt::LeftButton, {});
        QCoreApplication::sendEvent(&window_, &event);
        return event.isAccepted();
    }
    // In, over, and dropped at one place.
    bool dropAt(QPoint at) {
        // A refused enter ends the gesture here, with no move and no drop sent, and reports false.
        if (!enter(at)) return false;
        move(at);
        return drop(at);
    }

private:
    // Copy and move are both offered, so the window picks from two actions.
    static constexpr Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction;
    // Held by reference: the Drag has to be gone before the window it sends to.
    QQuickWindow& window_;
    QMimeData data_;
};

// The production file system, with a gate on the first look at a file of one folder: while it is
// shut, a drop of that folder stays in its reading.
class GatedEnvironment final : public testing_support::FakeEnvironment {
public:
    // The folder is kept as given and compared with each looked-at path's parent, so it must be
    // spelled as the intake spells the paths.
    explicit GatedEnvironment(Path folder) : folder_(std::move(folder)) {}
    // A test that failed early lets the reading go on.
    ~GatedEnvironment() override { gate.open(); }
    // Public so that a test opens it once it has seen the reading state on screen.
    testing_support::Latch gate;

    // Only direct children of folder_ wait: for folder/beach.png the parent is folder_ and the
    // call blocks, while the folder itself, whose parent is the temp dir, passes. The answer is
    // FakeEnvironment's, so the gate changes only when the answer comes, not what it is.
    bool isCloudPlaceholder(const Path& path) override {
        if (path.parent_path() == folder_) gate.wait();
        return FakeEnvironment::isCloudPlaceholder(path);
    }

private:
    Path folder_;
};

// Each test gets a scripted compression service and a real main window built on it; subclasses can
// pass another script to the constructor.
class FilesInTest : public ::testing::Test {
protected:
    // The window starts in the dark colour scheme, which the colour test further down relies on.
    explicit FilesInTest(ScriptedCompressionService::Script script = compressed())
        : service(std::make_shared<ScriptedCompressionService>(std::move(script))),
          harness(ColorScheme::dark, service) {}
    // The panel is hidden with reject rather than deleted, so the next test finds the same object;
    // FilePicker::panel() gives null when no panel has been made.
    ~FilesInTest() override {
        // The panel is the process's: it closes with the test.
        if (QFileDialog* panel = FilePicker::panel(); panel && panel->isVisible()) panel->reject();
    }

    // The same answer for every path: a compressed result with the figures 1000 and 600, so each
    // call succeeds.
    static ScriptedCompressionService::Script compressed() {
        return [](const Path& url) {
            return CompressionOutcome::withResult(url, Result::compressed(1000, 600));
        };
    }
    // Writes the picture into the test's temporary folder and returns its full path; the default
    // colour is a mid blue.
    Path picture(const std::string& name, QColor colour = QColor(70, 130, 200)) {
        const Path path = dir / name;
        writePicture(path, colour);
        return path;
    }
    // The centre of the dropTarget item, rounded to whole pixels for the drag events.
    QPoint mainAreaCentre() { return harness.centreOf(harness.item("dropTarget")).toPoint(); }
    bool shows(const char* objectName) {
        QQuickItem* item = harness.item(objectName);
        // An item laid out at zero width counts as not shown, even when visible is true.
        return item->isVisible() && item->width() > 0;
    }
    // An item without a text property gives an empty string.
    QString textOf(const char* objectName) { return harness.item(objectName)->property("text").toString(); }
    void click(const char* objectName) {
        // Items a closed alert let go of keep their names until they are deleted, and new ones
        // take their places when the window next lays out.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Updating the window and waiting for a swapped frame makes it lay out, so the item looked
        // up next is the current one. The wait's result is not checked: after 5000 ms without a
        // frame the click goes on.
        QSignalSpy swapped(&harness.window(), &QQuickWindow::frameSwapped);
        harness.window().update();
        swapped.wait(5000);
        QQuickItem* item = harness.item(objectName);
        // The failure message names the item that never appeared.
        ASSERT_TRUE(waitFor([&] { return item->isVisible() && item->width() > 0; })) << objectName;
        // The click lands at the item's centre in window coordinates.
        QTest::mouseClick(&harness.window(), Qt::LeftButton, {}, harness.centreOf(item).toPoint());
    }
    bool intakeEnded() {
        // Both flags must be down at once: scanning of every drop and the work on rows.
        return waitFor([&] { return !harness.model().isScanningAny() && !harness.model().isWorking(); });
    }
    QObject* alert(const char* objectName) {
        // findChild searches all of contentItem's descendants by object name. A missing alert
        // throws std::runtime_error, which gtest reports as a failure of the test.
        auto* found = harness.window().contentItem()->findChild<QObject*>(QString::fromLatin1(objectName));
        if (!found) throw std::runtime_error(std::string("no ") + objectName);
        return found;
    }
    // An alert counts as shown while its opened property is true.
    bool alertShown(const char* objectName) { return alert(objectName)->property("opened").toBool(); }
    // The backdrop has come to rest (or, for a drag, has drawn in) before a screen.
    void settleField(const std::function<bool(QObject*)>& done) {
        // The field driver is looked up once and handed to each check of the predicate.
        QObject* field = harness.fieldDriver();
        ASSERT_TRUE(waitFor([&] { return done(field); })) << "the backdrop never came to rest";
    }
    // Convert mode, once the picker's pill, the bar and the field have followed.
    void switchToConvert() {
        // The mode is set on the model directly; the waits that follow are for the view to catch
        // up.
        harness.model().setMode(AppMode::convert);
        QQuickItem* pill = harness.item("modePill");
        QQuickItem* button = harness.item("modeButton-convert");
        QQuickItem* levelPicker = harness.item("levelPicker");
        settleField([&](QObject* field) {
            // The pill counts as arrived when its centre is within half a pixel of the convert
            // button's; the level picker must have faded fully out and the field stopped morphing.
            return std::abs(harness.centreOf(pill).x() - harness.centreOf(button).x()) < 0.5 &&
                   levelPicker->opacity() == 0.0 && !field->property("isMorphing").toBool();
        });
    }
    // The results list's backdrop dives and comes to rest.
    void settleField() {
        // The plain wait is for the field's own isSettled flag.
        settleField([](QObject* field) { return field->property("isSettled").toBool(); });
    }
    // The empty window's backdrop never rests: its caption has come in.
    void settleEmpty() {
        QQuickItem* label = harness.item("dropLabel");
        // Opacity is compared exactly with 1.0, so the caption's fade has to end on that value.
        ASSERT_TRUE(waitFor([&] { return label->opacity() == 1.0; }));
    }

    // Members are built in this order, not the initialiser list's: the temp dir first, the service
    // before the harness that takes it, the probe after the harness whose model it holds. They are
    // destroyed the other way round.
    testing_support::TempDir dir;
    std::shared_ptr<ScriptedCompressionService> service;
    MainWindowHarness harness;
    // The probe reads and drives the harness's model, for batch counts and held-back drops.
    CompressionModelProbe probe{harness.model()};
};

TEST_F(FilesInTest, ADragTargetsTheWindowAndLeavingClearsIt) {
    // One local picture, entered at the centre of the main area.
    Drag drag(harness.window(), {urlOf(picture("a.png"))});
    const QPoint at = mainAreaCentre();
    ASSERT_TRUE(drag.enter(at));
    EXPECT_TRUE(harness.state().isTargeted());
    // The place is compared with the exact point that was sent.
    EXPECT_EQ(harness.state().dragLocation(), QPointF(at)) << "in the content's own coordinates";
    // A move 20 right and 10 down shifts the recorded place by the same amount.
    drag.move(at + QPoint(20, 10));
    EXPECT_EQ(harness.state().dragLocation(), QPointF(at + QPoint(20, 10)));
    EXPECT_TRUE(harness.state().isTargeted());
    drag.leave();
    EXPECT_FALSE(harness.state().isTargeted());
    // After leave, dragLocation tests false, so no place is left behind.
    EXPECT_FALSE(harness.state().dragLocation());
}

TEST_F(FilesInTest, TextAndDragsWithoutALocalFileAreRefused) {
    // Plain text is refused at enter and again when dropped without any enter first.
    Drag text(harness.window(), QStringLiteral("just words"));
    EXPECT_FALSE(text.enter(mainAreaCentre()));
    EXPECT_FALSE(harness.state().isTargeted());
    EXPECT_FALSE(text.drop(mainAreaCentre()));

    // Neither URL is a local file, so the whole drag is refused even though both name pictures.
    Drag elsewhere(harness.window(), {QUrl("sftp://host/home/me/a.png"), QUrl("trash:/0-b.png")});
    EXPECT_FALSE(elsewhere.enter(mainAreaCentre()));
    EXPECT_FALSE(harness.state().isTargeted());
    // A move after a refused enter must not record a place either.
    elsewhere.move(mainAreaCentre());
    EXPECT_FALSE(harness.state().dragLocation());
    EXPECT_FALSE(elsewhere.drop(mainAreaCentre()));
    // Running posted events gives any intake the refused drop might have queued a chance to start
    // before the checks.
    QCoreApplication::processEvents();
    EXPECT_FALSE(harness.model().isScanningAny());
    EXPECT_EQ(probe.batchCount(), 0u);
}

TEST_F(FilesInTest, InConvertModeOnlyTheFileOfAMixedDropIsAdded) {
    // Set on the model without waiting for the view, since only the intake's handling of the drop
    // is checked.
    harness.model().setMode(AppMode::convert);
    const Path a = picture("a.png");
    // One local file among two URLs that are not local: the drop is still accepted for that one
    // file.
    Drag drag(harness.window(), {urlOf(a), QUrl("sftp://host/home/me/b.png"), QUrl("trash:/0-c.png")});
    ASSERT_TRUE(drag.dropAt(mainAreaCentre()));
    EXPECT_FALSE(harness.state().isTargeted()) << "cleared by the drop itself";
    EXPECT_FALSE(harness.state().dragLocation());
    // The wait is for the row first, then for the intake to end, before counting batches.
    ASSERT_TRUE(waitFor([&] { return harness.model().rows().size() == 1; }));
    ASSERT_TRUE(intakeEnded());
    EXPECT_EQ(probe.batchCount(), 1u) << "one intake";
    EXPECT_EQ(harness.model().rows()[0].url, a);
    // In convert mode the row waits for a format instead of being worked on.
    EXPECT_TRUE(harness.model().rows()[0].isAwaitingFormat);
    EXPECT_EQ(service->callCount(), 0u) << "nothing is compressed in convert mode";
}

TEST_F(FilesInTest, InCompressModeThreeFilesAreCompressedInTheirDragOrder) {
    // Made in the order c, a, b and dragged in that order, so the service's single call shows the
    // drag's order rather than the names' order.
    const Path c = picture("c.png");
    const Path a = picture("a.png");
    const Path b = picture("b.png");
    Drag drag(harness.window(), {urlOf(c), urlOf(a), urlOf(b)});
    ASSERT_TRUE(drag.dropAt(mainAreaCentre()));
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 1; }));
    EXPECT_EQ(service->calls()[0].urls, (std::vector<Path>{c, a, b}));
    // An empty target, as in every compress call here.
    EXPECT_FALSE(service->calls()[0].target);
}

TEST_F(FilesInTest, AFolderArrivesAsItselfAndAnEmptyOneFindsNothing) {
    // Switching first makes the screen below show the convert side of the empty window.
    ASSERT_NO_FATAL_FAILURE(switchToConvert());
    const Path folder = dir / "Empty folder";
    std::filesystem::create_directory(folder);
    // The folder holds only a text file, so walking it finds nothing to convert.
    testing_support::writeFile(folder / "notes.txt", "no picture");
    Drag drag(harness.window(), {urlOf(folder)});
    ASSERT_TRUE(drag.dropAt(mainAreaCentre()));
    // Only the model's intake, which walks the folder, says that the folder held nothing.
    ASSERT_TRUE(waitFor([&] { return harness.model().foundNothingInCurrentMode(); }));
    // The bottom bar must show the convert mode's own wording for nothing found.
    ASSERT_TRUE(waitFor([&] {
        return shows("statusText") && textOf("statusText") == BottomBarTexts::foundNothing(AppMode::convert);
    }));
    // The empty window's caption must have come in before the screen is saved.
    settleEmpty();
    harness.capture(QStringLiteral("nothing-found-convert"));
}

TEST_F(FilesInTest, ADraggedFileDrawsTheFieldIn) {
    Drag drag(harness.window(), {urlOf(picture("a.png"))});
    // Entered off centre, 60 right and 40 up, so the well visibly follows the drag's place.
    const QPoint at = mainAreaCentre() + QPoint(60, -40);
    ASSERT_TRUE(drag.enter(at));
    // The field fills the window: the drag's place is the well's.
    settleField([&](QObject* field) {
        const QPointF well = field->property("well").toPointF();
        // The thresholds are squeeze above 0.95, strength above 1.6, and the well within one pixel
        // of the drag on each axis.
        return field->property("squeeze").toDouble() > 0.95 && field->property("strength").toDouble() > 1.6 &&
               std::abs(well.x() - at.x()) < 1 && std::abs(well.y() - at.y()) < 1;
    });
    harness.capture(QStringLiteral("drop-targeted"));
    // Leaving clears the targeted state before the fixture tears the window down.
    drag.leave();
}

// A folder of three pictures dropped in compress mode: read, worked on, finished.
TEST_F(FilesInTest, AFolderOfPicturesBecomesWorkingRowsThenFinishedRows) {
    // Three pictures named beach, forest and lake, so the call's order can be checked against
    // their names.
    const Path folder = dir / "Holiday";
    std::filesystem::create_directory(folder);
    writePicture(folder / "beach.png", QColor(60, 140, 200));
    writePicture(folder / "forest.png", QColor(40, 110, 60));
    writePicture(folder / "lake.png", QColor(90, 120, 170));
    // The gate blocks the intake on the first of the folder's files, holding the window in its
    // reading state. environment is declared before installed, so installed is destroyed first.
    GatedEnvironment environment(folder);
    platform::fs::ScopedEnvironment installed(environment);
    // Calls the service receives stay unfinished until finishAll, so the rows can be seen working.
    service->holdCalls();

    Drag drag(harness.window(), {urlOf(folder)});
    ASSERT_TRUE(drag.dropAt(mainAreaCentre()));
    // The reading state is checked through the model's flag and the bottom bar's text together.
    ASSERT_TRUE(waitFor([&] {
        return harness.model().isScanning() && shows("statusText") &&
               textOf("statusText") == BottomBarTexts::readingFolder();
    }));
    settleEmpty();
    harness.capture(QStringLiteral("reading-folder"));
    // Opening the gate lets the reading go on to the intake and the single compress call.
    environment.gate.open();

    ASSERT_TRUE(waitFor([&] { return service->callCount() == 1; }));
    // The folder's files arrive in name order, in one call.
    EXPECT_EQ(service->calls()[0].urls,
              (std::vector<Path>{folder / "beach.png", folder / "forest.png", folder / "lake.png"}));
    // All three rows exist and are working while the service holds the call.
    ASSERT_EQ(harness.model().rows().size(), 3u);
    for (const ResultRow& row : harness.model().rows()) EXPECT_TRUE(row.isWorking()) << row.url;

    // finishAll answers the held call with the compressed script, after which each row has an
    // outcome and none is working.
    service->finishAll();
    ASSERT_TRUE(intakeEnded());
    ASSERT_EQ(harness.model().rows().size(), 3u);
    for (const ResultRow& row : harness.model().rows()) {
        ASSERT_TRUE(row.outcome) << row.url;
        EXPECT_EQ(row.outcome->result.kind(), Result::Case::compressed) << row.url;
        EXPECT_FALSE(row.isWorking());
    }
}

// A folder of 201 pictures dropped in convert mode is held back and asks first.
class LargeFolderTest : public FilesInTest {
protected:
    // Initialised from the fixture's temp dir, which is built before this member.
    Path folder = dir / "Scans";

    // Fills the folder with 201 copies of one picture and drops it in convert mode, returning once
    // the drop is held back and its alert is open.
    void dropFolder() {
        ASSERT_NO_FATAL_FAILURE(switchToConvert());
        std::filesystem::create_directory(folder);
        // One picture written, then copied 200 times.
        writePicture(folder / "scan-000.png", QColor(200, 200, 190));
        // i from 1 to 200 gives scan-001.png to scan-200.png; with scan-000.png that makes 201
        // files.
        for (int i = 1; i <= 200; ++i) {
            char name[32];
            // %03d pads to three digits; "scan-200.png" and its terminator fit well within 32
            // chars.
            std::snprintf(name, sizeof name, "scan-%03d.png", i);
            std::filesystem::copy_file(folder / "scan-000.png", folder / name);
        }
        Drag drag(harness.window(), {urlOf(folder)});
        ASSERT_TRUE(drag.dropAt(mainAreaCentre()));
        // Both the model's held drop and the alert's opened flag must hold.
        ASSERT_TRUE(waitFor([&] { return harness.model().pendingDrop() && alertShown("pendingDropAlert"); }));
    }
};

TEST_F(LargeFolderTest, TheAlertAsksInTheDropsModeAndItsAcceptAddsEveryFile) {
    // Wrapped so a fatal failure inside the helper also stops this test.
    ASSERT_NO_FATAL_FAILURE(dropFolder());
    EXPECT_EQ(textOf("pendingDropTitle").toStdString(), "Add everything in that folder?");
    EXPECT_EQ(textOf("pendingDropMessage").toStdString(),
              "201 convertible files found. Originals won't be changed.");
    EXPECT_EQ(textOf("pendingDropButton-0").toStdString(), "Add 201 Files");
    EXPECT_EQ(textOf("pendingDropButton-1").toStdString(), "Cancel");
    // The empty window is still behind the alert, so its caption settles before the screen.
    settleEmpty();
    harness.capture(QStringLiteral("alert-large-folder-convert"));

    // Switching the window does not reword the drop's question.
    harness.model().setMode(AppMode::compress);
    EXPECT_EQ(textOf("pendingDropButton-0").toStdString(), "Add 201 Files");
    click("pendingDropButton-0");
    // Accepting closes the alert and releases the held drop.
    ASSERT_TRUE(waitFor([&] { return !alertShown("pendingDropAlert"); }));
    EXPECT_FALSE(harness.model().pendingDrop());
    // The rows are counted back in convert, the mode the drop was made in.
    harness.model().setMode(AppMode::convert);
    EXPECT_EQ(harness.model().rows().size(), 201u);
}

TEST_F(LargeFolderTest, CancelAndEscapeDiscardTheDrop) {
    ASSERT_NO_FATAL_FAILURE(dropFolder());
    // Cancel leaves no held drop, no pending targets and no rows.
    click("pendingDropButton-1");
    ASSERT_TRUE(waitFor([&] { return !alertShown("pendingDropAlert"); }));
    EXPECT_FALSE(harness.model().pendingDrop());
    EXPECT_TRUE(probe.pendingTargets().empty());
    EXPECT_TRUE(harness.model().rows().empty());

    // The same folder dropped again is held back again, so the cancel left nothing that lets it
    // through.
    Drag again(harness.window(), {urlOf(folder)});
    ASSERT_TRUE(again.dropAt(mainAreaCentre()));
    ASSERT_TRUE(waitFor([&] { return harness.model().pendingDrop() && alertShown("pendingDropAlert"); }));
    // Escape is sent to the main window and dismisses the alert like Cancel.
    QTest::keyClick(&harness.window(), Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !alertShown("pendingDropAlert"); }));
    EXPECT_FALSE(harness.model().pendingDrop());
    EXPECT_TRUE(probe.pendingTargets().empty());
    EXPECT_TRUE(harness.model().rows().empty());
}

// Placeholders are held back here only through the model; the alert is the same either way.
TEST_F(FilesInTest, TheCloudAlertsSkipButtonAddsOnlyTheLocalFiles) {
    const Path local1 = picture("local-1.png");
    const Path local2 = picture("local-2.png");
    CompressionModel::PendingDrop drop;
    // A fresh id; the same drop, id included, is set again further down for the second button.
    drop.id = QUuid::createUuid();
    drop.mode = AppMode::compress;
    // The cloud file is also the first of the drop's files, ahead of the two local ones.
    drop.cloudFiles = {dir / "in-the-cloud.png"};
    drop.files = {drop.cloudFiles[0], local1, local2};
    // 1,500,000 shows as 1.5 MB in the message: 1500000 / 1000000 = 1.5.
    drop.cloudBytes = 1'500'000;
    probe.setPendingDrop(drop);
    // Setting the drop on the model is enough to open the alert.
    ASSERT_TRUE(waitFor([&] { return alertShown("pendingDropAlert"); }));
    EXPECT_EQ(textOf("pendingDropTitle").toStdString(), "Download this file from the cloud?");
    EXPECT_EQ(textOf("pendingDropMessage").toStdString(), "It takes 1.5 MB and isn't on this computer yet.");
    EXPECT_EQ(textOf("pendingDropButton-0").toStdString(), "Download and Compress");
    EXPECT_EQ(textOf("pendingDropButton-1").toStdString(), "Skip Cloud Files");
    // The cloud alert has three buttons where the large-folder one has two.
    EXPECT_EQ(textOf("pendingDropButton-2").toStdString(), "Cancel");
    settleEmpty();
    harness.capture(QStringLiteral("alert-cloud-compress"));

    // Skip sends only the local files, in the drop's order.
    click("pendingDropButton-1");
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 1; }));
    EXPECT_EQ(service->calls()[0].urls, (std::vector<Path>{local1, local2}));
    EXPECT_FALSE(alertShown("pendingDropAlert"));

    probe.setPendingDrop(drop);
    ASSERT_TRUE(waitFor([&] { return alertShown("pendingDropAlert"); }));
    click("pendingDropButton-0");
    // Download sends every file of the drop, the cloud one first, and releases the held drop.
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 2; }));
    EXPECT_EQ(service->calls()[1].urls, drop.files);
    EXPECT_FALSE(harness.model().pendingDrop());
}

TEST_F(FilesInTest, AFailedRevertShowsItsAlertUntilOk) {
    // The trash and restore below run inside this isolated home.
    testing_support::IsolatedHome home;
    // The original went to the Trash and the compressed file took its place under another name;
    // then someone made a new file under the original's name.
    const Path original = picture("two.png");
    const Path current = dir / "two.jpg";
    // Trashing the original; the returned location is needed for the ticket.
    const auto trashed = zorvane::TrashDisposer().dispose(original);
    ASSERT_TRUE(trashed);
    // The current file is written after the trashing, so its stamp below matches what is on disk.
    writePicture(current, QColor(10, 200, 10));
    // The ticket records the original's path, the current path, the trashed location, and stamps
    // of the trashed file and the current one, both taken now.
    const zorvane::RevertTicket ticket{original, current, *trashed, *zorvane::captureFileStamp(*trashed),
                                       *zorvane::captureFileStamp(current)};
    // A row for the current file is added in compress mode and given the outcome that carries the
    // ticket.
    const QUuid row = probe.addBatch(AppMode::compress, {current})[0];
    CompressionOutcome outcome = CompressionOutcome::withResult(current, Result::compressed(1000, 600));
    outcome.revert = ticket;
    probe.setOutcome(row, outcome);
    // A new file under the original's name, written after the ticket, is what makes the revert
    // refuse.
    writePicture(original, QColor(200, 10, 10));

    harness.model().revert({row});
    ASSERT_TRUE(waitFor([&] { return alertShown("revertFailureAlert"); }));
    EXPECT_EQ(textOf("revertFailureTitle").toStdString(), "Couldn't Restore the Original");
    // The alert shows the model's own failure text unchanged.
    EXPECT_EQ(textOf("revertFailureMessage"), *harness.model().revertFailure());
    EXPECT_EQ(textOf("revertFailureMessage").toStdString(),
              "Another file is now called two.png, so the original stayed in the Trash.");
    EXPECT_EQ(textOf("revertFailureButton-0").toStdString(), "OK");
    // The results area must be fully faded in and the field settled before the screen.
    ASSERT_TRUE(waitFor([&] { return harness.item("resultsArea")->opacity() == 1.0; }));
    settleField();
    harness.capture(QStringLiteral("alert-revert-failure"));

    click("revertFailureButton-0");
    ASSERT_TRUE(waitFor([&] { return !alertShown("revertFailureAlert"); }));
    // Pressing OK clears the model's failure, not only the alert.
    EXPECT_FALSE(harness.model().revertFailure());
}

// The shared open panel, driven through its own list and buttons.
class PanelTest : public FilesInTest {
protected:
    // Collects each path list the panel hands back, one entry per call.
    struct Picks {
        std::vector<std::vector<Path>> calls;
        FilePicker::OnPick recorder() {
            // The lambda holds this, so the Picks must stay alive while the panel can still call
            // it.
            return [this](std::vector<Path> urls) { calls.push_back(std::move(urls)); };
        }
    };

    QFileDialog& panel() {
        // Throws when no panel has been made yet; gtest reports the exception as a failure.
        QFileDialog* shown = FilePicker::panel();
        if (!shown) throw std::runtime_error("no panel");
        return *shown;
    }
    QListView& list() {
        // listView, buttonBox, fileNameEdit, sidebar and treeView are the object names inside Qt's
        // own widget-based file dialog, so these lookups work only when the panel is that dialog.
        auto* view = panel().findChild<QListView*>(QStringLiteral("listView"));
        if (!view) throw std::runtime_error("no list in the panel");
        return *view;
    }
    QPushButton& button(QDialogButtonBox::StandardButton which) {
        auto* box = panel().findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        // Both a missing box and a missing button throw.
        if (!box || !box->button(which)) throw std::runtime_error("no such button in the panel");
        return *box->button(which);
    }
    // Shows the test's folder in the open panel once it has listed its items.
    void showFolder(int items) {
        // Up to 20 seconds for the panel to be shown.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel(), 20000));
        // Setting the folder each time means a later call starts from the temp dir even where the
        // last panel was left elsewhere.
        panel().setDirectory(QString::fromStdString(dir.path().string()));
        auto* model = qobject_cast<QFileSystemModel*>(list().model());
        ASSERT_TRUE(model);
        // QFileSystemModel lists a folder in the background, so the wait is for the root's exact
        // row count, counting files and folders.
        ASSERT_TRUE(waitFor([&] { return model->rowCount(list().rootIndex()) == items; }));
    }
    // Clicks an item of the list; with control held, it joins the selection.
    void select(const Path& item, bool add) {
        auto* model = qobject_cast<QFileSystemModel*>(list().model());
        // QFileSystemModel finds the index by full path; an invalid one means the item is not
        // listed.
        const QModelIndex index = model->index(QString::fromStdString(item.string()));
        ASSERT_TRUE(index.isValid()) << item;
        // Scrolled into view first, so the clicked rectangle is on screen.
        list().scrollTo(index);
        QTest::mouseClick(list().viewport(), Qt::LeftButton, add ? Qt::ControlModifier : Qt::NoModifier,
                          list().visualRect(index).center());
    }
    void expectTexts(const char* message, const char* prompt) {
        // The title and the visible message label both carry the request's text.
        EXPECT_EQ(panel().windowTitle().toStdString(), message);
        auto* label = panel().findChild<QLabel*>(QStringLiteral("panelMessage"));
        ASSERT_TRUE(label);
        EXPECT_EQ(label->text().toStdString(), message);
        EXPECT_TRUE(label->isVisible());
        // The Open button is renamed to the request's prompt.
        EXPECT_EQ(button(QDialogButtonBox::Open).text().toStdString(), prompt);
    }
};

TEST_F(PanelTest, AFileAndAFolderComeBackTogetherInOneLaterCall) {
    const Path file = picture("a.png");
    const Path folder = dir / "Folder";
    std::filesystem::create_directory(folder);
    Picks picks;
    // false asks for the compress texts, true for the convert ones, as the texts expected in these
    // tests show.
    FilePicker::showFilePicker(false, picks.recorder());
    ASSERT_NO_FATAL_FAILURE(showFolder(2));
    expectTexts("Choose files to compress", "Compress");
    ASSERT_NO_FATAL_FAILURE(select(file, false));
    ASSERT_NO_FATAL_FAILURE(select(folder, true));
    // The prompt stays as it was with a folder in the selection.
    EXPECT_EQ(button(QDialogButtonBox::Open).text().toStdString(), "Compress")
        << "a selected folder renamed it";
    QTest::mouseClick(&button(QDialogButtonBox::Open), Qt::LeftButton);
    // Right after the click the panel is hidden but no call has come yet; the call comes later
    // from the event loop.
    EXPECT_TRUE(picks.calls.empty()) << "called inside the panel's own handling";
    EXPECT_FALSE(panel().isVisible());
    ASSERT_TRUE(waitFor([&] { return !picks.calls.empty(); }));
    // Running events once more shows that no second call follows.
    QCoreApplication::processEvents();
    ASSERT_EQ(picks.calls.size(), 1u);
    // The file and the folder come back in the order they were selected.
    EXPECT_EQ(picks.calls[0], (std::vector<Path>{file, folder}));
}

TEST_F(PanelTest, CancelCallsNothingAndTheNextRequestHasItsOwnTexts) {
    const Path file = picture("a.png");
    Picks picks;
    FilePicker::showFilePicker(true, picks.recorder());
    ASSERT_NO_FATAL_FAILURE(showFolder(1));
    expectTexts("Choose files to convert", "Add");
    ASSERT_NO_FATAL_FAILURE(select(file, false));
    QTest::mouseClick(&button(QDialogButtonBox::Cancel), Qt::LeftButton);
    EXPECT_FALSE(panel().isVisible());
    // qWait(0) and processEvents give any queued call its chance before checking that none came.
    QTest::qWait(0);
    QCoreApplication::processEvents();
    EXPECT_TRUE(picks.calls.empty());

    // The same panel, asked again in compress, shows compress texts, not the last request's.
    FilePicker::showFilePicker(false, picks.recorder());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel(), 20000));
    expectTexts("Choose files to compress", "Compress");
}

TEST_F(PanelTest, ASecondRequestWhileOpenOnlyBringsItForward) {
    const Path file = picture("a.png");
    Picks first;
    Picks second;
    FilePicker::showFilePicker(true, first.recorder());
    ASSERT_NO_FATAL_FAILURE(showFolder(1));
    // The main window is made active so that the panel's coming forward can be seen.
    harness.window().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&harness.window(), 20000));

    FilePicker::showFilePicker(false, second.recorder());
    // The second request activates the open panel but keeps the first's texts and callback.
    EXPECT_TRUE(QTest::qWaitForWindowActive(&panel(), 20000)) << "not brought forward";
    expectTexts("Choose files to convert", "Add");
    ASSERT_NO_FATAL_FAILURE(select(file, false));
    QTest::mouseClick(&button(QDialogButtonBox::Open), Qt::LeftButton);
    // The pick goes to the first request's recorder only.
    ASSERT_TRUE(waitFor([&] { return !first.calls.empty(); }));
    EXPECT_EQ(first.calls[0], std::vector<Path>{file});
    EXPECT_TRUE(second.calls.empty());
}

TEST_F(PanelTest, TheModeOfTheClickDecidesWhatTheChosenFilesBecome) {
    const Path file = picture("a.png");
    // A click on the drop zone opens the panel in the current mode, compress at this point.
    click("dropZone");
    EXPECT_TRUE(harness.state().fieldMotion().pressDate) << "the backdrop answers the press";
    ASSERT_NO_FATAL_FAILURE(showFolder(1));
    expectTexts("Choose files to compress", "Compress");
    harness.model().setMode(AppMode::convert);
    // The convert side's own click, while the panel is open, only brings it forward.
    click("dropZone");
    expectTexts("Choose files to compress", "Compress");
    ASSERT_NO_FATAL_FAILURE(select(file, false));
    QTest::mouseClick(&button(QDialogButtonBox::Open), Qt::LeftButton);
    // The chosen file is compressed, following the mode of the first click.
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 1; }));
    EXPECT_EQ(service->calls()[0].urls, std::vector<Path>{file});
    EXPECT_FALSE(service->calls()[0].target) << "compressed, not converted";
    EXPECT_TRUE(harness.model().rows().empty()) << "nothing was added to convert";
}

TEST_F(PanelTest, TheConvertPanelsScreen) {
    picture("beach.png");
    picture("forest.png", QColor(40, 110, 60));
    std::filesystem::create_directory(dir / "Holiday");
    harness.model().setMode(AppMode::convert);
    click("dropZone");
    // Three items: two pictures and a folder.
    ASSERT_NO_FATAL_FAILURE(showFolder(3));
    expectTexts("Choose files to convert", "Add");
    ASSERT_NO_FATAL_FAILURE(select(dir / "beach.png", false));
    ASSERT_NO_FATAL_FAILURE(select(dir / "Holiday", true));
    // The grab is saved among the screens for a person to look at.
    const QImage image = panel().grab().toImage();
    ASSERT_FALSE(image.isNull());
    EXPECT_TRUE(image.save(testing_support::screensDirectory() + QStringLiteral("/panel-open-convert.png")));

    // The places at the left show their names whole, the home folder's long one too.
    auto* places = panel().findChild<QListView*>(QStringLiteral("sidebar"));
    ASSERT_TRUE(places && places->model());
    ASSERT_GT(places->model()->rowCount(), 0);
    for (int row = 0; row < places->model()->rowCount(); ++row) {
        const QModelIndex index = places->model()->index(row, 0);
        const QString name = index.data().toString();
        SCOPED_TRACE(name.toStdString());
        // The width the place's name needs is compared with the viewport width, and the row's left
        // edge plus that width must still fit.
        const int needed = places->sizeHintForIndex(index).width();
        EXPECT_LE(needed, places->viewport()->width()) << "the name is cut";
        EXPECT_LE(places->visualRect(index).left() + needed, places->viewport()->width());
    }
    // A visible horizontal scroll bar would also mean some row is wider than the viewport.
    EXPECT_FALSE(places->horizontalScrollBar()->isVisible());
}

// Enter after a name typed into the field: a folder (or "..") opens in the panel, an existing file
// is picked, a name that names nothing stays to be mended. A folder is never picked.
TEST_F(PanelTest, EnterAfterATypedNameOpensAFolderAndPicksAFile) {
    const Path folder = dir / "Holiday";
    std::filesystem::create_directories(folder / "Beach");
    const Path file = picture("a.png");
    const QString top = QString::fromStdString(dir.path().string());
    // One row per name typed into the field, with the panel's folder, the field's text and the
    // picked paths expected after Enter.
    struct Case {
        const char* typed;
        QString folderAfter;  // where the panel then stands, while it stays open
        QString nameAfter;    // what the name field then holds
        std::vector<Path> picked;
    };
    const std::vector<Case> cases{
        {"Holiday", QString::fromStdString(folder.string()), QString(), {}},
        {"..", QString::fromStdString(dir.path().parent_path().string()), QString(), {}},
        {"a.png", top, QString(), {file}},
        {"Missing/b.png", top, QStringLiteral("Missing/b.png"), {}},
        {"", top, QString(), {}},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.typed);
        Picks picks;
        // Each case asks for its own panel, which showFolder then puts back at the temp dir.
        FilePicker::showFilePicker(false, picks.recorder());
        ASSERT_NO_FATAL_FAILURE(showFolder(2));
        auto* name = panel().findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_TRUE(name);
        // An empty field at each opening shows the last case's text was not carried over.
        EXPECT_EQ(name->text(), QString()) << "the panel opened with a name in its field";
        name->setFocus();
        QTest::keyClicks(name, QString::fromLatin1(entry.typed));
        QTest::keyClick(name, Qt::Key_Return);
        // A short wait for the panel to act on the Return.
        QTest::qWait(50);
        if (!entry.picked.empty()) {
            EXPECT_FALSE(panel().isVisible()) << "a typed file was not picked";
            ASSERT_TRUE(waitFor([&] { return !picks.calls.empty(); }));
            EXPECT_EQ(picks.calls[0], entry.picked);
            // A picking case ends here, since the panel has already closed.
            continue;
        }
        EXPECT_TRUE(panel().isVisible()) << "the panel closed";
        EXPECT_EQ(panel().directory().absolutePath(), entry.folderAfter);
        EXPECT_EQ(name->text(), entry.nameAfter);
        // The prompt keeps its compress wording after the Enter.
        EXPECT_EQ(button(QDialogButtonBox::Open).text().toStdString(), "Compress")
            << "the prompt lost its word";
        if (std::string(entry.typed) == "Holiday") {
            const QImage image = panel().grab().toImage();
            EXPECT_TRUE(image.save(testing_support::screensDirectory() +
                                   QStringLiteral("/panel-typed-folder-navigated.png")));
        }
        QTest::mouseClick(&button(QDialogButtonBox::Cancel), Qt::LeftButton);
        // Any queued pick gets its chance to run before the checks that none came.
        QTest::qWait(0);
        QCoreApplication::processEvents();
        EXPECT_TRUE(picks.calls.empty()) << "a typed folder was picked";
        EXPECT_EQ(service->callCount(), 0);
        // The completion list must be hidden once the panel is cancelled.
        if (QCompleter* completer = name->completer()) {
            EXPECT_FALSE(completer->popup()->isVisible()) << "the completion outlived the panel";
        }
    }
}

// A folder's path typed key by key into the panel that the window opened, as the desktop delivers
// keys: the completion list comes up and takes the Enter (after an arrow key, on its entry). The
// panel then shows that folder and nothing reaches the window's list.
TEST_F(PanelTest, AFolderPathEnteredUnderItsCompletionOpensTheFolder) {
    const Path folder = dir / "Holiday";
    std::filesystem::create_directories(folder);
    // "Holiday Photos" shares its start with "Holiday", so the typed path has more than one
    // completion.
    std::filesystem::create_directories(dir / "Holiday Photos");
    // Five pictures inside Holiday; showFolder still counts only the two folders at the top.
    for (const char* each : {"1.png", "2.png", "3.png", "4.png", "5.png"})
        writePicture(folder / each, Qt::red);
    const QString path = QString::fromStdString(folder.string());
    struct Case {
        const char* name;
        QString typed;
        std::vector<Qt::Key> keys;  // after the typing, while the completion is up
    };
    // The full path with Enter, the full path with Down then Enter, and ".." with Enter.
    const std::vector<Case> cases{
        {"Enter", path, {Qt::Key_Return}},
        {"Down, Enter", path, {Qt::Key_Down, Qt::Key_Return}},
        {"parent", QStringLiteral(".."), {Qt::Key_Return}},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Each case opens the panel from the window's drop zone in the current compress mode.
        click("dropZone");
        ASSERT_NO_FATAL_FAILURE(showFolder(2));
        ASSERT_TRUE(QTest::qWaitForWindowActive(&panel(), 20000));
        auto* name = panel().findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_TRUE(name);
        // The name field must have focus, since the keys go to the panel's window and reach
        // whatever holds focus.
        ASSERT_TRUE(waitFor([&] { return name->hasFocus(); }));
        QWindow* window = panel().windowHandle();
        const auto type = [&](const QString& text) {
            // Each character is sent as its own key click to the panel's QWindow.
            for (const QChar each : text) QTest::keyClick(window, each.toLatin1());
        };
        // All but the last character, a pause, then the last, so the completion has time to react
        // to the typing.
        type(entry.typed.left(entry.typed.size() - 1));
        QTest::qWait(100);
        type(entry.typed.right(1));
        QAbstractItemView* completion = name->completer() ? name->completer()->popup() : nullptr;
        // ".." completes to nothing, so no list is expected for it.
        const bool popupExpected = entry.typed != QLatin1String("..");
        if (popupExpected) {
            ASSERT_TRUE(completion);
            ASSERT_TRUE(waitFor([&] { return completion->isVisible(); })) << "no completion came up";
        }
        // The keys go to the panel's window while the completion list is up.
        for (const Qt::Key key : entry.keys) QTest::keyClick(window, key);
        QTest::qWait(200);
        QCoreApplication::processEvents();
        EXPECT_TRUE(panel().isVisible()) << "the panel closed on a folder";
        const QString expected =
            popupExpected ? path : QString::fromStdString(dir.path().parent_path().string());
        EXPECT_EQ(panel().directory().absolutePath(), expected);
        QTest::mouseClick(&button(QDialogButtonBox::Cancel), Qt::LeftButton);
        QTest::qWait(50);
        QCoreApplication::processEvents();
        EXPECT_EQ(service->callCount(), 0) << "the folder was compressed";
        EXPECT_TRUE(harness.model().rows().empty());
        // Each case ends with the panel hidden, so the next click opens it afresh.
        ASSERT_TRUE(waitFor([&] { return !panel().isVisible(); }));
    }
}

// Folder after folder typed and opened with Enter under its completion, the second chosen in the
// list with Down first: the Enter is the panel's alone (the completer, going on with it, would
// work with an index into the list the new folder has reset), and once a folder is open, its
// completion list is gone, until the next name is typed.
TEST_F(PanelTest, EachFolderOpenedWithEnterClosesItsCompletion) {
    const Path holiday = dir / "Holiday";
    // Three levels, Holiday, Beach and "Day one", each opened in turn.
    std::filesystem::create_directories(holiday / "Beach" / "Day one");
    std::filesystem::create_directories(dir / "Hills");
    click("dropZone");
    ASSERT_NO_FATAL_FAILURE(showFolder(2));
    ASSERT_TRUE(QTest::qWaitForWindowActive(&panel(), 20000));
    auto* name = panel().findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    // The test needs the field's completer from the start.
    ASSERT_TRUE(name && name->completer());
    ASSERT_TRUE(waitFor([&] { return name->hasFocus(); }));
    QWindow* window = panel().windowHandle();
    QAbstractItemView* completion = name->completer()->popup();
    // The completer hands a key it does not take to the field, which then announces a Return.
    QSignalSpy handedOn(name, &QLineEdit::returnPressed);
    // Grows by one folder per step, giving the folder the panel must reach.
    Path expected = dir.path();
    for (const char* folder : {"Holiday", "Beach", "Day one"}) {
        SCOPED_TRACE(folder);
        for (const char each : std::string(folder)) {
            // A 20 ms pause after each key lets the completion follow.
            QTest::keyClick(window, each);
            QTest::qWait(20);
        }
        ASSERT_TRUE(waitFor([&] { return completion->isVisible(); })) << "no completion came up";
        // On Beach, Down first puts the list's selection on its entry before Enter.
        if (std::string(folder) == "Beach") QTest::keyClick(window, Qt::Key_Down);
        QTest::keyClick(window, Qt::Key_Return);
        EXPECT_EQ(handedOn.count(), 0) << "the completer went on with the Enter";
        expected /= folder;
        ASSERT_TRUE(waitFor(
            [&] { return panel().directory().absolutePath() == QString::fromStdString(expected.string()); }));
        // Long enough for the folder's listing to arrive.
        QTest::qWait(400);
        EXPECT_FALSE(completion->isVisible()) << "the completion stayed open over the opened folder";
        // The field is emptied once the folder is open.
        EXPECT_EQ(name->text(), QString());
        EXPECT_TRUE(panel().isVisible());
    }
    // The screen shows the panel inside the deepest folder.
    const QImage image = panel().grab().toImage();
    EXPECT_TRUE(
        image.save(testing_support::screensDirectory() + QStringLiteral("/panel-folders-entered.png")));
    QTest::mouseClick(&button(QDialogButtonBox::Cancel), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !panel().isVisible(); }));
    // No compress call came from any of the Enters.
    EXPECT_EQ(service->callCount(), 0);
}

// A folder in the list opens with a double click or with Enter on it, and neither picks it; only
// the prompt button does.
TEST_F(PanelTest, AFolderInTheListOpensWithADoubleClickOrEnterAndOnlyTheButtonPicksIt) {
    const Path folder = dir / "Holiday";
    std::filesystem::create_directories(folder);
    writePicture(folder / "1.png", Qt::red);
    const QString top = QString::fromStdString(dir.path().string());
    Picks picks;
    FilePicker::showFilePicker(false, picks.recorder());
    ASSERT_NO_FATAL_FAILURE(showFolder(1));
    // The view the panel shows, list or details.
    QAbstractItemView* view = &list();
    if (!view->isVisible()) view = panel().findChild<QAbstractItemView*>(QStringLiteral("treeView"));
    ASSERT_TRUE(view && view->isVisible());
    auto* model = qobject_cast<QFileSystemModel*>(view->model());
    ASSERT_TRUE(model);
    const QModelIndex index = model->index(QString::fromStdString(folder.string()));
    view->scrollTo(index);
    // A double click as the desktop sends it: a click, then the second press as a double click.
    const QPoint at = view->visualRect(index).center();
    // A plain click then a double click at the same point, the folder's centre.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at);
    ASSERT_TRUE(waitFor([&] {
        return panel().directory().absolutePath() == QString::fromStdString(folder.string());
    })) << "a double click did not open the folder";
    // The double click opened the folder without closing the panel.
    EXPECT_TRUE(panel().isVisible());

    // Back to the top, with the folder selected, for the Enter case.
    panel().setDirectory(top);
    ASSERT_NO_FATAL_FAILURE(showFolder(1));
    ASSERT_NO_FATAL_FAILURE(select(folder, false));
    // Return is sent to the panel's window, reaching its focused view.
    QTest::keyClick(panel().windowHandle(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] {
        return panel().directory().absolutePath() == QString::fromStdString(folder.string());
    })) << "Enter did not open the folder";
    // A 100 ms wait so a late close or pick would be seen.
    QTest::qWait(100);
    EXPECT_TRUE(panel().isVisible()) << "Enter on a folder closed the panel";
    EXPECT_TRUE(picks.calls.empty()) << "Enter on a folder picked it";

    panel().setDirectory(top);
    ASSERT_NO_FATAL_FAILURE(showFolder(1));
    ASSERT_NO_FATAL_FAILURE(select(folder, false));
    // Only the prompt button picks the folder, and it comes back as the single path.
    QTest::mouseClick(&button(QDialogButtonBox::Open), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !picks.calls.empty(); }));
    EXPECT_EQ(picks.calls[0], std::vector<Path>{folder});
}

// Without a mouse: Ctrl+O opens the panel, a typed path finds the file, the keys reach the prompt
// button; the row that comes back is removed with Home and Delete, and focus shows where it is.
TEST_F(PanelTest, AKeyboardAloneAddsAFileAndRemovesItsRow) {
    const Path file = picture("a.png");
    QQuickWindow& window = harness.window();
    window.requestActivate();
    // The main window must be active before keys reach it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 20000));
    QQuickItem* zone = harness.item("dropZone");
    // The drop zone must take focus by itself once the window is active.
    ASSERT_TRUE(waitFor([&] { return zone->hasActiveFocus(); })) << "the drop zone takes no focus";
    EXPECT_FALSE(harness.item("dropZoneFocusRing")->isVisible()) << "a ring before any key";
    // The first key brings up the focus ring.
    QTest::keyClick(&window, Qt::Key_Down);
    EXPECT_TRUE(harness.item("dropZoneFocusRing")->isVisible());
    harness.capture(QStringLiteral("keyboard-drop-zone-focus"));
    // Space on the focused zone opens the panel as a click would; Escape closes it again.
    QTest::keyClick(&window, Qt::Key_Space);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&panel(), 20000)) << "Space on the drop zone opened nothing";
    // Escape on the panel closes it without a pick.
    QTest::keyClick(&panel(), Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !panel().isVisible(); }));
    window.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 20000));
    // Focus has to return to the drop zone before Ctrl+O is sent.
    ASSERT_TRUE(waitFor([&] { return zone->hasActiveFocus(); }));

    QTest::keyClick(&window, Qt::Key_O, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&panel(), 20000)) << "Ctrl+O opened no panel";
    auto* name = panel().findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_TRUE(name);
    ASSERT_TRUE(waitFor([&] { return name->hasFocus(); }));
    // The file's folder first, where Enter only goes; then the file's name, confirmed by the button.
    QTest::keyClicks(name, QString::fromStdString(dir.path().string()));
    QTest::keyClick(name, Qt::Key_Return);
    ASSERT_TRUE(panel().isVisible());
    QTest::keyClicks(name, QString::fromStdString(file.filename().string()));
    QPushButton& prompt = button(QDialogButtonBox::Open);
    // Tabs from whatever has focus, up to 12, until the Open button holds it; the assertion then
    // reports a button never reached.
    for (int i = 0; i < 12 && QApplication::focusWidget() != &prompt; ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), &prompt) << "Tab never reached the prompt button";
    // Space presses the focused button.
    QTest::keyClick(&prompt, Qt::Key_Space);
    // The file becomes one finished row, compressed through the single call.
    ASSERT_TRUE(waitFor([&] { return harness.model().rows().size() == 1 && !harness.model().isWorking(); }));
    EXPECT_EQ(service->calls()[0].urls, std::vector<Path>{file});

    window.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 20000));
    QQuickItem* list = harness.item("resultsListView");
    // Focus in the window moves to the results list once a row exists.
    ASSERT_TRUE(waitFor([&] { return list->hasActiveFocus(); })) << "the keyboard did not follow to the list";
    QTest::keyClick(&window, Qt::Key_Home);
    // Home selects the first row, the only one here.
    ASSERT_EQ(harness.state().selection().size(), 1u);
    QQuickItem* area = harness.item("resultsArea");
    // The ring must show and the results area be fully faded in before the screen.
    ASSERT_TRUE(waitFor([&] { return harness.item("rowFocusRing")->isVisible() && area->opacity() == 1.0; }));
    harness.capture(QStringLiteral("keyboard-row-focus"));
    // Delete removes the selected row from the model.
    QTest::keyClick(&window, Qt::Key_Delete);
    ASSERT_TRUE(waitFor([&] { return harness.model().rows().empty(); })) << "Delete left the row";
}

// The panel wears the window's colours and opens where the last request left it.
TEST_F(PanelTest, FollowsTheColourSchemeAndKeepsTheLastFolder) {
    const Path folder = dir / "Holiday";
    std::filesystem::create_directories(folder);
    picture("a.png");
    Picks picks;
    FilePicker::showFilePicker(false, picks.recorder());
    ASSERT_NO_FATAL_FAILURE(showFolder(2));
    // In the dark scheme the panel's window and text colours match the app's paper and ink.
    EXPECT_EQ(panel().palette().color(QPalette::Window), paperColor(ColorScheme::dark));
    EXPECT_EQ(panel().palette().color(QPalette::Text), inkColor(ColorScheme::dark));
    // The scheme is changed and the panel's colours checked with no wait, then set back to dark.
    Appearance::shared().setColorScheme(ColorScheme::light);
    EXPECT_EQ(panel().palette().color(QPalette::Window), paperColor(ColorScheme::light));
    Appearance::shared().setColorScheme(ColorScheme::dark);

    // The folder is set, then the panel is cancelled, not picked from.
    panel().setDirectory(QString::fromStdString(folder.string()));
    QTest::mouseClick(&button(QDialogButtonBox::Cancel), Qt::LeftButton);
    // The next start of the program opens it there too.
    EXPECT_EQ(Settings::standard()->openPanelFolder(), QString::fromStdString(folder.string()));
    FilePicker::showFilePicker(false, picks.recorder());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel(), 20000));
    // The next request opens the panel in the recorded folder.
    EXPECT_EQ(panel().directory().absolutePath(), QString::fromStdString(folder.string()));
}

// The panel made at launch, before any folder was used, starts in the home folder: not in the
// folder the program was started from, which a launcher may make "/".
TEST_F(PanelTest, TheFirstPanelStartsAtHomeNotWhereTheProgramWasStarted) {
    // If home were the working folder, the check below could not tell them apart.
    ASSERT_NE(QDir::homePath(), QDir::currentPath())
        << "the test needs a home that is not the working folder";
    // A folder in the settings means a panel was used earlier in this process, so a first panel
    // cannot be seen here.
    if (Settings::standard()->openPanelFolder())
        GTEST_SKIP()
            << "an earlier test of this process left the panel in a folder; ctest runs each test alone";
    Picks picks;
    FilePicker::showFilePicker(false, picks.recorder());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel(), 20000));
    // With no folder recorded, the panel opens in the home folder.
    EXPECT_EQ(panel().directory().absolutePath().toStdString(), QDir::homePath().toStdString());
    // Cancelling is left to this test, before the fixture's own teardown.
    QTest::mouseClick(&button(QDialogButtonBox::Cancel), Qt::LeftButton);
}

}  // namespace
}  // namespace brimvaler
