// The results list in the real main window, in both colour schemes: working rows, finished rows
// with their thumbnails and dots, rows awaiting a format, a suggestion, a selection with its
// context menu, a scrolled list with its indicator, and the preview of a PNG. Each screen is saved
// for a person to look at and probed where the numbers are plain.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QPainter>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <functional>

#include "app/views/file_image.h"
#include "app/views/palette.h"
#include "app/views/result_row_state.h"
#include "app/views/results_list_state.h"
#include "app/views/status_dot.h"
#include "app/views/thumbnail_renderer.h"
#include "engine/formats/documents/archive_test_tools.h"
#include "tests/app_support/compression_model_probe.h"
#include "tests/app_support/main_window_harness.h"
#include "tests/app_support/wait_for.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/pdf/pdf_fixture.h"

namespace brimvaler {
namespace {

using testing_support::MainWindowHarness;
using zorvane::CompressionError;
using zorvane::CompressionOutcome;
using zorvane::ExportFormat;
using zorvane::FileCompressionProgress;
using Path = std::filesystem::path;
using Result = CompressionOutcome::Result;
using Stage = FileCompressionProgress::Stage;

using testing_support::waitFor;

// A small landscape: sky, sun, hills.
void writePhoto(const Path& path) {
    // The picture is 320 by 220 and is drawn fresh for each call, so every photo is a real PNG
    // with a thumbnail worth looking at.
    QImage image(320, 220, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Vertical gradient from blue at the top to a warm tone at the bottom.
    QLinearGradient sky(0, 0, 0, 220);
    sky.setColorAt(0, QColor(70, 130, 200));
    sky.setColorAt(1, QColor(250, 200, 150));
    painter.fillRect(image.rect(), sky);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 220, 90));
    // Sun: a circle of radius 34 centred at (220, 80).
    painter.drawEllipse(QPointF(220, 80), 34, 34);
    painter.setBrush(QColor(60, 120, 70));
    // Both hills are ellipses that run past the image's edges, so only their tops show.
    painter.drawEllipse(QRectF(-80, 140, 300, 200));
    painter.setBrush(QColor(40, 95, 60));
    painter.drawEllipse(QRectF(120, 150, 320, 200));
    painter.end();
    // ASSERT_TRUE only returns from this void helper; callers that must stop on failure wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(image.save(QString::fromStdString(path.string()), "PNG"));
}

// The ticket maps the url to itself, with a trash path named after the file and one stamp used for
// both sides; outcomes that carry it give their rows a revert.
zorvane::RevertTicket ticketFor(const Path& url) {
    const zorvane::FileStamp stamp{"1:1", 1, timespec{1, 0}};
    return {url, url, "/trash/" + url.filename().string(), stamp, stamp};
}

// Items by name through the visual tree: a list's delegates have no object parent.
QQuickItem* findItem(QQuickItem* root, const QString& objectName) {
    // Depth-first search that checks the root itself first and returns the first item whose name
    // matches; nullptr when there is none.
    if (root->objectName() == objectName) return root;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = findItem(child, objectName)) return found;
    }
    return nullptr;
}

// Keeps every item of type T in the tree, in depth order; an empty name accepts any name, and
// children are searched even below a match.
template <class T>
void collect(QQuickItem* root, std::vector<T*>& found, const QString& objectName = {}) {
    if (auto* item = qobject_cast<T*>(root);
        item && (objectName.isEmpty() || root->objectName() == objectName))
        found.push_back(item);
    for (QQuickItem* child : root->childItems()) collect(child, found, objectName);
}

// Gives the suffix for saved screens and the name of each test instance.
std::string schemeName(ColorScheme scheme) {
    return scheme == ColorScheme::dark ? "dark" : "light";
}

// Members are built in the order they are declared, so the harness exists before probe takes its
// model, and probe is destroyed first.
class ResultsScreens : public ::testing::TestWithParam<ColorScheme> {
protected:
    testing_support::TempDir dir;
    MainWindowHarness harness{GetParam()};
    CompressionModelProbe probe{harness.model()};

    // For example, "rows-working" in the dark scheme becomes "rows-working-dark".
    QString name(const char* screen) const {
        return QString::fromLatin1(screen) + QLatin1Char('-') +
               QString::fromStdString(schemeName(GetParam()));
    }
    Path photo(const char* fileName) {
        const Path path = dir / fileName;
        writePhoto(path);
        return path;
    }
    // The file holds bytes copies of 'x' and is in no real format; a size of 0 makes an empty
    // file.
    Path file(const char* fileName, std::size_t bytes = 1) {
        const Path path = dir / fileName;
        testing_support::writeFile(path, std::string(bytes, 'x'));
        return path;
    }
    // The list makes its rows when it next lays out.
    QQuickItem* row(const std::string& fileName) {
        // Rows carry "resultRow-" plus the file's name as their object name.
        const QString name = QString::fromStdString("resultRow-" + fileName);
        QQuickItem* found = nullptr;
        // The result of waitFor is ignored here; the throw below is what reports a row that never
        // appeared.
        waitFor([&] { return (found = findItem(harness.window().contentItem(), name)) != nullptr; });
        if (!found) throw std::runtime_error("no row for " + fileName);
        return found;
    }
    template <class T>
    T* inside(QQuickItem* item, const char* objectName) {
        // Throwing when the item is missing fails the test with its name instead of dereferencing
        // a null pointer.
        std::vector<T*> found;
        collect(item, found, QString::fromLatin1(objectName));
        if (found.empty()) throw std::runtime_error(std::string("no ") + objectName);
        return found.front();
    }
    // The room the list keeps for a row still being made is what the made row takes: rows that
    // arrive by the thousand never shift the list as they fill in.
    void expectPlainRowHeights(std::initializer_list<const char*> fileNames) {
        // Each named row must be exactly the plain height, whatever state it shows.
        for (const char* fileName : fileNames) {
            EXPECT_EQ(row(fileName)->height(), ResultRowLayout::plainRowHeight) << fileName;
        }
    }
    ResultsListState& listState() {
        // Searches object children, not the visual tree; this works because the state object has a
        // parent to find it through.
        auto* found =
            harness.window().contentItem()->findChild<ResultsListState*>(QStringLiteral("resultsListState"));
        if (!found) throw std::runtime_error("no results list");
        return *found;
    }
    // Waits for the list's entrance, the pictures and the dots to come to rest.
    void settle() {
        // Settling is true only when every condition below holds on the same poll; any failed
        // check makes the whole poll fail.
        QQuickItem* list = harness.item("resultsArea");
        QObject* field = harness.fieldDriver();
        QQuickItem* label = harness.item("dropLabel");
        ASSERT_TRUE(waitFor([&] {
            // The list has stopped moving and faded fully in, the drop label has faded out, the
            // field driver reports it is settled, and no thumbnail is still waiting to be drawn.
            if (list->property("isMoving").toBool() || list->opacity() != 1.0 || label->opacity() != 0.0 ||
                !field->property("isSettled").toBool() || ThumbnailRenderer::shared()->pending() != 0) {
                return false;
            }
            std::vector<QQuickItem*> tiles;
            collect(list, tiles, QStringLiteral("thumbnailTile"));
            // A list without tiles does not count as settled, so settle() only finishes once some
            // row has been made.
            if (tiles.empty()) return false;
            for (QQuickItem* tile : tiles) {
                // A working row's tile rests at progress 0, a finished row's at 1; anything in
                // between is still moving.
                const bool working = tile->parentItem()->property("isWorking").toBool();
                if (tile->property("progress").toDouble() != (working ? 0.0 : 1.0)) return false;
            }
            std::vector<StatusDot*> dots;
            collect(list, dots);
            for (StatusDot* dot : dots) {
                // A dot's holder is fully shown when the dot has a tone (toneIndex 0 or more) and
                // hidden when it has none (-1).
                if (dot->parentItem()->opacity() != (dot->toneIndex() >= 0 ? 1.0 : 0.0)) return false;
            }
            return true;
        })) << "the list never came to rest";
    }
    // A list longer than the window: compressed PDFs, resting; the first of them with a suggestion
    // to convert, which makes their rows taller.
    void longListOfCompressedFiles(std::size_t suggestions = 0) {
        // Thirty PDFs of 1000 bytes each are more than one window holds, so the list can scroll.
        std::vector<Path> files;
        for (int i = 0; i < 30; ++i)
            files.push_back(file(("file " + std::to_string(i) + ".pdf").c_str(), 1000));
        const std::vector<QUuid> ids = probe.addBatch(AppMode::compress, files);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // The outcome claims 1,000,000 to 700,000 bytes whatever the files really hold; the
            // rows show only what the outcome states.
            CompressionOutcome outcome =
                CompressionOutcome::withResult(files[i], Result::compressed(1'000'000, 700'000));
            // The first suggestions rows also get a JPEG conversion of 700,000 to 100,000 bytes.
            if (i < suggestions)
                outcome.conversion = zorvane::ImageConversion::makeForTesting(
                    files[i], dir / ("file " + std::to_string(i) + ".jpg"), zorvane::ImageFormat::jpeg,
                    700'000, 100'000);
            probe.setOutcome(ids[i], outcome);
        }
        settle();
    }
    // A file handed over from outside (here a second start's, as the delegate gets them) below the
    // list: the list scrolls until its row is in view whole.
    void handOverAndFindItsRow(const char* screen) {
        // The row count before the hand-over tells when the new row has arrived.
        const std::size_t listed = harness.model().rows().size();
        QQuickItem* list = harness.item("resultsListView");
        // The list must start at its top, contentY equal to originY minus topMargin, so any
        // scrolling that follows comes from the hand-over.
        ASSERT_EQ(list->property("contentY").toDouble(),
                  list->property("originY").toDouble() - list->property("topMargin").toDouble());

        const Path handed = photo("handed over.png");
        // Handed to the application delegate the same way a second start hands over its files.
        harness.app().delegate().open({handed});
        ASSERT_TRUE(waitFor([&] { return harness.model().rows().size() == listed + 1; }));
        // The list makes rows only where it shows them.
        QRectF at;
        // True when the row exists, is visible, and lies between the list's top margin and its
        // bottom, measured in the list's own coordinates.
        const auto shown = [&] {
            QQuickItem* arrived = findItem(list, QStringLiteral("resultRow-handed over.png"));
            if (!arrived || !arrived->isVisible()) return false;
            at = arrived->mapRectToItem(list, QRectF(0, 0, arrived->width(), arrived->height()));
            return at.top() >= list->property("topMargin").toDouble() && at.bottom() <= list->height();
        };
        // Waits up to five seconds, since the list may have to make and measure the rows above
        // before it reaches the new one.
        EXPECT_TRUE(waitFor(shown, std::chrono::seconds(5)))
            << "the handed-over file's row stayed out of view, at " << at.top() << " to " << at.bottom()
            << " in a list " << list->height() << " high";
        settle();
        harness.capture(name(screen));
        // Checked again after settling and the capture, so the row must still be in view once the
        // list has come to rest.
        EXPECT_TRUE(shown()) << "the handed-over file's row left the view, at " << at.top() << " to "
                             << at.bottom() << " in a list " << list->height() << " high";
    }
    // Rows of three pictures, beach, forest and lake, each with the outcome made for its file, at rest.
    std::vector<QUuid> threeFinishedPhotos(const std::function<CompressionOutcome(const Path&)>& outcomeFor) {
        // The three photos are added as one batch, and each outcome is set after the ids come
        // back, so the order of ids follows the order of files.
        std::vector<Path> files;
        for (const char* fileName : {"beach.png", "forest.png", "lake.png"}) files.push_back(photo(fileName));
        const std::vector<QUuid> ids = probe.addBatch(AppMode::compress, files);
        for (std::size_t i = 0; i < ids.size(); ++i) probe.setOutcome(ids[i], outcomeFor(files[i]));
        settle();
        return ids;
    }
    // centreOf gives logical pixels, and the grabbed image is scaled by its device pixel ratio, so
    // the point is scaled the same way before reading.
    QColor pixelAt(const QImage& image, QQuickItem* item) {
        return image.pixelColor((harness.centreOf(item) * image.devicePixelRatio()).toPoint());
    }
    // The preview window once it shows its picture, drawn and saved as the named screen; none when
    // it never came.
    QQuickWindow* capturedPreview(const char* screen) {
        // Looks at every top-level window on each poll and keeps the last exposed one named
        // previewWindow; done only once its image has a picture.
        QQuickWindow* preview = nullptr;
        const bool shown = waitFor([&] {
            preview = nullptr;
            for (QWindow* window : QGuiApplication::topLevelWindows()) {
                if (window->objectName() == QLatin1String("previewWindow") && window->isExposed())
                    preview = qobject_cast<QQuickWindow*>(window);
            }
            if (!preview) return false;
            // A window's items have the window itself as their object parent.
            auto* picture = preview->findChild<FileImage*>(QStringLiteral("previewImage"));
            return picture && picture->hasImage();
        });
        if (!shown) return nullptr;
        // Forcing an update and waiting up to five seconds for the next swapped frame lets the
        // grab show the picture drawn, not an earlier frame.
        QSignalSpy swapped(preview, &QQuickWindow::frameSwapped);
        preview->update();
        swapped.wait(5000);
        const QImage image = preview->grabWindow();
        EXPECT_FALSE(image.isNull());
        EXPECT_TRUE(image.save(testing_support::screensDirectory() + QLatin1Char('/') + name(screen) +
                               QStringLiteral(".png")));
        return preview;
    }
};

// beach.png has no progress set, so it shows the plain compressing label; the others show their
// stage and fraction, and the movie's row has no thumbnail tile but a stop button.
TEST_P(ResultsScreens, WorkingRows) {
    const std::vector<QUuid> ids = probe.addBatch(
        AppMode::compress, {photo("beach.png"), file("report.pdf"), file("holiday.mov"), file("cloud.heic")});
    probe.setProgress(ids[1], FileCompressionProgress{Stage::encoding, 0.42});
    probe.setProgress(ids[2], FileCompressionProgress{Stage::validating, 0.5});
    probe.setProgress(ids[3], FileCompressionProgress{Stage::downloading, 0.1});
    settle();
    const QImage image = harness.capture(name("rows-working"));
    EXPECT_TRUE(inside<QQuickItem>(row("beach.png"), "compressingLabel")->isVisible());
    // Encoding at 0.42 reads as "Compressing 42%".
    EXPECT_EQ(inside<QQuickItem>(row("report.pdf"), "statusLine")->property("text").toString(),
              "Compressing 42%");
    EXPECT_TRUE(inside<QQuickItem>(row("holiday.mov"), "stopButton")->isVisible());
    EXPECT_FALSE(inside<QQuickItem>(row("holiday.mov"), "thumbnailTile")->isVisible());
    expectPlainRowHeights({"beach.png", "report.pdf", "holiday.mov", "cloud.heic"});
}

// One row of each finished kind: compressed with a revert, failed as unreadable, cancelled, and
// compressed then reverted.
TEST_P(ResultsScreens, FinishedRows) {
    const Path beach = photo("beach.png");
    const Path diagram = photo("diagram.png");
    const Path scan = file("scan.tiff", 2000);
    const Path movie = file("movie.mov", 2000);
    const std::vector<QUuid> ids = probe.addBatch(AppMode::compress, {beach, scan, movie, diagram});
    CompressionOutcome compressed =
        CompressionOutcome::withResult(beach, Result::compressed(2'400'000, 1'100'000));
    compressed.quality = 82;
    compressed.revert = ticketFor(beach);
    probe.setOutcome(ids[0], compressed);
    probe.setOutcome(ids[1],
                     CompressionOutcome::failedOutcome(
                         scan, CompressionError::unreadable(scan, "The file ended before its last strip")));
    probe.setOutcome(ids[2], CompressionOutcome::cancelledOutcome(movie));
    CompressionOutcome undone = CompressionOutcome::withResult(diagram, Result::compressed(900'000, 600'000));
    undone.revert = ticketFor(diagram);
    probe.setOutcome(ids[3], undone);
    // Marking the row reverted changes its status line to "Original restored".
    probe.setReverted(ids[3]);
    settle();
    const QImage image = harness.capture(name("rows-finished"));

    QQuickItem* beachRow = row("beach.png");
    EXPECT_TRUE(inside<FileImage>(beachRow, "thumbnailImage")->hasImage());
    // The TIFF is made of 'x' bytes, so no picture can be drawn and the row shows its plain tile.
    EXPECT_FALSE(inside<FileImage>(row("scan.tiff"), "thumbnailImage")->hasImage())
        << "no picture: the plain tile";
    // From 2,400,000 to 1,100,000 bytes saves 1,300,000, which is 54.2% and shows as 54, after a
    // minus sign (U+2212) and followed by two spaces.
    EXPECT_EQ(inside<QQuickItem>(beachRow, "statusBadge")->property("text").toString(), "\u221254%  ");
    const QColor dot = pixelAt(image, inside<QQuickItem>(beachRow, "statusDot"));
    // Colours are read from the captured screen at the dot's centre, with margins that hold in
    // both schemes.
    EXPECT_GT(dot.green(), dot.red() + 40) << "the saved dot is green";
    const QColor orange = pixelAt(image, inside<QQuickItem>(row("scan.tiff"), "statusDot"));
    EXPECT_GT(orange.red(), orange.blue() + 80) << "a problem's dot is orange";
    EXPECT_EQ(inside<QQuickItem>(row("diagram.png"), "statusLine")->property("text").toString(),
              "Original restored");
    EXPECT_TRUE(inside<QQuickItem>(beachRow, "revealButton")->isVisible());
    expectPlainRowHeights({"beach.png", "scan.tiff", "movie.mov", "diagram.png"});
}

// Convert mode with three files waiting for a format; beach.png and empty.gif are selected, so
// their chips speak for the selection.
TEST_P(ResultsScreens, RowsAwaitingAFormat) {
    harness.model().setMode(AppMode::convert);
    const std::vector<QUuid> ids = probe.addBatch(
        AppMode::convert, {photo("beach.png"), file("clip.mov", 3'200'000), file("empty.gif", 0)});
    probe.setAwaitingFormat(ids[0], {ExportFormat::jpeg, ExportFormat::heic, ExportFormat::webp});
    probe.setAwaitingFormat(ids[1], {ExportFormat::mp4, ExportFormat::extractAudio});
    probe.setAwaitingFormat(ids[2], {ExportFormat::png, ExportFormat::mp4});
    harness.state().setSelection({ids[0], ids[2]});
    settle();
    harness.capture(name("rows-awaiting-format"));
    // 3,200,000 bytes reads as 3.2 MB, counting a megabyte as a million bytes.
    EXPECT_EQ(inside<QQuickItem>(row("clip.mov"), "statusLine")->property("text").toString(), "3.2 MB");
    EXPECT_EQ(inside<QQuickItem>(row("empty.gif"), "statusLine")->property("text").toString(),
              "Choose format");
    // PNG is offered only by empty.gif among the selected rows, so its chip speaks for that row
    // only.
    EXPECT_EQ(inside<QQuickItem>(row("empty.gif"), "formatChip-PNG")->property("help").toString(),
              "Convert to PNG")
        << "the only selected row offering PNG";
    EXPECT_EQ(inside<QQuickItem>(row("empty.gif"), "formatChip-MP4")->property("help").toString(),
              "Convert to MP4");
}

// The savings follow from the sizes: 8,000,000 to 2,000,000 is 75% smaller in JPEG; 5,000,000 to
// 3,250,000 is 35% smaller in PNG, which the sentence calls lossless.
TEST_P(ResultsScreens, ASuggestion) {
    const Path beach = photo("beach.png");
    const Path shot = photo("screenshot.tiff");
    const std::vector<QUuid> ids = probe.addBatch(AppMode::compress, {beach, shot});
    CompressionOutcome first =
        CompressionOutcome::withResult(beach, Result::compressed(10'000'000, 8'000'000));
    first.conversion = zorvane::ImageConversion::makeForTesting(
        beach, dir / "beach.jpg", zorvane::ImageFormat::jpeg, 8'000'000, 2'000'000);
    probe.setOutcome(ids[0], first);
    CompressionOutcome second = CompressionOutcome::withResult(shot, Result::alreadyOptimal(5'000'000));
    second.conversion = zorvane::ImageConversion::makeForTesting(
        shot, dir / "screenshot.png", zorvane::ImageFormat::png, 5'000'000, 3'250'000);
    probe.setOutcome(ids[1], second);
    settle();
    harness.capture(name("rows-suggestion"));
    EXPECT_EQ(inside<QQuickItem>(row("beach.png"), "suggestionSentence")->property("text").toString(),
              "This photo will be 75% smaller in JPEG");
    EXPECT_EQ(inside<QQuickItem>(row("screenshot.tiff"), "suggestionSentence")->property("text").toString(),
              "This image will be 35% smaller in PNG, without quality loss");

    // Dismissing takes the strip away.
    QTest::mouseClick(&harness.window(), Qt::LeftButton, {},
                      harness.centreOf(inside<QQuickItem>(row("beach.png"), "dismissSuggestion")).toPoint());
    ASSERT_TRUE(
        waitFor([&] { return !inside<QQuickItem>(row("beach.png"), "conversionStrip")->isVisible(); }));
}

// A click outside a row's menu closes it and reaches nothing behind: another row's Convert under
// the click is not pressed, nor its own, nor the list's empty end.
TEST_P(ResultsScreens, AClickOutsideARowsMenuOnlyClosesIt) {
    // Each photo is already optimal but carries a JPEG suggestion, so every row has an accept
    // button that a stray click could press.
    const std::vector<QUuid> ids = threeFinishedPhotos([&](const Path& file) {
        CompressionOutcome outcome = CompressionOutcome::withResult(file, Result::alreadyOptimal(8'000'000));
        outcome.conversion = zorvane::ImageConversion::makeForTesting(
            file, dir / (file.stem().string() + ".jpg"), zorvane::ImageFormat::jpeg, 8'000'000, 2'000'000);
        return outcome;
    });
    // One menu serves every row; its opened and visible properties tell when it is shown.
    QObject* menu = harness.window().contentItem()->findChild<QObject*>(QStringLiteral("rowMenu"));
    ASSERT_TRUE(menu);
    // Right-clicks 120 px in and 14 px down inside the named row, then waits for the menu to open.
    const auto openMenuOn = [&](const char* fileName) {
        QTest::mouseClick(&harness.window(), Qt::RightButton, {},
                          row(fileName)->mapToScene(QPointF(120, 14)).toPoint());
        ASSERT_TRUE(waitFor([&] { return menu->property("opened").toBool(); }));
    };
    // One spy for each row's convert signal, made before any click, so any convert at all is
    // counted.
    std::vector<std::unique_ptr<QSignalSpy>> converts;
    for (const char* fileName : {"beach.png", "forest.png", "lake.png"})
        converts.push_back(std::make_unique<QSignalSpy>(inside<QQuickItem>(row(fileName), "conversionStrip"),
                                                        SIGNAL(convert())));

    // The menu's row paired with the row whose accept button is clicked: a row below, the same
    // row, and a row above.
    for (const auto& [menuRow, clicked] : std::vector<std::pair<const char*, const char*>>{
             {"beach.png", "lake.png"}, {"lake.png", "lake.png"}, {"forest.png", "beach.png"}}) {
        SCOPED_TRACE(std::string(menuRow) + " then " + clicked);
        ASSERT_NO_FATAL_FAILURE(openMenuOn(menuRow));
        QTest::mouseClick(&harness.window(), Qt::LeftButton, {},
                          harness.centreOf(inside<QQuickItem>(row(clicked), "acceptSuggestion")).toPoint());
        ASSERT_TRUE(waitFor([&] { return !menu->property("visible").toBool(); }));
        // Delivers any event the closing click left queued before the spies are read.
        QCoreApplication::processEvents();
        for (const auto& spy : converts)
            EXPECT_EQ(spy->count(), 0) << "the click that closed the menu converted";
        // No conversion task may have been started either, since the strip's signal is not the
        // only way to start one.
        EXPECT_EQ(probe.conversionTaskCount(), 0u);
    }
    // A click on the empty end of the list closes the menu and leaves the selection alone.
    harness.state().setSelection({ids[1]});
    ASSERT_NO_FATAL_FAILURE(openMenuOn("forest.png"));
    QQuickItem* list = harness.item("resultsListView");
    QTest::mouseClick(&harness.window(), Qt::LeftButton, {},
                      list->mapToScene(QPointF(list->width() / 2, list->height() - 4)).toPoint());
    ASSERT_TRUE(waitFor([&] { return !menu->property("visible").toBool(); }));
    EXPECT_EQ(harness.state().selection(), std::set<QUuid>{ids[1]});
    // Every row must still have its suggestion, so no click along the way accepted one.
    for (const ResultRow& shown : harness.model().rows())
        EXPECT_TRUE(shown.outcome && shown.outcome->conversion) << "a row's suggestion was taken";
}

TEST_P(ResultsScreens, DocumentsMoviesAndDrawingsShowAPictureInTheirRowsAndThePreview) {
    testing_support::pdf::PDFBuilder pdf;
    // One page with a filled blue rectangle and a heading line of text, so its thumbnail is not
    // blank.
    pdf.addPage("0.2 0.4 0.8 rg 72 400 468 320 re f " +
                testing_support::pdf::PDFBuilder::textContent("Quarterly report", 72, 300, 36));
    pdf.write(dir / "report.pdf");
    // An H.264 clip in an MP4 container.
    ASSERT_TRUE(testing_support::makeClip(dir / "clip.mp4", "-c:v libx264 -pix_fmt yuv420p -f mp4"));
    testing_support::writeFile(dir / "badge.svg",
                               "<svg xmlns='http://www.w3.org/2000/svg' width='40' height='40'>"
                               "<circle cx='20' cy='20' r='18' fill='#e0a020'/></svg>");
    // A document whose own preview is a page with a heading bar.
    QImage page(90, 120, QImage::Format_RGB32);
    page.fill(Qt::white);
    QPainter painter(&page);
    painter.fillRect(10, 10, 70, 14, QColor(40, 140, 90));
    for (int line = 0; line < 6; ++line)
        painter.fillRect(10, 36 + 12 * line, 60 + (line % 2) * 10, 4, Qt::gray);
    painter.end();
    // The page is encoded as PNG in memory and stored uncompressed at docProps/thumbnail.png
    // inside an archive that also holds a content-types entry.
    QByteArray pageBytes;
    QBuffer buffer(&pageBytes);
    buffer.open(QIODevice::WriteOnly);
    page.save(&buffer, "PNG");
    testing_support::writeFile(
        dir / "memo.docx",
        archive_test::Archive({archive_test::deflated("[Content_Types].xml", "<?xml version='1.0'?><Types/>"),
                               archive_test::stored("docProps/thumbnail.png", pageBytes.toStdString())})
            .build());
    const std::vector<Path> files{dir / "report.pdf", dir / "clip.mp4", dir / "badge.svg", dir / "memo.docx"};
    const std::vector<QUuid> ids = probe.addBatch(AppMode::compress, files);
    // Every file gets the same compressed outcome; the pictures come from the files themselves,
    // not from the outcomes.
    for (std::size_t i = 0; i < ids.size(); ++i)
        probe.setOutcome(ids[i],
                         CompressionOutcome::withResult(files[i], Result::compressed(90'000, 60'000)));
    settle();
    harness.capture(name("rows-documents-movies-drawings"));
    for (const char* fileName : {"report.pdf", "clip.mp4", "badge.svg", "memo.docx"}) {
        EXPECT_TRUE(inside<FileImage>(row(fileName), "thumbnailImage")->hasImage())
            << fileName << " has no picture";
    }

    // Space shows the picture of the document too.
    QTest::mouseClick(&harness.window(), Qt::LeftButton, {}, harness.centreOf(row("report.pdf")).toPoint());
    QTest::keyClick(&harness.window(), Qt::Key_Space);
    QQuickWindow* preview = capturedPreview("preview-pdf");
    ASSERT_NE(preview, nullptr) << "the preview never showed the page";
    // Escape closes the preview.
    QTest::keyClick(preview, Qt::Key_Escape);
}

TEST_P(ResultsScreens, ARowsTooltipOpensUnderThePointerAndItsRevealFollowsItsFile) {
    const Path beach = photo("beach.png");
    const Path scan = file("scan.tiff", 2000);
    const std::vector<QUuid> ids = probe.addBatch(AppMode::compress, {beach, scan});
    probe.setOutcome(ids[0], CompressionOutcome::withResult(beach, Result::compressed(2'400'000, 1'100'000)));
    probe.setOutcome(ids[1],
                     CompressionOutcome::failedOutcome(
                         scan, CompressionError::unreadable(scan, "The file ended before its last strip")));
    settle();

    // The second row's tooltip opens under the pointer, over its own row, not the one above.
    QQuickItem* scanRow = row("scan.tiff");
    // The pointer rests 120 px in, at the row's middle height.
    const QPointF pointer = scanRow->mapToScene(QPointF(120, scanRow->height() / 2));
    QTest::mouseMove(&harness.window(), pointer.toPoint());
    QObject* tip = nullptr;
    // The tooltip object may not exist until the pointer has rested, so it is read again on every
    // poll.
    ASSERT_TRUE(waitFor([&] {
        tip = scanRow->property("toolTip").value<QObject*>();
        return tip && tip->property("opened").toBool();
    }));
    auto* tipItem = tip->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(tipItem, nullptr);
    const QRectF tipArea = tipItem->mapRectToScene(QRectF(0, 0, tipItem->width(), tipItem->height()));
    const QRectF rowArea = scanRow->mapRectToScene(QRectF(0, 0, scanRow->width(), scanRow->height()));
    // The tip's top must be below the pointer and below the row's own top, so it covers neither
    // the pointer nor the row above.
    EXPECT_GT(tipArea.top(), pointer.y()) << "the tooltip covers the pointer or the row above";
    EXPECT_GT(tipArea.top(), rowArea.top());
    harness.capture(name("row-tooltip"));

    // The first row's file moves away: the next time the pointer comes, its reveal button goes.
    QQuickItem* reveal = inside<QQuickItem>(row("beach.png"), "revealButton");
    EXPECT_TRUE(reveal->isVisible());
    // Moving the file away leaves the row as it was until the pointer comes back; hovering is what
    // makes the row check its file again.
    std::filesystem::create_directory(dir / "moved");
    std::filesystem::rename(beach, dir / "moved/beach.png");
    QTest::mouseMove(&harness.window(), harness.centreOf(row("beach.png")).toPoint());
    ASSERT_TRUE(waitFor([&] { return !reveal->isVisible(); })) << "a reveal button for a file that is gone";
}

// A status line too long for the window is cut at its end; under the pointer the row's tooltip
// reads it whole, with the missing program's place.
TEST_P(ResultsScreens, ACutStatusLineIsReadWholeInTheRowsTooltip) {
    // A PDF whose outcome names a helper program that is missing; the full path is used as a long
    // path.
    const Path pdf = file("holiday.pdf", 2000);
    const std::vector<QUuid> ids = probe.addBatch(AppMode::compress, {pdf});
    const std::string helper = "/usr/local/libexec/brimvaler/brimvaler-pdf-worker";
    probe.setOutcome(ids[0], CompressionOutcome::failedOutcome(
                                 pdf, CompressionError::installationIncomplete(pdf, helper)));
    settle();
    QQuickItem* failedRow = row("holiday.pdf");
    auto* line = inside<QQuickItem>(failedRow, "statusLine");
    const std::string sentence = "Brimvaler isn't installed completely: brimvaler-pdf-worker is missing";
    // The status line names only the helper's file name, and is long enough to be cut in the test
    // window.
    ASSERT_EQ(line->property("text").toString().toStdString(), sentence);
    ASSERT_TRUE(line->property("truncated").toBool()) << "the window is wide enough for the whole line";

    // From outside the row, so that the pointer enters it.
    QTest::mouseMove(&harness.window(), QPoint(2, harness.window().height() - 2));
    QTest::mouseMove(&harness.window(),
                     failedRow->mapToScene(QPointF(120, failedRow->height() / 2)).toPoint());
    QObject* tip = nullptr;
    ASSERT_TRUE(waitFor([&] {
        tip = failedRow->property("toolTip").value<QObject*>();
        return tip && tip->property("opened").toBool();
    }));
    // The tooltip holds the whole sentence, then the helper's full path on a second line.
    EXPECT_EQ(tip->property("text").toString().toStdString(), sentence + "\n" + helper);
    settle();
    harness.capture(name("row-cut-status-tooltip"));
}

TEST_P(ResultsScreens, ASelectionAndItsMenu) {
    // Three compressed photos (1,500,000 to 900,000 bytes), each with a revert, so the selection's
    // menu offers revert.
    const std::vector<QUuid> ids = threeFinishedPhotos([](const Path& file) {
        CompressionOutcome outcome =
            CompressionOutcome::withResult(file, Result::compressed(1'500'000, 900'000));
        outcome.revert = ticketFor(file);
        return outcome;
    });
    QTest::mouseClick(&harness.window(), Qt::LeftButton, {}, harness.centreOf(row("beach.png")).toPoint());
    // Shift-click extends the selection from beach.png to forest.png, a range of two rows.
    QTest::mouseClick(&harness.window(), Qt::LeftButton, Qt::ShiftModifier,
                      harness.centreOf(row("forest.png")).toPoint());
    ASSERT_EQ(harness.state().selection(), (std::set<QUuid>{ids[0], ids[1]}));
    // A right-click on a selected row keeps the selection of two and opens the menu for it.
    QTest::mouseClick(&harness.window(), Qt::RightButton, {}, harness.centreOf(row("forest.png")).toPoint());
    QObject* menu = harness.window().contentItem()->findChild<QObject*>(QStringLiteral("rowMenu"));
    ASSERT_TRUE(menu);
    ASSERT_TRUE(waitFor([&] { return menu->property("opened").toBool(); }));
    EXPECT_EQ(menu->property("count").toInt(), 3) << "revert, a divider, clear";
    // The script engine's collector, whenever it runs, leaves the open menu its items.
    testing_support::collectScriptGarbage(menu);
    EXPECT_EQ(menu->property("count").toInt(), 3) << "the collector took the menu's items";
    harness.capture(name("rows-selected-menu"));
    // A selected row's background is at opacity 0.08, and an unselected row's at 0.
    EXPECT_EQ(inside<QQuickItem>(row("forest.png"), "selectionBackground")->opacity(), 0.08);
    EXPECT_EQ(inside<QQuickItem>(row("lake.png"), "selectionBackground")->opacity(), 0.0);
}

TEST_P(ResultsScreens, AScrolledListShowsItsIndicator) {
    ASSERT_NO_FATAL_FAILURE(longListOfCompressedFiles());
    QQuickItem* list = harness.item("resultsListView");
    // Scrolls the list 600 px down directly, so the indicator has a reason to show.
    list->setProperty("contentY", 600.0);
    QQuickItem* indicator = harness.item("scrollIndicator");
    ASSERT_TRUE(indicator->property("shown").toBool());
    // Holding the thumb keeps the indicator shown however long the screen takes.
    const auto thumb = indicator->mapRectToScene(QRectF(0, 0, indicator->width(), indicator->height()));
    // The thumb is inset 6 px at each end, and the press lands 30% of the way along what is left;
    // for a 200 px indicator that is 6 + 188 × 0.3 = 62.4 px below its top.
    const double thumbY = thumb.top() + 6 + (thumb.height() - 12) * 0.3;
    // The button is held down across settle() and the capture, and released afterwards.
    QTest::mousePress(&harness.window(), Qt::LeftButton, {}, QPointF(thumb.center().x(), thumbY).toPoint());
    ASSERT_TRUE(waitFor([&] { return indicator->opacity() == 1.0; }));
    settle();
    harness.capture(name("rows-scrolled"));
    QTest::mouseRelease(&harness.window(), Qt::LeftButton, {}, QPointF(thumb.center().x(), thumbY).toPoint());
    EXPECT_GT(list->property("contentY").toDouble(), 0);
    // The list ends at the picker's band: scrolled rows never run under the mode picker.
    QQuickItem* picker = harness.item("modePicker");
    // The list's top in scene coordinates must be at or below the picker's bottom, within half a
    // pixel for rounding.
    const double pickerBottom =
        picker->mapRectToScene(QRectF(0, 0, picker->width(), picker->height())).bottom();
    EXPECT_GE(list->mapRectToScene(QRectF(0, 0, list->width(), list->height())).top(), pickerBottom - 0.5)
        << "scrolled rows run under the mode picker";
}

// Files handed over from outside land below a long list: the list scrolls to the first of them,
// however tall the suggestions make the rows above it.
TEST_P(ResultsScreens, FilesHandedOverAreScrolledTo) {
    ASSERT_NO_FATAL_FAILURE(longListOfCompressedFiles());
    ASSERT_NO_FATAL_FAILURE(handOverAndFindItsRow("rows-handed-over"));
}

TEST_P(ResultsScreens, FilesHandedOverBelowSuggestionsAreScrolledTo) {
    ASSERT_NO_FATAL_FAILURE(longListOfCompressedFiles(30));
    ASSERT_NO_FATAL_FAILURE(handOverAndFindItsRow("rows-handed-over-below-suggestions"));

    // Once the user scrolls the list (here with its indicator's track), it stays where the user put
    // it as rows change.
    QQuickItem* list = harness.item("resultsListView");
    QQuickItem* indicator = harness.item("scrollIndicator");
    const QRectF track = indicator->mapRectToScene(QRectF(0, 0, indicator->width(), indicator->height()));
    // A point 30% of the way down the indicator's track, well above where the list was scrolled to
    // reveal the handed-over row.
    const QPoint high(static_cast<int>(track.center().x()),
                      static_cast<int>(track.top() + track.height() * 0.3));
    const double revealed = list->property("contentY").toDouble();
    QTest::mousePress(&harness.window(), Qt::LeftButton, {}, high);
    QTest::mouseRelease(&harness.window(), Qt::LeftButton, {}, high);
    const double scrolled = list->property("contentY").toDouble();
    // A click on the track must move the list more than 400 px up from where the hand-over left
    // it.
    ASSERT_LT(scrolled, revealed - 400) << "the track's click did not scroll the list";
    const std::vector<ResultRow> rows = harness.model().rows();
    // Every third row gets a new outcome without a suggestion; the bound of size minus one leaves
    // out the last row, the handed-over file.
    for (std::size_t i = 0; i < rows.size() - 1; i += 3)
        probe.setOutcome(rows[i].id,
                         CompressionOutcome::withResult(rows[i].url, Result::compressed(1'000'000, 700'000)));
    settle();
    // contentY must be exactly where the track's click left it.
    EXPECT_EQ(list->property("contentY").toDouble(), scrolled) << "the list went back to the handed-over row";
}

// Switching modes makes the other mode's rows again: their pictures show at once, never the
// empty tile, and files unchanged since they were drawn are not drawn again.
TEST_P(ResultsScreens, ThumbnailsStayThroughModeSwitches) {
    // Three photos in compress mode and one in convert mode, so switching modes means building the
    // other mode's rows.
    std::vector<Path> compressed;
    for (const char* fileName : {"beach.png", "forest.png", "lake.png"})
        compressed.push_back(photo(fileName));
    const std::vector<QUuid> ids = probe.addBatch(AppMode::compress, compressed);
    for (std::size_t i = 0; i < ids.size(); ++i)
        probe.setOutcome(ids[i], CompressionOutcome::withResult(compressed[i], Result::alreadyOptimal(3)));
    const Path dunes = photo("dunes.png");
    const QUuid converted = probe.addBatch(AppMode::convert, {dunes})[0];
    probe.setOutcome(converted, CompressionOutcome::withResult(dunes, Result::alreadyOptimal(3)));
    settle();
    // A row is made over several frames; until its loader is ready, its items are not all set, and
    // its picture is not asked for yet.
    const auto madeWhole = [](QQuickItem* item) {
        while (item && !item->objectName().startsWith(QLatin1String("resultRow-"))) item = item->parentItem();
        return item && item->parentItem() && item->parentItem()->property("status").toInt() == 1;
    };
    // After the switch to convert mode, waits until dunes.png's row is made whole with its picture
    // drawn.
    harness.model().setMode(AppMode::convert);
    // Once the list shows the mode's row whole, drawn.
    ASSERT_TRUE(waitFor([&] {
        std::vector<FileImage*> images;
        collect(harness.window().contentItem(), images, QStringLiteral("thumbnailImage"));
        return std::any_of(images.begin(), images.end(), [&](FileImage* image) {
            return image->url() == QString::fromStdString(dunes.string()) && madeWhole(image) &&
                   image->hasImage();
        });
    })) << "the mode's row never showed its picture";
    settle();

    QQuickItem* list = harness.item("resultsListView");
    // The renderer's request count before switching back; unchanged files must not raise it.
    const std::uint64_t drawn = ThumbnailRenderer::shared()->requestsMade();
    harness.model().setMode(AppMode::compress);
    std::set<QString> wanted;
    for (const Path& file : compressed) wanted.insert(QString::fromStdString(file.string()));
    std::set<QString> seen;
    std::vector<std::string> grey;
    // Each poll records every visible, fully made image for the wanted files; an image still
    // without its picture at that moment is recorded as grey.
    ASSERT_TRUE(waitFor([&] {
        std::vector<FileImage*> images;
        collect(list, images, QStringLiteral("thumbnailImage"));
        for (FileImage* image : images) {
            if (!image->isVisible() || !wanted.count(image->url()) || !madeWhole(image)) continue;
            seen.insert(image->url());
            if (!image->hasImage()) grey.push_back(image->url().toStdString());
        }
        return seen == wanted;
    }));
    EXPECT_EQ(ThumbnailRenderer::shared()->requestsMade(), drawn) << "unchanged files were drawn again";
    harness.capture(name("rows-mode-switched-back"));
    EXPECT_TRUE(grey.empty()) << "a row came back with the empty tile: " << grey.front();
}

TEST_P(ResultsScreens, ThePreviewOfAPNG) {
    // One picture and one text file with an unsupported outcome, so the preview has a next file to
    // step to.
    const std::vector<QUuid> ids =
        probe.addBatch(AppMode::compress, {photo("beach.png"), file("notes.txt", 300)});
    probe.setOutcome(ids[0],
                     CompressionOutcome::withResult(dir / "beach.png", Result::compressed(900'000, 500'000)));
    probe.setOutcome(ids[1],
                     CompressionOutcome::withResult(dir / "notes.txt", Result::unsupported(std::nullopt)));
    settle();
    QTest::mouseClick(&harness.window(), Qt::LeftButton, {}, harness.centreOf(row("beach.png")).toPoint());
    QTest::keyClick(&harness.window(), Qt::Key_Space);
    // Space previews the selected file; the list state holds the previewed path.
    ASSERT_EQ(listState().previewed(), dir / "beach.png");

    QQuickWindow* preview = capturedPreview("preview-png");
    ASSERT_NE(preview, nullptr) << "the preview never showed the picture";

    // The down arrow steps to the next file and takes the selection with it; Escape ends it.
    QTest::keyClick(preview, Qt::Key_Down);
    EXPECT_EQ(listState().previewed(), dir / "notes.txt");
    EXPECT_EQ(harness.state().selection(), std::set<QUuid>{ids[1]});
    QTest::keyClick(preview, Qt::Key_Escape);
    // Escape clears the previewed file, and the preview window then hides.
    EXPECT_FALSE(listState().previewed());
    ASSERT_TRUE(waitFor([&] { return !preview->isVisible(); }));
}

// Runs every test in both schemes; each instance is named dark or light.
INSTANTIATE_TEST_SUITE_P(Schemes, ResultsScreens, ::testing::Values(ColorScheme::dark, ColorScheme::light),
                         [](const auto& info) { return schemeName(info.param); });

}  // namespace
}  // namespace brimvaler
