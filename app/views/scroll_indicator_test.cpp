// The list's scroll indicator: where its track and thumb lie, when it shows and hides, and that a
// hidden one or one over content that fits lets clicks through.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/views/scroll_indicator.h"
#include "tests/app_support/manual_view_clock.h"

namespace brimvaler {
namespace {

ScrollMetrics metrics(double contentY, double contentHeight, double height, double top = 0,
                      double bottom = 0) {
    ScrollMetrics made;
    made.contentY = contentY;
    made.contentHeight = contentHeight;
    made.height = height;
    made.topInset = top;
    made.bottomInset = bottom;
    return made;
}

TEST(ScrollGeometryTest, TrackAndThumb) {
    struct Case {
        const char* name;
        ScrollMetrics metrics;
        std::optional<QRectF> thumb;
    };
    const Case cases[] = {
        {"content that fits", metrics(0, 400, 400), std::nullopt},
        {"one point of travel", metrics(0, 401, 400), std::nullopt},
        {"at the top", metrics(0, 1000, 400), QRectF(5, 6, 4, 388 * 0.4)},
        {"at the end", metrics(600, 1000, 400), QRectF(5, 6 + 388 * 0.6, 4, 388 * 0.4)},
        {"past the end", metrics(700, 1000, 400), QRectF(5, 6 + 388 * 0.6, 4, 388 * 0.4)},
        {"very long", metrics(0, 1'000'000, 400), QRectF(5, 6, 4, 28)},
        // The track starts 6 below the top inset; the bottom inset only widens the range.
        {"insets", metrics(-30, 1000, 400, 30, 50), QRectF(5, 36, 4, 358 * 400.0 / 1080)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto thumb = ScrollGeometry::thumbRect(c.metrics, 400);
        ASSERT_EQ(thumb.has_value(), c.thumb.has_value());
        if (!thumb) continue;
        EXPECT_NEAR(thumb->x(), c.thumb->x(), 1e-9);
        EXPECT_NEAR(thumb->y(), c.thumb->y(), 1e-9);
        EXPECT_NEAR(thumb->width(), c.thumb->width(), 1e-9);
        EXPECT_NEAR(thumb->height(), c.thumb->height(), 1e-9);
    }
}

TEST(ScrollGeometryTest, AThumbTopMapsBackToAContentPosition) {
    const ScrollMetrics list = metrics(0, 1000, 400);
    EXPECT_NEAR(*ScrollGeometry::contentYForThumbTop(list, 400, 6), 0, 1e-9);
    EXPECT_NEAR(*ScrollGeometry::contentYForThumbTop(list, 400, 6 + 388 * 0.6), 600, 1e-9);
    EXPECT_NEAR(*ScrollGeometry::contentYForThumbTop(list, 400, 1000), 600, 1e-9);
    // A track no longer than the smallest thumb leaves no travel.
    EXPECT_FALSE(ScrollGeometry::contentYForThumbTop(metrics(0, 1000, 30), 30, 10));
}

class ScrollIndicatorTest : public ::testing::Test {
protected:
    std::shared_ptr<testing_support::ManualViewClock> clock =
        std::make_shared<testing_support::ManualViewClock>();
    ScrollIndicator indicator;

    void SetUp() override {
        indicator.setClock(clock);
        indicator.setSize(QSizeF(12, 400));
        indicator.setViewHeight(400);
        indicator.setContentHeight(1000);
    }
};

TEST_F(ScrollIndicatorTest, ContentThatFitsNeverShowsNorTakesClicks) {
    indicator.setContentHeight(300);
    indicator.pointerEntered();
    indicator.setContentY(1);
    EXPECT_FALSE(indicator.isShown());
    EXPECT_FALSE(indicator.contains(QPointF(6, 100)));
    EXPECT_FALSE(indicator.press(100));
}

TEST_F(ScrollIndicatorTest, AHiddenIndicatorLetsPressesThrough) {
    EXPECT_TRUE(indicator.contains(QPointF(6, 100))) << "the strip still follows the pointer";
    EXPECT_FALSE(indicator.press(100));
    indicator.setContentY(10);
    ASSERT_TRUE(indicator.isShown());
    QSignalSpy scrolled(&indicator, &ScrollIndicator::scrollRequested);
    EXPECT_TRUE(indicator.press(300));
    ASSERT_EQ(scrolled.count(), 1);
    // A click on the track centres the thumb under the pointer.
    EXPECT_NEAR(scrolled[0][0].toDouble(), (300 - 388 * 0.4 / 2 - 6) / (388 * 0.6) * 600, 1e-9);
}

TEST_F(ScrollIndicatorTest, AScrollShowsItAndASecondLaterItHides) {
    indicator.setContentY(20);
    EXPECT_TRUE(indicator.isShown());
    clock->advance(0.99);
    EXPECT_TRUE(indicator.isShown());
    clock->advance(0.02);
    EXPECT_FALSE(indicator.isShown());
}

// A second fade-out scheduled without a reveal in between replaces the first, so the first can
// never hide the strip under the pointer that came meanwhile.
TEST_F(ScrollIndicatorTest, ANewFadeOutCancelsTheOlderOne) {
    indicator.setContentY(20);  // fade-out due at 1.0
    clock->advance(0.3);
    indicator.release();  // a mouse up: due at 1.3, the one at 1.0 cancelled
    clock->advance(0.2);
    indicator.pointerEntered();  // cancels the one at 1.3
    clock->advance(1.5);
    EXPECT_TRUE(indicator.isShown()) << "an older fade-out hid the strip under the pointer";
    EXPECT_EQ(clock->pendingCount(), 0);

    indicator.pointerExited();
    clock->advance(0.99);
    EXPECT_TRUE(indicator.isShown());
    clock->advance(0.02);
    EXPECT_FALSE(indicator.isShown());
}

TEST_F(ScrollIndicatorTest, HoverCountsOnlyInTheActiveWindowAndADragKeepsItShown) {
    indicator.setWindowActive(false);
    indicator.pointerEntered();
    EXPECT_FALSE(indicator.isShown());
    indicator.setWindowActive(true);
    indicator.pointerEntered();
    EXPECT_TRUE(indicator.isShown());
    EXPECT_EQ(indicator.thumbAlpha(), 0.55);

    ASSERT_TRUE(indicator.press(10));
    indicator.pointerExited();
    clock->advance(5);
    EXPECT_TRUE(indicator.isShown()) << "hidden during a drag";
    EXPECT_EQ(indicator.thumbAlpha(), 0.55);
    indicator.release();
    EXPECT_EQ(indicator.thumbAlpha(), 0.35);
    clock->advance(1.01);
    EXPECT_FALSE(indicator.isShown());
}

}  // namespace
}  // namespace brimvaler
