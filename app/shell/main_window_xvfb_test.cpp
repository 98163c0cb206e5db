// The real main window on an X server of its own: the program's one window, the mode picker, hover,
// the drop zone, reopening, and the empty window's screens.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QAccessible>
#include <QFileDialog>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <set>
#include <string>

#include "app/views/file_picker.h"
#include "app/views/mode_picker.h"
#include "app/views/palette.h"
#include "tests/app_support/compression_model_probe.h"
#include "tests/app_support/main_window_harness.h"
#include "tests/app_support/wait_for.h"
#include "tests/support/test_support.h"

// Declared here so posix_spawn can pass the child this test's own environment unchanged, which,
// per the test's comment, names no session bus that exists.
extern char** environ;

namespace brimvaler {
namespace {

using testing_support::MainWindowHarness;
using testing_support::waitFor;

// Returns the program's standard output as UTF-8. If the program fails to start or has not
// finished within 20 seconds, the result is an empty string, which callers read as no windows at
// all.
QString run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(20000)) return {};
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The shown top-level windows named "Brimvaler", as WIDTHxHEIGHT.
QStringList brimvalerWindows() {
    // The first capture is the window id as xwininfo -root -children prints it, in hex. Only
    // windows named exactly "Brimvaler" match. Their width and height are then read from a second
    // xwininfo call on that id.
    static const QRegularExpression named(QStringLiteral(R"re(^\s*(0x[0-9a-f]+) "Brimvaler":)re"));
    static const QRegularExpression width(QStringLiteral(R"re(Width: (\d+))re"));
    static const QRegularExpression height(QStringLiteral(R"re(Height: (\d+))re"));
    QStringList found;
    const QString tree =
        run(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-children")});
    for (const QString& line : tree.split(QLatin1Char('\n'))) {
        const auto match = named.match(line);
        if (!match.hasMatch()) continue;
        const QString info = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), match.captured(1)});
        // Windows that exist with the name but are not viewable, such as unmapped ones, are
        // skipped, so only windows on screen count.
        if (!info.contains(QStringLiteral("Map State: IsViewable"))) continue;
        // A window 480 wide and 560 high gives the entry "480x560".
        found << width.match(info).captured(1) + QLatin1Char('x') + height.match(info).captured(1);
    }
    return found;
}

// The test's environment names no session bus that exists: the program runs alone. A termination
// signal ends it the careful way, with success.
TEST(MainWindowProgramTest, TheProgramShowsOneWindowBrimvalerOf480By560WithoutASessionBus) {
    // The program is spawned and ended twice, once per signal, so SIGTERM and SIGINT must each
    // lead to an exit with status 0.
    for (const int signal : {SIGTERM, SIGINT}) {
        const std::string program = testing_support::builtFile(BRIMVALER_PROGRAM).string();
        const char* argv[] = {program.c_str(), nullptr};
        pid_t pid = 0;
        // posix_spawn returns 0 on success. On failure the assertion ends the test before any kill
        // or waitpid is attempted.
        ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ),
                  0);
        QStringList windows;
        // The lambda stores each list it sees in windows, so the checks below report the last list
        // actually observed.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !(windows = brimvalerWindows()).isEmpty(); }, 60000))
            << "no window appeared";
        // The window may be mapped before it takes its size: wait for the size, not for a time.
        const QStringList expected{QStringLiteral("480x560")};
        (void)QTest::qWaitFor([&] { return (windows = brimvalerWindows()) == expected; }, 10000);
        ::kill(pid, signal);
        int status = 0;
        // Reaps the child and fills status. The returned value equals pid only when this child is
        // the one that ended.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_EQ(windows, expected);
        // WIFEXITED is false when the signal killed the process outright, so the program must
        // catch the signal and return normally with 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "signal " << signal << ", status " << status;
    }
}

// Each test gets its own MainWindowHarness. The helpers find items by object name and drive the
// pointer on the harness window.
class MainWindowTest : public ::testing::Test {
protected:
    // The picker's state is looked up again on each call. Throwing instead of returning null makes
    // a missing picker fail the test rather than dereference null.
    ModePickerState& picker() {
        auto* found =
            harness.window().contentItem()->findChild<ModePickerState*>(QStringLiteral("modePickerState"));
        if (!found) throw std::runtime_error("no mode picker");
        return *found;
    }
    // The centre of the named item, rounded to whole pixels, because QTest pointer events take
    // integer points.
    QPoint at(const char* objectName) { return harness.centreOf(harness.item(objectName)).toPoint(); }
    void moveTo(QPoint point) {
        QTest::mouseMove(&harness.window(), point);
        // Flushes queued events so hover handlers have run before the caller reads the state.
        QCoreApplication::processEvents();
    }
    void leaveWindow() {
        // The Leave event is delivered synchronously to the window, then queued work is flushed,
        // so the checks after this call see the pointer gone.
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(&harness.window(), &leave);
        QCoreApplication::processEvents();
    }

    MainWindowHarness harness;
};

TEST_F(MainWindowTest, AClickOnConvertSwitchesTheModel) {
    QTest::mouseClick(&harness.window(), Qt::LeftButton, {}, at("modeButton-convert"));
    // Both the model's mode and the window state's view of it must follow the click.
    EXPECT_EQ(harness.model().mode(), AppMode::convert);
    EXPECT_TRUE(harness.state().isConvert());
}

// The drop zone lies under the mode picker: a click on a title, the chosen one too, or anywhere on
// the picker's capsule switches the mode at most and never opens the panel.
TEST_F(MainWindowTest, AClickOnTheModePickerOnlySwitchesTheMode) {
    // A panel that has not been created yet counts as not shown.
    const auto panelShown = [] { return FilePicker::panel() && FilePicker::panel()->isVisible(); };
    QQuickItem* compress = harness.item("modeButton-compress");
    QQuickItem* convert = harness.item("modeButton-convert");
    // The two titles' rectangles in scene coordinates, from which the click points below are
    // built.
    const QRectF left = compress->mapRectToScene(QRectF(0, 0, compress->width(), compress->height()));
    const QRectF right = convert->mapRectToScene(QRectF(0, 0, convert->width(), convert->height()));
    // Precondition: the centre of the convert title lies inside the drop zone. Without that
    // overlap, the clicks below could not show that the picker shields the zone.
    ASSERT_TRUE(harness.item("dropZone")->contains(harness.item("dropZone")->mapFromScene(right.center())))
        << "the zone no longer lies under the picker: the test shows nothing";
    // between is halfway across the gap from the compress title's right edge to the convert
    // title's left edge. edge is one pixel right of the convert title, still on the picker's
    // capsule.
    const QPoint between((left.right() + right.left()) / 2, right.center().y());
    const QPoint edge(right.right() + 1, right.center().y());
    // Each entry pairs a click point with the mode expected after it. Two clicks on convert switch
    // to it and keep it, the gap and the edge leave it as is, two clicks on compress switch back,
    // and a final gap click keeps compress.
    const std::vector<std::pair<QPoint, AppMode>> clicks{{right.center().toPoint(), AppMode::convert},
                                                         {right.center().toPoint(), AppMode::convert},
                                                         {between, AppMode::convert},
                                                         {edge, AppMode::convert},
                                                         {left.center().toPoint(), AppMode::compress},
                                                         {left.center().toPoint(), AppMode::compress},
                                                         {between, AppMode::compress}};
    for (std::size_t i = 0; i < clicks.size(); ++i) {
        // Labels any failure with the index of the click that caused it.
        SCOPED_TRACE(i);
        QTest::mouseClick(&harness.window(), Qt::LeftButton, {}, clicks[i].first);
        QCoreApplication::processEvents();
        EXPECT_EQ(harness.model().mode(), clicks[i].second);
        EXPECT_FALSE(panelShown()) << "a click on the mode picker opened the panel";
        // An unset pressDate shows that the zone recorded no press.
        EXPECT_FALSE(harness.state().fieldMotion().pressDate)
            << "a click on the mode picker pressed the zone";
    }
    // Below the picker the zone opens the panel.
    QTest::mouseClick(&harness.window(), Qt::LeftButton, {}, QPoint(240, 300));
    EXPECT_TRUE(waitFor(panelShown));
    // Escape closes the panel, and the wait below confirms it is gone, so no panel is left open
    // for later tests.
    QTest::keyClick(FilePicker::panel(), Qt::Key_Escape);
    EXPECT_TRUE(waitFor([&] { return !panelShown(); }));
}

TEST_F(MainWindowTest, ThePointerEnteringAndLeavingReachesTheBackdrop) {
    const QPoint inside(100, 300);
    moveTo(inside);
    ASSERT_TRUE(QTest::qWaitFor([&] { return harness.state().isHovered(); }, 5000));
    ASSERT_TRUE(harness.state().fieldMotion().pointer);
    // The stored pointer position must match the point moved to, here (100, 300).
    EXPECT_EQ(harness.state().fieldMotion().pointer->toPoint(), inside);

    leaveWindow();
    // After the Leave event, the hover flag and the stored pointer are both cleared.
    EXPECT_FALSE(harness.state().isHovered());
    EXPECT_FALSE(harness.state().fieldMotion().pointer);
}

// The test's X server draws with Mesa's software rasteriser: a resting pointer slows the backdrop
// after its first seconds, and the slowed field still draws its rings.
TEST_F(MainWindowTest, OnThisSoftwareRendererARestingPointerSlowsTheBackdropWhichStillDraws) {
    // The field driver is read only through named properties.
    QObject* field = harness.fieldDriver();
    // The slowing checked below depends on software rendering being detected, so the test stops
    // here if it was not.
    ASSERT_TRUE(waitFor([&] { return field->property("softwareRendered").toBool(); }))
        << "the renderer was not recognised";
    moveTo(QPoint(240, 200));
    ASSERT_TRUE(QTest::qWaitFor([&] { return harness.state().isHovered(); }, 5000));
    // Right after hover begins the field is not yet slowed. The waitFor below then polls until it
    // is.
    EXPECT_FALSE(field->property("isSlowed").toBool());
    ASSERT_TRUE(waitFor([&] { return field->property("isSlowed").toBool(); }));
    // A positive frameMilliseconds shows that a frame interval is in force.
    EXPECT_GT(field->property("frameMilliseconds").toInt(), 0);
    const int frames = field->property("frames").toInt();
    // The frame count must pass the value read by at least two, which shows that the slowed field
    // still renders.
    ASSERT_TRUE(waitFor([&] { return field->property("frames").toInt() > frames + 1; }))
        << "slowed, not stopped";
    const QImage image = harness.capture(QStringLiteral("field-slowed"));
    int lighter = 0;
    // Samples every fourth pixel in both directions. At a device pixel ratio of 1, a 480x560
    // capture gives 120 × 140 = 16800 samples, of which more than 200 must have a lightness above
    // 40.
    for (int y = 0; y < image.height(); y += 4) {
        for (int x = 0; x < image.width(); x += 4) lighter += image.pixelColor(x, y).lightness() > 40 ? 1 : 0;
    }
    EXPECT_GT(lighter, 200) << "the slowed field drew nothing";
    leaveWindow();
    // Leaving the window must end the slowing at once, with no wait.
    EXPECT_FALSE(field->property("isSlowed").toBool());
}

TEST_F(MainWindowTest, ALateLeaveOfCompressAfterEnteringConvertKeepsTheHoverAtConvert) {
    moveTo(at("modeButton-compress"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker().hovered() == AppMode::compress; }, 5000));
    moveTo(at("modeButton-convert"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker().hovered() == AppMode::convert; }, 5000));
    // Calls pointerLeft directly with compress's value, to imitate a leave event that arrives
    // after convert has been entered. That stale leave must not take the hover from convert.
    picker().pointerLeft(static_cast<int>(AppMode::compress));
    EXPECT_EQ(picker().hovered(), AppMode::convert);
}

TEST_F(MainWindowTest, TheTitlesCarryTheirShortcutsAsHelp) {
    EXPECT_EQ(harness.item("modeButton-compress")->property("helpText").toString().toStdString(),
              "Compress (Ctrl+1)");
    EXPECT_EQ(harness.item("modeButton-convert")->property("helpText").toString().toStdString(),
              "Convert (Ctrl+2)");
}

TEST_F(MainWindowTest, AClickOnTheDropZoneSetsThePressAndItReadsAsTheZone) {
    ASSERT_FALSE(harness.state().fieldMotion().pressDate);
    // (240, 420) lies well inside the zone, below the picker.
    QTest::mouseClick(&harness.window(), Qt::LeftButton, {}, QPoint(240, 420));
    EXPECT_TRUE(harness.state().fieldMotion().pressDate);

    QAccessibleInterface* zone = QAccessible::queryAccessibleInterface(harness.item("dropZone"));
    ASSERT_TRUE(zone);
    EXPECT_EQ(zone->text(QAccessible::Name).toStdString(), "Drop files to compress");
    EXPECT_EQ(zone->text(QAccessible::Description).toStdString(), "Or click to choose files to compress.");
    EXPECT_EQ(zone->role(), QAccessible::Button);
    // The mode is changed on the model, not by a click. The accessible name and description must
    // follow it.
    harness.model().setMode(AppMode::convert);
    EXPECT_EQ(zone->text(QAccessible::Name).toStdString(), "Drop files to convert");
    EXPECT_EQ(zone->text(QAccessible::Description).toStdString(), "Or click to choose files to convert.");
}

TEST_F(MainWindowTest, ReopeningTheWindowShowsTheSameRowsOfTheOneModel) {
    // The probe adds two compress rows to the harness's model, as if files had been dropped.
    CompressionModelProbe probe(harness.model());
    const auto ids = probe.addBatch(AppMode::compress, {"/photos/a.jpg", "/photos/b.png"});
    ASSERT_EQ(harness.state().rows()->rowCount(), 2);

    harness.window().close();
    // Waits until the application reports no main window, which shows the window was destroyed and
    // not merely hidden.
    ASSERT_TRUE(QTest::qWaitFor([&] { return harness.app().mainWindow() == nullptr; }, 5000))
        << "the closed window lingers";
    // A new window is built. Its rows must keep the same ids in the same order, read from the one
    // model.
    harness.app().openWindow(QStringLiteral("main"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(harness.app().mainWindow(), 20000));

    const auto& rows = harness.state().rows()->rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, ids[0]);
    EXPECT_EQ(rows[1].id, ids[1]);
    // servicesMade stays at 1, so reopening did not create a second service.
    EXPECT_EQ(harness.servicesMade(), 1);
    // With rows present, the results area replaces the drop zone.
    EXPECT_TRUE(harness.item("resultsArea")->isVisible());
    EXPECT_FALSE(harness.item("dropZone")->isVisible());
}

// The average colour of a rectangle of the image.
QColor average(const QImage& image, QRect area) {
    double r = 0, g = 0, b = 0;
    int n = 0;
    // Clipping keeps the reads inside the image. An area wholly outside gives n == 0, and a
    // default QColor is returned.
    area = area.intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            r += c.red();
            g += c.green();
            b += c.blue();
            ++n;
        }
    }
    if (n == 0) return {};
    // Integer truncation of the mean: red values 100 and 101 average to 100.
    return QColor(static_cast<int>(r / n), static_cast<int>(g / n), static_cast<int>(b / n));
}

// How many different colours a grid over the lower part of the field holds: a flat fill has one.
int fieldColours(const QImage& image) {
    // Exact RGB values go into a set, so only distinct colours are counted. x runs over 20..458
    // and y over 330..477 in steps of 3, giving at most 147 × 50 = 7350 samples.
    std::set<QRgb> colours;
    for (int y = 330; y < 480; y += 3) {
        for (int x = 20; x < 460; x += 3) colours.insert(image.pixel(x, y));
    }
    return static_cast<int>(colours.size());
}

// Each call builds its own harness with the given scheme, so no screen inherits another's state.
class EmptyWindowScreens : public ::testing::Test {
protected:
    // The screen, with the pill checked to sit under the selected title.
    QImage screen(ColorScheme scheme, AppMode mode, const QString& name) {
        MainWindowHarness harness(scheme);
        harness.model().setMode(mode);
        // A fixed wait, long enough for the pill to slide and the field to morph after setMode.
        QTest::qWait(600);  // the pill's slide and the field's morph
        const QImage image = harness.capture(name);
        // Dividing by the device pixel ratio checks the logical size, 480x560, at any scale.
        EXPECT_EQ(image.size() / image.devicePixelRatio(), QSize(480, 560));

        QQuickItem* pill = harness.item("modePill");
        QQuickItem* selected =
            harness.item(mode == AppMode::convert ? "modeButton-convert" : "modeButton-compress");
        QQuickItem* other =
            harness.item(mode == AppMode::convert ? "modeButton-compress" : "modeButton-convert");
        // The pill must match the selected title's centre and width to within half a pixel.
        EXPECT_NEAR(harness.centreOf(pill).x(), harness.centreOf(selected).x(), 0.5);
        EXPECT_NEAR(pill->width(), selected->width(), 0.5);
        EXPECT_LT(harness.centreOf(pill).y(), 40) << "the picker sits at the top";

        // The pill lifts the selected title's capsule towards ink; the other title's stays darker
        // (dark scheme) or lighter (light scheme).
        const auto rectOf = [&](QQuickItem* item) {
            // The inset of 2 px horizontally and 3 px vertically keeps edge and antialiasing
            // pixels out of the average: a 100x30 rectangle becomes 96x24.
            return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()))
                .toRect()
                .adjusted(2, 3, -2, -3);
        };
        const int lit = average(image, rectOf(selected)).lightness();
        const int unlit = average(image, rectOf(other)).lightness();
        // The selected title must differ from the other by at least 6 lightness units: lighter on
        // the dark scheme, darker on the light one.
        if (scheme == ColorScheme::dark) {
            EXPECT_GT(lit, unlit + 5);
        } else {
            EXPECT_LT(lit, unlit - 5);
        }
        EXPECT_GT(fieldColours(image), 8) << "the field is a flat fill";
        return image;
    }
};

TEST_F(EmptyWindowScreens, CompressDark) {
    screen(ColorScheme::dark, AppMode::compress, QStringLiteral("empty-compress-dark"));
}

TEST_F(EmptyWindowScreens, CompressLight) {
    screen(ColorScheme::light, AppMode::compress, QStringLiteral("empty-compress-light"));
}

TEST_F(EmptyWindowScreens, ConvertDark) {
    screen(ColorScheme::dark, AppMode::convert, QStringLiteral("empty-convert-dark"));
}

TEST(RunningWindowScreens, AConversionAtWorkDivesTheFieldAndMarksConvertWhileCompressIsShown) {
    // The service is told to hold its calls, and the test relies on the conversion still being at
    // work when the mode later switches to compress.
    auto service = std::make_shared<testing_support::ScriptedCompressionService>();
    service->holdCalls();
    MainWindowHarness harness(ColorScheme::dark, service);
    testing_support::TempDir dir;
    // The file only has to exist at the path given to exportFiles; its contents are not an image.
    testing_support::writeFile(dir / "photo.png", "not read by the stand-in");

    harness.model().exportFiles({dir / "photo.png"}, zorvane::ExportFormat::jpeg);
    // The export has reached the service once it has been called exactly one time.
    ASSERT_TRUE(QTest::qWaitFor([&] { return service->callCount() == 1; }, 20000));
    QObject* field = harness.fieldDriver();
    QQuickItem* label = harness.item("dropLabel");
    // The field's dive and the label's exit.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return field->property("isSettled").toBool() && label->opacity() == 0.0; }, 20000));
    const QImage running = harness.capture(QStringLiteral("convert-running"));
    EXPECT_TRUE(harness.state().showsResults());
    EXPECT_TRUE(harness.item("resultsArea")->isVisible());
    EXPECT_FALSE(harness.item("dropZone")->isVisible());
    // The mode on screen is convert here, and the shown mode carries no dot.
    EXPECT_FALSE(harness.item("modeButton-convert")->property("showsDot").toBool())
        << "the shown mode has no dot";

    // Switching to compress while the conversion is still held at the service.
    harness.model().setMode(AppMode::compress);
    // The field's rise and morph, the label's return, and the dot's growth beside the pill's slide.
    QQuickItem* dot = harness.item("modeDot-convert");
    // Waits for the field to stop diving and morphing, and for the label and the dot to reach full
    // opacity.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return !field->property("isDiving").toBool() && !field->property("isMorphing").toBool() &&
                   label->opacity() == 1.0 && dot->opacity() == 1.0;
        },
        20000));
    const QImage shown = harness.capture(QStringLiteral("convert-running-compress-shown"));
    EXPECT_TRUE(harness.item("modeButton-convert")->property("showsDot").toBool());
    EXPECT_FALSE(harness.item("modeButton-compress")->property("showsDot").toBool());
    EXPECT_TRUE(harness.item("dropZone")->isVisible());
    // The pixel under the dot's centre must be light, with a lightness above 160.
    EXPECT_GT(shown.pixelColor(harness.centreOf(dot).toPoint()).lightness(), 160) << "no dot after Convert";
    EXPECT_GT(fieldColours(shown), 8) << "the field did not rise again";
    // The dive is measured as fewer distinct field colours while running than once the field has
    // risen again.
    EXPECT_LT(fieldColours(running), fieldColours(shown)) << "the field did not dive";
}

}  // namespace
}  // namespace brimvaler
