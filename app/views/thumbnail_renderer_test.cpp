// Pictures of users' files: a PNG gets one, anything else the plain tile, a FIFO named like an
// image never blocks, a render that arrives for a file the item no longer shows is dropped, and an
// emerging picture blurs by its radius and is sharp again at 0. Documents, drawings and movies are
// drawn by the thumbnail worker: one that hangs, crashes or answers out of shape is ended within its
// bound and leaves the icon, and later thumbnails go on.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QUrl>

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>

#include "app/views/file_image.h"
#include "app/views/thumbnail_renderer.h"
#include "engine/formats/documents/archive_test_tools.h"
#include "platform/runtime/child_process.h"
#include "tests/app_support/wait_for.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/pdf/pdf_fixture.h"
#include "tests/support/test_support.h"

namespace brimvaler {
namespace {

using Path = std::filesystem::path;
using testing_support::Latch;
using testing_support::TempDir;

// A 60 × 30 picture: red on the left half, blue on the right.
void writePNG(const Path& path) {
    QImage image(60, 30, QImage::Format_RGB32);
    image.fill(Qt::blue);
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 30; ++x) image.setPixel(x, y, qRgb(255, 0, 0));
    }
    ASSERT_TRUE(image.save(QString::fromStdString(path.string()), "PNG"));
}

using testing_support::waitFor;

TEST(RenderFileImage, APNGFillsTheTileAndOtherFilesGiveNone) {
    TempDir dir;
    writePNG(dir / "photo.png");
    testing_support::writeFile(dir / "notes.xyz", "just some words");

    const auto tile = renderFileImage(dir / "photo.png", QSize(68, 68), ImageFit::fill);
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->size(), QSize(136, 68)) << "covers the square, aspect kept";
    EXPECT_EQ(QColor(tile->pixel(10, 34)).red(), 255);
    EXPECT_EQ(QColor(tile->pixel(125, 34)).blue(), 255);

    const auto fitted = renderFileImage(dir / "photo.png", QSize(68, 68), ImageFit::fit);
    ASSERT_TRUE(fitted);
    EXPECT_EQ(fitted->size(), QSize(68, 34));

    EXPECT_FALSE(renderFileImage(dir / "notes.xyz", QSize(68, 68), ImageFit::fill));
    EXPECT_FALSE(renderFileImage(dir / "missing.png", QSize(68, 68), ImageFit::fill));
}

TEST(RenderFileImage, APDFShowsItsFirstPageAndAnSVGItsDrawingAndWhatCannotBeDrawnGivesNone) {
    TempDir dir;
    // A black rectangle over the lower-left quarter of a white letter page.
    testing_support::pdf::PDFBuilder pdf;
    pdf.addPage("0 0 0 rg 0 0 306 396 re f");
    pdf.addPage(testing_support::pdf::PDFBuilder::textContent("second page"));
    pdf.write(dir / "report.pdf");
    const auto page = renderFileImage(dir / "report.pdf", QSize(64, 64), ImageFit::fit);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->height(), 64);
    EXPECT_NEAR(page->width(), 64 * 612 / 792, 1);
    EXPECT_LT(QColor(page->pixel(5, 58)).lightness(), 40) << "the lower-left quarter is black";
    EXPECT_GT(QColor(page->pixel(page->width() - 5, 5)).lightness(), 220) << "the page is white";

    testing_support::writeFile(dir / "badge.svg",
                               "<svg xmlns='http://www.w3.org/2000/svg' width='100' height='50'>"
                               "<rect width='50' height='50' fill='#ff0000'/></svg>");
    const auto drawing = renderFileImage(dir / "badge.svg", QSize(64, 64), ImageFit::fit);
    ASSERT_TRUE(drawing);
    EXPECT_EQ(drawing->size(), QSize(64, 32));
    EXPECT_EQ(QColor(drawing->pixel(8, 16)).red(), 255);
    EXPECT_EQ(qAlpha(drawing->pixel(56, 16)), 0);
    // Drawn at exactly the size asked: the picture owns its pixels, not the drawing's buffer.
    const auto square = renderFileImage(dir / "badge.svg", QSize(100, 50), ImageFit::fill);
    ASSERT_TRUE(square);
    EXPECT_EQ(square->size(), QSize(100, 50));
    for (int y = 0; y < 50; y += 7) {
        EXPECT_EQ(QColor::fromRgba(square->pixel(10, y)), QColor(255, 0, 0)) << y;
        EXPECT_EQ(qAlpha(square->pixel(90, y)), 0) << y;
    }

    struct Case {
        const char* name;
        std::string bytes;
    };
    for (const Case& c :
         {Case{"broken.pdf", "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 9 0 R >>\n%%EOF"},
          Case{"empty.pdf", ""}, Case{"broken.svg", "<svg xmlns='http://www.w3.org/2000/svg'"},
          Case{"huge.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='1e9' height='1e9'/>"},
          Case{"words.pdf", "not a document at all"}}) {
        testing_support::writeFile(dir / c.name, c.bytes);
        const auto image = renderFileImage(dir / c.name, QSize(64, 64), ImageFit::fill);
        if (image) {
            EXPECT_LE(image->width(), 2048) << c.name;
            EXPECT_LE(image->height(), 2048) << c.name;
        }
    }
    EXPECT_FALSE(renderFileImage(dir / "broken.pdf", QSize(64, 64), ImageFit::fill));
    EXPECT_FALSE(renderFileImage(dir / "words.pdf", QSize(64, 64), ImageFit::fill));
}

TEST(RenderFileImage, AMovieShowsItsFirstFrame) {
    TempDir dir;
    ASSERT_TRUE(testing_support::makeClip(dir / "clip.mp4", "-c:v libx264 -pix_fmt yuv420p -f mp4"));
    const auto frame = renderFileImage(dir / "clip.mp4", QSize(32, 32), ImageFit::fill);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), QSize(32, 32));
    int coloured = 0;
    for (int y = 0; y < 32; y += 2) {
        for (int x = 0; x < 32; x += 2) {
            const QColor pixel = QColor::fromRgba(frame->pixel(x, y));
            coloured += pixel.saturation() > 80 ? 1 : 0;
        }
    }
    EXPECT_GT(coloured, 20) << "the test pattern's colours";
    // Named like a movie, it is not one.
    testing_support::writeFile(dir / "fake.mov", std::string(4096, 'x'));
    EXPECT_FALSE(renderFileImage(dir / "fake.mov", QSize(32, 32), ImageFit::fill));
}

std::string pngOf(QColor colour, QSize size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// A document's own preview first, else its first picture; a document without either keeps the icon.
TEST(RenderFileImage, AnOfficeDocumentShowsItsPreviewElseItsFirstPicture) {
    TempDir dir;
    using archive_test::Archive;
    using archive_test::deflated;
    using archive_test::stored;
    struct Case {
        const char* name;
        std::vector<archive_test::Member> members;
        std::optional<QColor> shown;
    };
    const std::string xml = "<?xml version='1.0'?><w:document/>";
    const std::vector<Case> cases{
        {"with preview.docx",
         {deflated("[Content_Types].xml", xml), stored("word/media/image1.png", pngOf(Qt::red, {40, 30})),
          stored("docProps/thumbnail.png", pngOf(Qt::green, {40, 30}))},
         QColor(Qt::green)},
        {"pictures only.pptx",
         {deflated("[Content_Types].xml", xml), deflated("ppt/slides/slide1.xml", xml),
          stored("ppt/media/image2.png", pngOf(Qt::blue, {40, 30}))},
         QColor(Qt::blue)},
        {"a broken preview.xlsx",
         {deflated("[Content_Types].xml", xml), stored("docProps/thumbnail.png", "not a picture"),
          stored("xl/media/image1.png", pngOf(Qt::red, {40, 30}))},
         QColor(Qt::red)},
        {"words only.docx",
         {deflated("[Content_Types].xml", xml), deflated("word/document.xml", xml)},
         std::nullopt},
    };
    for (const Case& c : cases) {
        const archive_test::Bytes bytes = Archive(c.members).build();
        testing_support::writeFile(dir / c.name, bytes);
        const auto image = renderFileImage(dir / c.name, QSize(32, 32), ImageFit::fill);
        ASSERT_EQ(image.has_value(), c.shown.has_value()) << c.name;
        if (image) {
            EXPECT_EQ(QColor::fromRgba(image->pixel(16, 16)), *c.shown) << c.name;
        }
    }
    testing_support::writeFile(dir / "not a zip.docx", std::string(2000, 'P'));
    EXPECT_FALSE(renderFileImage(dir / "not a zip.docx", QSize(32, 32), ImageFit::fill));
}

// A stand-in for the thumbnail worker: a shell script doing what the test says.
Path standIn(const TempDir& dir, const std::string& name, const std::string& body) {
    const Path path = dir / name;
    testing_support::writeFile(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

// The worker's answer of a 1 × 1 red picture, as printf arguments.
constexpr const char* redPixelAnswer = R"('BVTHUMB1\001\000\000\000\001\000\000\000\377\000\000\377')";

TEST(ThumbnailWorker, OneThatHangsCrashesOrAnswersOutOfShapeEndsWithinItsBoundAndGivesNone) {
    using namespace std::chrono_literals;
    TempDir dir;
    testing_support::writeFile(dir / "hostile.pdf", "%PDF-1.7\n");
    struct Case {
        const char* name;
        std::string body;
    };
    const std::vector<Case> cases{
        {"hangs", "exec sleep 600"},
        {"hangs with its output closed", "exec >&-\nexec sleep 600"},
        {"crashes", "kill -SEGV $$"},
        {"floods its output", "exec cat /dev/zero"},
        {"sends less than it claims", R"(printf 'BVTHUMB1\002\000\000\000\002\000\000\000\377\000\000\377')"},
        {"claims a side past the limit",
         R"(printf 'BVTHUMB1\000\020\000\000\001\000\000\000'; head -c 16384 /dev/zero)"},
        {"sends no picture", "printf 'a picture'"},
        {"answers and fails", std::string("printf ") + redPixelAnswer + "\nexit 1"},
    };
    WorkerBounds bounds;
    bounds.deadline = 300ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Path program = standIn(dir, "worker", c.body);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(renderInWorker(program, dir / "hostile.pdf", QSize(64, 64), ImageFit::fill, bounds));
        // Far below what the stand-in would take if it were waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    }
    // The answer read back as it is sent.
    const Path answers = standIn(dir, "worker", std::string("printf ") + redPixelAnswer);
    const auto image = renderInWorker(answers, dir / "hostile.pdf", QSize(64, 64), ImageFit::fill, bounds);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(1, 1));
    EXPECT_EQ(QColor::fromRgba(image->pixel(0, 0)), QColor(Qt::red));
}

TEST(ThumbnailWorker, TheRealWorkerIsKilledAtItsDeadlineIsBoundInMemoryAndDrawsWithinBoth) {
    using namespace std::chrono_literals;
    TempDir dir;
    testing_support::writeFile(dir / "drawing.svg",
                               "<svg xmlns='http://www.w3.org/2000/svg' width='40' height='20'>"
                               "<rect width='40' height='20' fill='#00ff00'/></svg>");
    const Path program = platform::helperProgram(thumbnailWorkerName);
    WorkerBounds late;
    late.deadline = 1ms;
    EXPECT_FALSE(renderInWorker(program, dir / "drawing.svg", QSize(32, 32), ImageFit::fill, late));
    // Its memory is bounded: too little leaves the icon, and this process untouched.
    WorkerBounds cramped;
    cramped.memoryBytes = 64 << 20;
    EXPECT_FALSE(renderInWorker(program, dir / "drawing.svg", QSize(2048, 2048), ImageFit::fit, cramped));
    const auto image = renderInWorker(program, dir / "drawing.svg", QSize(32, 32), ImageFit::fill);
    ASSERT_TRUE(image);
    EXPECT_EQ(QColor::fromRgba(image->pixel(16, 16)), QColor(0, 255, 0));
    // A file that is not there draws nothing.
    EXPECT_FALSE(renderInWorker(program, dir / "missing.svg", QSize(32, 32), ImageFit::fill));
}

// A render that hangs holds the thumbnails after it no longer than its deadline.
TEST(ThumbnailWorker, AHangingRenderHoldsTheNextThumbnailsOnlyToItsDeadline) {
    using namespace std::chrono_literals;
    TempDir dir;
    const Path hangs = standIn(dir, "worker", "exec sleep 600");
    writePNG(dir / "photo.png");
    testing_support::writeFile(dir / "stuck.pdf", "%PDF-1.7\n");
    WorkerBounds bounds;
    bounds.deadline = 300ms;
    auto renderer = std::make_shared<ThumbnailRenderer>(
        [&](const Path& url, QSize size, ImageFit fit) -> std::optional<QImage> {
            if (url.extension() == ".pdf") return renderInWorker(hangs, url, size, fit, bounds);
            return renderFileImage(url, size, fit);
        });
    QObject receiver;
    std::vector<std::pair<Path, bool>> answers;
    const auto done = [&](const Path& url, std::optional<QImage> image) {
        answers.emplace_back(url, image.has_value());
    };
    const auto first = renderer->request(dir / "stuck.pdf", QSize(64, 64), ImageFit::fill, &receiver, done);
    const auto second = renderer->request(dir / "photo.png", QSize(64, 64), ImageFit::fill, &receiver, done);
    ASSERT_TRUE(waitFor([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers[0], std::make_pair(dir / "stuck.pdf", false));
    EXPECT_EQ(answers[1], std::make_pair(dir / "photo.png", true));
}

// A PNG with tEXt chunks after its header, as the desktop's thumbnailers write them.
std::string withTexts(const std::string& png, const std::vector<std::pair<std::string, std::string>>& texts) {
    std::string chunks;
    for (const auto& [key, value] : texts) {
        const std::string body = "tEXt" + key + std::string(1, '\0') + value;
        const std::uint32_t length = static_cast<std::uint32_t>(body.size() - 4);
        const std::uint32_t crc =
            static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
        for (int shift = 24; shift >= 0; shift -= 8) chunks += static_cast<char>((length >> shift) & 0xff);
        chunks += body;
        for (int shift = 24; shift >= 0; shift -= 8) chunks += static_cast<char>((crc >> shift) & 0xff);
    }
    const std::size_t afterHeader = 8 + 12 + 13;
    return png.substr(0, afterHeader) + chunks + png.substr(afterHeader);
}

// The desktop's shared thumbnail cache is read first, and only for the file as it is now.
TEST(RenderFileImage, ACurrentThumbnailInTheDesktopsCacheIsUsedWithoutDecodingTheFile) {
    TempDir dir;
    testing_support::ScopedEnvVar cacheHome("XDG_CACHE_HOME", (dir / "cache").string());
    // Nothing here could draw it: only the cache can give a picture.
    const Path file = dir / "My Talk #1.mp4";
    testing_support::writeFile(file, "not a movie");
    EXPECT_FALSE(renderFileImage(file, QSize(64, 64), ImageFit::fill));

    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    const QString uri =
        QString::fromUtf8(QUrl::fromLocalFile(QString::fromStdString(file.string())).toEncoded());
    const auto store = [&](const char* size, int side, QColor colour, long long mtime) {
        const Path path = cachedThumbnailPath(file, size);
        std::filesystem::create_directories(path.parent_path());
        QImage thumbnail(side, side * 3 / 4, QImage::Format_RGB32);
        thumbnail.fill(colour);
        ASSERT_TRUE(thumbnail.save(QString::fromStdString(path.string()), "PNG"));
        std::ifstream in(path, std::ios::binary);
        const std::string plain{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        in.close();
        testing_support::writeFile(path, withTexts(plain, {{"Thumb::URI", uri.toStdString()},
                                                           {"Thumb::MTime", std::to_string(mtime)},
                                                           {"Software", "a desktop thumbnailer"}}));
    };
    EXPECT_EQ(cachedThumbnailPath(file, "normal").parent_path(), dir / "cache/thumbnails/normal");
    EXPECT_EQ(cachedThumbnailPath(file, "normal").filename().string().size(), 32u + 4u);

    store("normal", 128, Qt::green, status.st_mtim.tv_sec);
    const auto tile = renderFileImage(file, QSize(64, 64), ImageFit::fill);
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->size(), QSize(85, 64));
    EXPECT_EQ(QColor(tile->pixel(40, 32)).green(), 255);

    // A bigger picture asked: the larger size when the cache has it.
    store("large", 256, Qt::blue, status.st_mtim.tv_sec);
    const auto preview = renderFileImage(file, QSize(200, 200), ImageFit::fit);
    ASSERT_TRUE(preview);
    EXPECT_EQ(QColor(preview->pixel(100, 50)).blue(), 255);

    // A thumbnail of the file as it was, or of another file, is not this file's.
    store("normal", 128, Qt::green, status.st_mtim.tv_sec - 1);
    store("large", 256, Qt::blue, status.st_mtim.tv_sec - 1);
    EXPECT_FALSE(renderFileImage(file, QSize(64, 64), ImageFit::fill));
    const Path other = cachedThumbnailPath(dir / "other.mp4", "normal");
    std::filesystem::copy_file(cachedThumbnailPath(file, "normal"), other);
    EXPECT_FALSE(cachedThumbnail(dir / "other.mp4", QSize(64, 64)));
}

class FileImageTest : public ::testing::Test {
protected:
    TempDir dir;
    // Renders the real way, except that a file named held.png waits for the test.
    Latch entered;
    Latch release;
    std::atomic<int> renders = 0;
    std::shared_ptr<ThumbnailRenderer> renderer =
        std::make_shared<ThumbnailRenderer>([this](const Path& url, QSize size, ImageFit fit) {
            ++renders;
            if (url.filename() == "held.png") {
                entered.open();
                release.wait();
            }
            auto image = renderFileImage(url, size, fit);
            return image;
        });
    FileImage item;

    void SetUp() override {
        item.setRenderer(renderer);
        item.setRenderSize(QSizeF(68, 68));
    }
    bool settled() {
        return waitFor([&] { return renderer->pending() == 0; });
    }
};

TEST_F(FileImageTest, AFileThatIsNoImageKeepsThePlainTile) {
    writePNG(dir / "photo.png");
    testing_support::writeFile(dir / "notes.xyz", "just some words");
    ASSERT_EQ(::mkfifo((dir / "x.png").c_str(), 0600), 0);

    item.setUrl(QString::fromStdString((dir / "photo.png").string()));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(item.hasImage());

    for (const char* name : {"notes.xyz", "x.png"}) {
        SCOPED_TRACE(name);
        item.setUrl(QString::fromStdString((dir / name).string()));
        ASSERT_TRUE(settled()) << "the render never came back";
        EXPECT_FALSE(item.hasImage());
    }
}

TEST_F(FileImageTest, ARenderForAFileNoLongerShownIsDropped) {
    writePNG(dir / "held.png");
    testing_support::writeFile(dir / "notes.xyz", "just some words");
    item.setUrl(QString::fromStdString((dir / "held.png").string()));
    // The row's file changes while its first render is held.
    entered.wait();
    item.setUrl(QString::fromStdString((dir / "notes.xyz").string()));
    release.open();
    ASSERT_TRUE(settled());
    EXPECT_FALSE(item.hasImage()) << "the earlier file's picture was stored";
    EXPECT_EQ(item.imageUrl().toStdString(), (dir / "notes.xyz").string());
}

// A row made again (its mode shown again) shows its file's picture at once, never the empty tile:
// drawn again only when the file changed, and until then with the picture it had.
TEST_F(FileImageTest, AnItemMadeAgainShowsThePictureAtOnceAndDrawsOnlyAChangedFileAgain) {
    const Path photo = dir / "photo.png";
    writePNG(photo);
    item.setUrl(QString::fromStdString(photo.string()));
    ASSERT_TRUE(settled());
    ASSERT_TRUE(item.hasImage());
    ASSERT_EQ(renders, 1);

    const auto madeAgain = [&] {
        auto again = std::make_unique<FileImage>();
        again->setRenderer(renderer);
        again->setRenderSize(QSizeF(68, 68));
        again->setUrl(QString::fromStdString(photo.string()));
        return again;
    };
    const auto again = madeAgain();
    EXPECT_TRUE(again->hasImage()) << "the item made again showed the empty tile";
    EXPECT_EQ(again->image(), item.image());
    EXPECT_EQ(renderer->pending(), 0) << "an unchanged file was drawn again";

    // The file changes (compressed in place, say): the old picture shows until the new one comes.
    QImage green(60, 30, QImage::Format_RGB32);
    green.fill(Qt::green);
    const Path replacement = dir / "replacement.png";
    ASSERT_TRUE(green.save(QString::fromStdString(replacement.string()), "PNG"));
    std::filesystem::rename(replacement, photo);
    const auto changed = madeAgain();
    EXPECT_TRUE(changed->hasImage());
    EXPECT_EQ(changed->image(), item.image());
    ASSERT_TRUE(settled());
    EXPECT_EQ(renders, 2);
    EXPECT_EQ(QColor(changed->image().pixel(20, 20)).green(), 255) << "the changed file was not drawn again";
}

TEST_F(FileImageTest, AnEmergingPictureBlursByItsRadiusAndIsSharpAgainAtZero) {
    writePNG(dir / "photo.png");
    item.setSize(QSizeF(34, 34));
    item.setCornerRadius(6);
    item.setUrl(QString::fromStdString((dir / "photo.png").string()));
    ASSERT_TRUE(settled());
    ASSERT_TRUE(item.hasImage());
    const auto painted = [&](double blur) {
        item.setBlur(blur);
        QImage picture(34, 34, QImage::Format_ARGB32_Premultiplied);
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        item.paint(&painter);
        return picture;
    };
    // Red meets blue in the middle of the tile; blue reaches the red side as the blur grows.
    const auto blueInRed = [](const QImage& picture) { return qBlue(picture.pixel(15, 17)); };

    const QImage sharp = painted(0);
    EXPECT_EQ(sharp.pixel(15, 17), qRgb(255, 0, 0));
    int before = blueInRed(sharp);
    for (double blur : {1.25, 2.0, 3.1, 5.0}) {
        SCOPED_TRACE(blur);
        const QImage blurred = painted(blur);
        EXPECT_GT(blueInRed(blurred), before);
        EXPECT_GT(qAlpha(blurred.pixel(17, 1)), 0) << "the blur lost the picture's top";
        before = blueInRed(blurred);
    }
    EXPECT_GT(item.blurLevelsKept(), 0);

    EXPECT_EQ(painted(0), sharp);
    EXPECT_EQ(item.blurLevelsKept(), 0) << "the blurs outlived the emergence";
}

}  // namespace
}  // namespace brimvaler
