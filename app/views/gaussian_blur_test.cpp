// The blur behind an emerging picture: a point spreads evenly and keeps its weight, a flat area
// stays flat inside and fades into the transparent outside, and no blur leaves the picture alone.

#include <gtest/gtest.h>

#include <QImage>

#include "app/views/gaussian_blur.h"

namespace brimvaler {
namespace {

int alphaAt(const QImage& image, int x, int y) {
    return qAlpha(image.pixel(x, y));
}

TEST(GaussianBlur, APointSpreadsEvenlyAndKeepsItsWeight) {
    QImage image(21, 21, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // A single opaque white pixel in the middle, at least 5 pixels from every edge, so no weight
    // is lost at the border.
    image.setPixel(10, 10, qRgba(255, 255, 255, 255));
    const QImage blurred = gaussianBlurred(image, 1.5);
    ASSERT_EQ(blurred.size(), image.size());

    int total = 0;
    for (int y = 0; y < 21; ++y) {
        for (int x = 0; x < 21; ++x) {
            const QRgb pixel = blurred.pixel(x, y);
            total += qAlpha(pixel);
            // In premultiplied ARGB, no colour channel may exceed alpha.
            EXPECT_LE(qRed(pixel), qAlpha(pixel)) << "not premultiplied at " << x << "," << y;
        }
    }
    // The kernel sums exactly, but each of the two passes rounds every pixel, so the total is
    // allowed to drift by a few units.
    EXPECT_NEAR(total, 255, 12);
    for (int d = 1; d <= 4; ++d) {
        SCOPED_TRACE(d);
        EXPECT_EQ(alphaAt(blurred, 10 + d, 10), alphaAt(blurred, 10 - d, 10));
        EXPECT_EQ(alphaAt(blurred, 10, 10 + d), alphaAt(blurred, 10 + d, 10));
        // Alpha must fall strictly with distance from the centre, up to 4 pixels out.
        EXPECT_LT(alphaAt(blurred, 10 + d, 10), alphaAt(blurred, 10 + d - 1, 10));
    }
}

TEST(GaussianBlur, AFlatAreaStaysFlatInsideAndFadesAtItsEdges) {
    // A non-premultiplied input, so the conversion step is exercised as well.
    QImage image(40, 30, QImage::Format_ARGB32);
    image.fill(qRgba(200, 40, 10, 255));
    const QImage blurred = gaussianBlurred(image, 1.8);
    // Sigma 1.8 gives a radius of 6, and (20, 15) is at least 15 pixels from every edge. Every
    // window there is full, and the exact weight sum keeps the colour unchanged.
    EXPECT_EQ(blurred.pixel(20, 15), qRgba(200, 40, 10, 255));
    EXPECT_LT(alphaAt(blurred, 0, 0), 200);
    EXPECT_LT(alphaAt(blurred, 0, 15), 255);
    EXPECT_GT(alphaAt(blurred, 0, 15), alphaAt(blurred, 0, 0)) << "a corner loses more than an edge";
}

TEST(GaussianBlur, NoDeviationLeavesThePictureAsItIs) {
    QImage image(5, 5, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setPixel(2, 2, qRgba(10, 20, 30, 40));
    // Zero and 0.05 fall below the tenth-of-a-pixel threshold; -1 is negative.
    for (double sigma : {0.0, 0.05, -1.0}) {
        SCOPED_TRACE(sigma);
        // The input is already premultiplied, so the format conversion leaves it equal.
        EXPECT_EQ(gaussianBlurred(image, sigma), image);
    }
}

}  // namespace
}  // namespace brimvaler
