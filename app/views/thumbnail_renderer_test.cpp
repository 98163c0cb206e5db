// Pictures of users' files: a PNG gets one, anything else the plain tile, a FIFO named like an
// image never blocks, a render that arrives for a file the item no longer shows is dropped, and an
// emerging picture blurs by its radius and is sharp again at 0.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QTest>

#include <atomic>

#include "app/views/file_image.h"
#include "app/views/thumbnail_renderer.h"
#include "tests/app_support/wait_for.h"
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

class FileImageTest : public ::testing::Test {
protected:
    TempDir dir;
    // Renders the real way, except that a file named held.png waits for the test.
    Latch entered;
    Latch release;
    std::shared_ptr<ThumbnailRenderer> renderer =
        std::make_shared<ThumbnailRenderer>([this](const Path& url, QSize size, ImageFit fit) {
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
